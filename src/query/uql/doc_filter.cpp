// Brace documents (payload filters written inline in a query) and the literal readers.
#include <cmath>

#include "query/uql/parser.hpp"
#include "query/uql/parser_internal.hpp"

namespace vizodozav::uql {

using detail::DEPTH_EXCEEDED;
using detail::DOC_DEPTH_EXCEEDED;
using detail::expected_got;
using detail::parse_error;

ParseResult<Filter> UqlParser::parse_doc_filter() {
  Nesting nest(*this);
  if (!nest.enter()) return parse_error(DOC_DEPTH_EXCEEDED);
  UQL_TRY_VOID(expect(TokenKind::LBrace));
  std::vector<Filter> conditions;
  while (!check(TokenKind::RBrace)) {
    const UqlToken& t = peek();
    if (t.kind == TokenKind::DollarOp && (t.text == "$and" || t.text == "$or")) {
      const bool is_and = t.text == "$and";
      advance();
      UQL_TRY_VOID(expect(TokenKind::Colon));
      UQL_TRY_VOID(expect(TokenKind::LBracket));
      std::vector<Filter> members;
      while (!check(TokenKind::RBracket)) {
        UQL_TRY(member, parse_doc_filter());
        members.push_back(std::move(member));
        if (check(TokenKind::Comma)) advance();
      }
      UQL_TRY_VOID(expect(TokenKind::RBracket));
      conditions.push_back(is_and ? Filter::and_of(std::move(members)) : Filter::or_of(std::move(members)));
    } else if (t.kind == TokenKind::Ident || t.kind == TokenKind::StringLit || t.kind == TokenKind::Rank) {
      UQL_TRY(key, parse_field_name());
      UQL_TRY_VOID(expect(TokenKind::Colon));
      if (check(TokenKind::LBrace)) {
        // An operator object: each `$op: value` entry is its own condition.
        advance();
        while (!check(TokenKind::RBrace)) {
          const UqlToken& op = next();
          if (op.kind != TokenKind::DollarOp) return expected_got("$operator", op);
          const std::string op_text = op.text;
          UQL_TRY_VOID(expect(TokenKind::Colon));
          UQL_TRY(cond, parse_filter_op_value(key, op_text));
          conditions.push_back(std::move(cond));
          if (check(TokenKind::Comma)) advance();
        }
        UQL_TRY_VOID(expect(TokenKind::RBrace));
      } else {
        UQL_TRY(value, parse_json_value());
        conditions.push_back(Filter::eq(std::move(key), std::move(value)));
      }
    } else {
      return parse_error("Unexpected token in doc filter: " + t.debug());
    }
    if (check(TokenKind::Comma)) advance();
  }
  advance();  // the closing brace
  if (conditions.empty()) return parse_error("文档过滤不能为空");
  if (conditions.size() == 1) return std::move(conditions.front());
  return Filter::and_of(std::move(conditions));
}

ParseResult<Filter> UqlParser::parse_filter_op_value(const std::string& field, const std::string& op) {
  // Operators whose value is one token of a fixed kind; the token is consumed whatever it is.
  auto text_token = [&](const char* name) -> ParseResult<std::string> {
    const UqlToken& t = next();
    if (t.kind != TokenKind::StringLit)
      return parse_error(std::string(name) + " expects string, got " + t.debug());
    return t.text;
  };
  if (op == "$eq" || op == "$ne") {
    UQL_TRY(value, parse_json_value());
    return op == "$eq" ? Filter::eq(field, std::move(value)) : Filter::ne(field, std::move(value));
  }
  if (op == "$in" || op == "$nin" || op == "$all") {
    UQL_TRY(values, parse_json_array());
    if (op == "$in") return Filter::in(field, std::move(values));
    if (op == "$nin") return Filter::nin(field, std::move(values));
    return Filter::all(field, std::move(values));
  }
  if (op == "$size") {
    UQL_TRY(n, parse_positive_int());
    return Filter::size(field, n);
  }
  if (op == "$type") {
    UQL_TRY(name, text_token("$type"));
    return Filter::type_match(field, std::move(name));
  }
  if (op == "$exists") {
    const UqlToken& t = next();
    if (t.kind != TokenKind::BoolLit) return parse_error("$exists expects boolean, got " + t.debug());
    return Filter::exists(field, t.bool_value);
  }
  if (op == "$contains") {
    UQL_TRY(needle, text_token("$contains"));
    return Filter::contains(field, std::move(needle));
  }
  if (op == "$startsWith") {
    UQL_TRY(prefix, text_token("$startsWith"));
    return Filter::starts_with(field, std::move(prefix));
  }
  if (op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte" || op == "$after" || op == "$afterEq" ||
      op == "$before" || op == "$beforeEq") {
    // Range and time bounds are judged by the payload filter's own reader, given {"": {op: value}}; the
    // condition then takes its field. Under the field's own name a field called "$and" or "$or" would be
    // read as that operator and refused.
    UQL_TRY(value, parse_json_value());
    Json inner = Json::object();
    inner[op] = std::move(value);
    Json doc = Json::object();
    doc[""] = std::move(inner);
    auto cond = Filter::from_json(doc);
    if (cond) cond->field = field;
    return cond;
  }
  return parse_error("Unknown operator: " + op);
}

ParseResult<Json> UqlParser::parse_json_value() {
  const UqlToken& t = peek();
  switch (t.kind) {
    case TokenKind::IntLit: {
      advance();
      if (t.int_value >= 0) return Json(static_cast<std::uint64_t>(t.int_value));
      return Json(t.int_value);
    }
    case TokenKind::FloatLit:
      // A float literal can only be non-finite by overflowing (a very long digit run). JSON has no
      // such number, and turning it into null would make the condition match null fields: refuse it.
      if (!std::isfinite(t.float_value)) return expected_got("JSON value", t);
      advance();
      return Json(t.float_value);
    case TokenKind::StringLit:
      advance();
      return Json(t.text);
    case TokenKind::BoolLit:
      advance();
      return Json(t.bool_value);
    case TokenKind::Null:
      advance();
      return Json(nullptr);
    case TokenKind::LBracket: {
      UQL_TRY(values, parse_json_array());
      Json arr = Json::array();
      for (auto& v : values) arr.push_back(std::move(v));
      return arr;
    }
    default:
      return expected_got("JSON value", t);
  }
}

ParseResult<std::vector<Json>> UqlParser::parse_json_array() {
  Nesting nest(*this);
  if (!nest.enter()) return parse_error(DEPTH_EXCEEDED);
  UQL_TRY_VOID(expect(TokenKind::LBracket));
  std::vector<Json> values;
  while (!check(TokenKind::RBracket)) {
    UQL_TRY(value, parse_json_value());
    values.push_back(std::move(value));
    if (check(TokenKind::Comma)) advance();
  }
  UQL_TRY_VOID(expect(TokenKind::RBracket));
  return values;
}

}  // namespace vizodozav::uql
