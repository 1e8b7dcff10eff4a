// The write-statement entry point and the CREATE / SET / DELETE grammars.
#include "query/uql/mutation.hpp"

#include "query/uql/parser.hpp"
#include "query/uql/parser_internal.hpp"

namespace vizodozav::uql {

using detail::expected_got;
using detail::parse_error;

namespace {

// A non-object or an empty object counts as "no payload" in the merge rules below.
bool is_nonempty_object(const Json& v) {
  return v.is_object() && !v.empty();
}

// A statement that starts with MATCH is a mutation when, outside brackets, CREATE / SET / DELETE /
// DETACH comes before any RETURN (and before the end of the text).
bool match_is_mutation(const std::vector<UqlToken>& tokens) {
  // depth counts all three bracket kinds together. The first top-level RETURN or write keyword
  // decides the result: "MATCH (a) SET a.x == 1" gives true, and "MATCH (a) RETURN a" stops at
  // RETURN with false. Keywords inside brackets are ignored.
  long depth = 0;
  for (const auto& t : tokens) {
    switch (t.kind) {
      case TokenKind::LParen:
      case TokenKind::LBracket:
      case TokenKind::LBrace:
        ++depth;
        break;
      case TokenKind::RParen:
      case TokenKind::RBracket:
      case TokenKind::RBrace:
        --depth;
        break;
      case TokenKind::Eof:
        return false;
      case TokenKind::Return:
        if (depth == 0) return false;
        break;
      case TokenKind::Create:
      case TokenKind::Set:
      case TokenKind::Delete:
      case TokenKind::Detach:
        if (depth == 0) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

// Merges a payload given again for the variable of `node`.
std::expected<void, std::string> merge_into(CreateNode& node, Json payload) {
  // Merge rules: an empty new payload is ignored, and an empty existing payload is replaced. Equal
  // payloads are accepted. Otherwise it is an error, so "(a {x: 1}), (a {x: 2})" fails, while "(a
  // {x: 1}), (a)" keeps {x: 1}.
  if (!is_nonempty_object(payload)) return {};
  if (!is_nonempty_object(node.payload)) {
    node.payload = std::move(payload);
    return {};
  }
  if (json_equal(node.payload, payload)) return {};
  return std::unexpected("CREATE 变量 " + node.variable + " 定义了冲突的 payload");
}

}  // namespace

std::expected<void, std::string> merge_create_node(std::vector<CreateNode>& nodes, std::string variable,
                                                   Json payload) {
  // Linear search by variable: the first occurrence creates the node, and later ones only merge
  // payloads.
  for (auto& node : nodes)
    if (node.variable == variable) return merge_into(node, std::move(payload));
  nodes.push_back(CreateNode{std::move(variable), std::move(payload)});
  return {};
}

ParseResult<Json> UqlParser::parse_create_payload() {
  UQL_TRY_VOID(expect(TokenKind::LBrace));
  Json payload = Json::object();
  // Commas between pairs are optional and a trailing comma is accepted, so "{a: 1 b: 2,}" parses.
  while (!check(TokenKind::RBrace)) {
    UQL_TRY(key, parse_field_name());
    UQL_TRY_VOID(expect(TokenKind::Colon));
    UQL_TRY(value, parse_json_value());
    payload[key] = std::move(value);
    if (check(TokenKind::Comma)) advance();
  }
  UQL_TRY_VOID(expect(TokenKind::RBrace));
  return payload;
}

ParseResult<std::string> UqlParser::parse_create_node(std::vector<CreateNode>& nodes,
                                                      CreateNodeIndex& index) {
  UQL_TRY_VOID(expect(TokenKind::LParen));
  // An unnamed node is named after the current node count. With two nodes already listed, "()"
  // becomes "_auto_2".
  std::string variable = check(TokenKind::Ident) ? next().text : "_auto_" + std::to_string(nodes.size());
  Json payload = Json::object();
  if (check(TokenKind::LBrace)) {
    UQL_TRY(written, parse_create_payload());
    payload = std::move(written);
  }
  UQL_TRY_VOID(expect(TokenKind::RParen));
  // As merge_create_node, with the node of a variable found through `index`: a scan of the list
  // would make a CREATE of n nodes cost n * n / 2 comparisons.
  if (auto it = index.find(variable); it != index.end()) {
    UQL_TRY_VOID(merge_into(nodes[it->second], std::move(payload)));
  } else {
    // The index is recorded before push_back, so it equals the new element's position.
    index.emplace(variable, nodes.size());
    nodes.push_back(CreateNode{variable, std::move(payload)});
  }
  // The variable is returned so the caller can use it as an edge endpoint.
  return variable;
}

// Comma-separated chains of "(node)-[:label {props}]->(node)...". prev carries the last node
// forward, so "(a)-[]->(b)-[]->(c)" yields edges a→b and b→c.
ParseResult<MutationAction::Create> UqlParser::parse_create_action() {
  MutationAction::Create create;
  CreateNodeIndex index;
  while (true) {
    UQL_TRY(prev, parse_create_node(create.nodes, index));
    while (check(TokenKind::Dash)) {
      UQL_TRY_VOID(expect(TokenKind::Dash));
      UQL_TRY_VOID(expect(TokenKind::LBracket));
      CreateEdge edge;
      if (check(TokenKind::Colon)) {
        advance();
        UQL_TRY(label, parse_ident());
        edge.label = std::move(label);
      }
      if (check(TokenKind::LBrace)) {
        advance();
        while (!check(TokenKind::RBrace)) {
          UQL_TRY(key, parse_field_name());
          UQL_TRY_VOID(expect(TokenKind::Colon));
          if (key == "weight") {
            const UqlToken& t = next();
            // An integer weight is converted through double to float. "-1" reaches here already as
            // IntLit(-1), so negative weights are accepted.
            if (t.kind == TokenKind::IntLit) {
              edge.weight = static_cast<float>(static_cast<double>(t.int_value));
            } else if (t.kind == TokenKind::FloatLit) {
              edge.weight = static_cast<float>(t.float_value);
            } else {
              return expected_got("number", t);
            }
          } else {
            // Other properties travel with the edge as its metadata object.
            UQL_TRY(value, parse_json_value());
            // metadata is turned into an object only when a non-weight key appears.
            if (!edge.metadata.is_object()) edge.metadata = Json::object();
            edge.metadata[key] = std::move(value);
          }
          if (check(TokenKind::Comma)) advance();
        }
        UQL_TRY_VOID(expect(TokenKind::RBrace));
      }
      UQL_TRY_VOID(expect(TokenKind::RBracket));
      UQL_TRY_VOID(expect(TokenKind::Arrow));
      UQL_TRY(target, parse_create_node(create.nodes, index));
      // edge.to copies target before target is moved into prev; reversing these two steps would
      // leave edge.to empty.
      edge.from = std::move(prev);
      edge.to = target;
      create.edges.push_back(std::move(edge));
      prev = std::move(target);
    }
    if (!check(TokenKind::Comma)) return create;
    advance();
  }
}

// Parses one or more "var.field == value" items separated by commas. The operator must be "=="
// because the lexer rejects a single '='.
ParseResult<std::vector<SetAssignment>> UqlParser::parse_set_assignments() {
  std::vector<SetAssignment> assignments;
  while (true) {
    SetAssignment a;
    UQL_TRY(var, parse_ident());
    a.variable = std::move(var);
    UQL_TRY_VOID(expect(TokenKind::Dot));
    UQL_TRY(field, parse_ident());
    a.field = std::move(field);
    if (!check(TokenKind::Eq)) return parse_error("Expected '==' in SET assignment, got " + peek().debug());
    advance();
    UQL_TRY(value, parse_json_value());
    a.value = std::move(value);
    assignments.push_back(std::move(a));
    if (!check(TokenKind::Comma)) return assignments;
    advance();
  }
}

// Reads one or more identifiers separated by commas.
ParseResult<std::vector<std::string>> UqlParser::parse_delete_vars() {
  std::vector<std::string> vars;
  while (true) {
    UQL_TRY(name, parse_ident());
    vars.push_back(std::move(name));
    if (!check(TokenKind::Comma)) return vars;
    advance();
  }
}

namespace {

// After a mutation's action: nothing, or one RETURN clause (read, then dropped), then the end.
ParseResult<void> finish_mutation(UqlParser& p) {
  // A RETURN is parsed for syntax only, and its result is dropped. Eof is then required, so any
  // trailing token is an error.
  if (p.check(TokenKind::Return)) UQL_TRY_VOID(p.parse_return_clause());
  return p.expect(TokenKind::Eof);
}

// The statement is classified by its first token. SET, DELETE or DETACH first is rejected. CREATE
// first is always a mutation. MATCH is a mutation only when match_is_mutation finds a top-level
// write keyword. Everything else goes to parse_query.
ParseResult<UqlStatement> parse_statement(std::vector<UqlToken> tokens) {
  const TokenKind first = tokens.empty() ? TokenKind::Eof : tokens.front().kind;
  if (first == TokenKind::Set || first == TokenKind::Delete || first == TokenKind::Detach) {
    return parse_error("SET/DELETE requires a preceding MATCH clause");
  }
  const bool mutation =
      first == TokenKind::Create || (first == TokenKind::Match && match_is_mutation(tokens));
  UqlParser p(std::move(tokens));
  if (!mutation) {
    UQL_TRY(query, p.parse_query());
    return UqlStatement(std::move(query));
  }

  UqlMutation m;
  if (first == TokenKind::Create) {
    p.advance();
    UQL_TRY(create, p.parse_create_action());
    m.action = std::move(create);
    UQL_TRY_VOID(finish_mutation(p));
    return UqlStatement(std::move(m));
  }

  // Consumes the leading MATCH that classification found.
  UQL_TRY_VOID(p.expect(TokenKind::Match));
  MutationSource source;
  UQL_TRY(pattern, p.parse_pattern());
  source.pattern = std::move(pattern);
  if (p.check(TokenKind::Where)) {
    p.advance();
    UQL_TRY(where, p.parse_predicate());
    source.where_clause = std::move(where);
  }
  m.source = std::move(source);
  switch (p.peek().kind) {
    case TokenKind::Create: {
      p.advance();
      UQL_TRY(create, p.parse_create_action());
      m.action = std::move(create);
      break;
    }
    case TokenKind::Set: {
      p.advance();
      UQL_TRY(assignments, p.parse_set_assignments());
      m.action = MutationAction::Set{std::move(assignments)};
      break;
    }
    case TokenKind::Delete:
    case TokenKind::Detach: {
      // DETACH must be followed by DELETE; the flag records which form was used.
      const bool detach = p.check(TokenKind::Detach);
      p.advance();
      if (detach) UQL_TRY_VOID(p.expect(TokenKind::Delete));
      UQL_TRY(vars, p.parse_delete_vars());
      m.action = MutationAction::Delete{std::move(vars), detach};
      break;
    }
    default:
      return parse_error("Expected SET, DELETE, DETACH DELETE, or CREATE after MATCH, got " +
                         p.peek().debug());
  }
  UQL_TRY_VOID(finish_mutation(p));
  return UqlStatement(std::move(m));
}

}  // namespace

// Lexer and parser errors are both wrapped as query_parse errors that carry the message text, and
// the parser runs only on a fully lexed token vector.
Result<UqlStatement> parse_uql_statement(std::string_view text) {
  UqlLexer lexer(text);
  auto tokens = lexer.tokenize();
  if (!tokens) return fail(UlvarenError::query_parse(std::move(tokens.error())));
  auto statement = parse_statement(std::move(*tokens));
  if (!statement) return fail(UlvarenError::query_parse(std::move(statement.error())));
  return std::move(*statement);
}

}  // namespace vizodozav::uql
