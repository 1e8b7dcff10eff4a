// Scalar expressions and WHERE predicates.
#include <array>

#include "query/uql/parser.hpp"
#include "query/uql/parser_internal.hpp"

namespace vizodozav::uql {

using detail::DEPTH_EXCEEDED;
using detail::expected_got;
using detail::parse_error;

namespace {

// The one-argument functions: lower-case name -> variant of UqlExpr.
UqlExpr::Node make_var_function(std::size_t which, std::string var) {
  // The index comes from the matching position in VAR_FUNCTIONS. Any value of 7 or more, not only
  // 7, yields PathLength.
  switch (which) {
    case 0:
      return UqlExpr::Similarity{std::move(var)};
    case 1:
      return UqlExpr::GraphScore{std::move(var)};
    case 2:
      return UqlExpr::Depth{std::move(var)};
    case 3:
      return UqlExpr::PathStrength{std::move(var)};
    case 4:
      return UqlExpr::PathCount{std::move(var)};
    case 5:
      return UqlExpr::Community{std::move(var)};
    case 6:
      return UqlExpr::Path{std::move(var)};
    default:
      return UqlExpr::PathLength{std::move(var)};
  }
}

// The position of each name here is the index that make_var_function switches on, so this table
// and that switch must stay in the same order. For example, "depth" is at 2, which builds Depth.
constexpr std::array<std::string_view, 8> VAR_FUNCTIONS = {
    "similarity", "graph_score", "depth", "path_strength", "path_count", "community", "path", "path_length",
};

// Returns nullopt for every non-comparison kind. parse_predicate_atom relies on that to decide
// that an atom has no operator.
std::optional<UqlCompOp> comparison_of(TokenKind k) {
  switch (k) {
    case TokenKind::Eq:
      return UqlCompOp::Eq;
    case TokenKind::Ne:
      return UqlCompOp::Ne;
    case TokenKind::Gt:
      return UqlCompOp::Gt;
    case TokenKind::Gte:
      return UqlCompOp::Gte;
    case TokenKind::Lt:
      return UqlCompOp::Lt;
    case TokenKind::Lte:
      return UqlCompOp::Lte;
    default:
      return std::nullopt;
  }
}

}  // namespace

// Lowest-precedence scalar level: a left-associative chain of multiplicative operands joined by +
// or -, so "a - b - c" builds binary(binary(a, Subtract, b), Subtract, c). An optional IS [NOT]
// NULL suffix then wraps the whole sum, so "a + b IS NULL" tests a + b. A false from enter_chain
// stops the parse with DEPTH_EXCEEDED.
ParseResult<UqlExpr> UqlParser::parse_expr() {
  Nesting chain(*this);
  UQL_TRY(left, parse_multiplicative_expr());
  while (check(TokenKind::Plus) || check(TokenKind::Dash)) {
    const UqlBinaryOp op = check(TokenKind::Plus) ? UqlBinaryOp::Add : UqlBinaryOp::Subtract;
    // Every operator of a left-associative chain deepens the tree by one level.
    if (!chain.enter_chain()) return parse_error(DEPTH_EXCEEDED);
    advance();
    UQL_TRY(right, parse_multiplicative_expr());
    left = UqlExpr::binary(std::move(left), op, std::move(right));
  }
  // IS is checked only once, after the loop, so at most one IS NULL suffix is read here.
  if (check(TokenKind::Is)) {
    advance();
    bool negated = false;
    if (check(TokenKind::Not)) {
      advance();
      negated = true;
    }
    UQL_TRY_VOID(expect(TokenKind::Null));
    return UqlExpr(UqlExpr::IsNull{std::move(left), negated});
  }
  return left;
}

// Binds tighter than + and -, because parse_expr calls this for each operand: "a + b * c" becomes
// a + (b * c). It is also left-associative, so "a / b / c" is (a / b) / c.
ParseResult<UqlExpr> UqlParser::parse_multiplicative_expr() {
  Nesting chain(*this);
  UQL_TRY(left, parse_primary_expr());
  while (check(TokenKind::Star) || check(TokenKind::Slash)) {
    const UqlBinaryOp op = check(TokenKind::Star) ? UqlBinaryOp::Multiply : UqlBinaryOp::Divide;
    if (!chain.enter_chain()) return parse_error(DEPTH_EXCEEDED);
    advance();
    UQL_TRY(right, parse_primary_expr());
    left = UqlExpr::binary(std::move(left), op, std::move(right));
  }
  return left;
}

// Function names are matched after ascii_lower, so "DEPTH(n)" and "depth(n)" both build Depth. An
// identifier that matches no function falls through to the switch below.
ParseResult<UqlExpr> UqlParser::parse_primary_expr() {
  const UqlToken& t = peek();
  if (t.kind == TokenKind::Ident) {
    // Function names are always calls in an expression: the parenthesis is required.
    const std::string lower = detail::ascii_lower(t.text);
    // A matched name consumes the identifier and then requires exactly "(" ident ")". The argument
    // is a bare identifier, not an expression, and i picks the node in make_var_function.
    for (std::size_t i = 0; i < VAR_FUNCTIONS.size(); ++i) {
      if (lower != VAR_FUNCTIONS[i]) continue;
      advance();
      UQL_TRY_VOID(expect(TokenKind::LParen));
      UQL_TRY(var, parse_ident());
      UQL_TRY_VOID(expect(TokenKind::RParen));
      return UqlExpr(make_var_function(i, std::move(var)));
    }
    // coalesce takes one or more full expressions separated by commas. "coalesce()" fails inside
    // parse_expr because ")" starts no expression. The enter() guard bounds the recursion depth
    // through nested coalesce calls.
    if (lower == "coalesce") {
      advance();
      Nesting nest(*this);
      if (!nest.enter()) return parse_error(DEPTH_EXCEEDED);
      UQL_TRY_VOID(expect(TokenKind::LParen));
      UqlExpr::Coalesce c;
      UQL_TRY(first, parse_expr());
      c.args.push_back(std::move(first));
      while (check(TokenKind::Comma)) {
        advance();
        UQL_TRY(arg, parse_expr());
        c.args.push_back(std::move(arg));
      }
      UQL_TRY_VOID(expect(TokenKind::RParen));
      return UqlExpr(std::move(c));
    }
  }
  // Ident reaches this switch only when it is not a function name. Rank tokens take the same
  // route, giving name or name.field.
  switch (t.kind) {
    case TokenKind::Ident:
    case TokenKind::Rank: {
      UQL_TRY(name, parse_ident());
      if (check(TokenKind::Dot)) {
        advance();
        UQL_TRY(field, parse_ident());
        return UqlExpr::property(std::move(name), std::move(field));
      }
      return UqlExpr::variable(std::move(name));
    }
    // DollarOp text keeps its leading "$", so substr(1) turns "$limit" into parameter "limit". A
    // lone "$" yields an empty name.
    case TokenKind::DollarOp: {
      std::string name = t.text.substr(1);
      advance();
      return UqlExpr::parameter(std::move(name));
    }
    case TokenKind::IntLit: {
      const auto v = t.int_value;
      advance();
      return UqlExpr::literal(v);
    }
    case TokenKind::FloatLit: {
      const auto v = t.float_value;
      advance();
      return UqlExpr::literal(v);
    }
    case TokenKind::StringLit: {
      std::string v = t.text;
      advance();
      return UqlExpr::literal(std::move(v));
    }
    case TokenKind::BoolLit: {
      const bool v = t.bool_value;
      advance();
      return UqlExpr::literal(v);
    }
    case TokenKind::Null:
      advance();
      return UqlExpr::literal(UqlNull{});
    // Parentheses add no node; the inner expression is returned as it is. Only the depth guard
    // records the nesting.
    case TokenKind::LParen: {
      advance();
      Nesting nest(*this);
      if (!nest.enter()) return parse_error(DEPTH_EXCEEDED);
      UQL_TRY(inner, parse_expr());
      UQL_TRY_VOID(expect(TokenKind::RParen));
      return inner;
    }
    default:
      return expected_got("expression", t);
  }
}

// OR is the loosest predicate operator and is built left-associatively over AND chains, so "a OR b
// AND c" is a OR (b AND c). The enter() at the top also counts re-entry through parenthesised
// atoms.
ParseResult<Predicate> UqlParser::parse_predicate() {
  Nesting nest(*this);
  if (!nest.enter()) return parse_error(DEPTH_EXCEEDED);
  UQL_TRY(left, parse_predicate_and());
  while (check(TokenKind::Or)) {
    if (!nest.enter_chain()) return parse_error(DEPTH_EXCEEDED);
    advance();
    UQL_TRY(right, parse_predicate_and());
    left = Predicate(Predicate::Or{std::move(left), std::move(right)});
  }
  return left;
}

ParseResult<Predicate> UqlParser::parse_predicate_and() {
  Nesting chain(*this);
  UQL_TRY(left, parse_predicate_atom());
  while (check(TokenKind::And)) {
    if (!chain.enter_chain()) return parse_error(DEPTH_EXCEEDED);
    advance();
    UQL_TRY(right, parse_predicate_atom());
    left = Predicate(Predicate::And{std::move(left), std::move(right)});
  }
  return left;
}

// NOT applies to a single atom, so "NOT a AND b" is (NOT a) AND b. Each NOT is guarded by enter(),
// so "NOT NOT NOT ..." cannot recurse without bound.
ParseResult<Predicate> UqlParser::parse_predicate_atom() {
  const UqlToken& t = peek();
  switch (t.kind) {
    case TokenKind::Not: {
      advance();
      Nesting nest(*this);
      if (!nest.enter()) return parse_error(DEPTH_EXCEEDED);
      UQL_TRY(inner, parse_predicate_atom());
      return Predicate(Predicate::Not{std::move(inner)});
    }
    // No depth guard is needed here, because parse_predicate does its own enter().
    case TokenKind::LParen: {
      advance();
      UQL_TRY(inner, parse_predicate());
      UQL_TRY_VOID(expect(TokenKind::RParen));
      return inner;
    }
    // A bare document filter carries no variable; the variable slot is nullopt.
    case TokenKind::LBrace: {
      UQL_TRY(filter, parse_doc_filter());
      return Predicate(Predicate::DocFilter{std::nullopt, std::move(filter)});
    }
    // Only these three kinds can start a comparison or MATCHES atom. A literal-led atom such as "1
    // == x" reaches the default error.
    case TokenKind::Ident:
    case TokenKind::Rank:
    case TokenKind::DollarOp: {
      const std::size_t start = pos_;
      UQL_TRY(left, parse_expr());
      // MATCHES is taken only when the entire left expression is a bare variable. For "n.x MATCHES
      // {...}" the comparison check below is tried instead.
      if (const auto* v = left.get_if<UqlExpr::Variable>(); v && check(TokenKind::Matches)) {
        advance();
        UQL_TRY(filter, parse_doc_filter());
        return Predicate(Predicate::DocFilter{v->name, std::move(filter)});
      }
      // Exactly one comparison operator is read, so in "a < b < c" the second "<" is left for the
      // caller.
      if (const auto op = comparison_of(peek().kind)) {
        advance();
        UQL_TRY(right, parse_expr());
        return Predicate(Predicate::Compare{std::move(left), *op, std::move(right)});
      }
      // Report the token right after the leading identifier, which is where the atom went wrong.
      pos_ = start;
      UQL_TRY(name, parse_ident());
      return parse_error("Unexpected token after identifier '" + name + "': " + peek().debug());
    }
    default:
      return parse_error("Unexpected token in predicate: " + t.debug());
  }
}

}  // namespace vizodozav::uql
