// The clause grammar of a query and the query entry point.
#include "query/uql/parser.hpp"
#include "query/uql/parser_internal.hpp"
#include "query/uql/scope.hpp"

namespace vizodozav::uql {

using detail::parse_error;

namespace {

// Maps an aggregate keyword token to its function and gives nullopt for any other token, which
// parse_return_expr then reads as the start of a plain expression.
std::optional<AggFunc> aggregate_of(TokenKind k) {
  switch (k) {
    case TokenKind::Count:
      return AggFunc::Count;
    case TokenKind::Sum:
      return AggFunc::Sum;
    case TokenKind::Avg:
      return AggFunc::Avg;
    case TokenKind::Min:
      return AggFunc::Min;
    case TokenKind::Max:
      return AggFunc::Max;
    case TokenKind::Collect:
      return AggFunc::Collect;
    default:
      return std::nullopt;
  }
}

// A bare variable and a property access have kinds of their own; any other expression is `Expr`.
ReturnExprKind classify(UqlExpr expr) {
  // The expression is taken by value so the variable, field and expression parts can be moved into
  // the new kind instead of copied.
  if (auto* v = expr.get_if<UqlExpr::Variable>()) return ReturnExprKind::Variable{std::move(v->name)};
  if (auto* p = expr.get_if<UqlExpr::Property>()) {
    return ReturnExprKind::Property{std::move(p->var), std::move(p->field)};
  }
  return ReturnExprKind::Expr{std::move(expr)};
}

}  // namespace

// ANALYZE is only looked for directly after EXPLAIN, so a query that starts with ANALYZE alone
// falls through to the entry switch and fails there.
ParseResult<UqlQuery> UqlParser::parse_query() {
  UqlQuery q;
  if (check(TokenKind::Explain)) {
    advance();
    q.explain = true;
    if (check(TokenKind::Analyze)) {
      advance();
      q.analyze = true;
    }
  }

  // Exactly one entry clause is required, and OPTIONAL must be followed by MATCH; any other first
  // token is a parse error that names it.
  switch (peek().kind) {
    case TokenKind::Match: {
      advance();
      UQL_TRY(pattern, parse_pattern());
      q.entry = QueryEntry::Match{std::move(pattern)};
      break;
    }
    case TokenKind::Optional: {
      advance();
      UQL_TRY_VOID(expect(TokenKind::Match));
      UQL_TRY(pattern, parse_pattern());
      q.entry = QueryEntry::OptionalMatch{std::move(pattern)};
      break;
    }
    case TokenKind::Find: {
      advance();
      UQL_TRY(filter, parse_doc_filter());
      q.entry = QueryEntry::Find{std::move(filter)};
      break;
    }
    case TokenKind::Search: {
      advance();
      QueryEntry::Search search;
      UQL_TRY_VOID(expect(TokenKind::Vector));
      UQL_TRY(vec, parse_number_vector("Expected number in vector, got ", search.exact_ints));
      search.vector = std::move(vec);
      UQL_TRY_VOID(expect(TokenKind::Top));
      UQL_TRY(k, parse_positive_int());
      search.top_k = k;
      // After SEARCH VECTOR [..] TOP k, an EXPAND clause is optional and is stored on the search
      // entry itself, not as a pipeline stage.
      if (check(TokenKind::Expand)) {
        advance();
        UQL_TRY(clause, parse_expand_clause());
        search.expand = std::move(clause);
      }
      q.entry = std::move(search);
      break;
    }
    default:
      return parse_error("Expected MATCH, OPTIONAL MATCH, FIND, or SEARCH, got " + peek().debug());
  }

  // The clause order is fixed: stages, WHERE, RANK, RETURN, ORDER BY, LIMIT, OFFSET. Only RETURN
  // is required, and each of the others is taken at most once.
  UQL_TRY(stages, parse_pipeline_stages());
  q.stages = std::move(stages);
  if (check(TokenKind::Where)) {
    advance();
    UQL_TRY(where, parse_predicate());
    q.where_clause = std::move(where);
  }
  // The RANK token is not consumed here; it is left for parse_rank_clause.
  if (check(TokenKind::Rank)) {
    UQL_TRY(rank, parse_rank_clause());
    q.rank = std::move(rank);
  }
  UQL_TRY(ret, parse_return_clause());
  q.return_clause = std::move(ret);
  if (check(TokenKind::Order)) {
    advance();
    UQL_TRY_VOID(expect(TokenKind::By));
    UQL_TRY(order, parse_order_by_list());
    q.order_by = std::move(order);
  }
  if (check(TokenKind::Limit)) {
    advance();
    UQL_TRY(limit, parse_positive_int());
    q.limit = limit;
  }
  if (check(TokenKind::Offset)) {
    advance();
    UQL_TRY(offset, parse_positive_int());
    q.offset = offset;
  }
  // A query ends at the end of the text. Ignoring what follows would silently drop clauses written
  // out of order (LIMIT 5 ORDER BY x) or misread them (LIMIT 1e5 reads as LIMIT 1).
  UQL_TRY_VOID(expect(TokenKind::Eof));
  // The scope check runs only after the whole text has parsed, so any syntax error is reported
  // before a scope error.
  UQL_TRY_VOID(validate_pipeline_scope(q));
  return q;
}

ParseResult<ReturnClause> UqlParser::parse_return_clause() {
  UQL_TRY_VOID(expect(TokenKind::Return));
  // RETURN * becomes All, with no item list at all.
  if (check(TokenKind::Star)) {
    advance();
    return ReturnClause::All{};
  }
  std::vector<ReturnExpr> items;
  while (true) {
    UQL_TRY(item, parse_return_expr());
    items.push_back(std::move(item));
    if (!check(TokenKind::Comma)) break;
    advance();
  }
  // The result collapses to Variables only when every item is a bare variable with no alias and no
  // DISTINCT. For example, RETURN a, b gives Variables{a, b}, while RETURN a, b.x or RETURN
  // DISTINCT a keeps Items.
  bool all_bare = true;
  for (const auto& item : items) {
    all_bare =
        all_bare && item.kind.kind() == ReturnExprKind::Kind::Variable && !item.alias && !item.distinct;
  }
  if (!all_bare) return ReturnClause::Items{std::move(items)};
  ReturnClause::Variables vars;
  for (auto& item : items)
    vars.names.push_back(std::move(std::get<ReturnExprKind::Variable>(item.kind.node).name));
  return vars;
}

ParseResult<ReturnExpr> UqlParser::parse_return_expr() {
  ReturnExpr item;
  if (check(TokenKind::Distinct)) {
    advance();
    item.distinct = true;
  }
  // DISTINCT is read before either an aggregate or a plain expression, so DISTINCT COUNT(x) and
  // DISTINCT x both parse.
  if (const auto func = aggregate_of(peek().kind)) {
    advance();
    UQL_TRY_VOID(expect(TokenKind::LParen));
    ReturnExprKind arg;
    if (check(TokenKind::Star)) {
      advance();
      // A star argument, as in COUNT(*), is stored as the variable "*", which the scope check
      // skips.
      arg = ReturnExprKind::Variable{"*"};
    } else {
      UQL_TRY(expr, parse_expr());
      arg = classify(std::move(expr));
    }
    UQL_TRY_VOID(expect(TokenKind::RParen));
    item.kind = ReturnExprKind::Aggregate{*func, std::move(arg)};
  } else {
    UQL_TRY(expr, parse_expr());
    item.kind = classify(std::move(expr));
  }
  // Any item, aggregate or not, may take an AS alias.
  if (check(TokenKind::As)) {
    advance();
    UQL_TRY(alias, parse_ident());
    item.alias = std::move(alias);
  }
  return item;
}

ParseResult<std::vector<OrderExpr>> UqlParser::parse_order_by_list() {
  std::vector<OrderExpr> items;
  while (true) {
    UQL_TRY(item, parse_order_expr());
    items.push_back(std::move(item));
    if (!check(TokenKind::Comma)) return items;
    advance();
  }
}

ParseResult<OrderExpr> UqlParser::parse_order_expr() {
  UQL_TRY(expr, parse_expr());
  // Items default to ascending; ASC is accepted and changes nothing.
  OrderExpr item{std::move(expr), false};
  if (check(TokenKind::Desc)) {
    advance();
    item.descending = true;
  } else if (check(TokenKind::Asc)) {
    advance();
  }
  return item;
}

// Lexer failures and parser failures, including scope errors from validate_pipeline_scope, are all
// wrapped as query_parse errors.
Result<UqlQuery> parse_uql(std::string_view text) {
  UqlLexer lexer(text);
  auto tokens = lexer.tokenize();
  if (!tokens) return fail(UlvarenError::query_parse(std::move(tokens.error())));
  UqlParser parser(std::move(*tokens));
  auto query = parser.parse_query();
  if (!query) return fail(UlvarenError::query_parse(std::move(query.error())));
  return std::move(*query);
}

}  // namespace vizodozav::uql
