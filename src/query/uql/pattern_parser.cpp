// Path patterns (MATCH), the EXPAND clause, the RANK clause and number vectors.
#include "query/uql/parser.hpp"
#include "query/uql/parser_internal.hpp"

namespace vizodozav::uql {

using detail::expected_got;
using detail::parse_error;

ParseResult<UqlNodePattern> UqlParser::parse_node_pattern() {
  UQL_TRY_VOID(expect(TokenKind::LParen));
  UqlNodePattern node;
  // The variable is optional here; parse_pattern rejects unnamed nodes once the path has edges.
  if (check(TokenKind::Ident)) node.variable = next().text;
  if (check(TokenKind::LBrace)) {
    // A one-token lookahead skips `{}` without calling parse_doc_filter, so `(n {})` has no
    // filter, the same as `(n)`.
    if (pos_ + 1 < tokens_.size() && tokens_[pos_ + 1].kind == TokenKind::RBrace) {
      pos_ += 2;  // empty braces: no filter
    } else {
      UQL_TRY(filter, parse_doc_filter());
      node.filter = std::move(filter);
    }
  }
  UQL_TRY_VOID(expect(TokenKind::RParen));
  return node;
}

ParseResult<std::vector<std::string>> UqlParser::parse_label_alternatives() {
  std::vector<std::string> labels;
  if (!check(TokenKind::Colon)) return labels;
  advance();
  UQL_TRY(first, parse_ident());
  labels.push_back(std::move(first));
  while (check(TokenKind::Pipe)) {
    advance();
    UQL_TRY(label, parse_ident());
    labels.push_back(std::move(label));
  }
  return labels;
}

ParseResult<UqlPattern> UqlParser::parse_pattern() {
  UqlPattern pattern;
  UQL_TRY(first, parse_node_pattern());
  pattern.nodes.push_back(std::move(first));
  while (check(TokenKind::Dash) || check(TokenKind::LeftArrow)) {
    // A leading `<-` fixes the direction as incoming; with a leading `-` the choice waits for the
    // token after the closing bracket.
    const bool incoming = check(TokenKind::LeftArrow);
    advance();
    UQL_TRY_VOID(expect(TokenKind::LBracket));
    UqlEdgePattern edge;
    UQL_TRY(labels, parse_label_alternatives());
    edge.labels = std::move(labels);
    if (check(TokenKind::Star)) {
      advance();
      // The hop range is optional but, once started with `*`, needs both bounds, and 0 is a valid
      // min. Example: `*3..1` fails with "Hop range min (3) > max (1)", while `*2..2` gives hops
      // (2, 2).
      UQL_TRY(min, parse_positive_int());
      UQL_TRY_VOID(expect(TokenKind::DotDot));
      UQL_TRY(max, parse_positive_int());
      if (max < min) {
        return parse_error("Hop range min (" + std::to_string(min) + ") > max (" + std::to_string(max) + ")");
      }
      edge.hops = std::make_pair(min, max);
    }
    UQL_TRY_VOID(expect(TokenKind::RBracket));
    // `<-[...]-` is Incoming, `-[...]->` Outgoing and `-[...]-` Both. `<-[...]->` fails at
    // expect(Dash) because an Arrow follows.
    if (incoming) {
      UQL_TRY_VOID(expect(TokenKind::Dash));
      edge.direction = TraversalDirection::Incoming;
    } else if (check(TokenKind::Arrow)) {
      advance();
      edge.direction = TraversalDirection::Outgoing;
    } else if (check(TokenKind::Dash)) {
      advance();
      edge.direction = TraversalDirection::Both;
    } else {
      return parse_error("Expected '->' or '-' after edge pattern, got " + peek().debug());
    }
    pattern.edges.push_back(std::move(edge));
    UQL_TRY(node, parse_node_pattern());
    // Every node after an edge must be named. The first node is only checked after the loop,
    // because a single node without edges may stay anonymous.
    if (!node.variable) return parse_error("路径中间或末尾的节点必须指定变量名");
    pattern.nodes.push_back(std::move(node));
  }
  if (!pattern.edges.empty() && !pattern.nodes.front().variable) {
    return parse_error("包含边的路径中，起始节点也必须指定变量名");
  }
  return pattern;
}

ParseResult<ExpandClause> UqlParser::parse_expand_clause() {
  ExpandClause clause;
  // OUTGOING and a missing direction keyword both leave direction at ExpandClause's default.
  if (check(TokenKind::Both)) {
    advance();
    clause.direction = TraversalDirection::Both;
  } else if (check(TokenKind::Incoming)) {
    advance();
    clause.direction = TraversalDirection::Incoming;
  } else if (check(TokenKind::Outgoing)) {
    advance();
  }
  UQL_TRY_VOID(expect(TokenKind::LBracket));
  UQL_TRY(labels, parse_label_alternatives());
  clause.labels = std::move(labels);
  // Unlike an edge pattern, EXPAND requires the `* min .. max` part, and min may be 0.
  UQL_TRY_VOID(expect(TokenKind::Star));
  UQL_TRY(min, parse_positive_int());
  UQL_TRY_VOID(expect(TokenKind::DotDot));
  UQL_TRY(max, parse_positive_int());
  if (max < min) {
    return parse_error("EXPAND min depth (" + std::to_string(min) + ") > max depth (" + std::to_string(max) +
                       ")");
  }
  clause.min_hops = min;
  clause.max_hops = max;
  UQL_TRY_VOID(expect(TokenKind::RBracket));
  return clause;
}

ParseResult<RankClause> UqlParser::parse_rank_clause() {
  // The grammar is RANK name BY VECTOR [numbers] TOP k, where k is accepted from 0 and the name
  // may itself be `rank`.
  UQL_TRY_VOID(expect(TokenKind::Rank));
  RankClause clause;
  UQL_TRY(var, parse_ident());
  clause.var = std::move(var);
  UQL_TRY_VOID(expect(TokenKind::By));
  UQL_TRY_VOID(expect(TokenKind::Vector));
  // parse_number_vector clears clause.exact_ints and refills it with any integer components the
  // double vector may not hold exactly.
  UQL_TRY(vec, parse_number_vector("Expected number in RANK vector, got ", clause.exact_ints));
  clause.vector = std::move(vec);
  UQL_TRY_VOID(expect(TokenKind::Top));
  UQL_TRY(k, parse_positive_int());
  clause.top_k = k;
  return clause;
}

ParseResult<std::vector<double>> UqlParser::parse_number_vector(std::string_view message, ExactInts& exact_ints) {
  UQL_TRY_VOID(expect(TokenKind::LBracket));
  std::vector<double> values;
  exact_ints.clear();
  // Integers up to 2^53 in magnitude fit a double without gaps. Larger ones are also stored as
  // (index, value). Example: `[1, 9007199254740993]` adds (1, 9007199254740993) to exact_ints,
  // while values[1] holds a rounded double.
  constexpr std::int64_t kExactInDouble = std::int64_t{1} << 53;
  while (!check(TokenKind::RBracket)) {
    const UqlToken& t = next();
    if (t.kind == TokenKind::IntLit) {
      if (t.int_value > kExactInDouble || t.int_value < -kExactInDouble)
        exact_ints.emplace_back(values.size(), t.int_value);
      values.push_back(static_cast<double>(t.int_value));
    } else if (t.kind == TokenKind::FloatLit) {
      values.push_back(t.float_value);
    } else {
      return parse_error(std::string(message) + t.debug());
    }
    // Commas are optional separators: `[1 2]`, `[1, 2]` and `[1, 2,]` all give {1, 2}.
    if (check(TokenKind::Comma)) advance();
  }
  UQL_TRY_VOID(expect(TokenKind::RBracket));
  return values;
}

}  // namespace vizodozav::uql
