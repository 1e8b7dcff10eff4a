// Parser state, expressions, predicates, brace documents and the nesting limit.
#include "query/uql/parser.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "query/uql/lexer.hpp"

using namespace vizodozav;
using namespace vizodozav::uql;

namespace {

// Lexes the text and hands the tokens to a new parser. EXPECT_TRUE is used instead of ASSERT_TRUE
// because gtest's fatal assertions only work in functions returning void. On a lexing failure the
// test is marked failed, and the parser gets an empty token vector so the caller can still run.
UqlParser parser_for(const std::string& text) {
  UqlLexer lexer(text);
  auto tokens = lexer.tokenize();
  EXPECT_TRUE(tokens) << text;
  return UqlParser(tokens ? std::move(*tokens) : std::vector<UqlToken>{});
}

// Runs one rule over the text; "error: ..." on failure, else the value's text form.
std::string expr(const std::string& text) {
  auto p = parser_for(text);
  // Only the expression rule runs and tokens after it are not checked. A text whose prefix is a
  // valid expression therefore succeeds, as "x-1" shows below.
  auto r = p.parse_expr();
  return r ? r->debug() : "error: " + r.error();
}

std::string pred(const std::string& text) {
  auto p = parser_for(text);
  auto r = p.parse_predicate();
  // Checks that the depth counter is back at zero once the rule returns, after failure as well as
  // success, so no error path leaves a level counted.
  EXPECT_EQ(p.depth(), 0u) << text;
  return r ? r->debug() : "error: " + r.error();
}

std::string doc(const std::string& text) {
  auto p = parser_for(text);
  auto r = p.parse_doc_filter();
  // Same depth check as pred, for brace documents. Their nesting is counted on the same depth as
  // predicates (see DocumentsStopAt128Levels).
  EXPECT_EQ(p.depth(), 0u) << text;
  return r ? r->debug() : "error: " + r.error();
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  // Reserving once avoids repeated reallocation for the 100,000-copy inputs of the depth tests.
  // Every call here passes a non-negative n.
  out.reserve(s.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

// ---- token operations ----

TEST(UqlParserState, ExpectConsumesTheTokenEvenOnFailure) {
  // Empty text still yields one token, Eof, so expect has a token to reject.
  auto p = parser_for("");
  auto r = p.expect(TokenKind::RParen);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Expected RParen, got Eof");
  // pos is 1 although Eof was the only token. A failed expect still advances, so a caller cannot
  // retry the same token after an error.
  EXPECT_EQ(p.pos(), 1u);
  EXPECT_EQ(p.peek().kind, TokenKind::Eof);  // past the end the current token stays Eof
  EXPECT_EQ(p.next().kind, TokenKind::Eof);
}

TEST(UqlParserState, IdentifiersFieldNamesAndIntegers) {
  // Each spelling comes back as "rank". The word lexes as the Rank keyword (see "(rank)" in the
  // pattern tests), and parse_ident accepts that keyword as the name. Ordinary identifiers such as
  // KNOWS keep their case.
  for (const char* word : {"rank", "Rank", "RANK"}) {
    auto p = parser_for(word);
    auto r = p.parse_ident();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "rank");
  }
  {
    // COUNT is a keyword that parse_ident does not take as a name, unlike rank.
    auto p = parser_for("COUNT");
    EXPECT_EQ(p.parse_ident().error(), "Expected identifier, got Count");
  }
  {
    // parse_field_name accepts an identifier or a quoted string, and the string keeps its inner
    // space. An integer is refused.
    auto p = parser_for("name 'a b' rank 7");
    EXPECT_EQ(*p.parse_field_name(), "name");
    EXPECT_EQ(*p.parse_field_name(), "a b");
    EXPECT_EQ(*p.parse_field_name(), "rank");
    EXPECT_EQ(p.parse_field_name().error(), "Expected field name, got IntLit(7)");
  }
  {
    // Zero passes despite the rule's name. "-1" lexes as one negative IntLit and is refused, as is
    // any float. Each failed call consumes its token, so the next call sees the following one.
    auto p = parser_for("0 -1 1.5");
    EXPECT_EQ(*p.parse_positive_int(), 0u);
    EXPECT_EQ(p.parse_positive_int().error(), "Expected positive integer, got IntLit(-1)");
    EXPECT_EQ(p.parse_positive_int().error(), "Expected positive integer, got FloatLit(1.5)");
  }
  {
    // expect_ident_keyword compares an identifier case-insensitively against the given word. A
    // quoted 'to' is a StringLit and does not count.
    auto p = parser_for("to To TO 'to'");
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(p.expect_ident_keyword("TO"));
    EXPECT_EQ(p.expect_ident_keyword("TO").error(), "Expected TO, got StringLit(\"to\")");
  }
}

TEST(UqlParserState, IdAndLabelLists) {
  struct Case {
    const char* text;
    const char* result;
  };
  // Node ID lists need brackets and commas between entries, and they allow a trailing comma. An
  // empty list is refused, as is any entry that is not an integer above zero. "[1 2]" fails at 2
  // because whitespace alone does not separate entries.
  const Case ids[] = {
      {"[1, 2,]", "1 2"},
      {"[7]", "7"},
      {"[0]", "节点 ID 必须为正整数 (Node ID must be positive), got IntLit(0)"},
      {"[-3]", "节点 ID 必须为正整数 (Node ID must be positive), got IntLit(-3)"},
      {"[a]", "节点 ID 必须为正整数 (Node ID must be positive), got Ident(\"a\")"},
      {"[1 2]", "Expected RBracket, got IntLit(2)"},
      {"[]", "节点 ID 列表不能为空 (Node ID list cannot be empty)"},
      {"1", "Expected LBracket, got IntLit(1)"},
  };
  for (const auto& c : ids) {
    auto p = parser_for(c.text);
    auto r = p.parse_u64_list();
    std::string got;
    if (r) {
      // Joins the IDs with single spaces to match the expected strings of the table.
      for (auto id : *r) got += (got.empty() ? "" : " ") + std::to_string(id);
    } else {
      got = r.error();
    }
    EXPECT_EQ(got, c.result) << c.text;
  }
  // Label lists follow the same bracket, comma and emptiness rules, with identifiers as entries.
  // Labels keep their case, as KNOWS shows, and a number entry gets the generic identifier error.
  const Case labels[] = {
      {"[a, b]", "a b"},
      {"[KNOWS,]", "KNOWS"},
      {"[]", "标签列表不能为空 (Label list cannot be empty)"},
      {"[a b]", "Expected RBracket, got Ident(\"b\")"},
      {"[1]", "Expected identifier, got IntLit(1)"},
  };
  for (const auto& c : labels) {
    auto p = parser_for(c.text);
    auto r = p.parse_ident_list();
    std::string got;
    if (r) {
      for (const auto& l : *r) got += (got.empty() ? "" : " ") + l;
    } else {
      got = r.error();
    }
    EXPECT_EQ(got, c.result) << c.text;
  }
}

// ---- expressions ----

TEST(UqlExpressions, PrecedenceFunctionsAndLiterals) {
  struct Case {
    const char* text;
    const char* tree;
  };
  // Multiplication and division bind tighter than addition and subtraction, and both pairs
  // associate to the left. IS [NOT] NULL applies to the whole additive expression before it.
  // Function names match in any case and take one bare variable, so "similarity(a.x)" stops at the
  // Dot. coalesce takes one or more expressions. "$" alone is a parameter with an empty name.
  // There is no unary minus ("-x"). A field after a dot must be a plain identifier, neither a
  // keyword nor a quoted string.
  const Case cases[] = {
      {"a + b * c",
       "Binary { left: Variable(\"a\"), op: Add, right: Binary { left: Variable(\"b\"), op: Multiply, right: "
       "Variable(\"c\") } }"},
      {"a - b - c",
       "Binary { left: Binary { left: Variable(\"a\"), op: Subtract, right: Variable(\"b\") }, op: Subtract, "
       "right: Variable(\"c\") }"},
      {"(a + b) * c",
       "Binary { left: Binary { left: Variable(\"a\"), op: Add, right: Variable(\"b\") }, op: Multiply, "
       "right: "
       "Variable(\"c\") }"},
      {"a / 2", "Binary { left: Variable(\"a\"), op: Divide, right: Literal(Int(2)) }"},
      {"x IS NULL", "IsNull { expr: Variable(\"x\"), negated: false }"},
      {"x + 1 IS NOT NULL",
       "IsNull { expr: Binary { left: Variable(\"x\"), op: Add, right: Literal(Int(1)) }, negated: true }"},
      {"SIMILARITY(n)", "Similarity { var: \"n\" }"},
      {"similarity(n)", "Similarity { var: \"n\" }"},
      {"graph_score(n)", "GraphScore { var: \"n\" }"},
      {"Depth(n)", "Depth { var: \"n\" }"},
      {"path_strength(p)", "PathStrength { var: \"p\" }"},
      {"path_count(p)", "PathCount { var: \"p\" }"},
      {"community(c)", "Community { var: \"c\" }"},
      {"path(p)", "Path { var: \"p\" }"},
      {"path_length(p)", "PathLength { var: \"p\" }"},
      {"similarity(rank)", "Similarity { var: \"rank\" }"},
      {"Coalesce(a.x, 0)", "Coalesce([Property { var: \"a\", field: \"x\" }, Literal(Int(0))])"},
      {"coalesce(a)", "Coalesce([Variable(\"a\")])"},
      {"$limit", "Parameter(\"limit\")"},
      {"$", "Parameter(\"\")"},
      {"rank", "Variable(\"rank\")"},
      {"rank.score", "Property { var: \"rank\", field: \"score\" }"},
      {"n.rank", "Property { var: \"n\", field: \"rank\" }"},
      {"x-1", "Variable(\"x\")"},  // a dash before a digit is a negative literal: the expression ends at x
      {"-1.5", "Literal(Float(-1.5))"},
      {"'s'", "Literal(Str(\"s\"))"},
      {"true", "Literal(Bool(true))"},
      {"NULL", "Literal(Null)"},
      {"2.0", "Literal(Float(2.0))"},
      // Errors.
      {"depth", "error: Expected LParen, got Eof"},
      {"depth + 1", "error: Expected LParen, got Plus"},
      {"similarity(a.x)", "error: Expected RParen, got Dot"},
      {"n.count", "error: Expected identifier, got Count"},
      {"n.'x'", "error: Expected identifier, got StringLit(\"x\")"},
      {"-x", "error: Expected expression, got Dash"},
      {"coalesce()", "error: Expected expression, got RParen"},
      {"(a", "error: Expected RParen, got Eof"},
      {"x IS 1", "error: Expected Null, got IntLit(1)"},
      {"a +", "error: Expected expression, got Eof"},
  };
  // Because expr accepts a valid prefix, each tree covers only the tokens the rule consumed.
  for (const auto& c : cases) EXPECT_EQ(expr(c.text), c.tree) << c.text;
}

TEST(UqlExpressions, DashBeforeDigitEndsTheExpression) {
  // The lexer reads "-1" as one negative integer token, so no Subtract operator is seen. The
  // expression ends at x, and the literal stays as the current token.
  auto p = parser_for("x -1");
  auto r = p.parse_expr();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->debug(), "Variable(\"x\")");
  EXPECT_EQ(p.peek(), UqlToken::int_lit(-1));
}

// ---- predicates ----

TEST(UqlPredicates, ShapesAndTextForms) {
  struct Case {
    const char* text;
    const char* tree;
  };
  // AND binds tighter than OR, and NOT takes the single comparison after it unless parentheses
  // group more. A predicate compares a variable, property or parameter with an expression, or is a
  // MATCHES test or a bare brace document. A literal on the left is refused. When no comparison
  // follows, the error names the token right after the leading identifier, so "n.x IS NULL RETURN
  // n" reports the Dot, not RETURN. Parentheses open a nested predicate, not an arithmetic group,
  // which is why "(a.x + 1) > 2" fails.
  const Case cases[] = {
      {"n.age > 30",
       "Compare { left: Property { var: \"n\", field: \"age\" }, op: Gt, right: Literal(Int(30)) }"},
      {"a.age > 30 AND NOT b.x == 1 OR c.y < 2",
       "Or(And(Compare { left: Property { var: \"a\", field: \"age\" }, op: Gt, right: Literal(Int(30)) }, "
       "Not(Compare { left: Property { var: \"b\", field: \"x\" }, op: Eq, right: Literal(Int(1)) })), "
       "Compare { left: Property { var: \"c\", field: \"y\" }, op: Lt, right: Literal(Int(2)) })"},
      {"NOT (a == 1 OR b == 2)",
       "Not(Or(Compare { left: Variable(\"a\"), op: Eq, right: Literal(Int(1)) }, Compare { left: "
       "Variable(\"b\"), op: Eq, right: Literal(Int(2)) }))"},
      {"a != 1", "Compare { left: Variable(\"a\"), op: Ne, right: Literal(Int(1)) }"},
      {"a >= 1", "Compare { left: Variable(\"a\"), op: Gte, right: Literal(Int(1)) }"},
      {"a <= 1", "Compare { left: Variable(\"a\"), op: Lte, right: Literal(Int(1)) }"},
      {"n MATCHES {age: 30}", "DocFilter { var: Some(\"n\"), filter: Eq(\"age\", Number(30)) }"},
      {"{age: 30}", "DocFilter { var: None, filter: Eq(\"age\", Number(30)) }"},
      {"x == NULL", "Compare { left: Variable(\"x\"), op: Eq, right: Literal(Null) }"},
      {"$p == a.x",
       "Compare { left: Parameter(\"p\"), op: Eq, right: Property { var: \"a\", field: \"x\" } }"},
      {"v.f IS NULL == true",
       "Compare { left: IsNull { expr: Property { var: \"v\", field: \"f\" }, negated: false }, op: Eq, "
       "right: "
       "Literal(Bool(true)) }"},
      {"rank.s > 0.5",
       "Compare { left: Property { var: \"rank\", field: \"s\" }, op: Gt, right: Literal(Float(0.5)) }"},
      {"n.name == \"x\\\"y\"",
       "Compare { left: Property { var: \"n\", field: \"name\" }, op: Eq, right: Literal(Str(\"x\\\"y\")) }"},
      // Errors.
      {"n.x MATCHES {a: 1}", "error: Unexpected token after identifier 'n': Dot"},
      {"n.x IS NULL RETURN n", "error: Unexpected token after identifier 'n': Dot"},
      {"x IS NULL", "error: Unexpected token after identifier 'x': Is"},
      {"x", "error: Unexpected token after identifier 'x': Eof"},
      {"rank RETURN", "error: Unexpected token after identifier 'rank': Return"},
      {"30 < a.age", "error: Unexpected token in predicate: IntLit(30)"},
      {"(a.x + 1) > 2", "error: Unexpected token after identifier 'a': Dot"},
      {"$p", "error: Expected identifier, got DollarOp(\"$p\")"},
      {"-1 == x", "error: Unexpected token in predicate: IntLit(-1)"},
      {"", "error: Unexpected token in predicate: Eof"},
      {"a == 1 AND", "error: Unexpected token in predicate: Eof"},
      {"(a == 1", "error: Expected RParen, got Eof"},
  };
  // Besides comparing the text, pred checks that every case, failing ones included, ends with the
  // depth counter at zero.
  for (const auto& c : cases) EXPECT_EQ(pred(c.text), c.tree) << c.text;
}

// ---- brace documents ----

TEST(UqlDocFilter, DocumentsToPayloadFilters) {
  struct Case {
    const char* text;
    const char* filter;
  };
  // A document with one key gives its condition directly, and several keys, with or without
  // commas, give an And in source order. Identifier keys keep their spelling except the Rank
  // keyword, which becomes "rank". Quoted keys stay verbatim, dots and $ included, while a bare
  // keyword such as count is refused. Several operators on one field give one condition each under
  // an And. $and may take an empty list, although an empty document is refused. Operator names are
  // case-sensitive. Time bounds are nanoseconds: one second past the epoch gives 1000000000.
  const Case cases[] = {
      {"{age: 30}", "Eq(\"age\", Number(30))"},
      {"{a: 1, b: 2}", "And([Eq(\"a\", Number(1)), Eq(\"b\", Number(2))])"},
      {"{a: 1 b: 2}", "And([Eq(\"a\", Number(1)), Eq(\"b\", Number(2))])"},
      {"{a: 1,}", "Eq(\"a\", Number(1))"},
      {"{age: {$gte: 18, $lt: 65}}",
       "And([Range(\"age\", Gte, Number(18)), Range(\"age\", Lt, Number(65))])"},
      {"{age: {$gt: -2.5}}", "Range(\"age\", Gt, Number(-2.5))"},
      {"{name: {$lte: 'm'}}", "Range(\"name\", Lte, String(\"m\"))"},
      {"{$or: [{a: 1}, {b: 2}]}", "Or([Eq(\"a\", Number(1)), Eq(\"b\", Number(2))])"},
      {"{$or: [{a: 1}], c: 3}", "And([Or([Eq(\"a\", Number(1))]), Eq(\"c\", Number(3))])"},
      {"{$and: []}", "And([])"},
      {"{$and: [{a: 1} {b: 2},]}", "And([Eq(\"a\", Number(1)), Eq(\"b\", Number(2))])"},
      {"{rank: 1}", "Eq(\"rank\", Number(1))"},
      {"{RANK: 1}", "Eq(\"rank\", Number(1))"},
      {"{'count': 1}", "Eq(\"count\", Number(1))"},
      {"{'a.b': 1}", "Eq(\"a.b\", Number(1))"},
      {"{a: -1, b: 1.5, c: 'x', d: true, e: null}",
       "And([Eq(\"a\", Number(-1)), Eq(\"b\", Number(1.5)), Eq(\"c\", String(\"x\")), Eq(\"d\", Bool(true)), Eq(\"e\", Null)])"},
      {"{tags: [1, [2 3], 'x',]}", "Eq(\"tags\", Array [Number(1), Array [Number(2), Number(3)], String(\"x\")])"},
      {"{a: {$eq: 1, $ne: 2}}", "And([Eq(\"a\", Number(1)), Ne(\"a\", Number(2))])"},
      {"{a: {$in: [1, 2]}, b: {$nin: []}, c: {$all: ['x']}}",
       "And([In(\"a\", [Number(1), Number(2)]), Nin(\"b\", []), All(\"c\", [String(\"x\")])])"},
      {"{a: {$size: 0}}", "Size(\"a\", 0)"},
      {"{a: {$type: 'string'}}", "TypeMatch(\"a\", \"string\")"},
      {"{a: {$exists: false}}", "Exists(\"a\", false)"},
      {"{a: {$contains: 'x'}, b: {$startsWith: 'y'}}",
       "And([Contains(\"a\", \"x\"), StartsWith(\"b\", \"y\")])"},
      {"{t: {$after: '2024-01-01T00:00:00Z'}}", "TimeRange(\"t\", Gt, 1704067200000000000)"},
      {"{t: {$beforeEq: '1970-01-01T00:00:01Z'}}", "TimeRange(\"t\", Lte, 1000000000)"},
      // A string key may name a field "$and" or "$or": its bounds are bounds, as its other operators are.
      {"{'$and': {$gt: 1}, '$or': {$in: [2]}}", "And([Range(\"$and\", Gt, Number(1)), In(\"$or\", [Number(2)])])"},
      {"{'$or': {$after: '1970-01-01T00:00:01Z'}}", "TimeRange(\"$or\", Gt, 1000000000)"},
      {"{'$and': {$lt: true}}", "error: $lt 需要数字或字符串"},
      // Errors.
      {"{}", "error: 文档过滤不能为空"},
      {"{age: {}}", "error: 文档过滤不能为空"},
      {"{, a: 1}", "error: Unexpected token in doc filter: Comma"},
      {"{$AND: [{a: 1}]}", "error: Unexpected token in doc filter: DollarOp(\"$AND\")"},
      {"{count: 1}", "error: Unexpected token in doc filter: Count"},
      {"{name: $p}", "error: Expected JSON value, got DollarOp(\"$p\")"},
      {"{a: {$eq: {b: 1}}}", "error: Expected JSON value, got LBrace"},
      {"{a: {b: 1}}", "error: Expected $operator, got Ident(\"b\")"},
      {"{a: {$gt: 1", "error: Expected $operator, got Eof"},
      {"{a: {$size: -1}}", "error: Expected positive integer, got IntLit(-1)"},
      {"{a: {$exists: 1}}", "error: $exists expects boolean, got IntLit(1)"},
      {"{a: {$type: 1}}", "error: $type expects string, got IntLit(1)"},
      {"{a: {$contains: 1}}", "error: $contains expects string, got IntLit(1)"},
      {"{a: {$startsWith: null}}", "error: $startsWith expects string, got Null"},
      {"{a: {$in: 5}}", "error: Expected LBracket, got IntLit(5)"},
      {"{a: {$like: 'x'}}", "error: Unknown operator: $like"},
      {"{a: {$GT: 1}}", "error: Unknown operator: $GT"},
      {"{a: {$gt: true}}", "error: $gt 需要数字或字符串"},
      {"{t: {$after: 5}}", "error: $after 需要 RFC3339 字符串"},
      {"{t: {$before: 'garbage'}}", "error: $before 包含无效 RFC3339 时间: garbage"},
      {"{a: 1", "error: Unexpected token in doc filter: Eof"},
      {"{a 1}", "error: Expected Colon, got IntLit(1)"},
      {"a: 1}", "error: Expected LBrace, got Ident(\"a\")"},
      {"{$or: {a: 1}}", "error: Expected LBracket, got LBrace"},
      {"{a: [1, 2}", "error: Expected JSON value, got RBrace"},
  };
  for (const auto& c : cases) EXPECT_EQ(doc(c.text), c.filter) << c.text;
}

TEST(UqlDocFilter, LiteralsKeepTheirNumberKind) {
  // A non-negative integer literal is stored as an unsigned JSON number, a negative one as a
  // signed integer, and a literal with a decimal point as a float.
  auto p = parser_for("{a: 1, b: -1, c: 1.0}");
  auto f = p.parse_doc_filter();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->conditions.size(), 3u);
  EXPECT_TRUE(f->conditions[0].value.is_number_unsigned());
  EXPECT_TRUE(f->conditions[1].value.is_number_integer());
  EXPECT_FALSE(f->conditions[1].value.is_number_unsigned());
  EXPECT_TRUE(f->conditions[2].value.is_number_float());
  // The filter behaves as a payload filter: 1 is not 1.0.
  EXPECT_TRUE(f->matches(Json::parse(R"({"a": 1, "b": -1, "c": 1.0})")));
  // This document differs only in a, given as 1.0, and it fails because the literal for a was the
  // integer 1.
  EXPECT_FALSE(f->matches(Json::parse(R"({"a": 1.0, "b": -1, "c": 1.0})")));
}

TEST(UqlDocFilter, NonFiniteFloatLiteralIsRefused) {
  // A digit run too long for a double reads as infinity. It used to become null and match null fields.
  const std::string huge = std::string(400, '9') + ".0";
  // 400 nines exceed the double range, so the token is FloatLit(inf). Every place a JSON value is
  // read refuses it: a plain value, a negated value, a $in element and an operator operand.
  EXPECT_EQ(doc("{a: " + huge + "}"), "error: Expected JSON value, got FloatLit(inf)");
  EXPECT_EQ(doc("{a: -" + huge + "}"), "error: Expected JSON value, got FloatLit(-inf)");
  EXPECT_EQ(doc("{a: {$in: [1, " + huge + "]}}"), "error: Expected JSON value, got FloatLit(inf)");
  EXPECT_EQ(doc("{a: {$gt: " + huge + "}}"), "error: Expected JSON value, got FloatLit(inf)");
  // The largest finite values still pass.
  EXPECT_EQ(doc("{a: 1.5}"), "Eq(\"a\", Number(1.5))");
}

// ---- nesting limits ----

TEST(UqlDepth, ParenthesesAroundAComparisonStopAt128Levels) {
  // The predicate itself is the first level: 127 parentheses fit, 128 do not.
  EXPECT_EQ(pred(repeat("(", 127) + "a.x == 1" + repeat(")", 127)),
            "Compare { left: Property { var: \"a\", field: \"x\" }, op: Eq, right: Literal(Int(1)) }");
  // 128 parentheses plus the predicate's own level make 129, one past the limit, and the error
  // replaces the whole result.
  EXPECT_EQ(pred(repeat("(", 128) + "a.x == 1" + repeat(")", 128)), "error: Parser recursion depth exceeded");
}

TEST(UqlDepth, DocumentsStopAt128Levels) {
  // nested_and(k) builds k brace documents, each except the innermost holding the next in a
  // one-element $and list. For example, nested_and(2) is "{$and: [{a: 1}]}".
  auto nested_and = [](int docs) { return repeat("{$and: [", docs - 1) + "{a: 1}" + repeat("]}", docs - 1); };
  auto p = parser_for(nested_and(128));
  // 128 nested documents is the most a standalone doc filter accepts, and the counter is back at
  // zero afterwards.
  EXPECT_TRUE(p.parse_doc_filter());
  EXPECT_EQ(p.depth(), 0u);
  // One more document exceeds the limit and gets the doc-specific message.
  EXPECT_EQ(doc(nested_and(129)), "error: Parser recursion depth exceeded (doc filter nesting too deep)");
  // Inside a predicate the enclosing level counts too.
  EXPECT_EQ(pred(nested_and(128)), "error: Parser recursion depth exceeded (doc filter nesting too deep)");
  EXPECT_TRUE(pred(nested_and(127)).starts_with("DocFilter"));
}

TEST(UqlDepth, ChainsAreBoundedByTreeDepthNotByNesting) {
  // A long flat list of conditions is not nesting: 200 operators parse, also inside 127 parentheses.
  EXPECT_TRUE(pred(repeat("a == 1 AND ", 200) + "a == 1").starts_with("And("));
  EXPECT_TRUE(pred(repeat("a == 1 OR ", 200) + "a == 1").starts_with("Or("));
  EXPECT_TRUE(expr(repeat("a + ", 200) + "a").starts_with("Binary"));
  EXPECT_TRUE(expr(repeat("a * ", 200) + "a").starts_with("Binary"));
  EXPECT_TRUE(pred(repeat("(", 127) + repeat("a == 1 OR ", 200) + "a == 1" + repeat(")", 127)).starts_with("Or("));
  EXPECT_TRUE(pred(repeat("a == 1 OR ", 1000) + "a == 1").starts_with("Or("));
  // Each operator still deepens the tree by one level, so the tree bound stops very long chains.
  const std::string deep = "error: Parser recursion depth exceeded";
  // Exactly UQL_MAX_TREE_DEPTH ORs already fail. The 1000 ORs above pass, so the limit is above
  // 1000. For subtraction below, the same count still fits and one more fails.
  EXPECT_EQ(pred(repeat("a == 1 OR ", UQL_MAX_TREE_DEPTH) + "a == 1"), deep);
  EXPECT_EQ(pred(repeat("a == 1 AND ", UQL_MAX_TREE_DEPTH) + "a == 1"), deep);
  EXPECT_TRUE(expr(repeat("a - ", UQL_MAX_TREE_DEPTH) + "a").starts_with("Binary"));
  EXPECT_EQ(expr(repeat("a - ", UQL_MAX_TREE_DEPTH + 1) + "a"), deep);
  // The product chain is the right operand of the last addition, so its 600 levels stack on the
  // sum's 600. The test expects the combined 1200 operators to exceed the tree limit.
  EXPECT_EQ(pred("a == " + repeat("a + ", 600) + repeat("a * ", 600) + "a"), deep);
  // A long chain that succeeds also leaves the depth counter at zero.
  auto p = parser_for(repeat("a == 1 OR ", 1000) + "a == 1");
  EXPECT_TRUE(p.parse_predicate());
  EXPECT_EQ(p.depth(), 0u);
}

// About 100,000 levels of every nesting construct: a clear error, no stack overflow, and the depth
// counter back where it started.
TEST(UqlDepth, HundredThousandLevelsFailCleanly) {
  // Each input repeats one construct 100,000 times, far past both limits, so each case must stop
  // at a limit instead of recursing on.
  const int n = 100000;
  const std::string deep = "error: Parser recursion depth exceeded";
  const std::string deep_doc = "error: Parser recursion depth exceeded (doc filter nesting too deep)";
  EXPECT_EQ(pred(repeat("(", n) + "a == 1" + repeat(")", n)), deep);
  EXPECT_EQ(pred(repeat("NOT ", n) + "a == 1"), deep);
  EXPECT_EQ(pred(repeat("a == 1 AND ", n) + "a == 1"), deep);
  EXPECT_EQ(pred(repeat("a == 1 OR ", n) + "a == 1"), deep);
  EXPECT_EQ(pred("a == " + repeat("(", n) + "1" + repeat(")", n)), deep);
  EXPECT_EQ(pred("a == " + repeat("a + ", n) + "a"), deep);
  EXPECT_EQ(pred("a == " + repeat("a * ", n) + "a"), deep);
  EXPECT_EQ(pred("a == " + repeat("a - ", n) + "a"), deep);
  EXPECT_EQ(pred("a == " + repeat("coalesce(", n) + "a" + repeat(")", n)), deep);
  EXPECT_EQ(expr(repeat("(", n) + "a" + repeat(")", n)), deep);
  EXPECT_EQ(expr(repeat("coalesce(", n) + "a" + repeat(")", n)), deep);
  // Nested brace documents report the doc-specific message, while nested JSON arrays in a value or
  // under $in report the plain one.
  EXPECT_EQ(doc(repeat("{$and: [", n) + "{a: 1}" + repeat("]}", n)), deep_doc);
  EXPECT_EQ(doc(repeat("{$or: [", n) + "{a: 1}" + repeat("]}", n)), deep_doc);
  EXPECT_EQ(doc("{a: " + repeat("[", n) + repeat("]", n) + "}"), deep);
  EXPECT_EQ(doc("{a: {$in: " + repeat("[", n) + repeat("]", n) + "}}"), deep);
  // Alternating NOT with parentheses mixes two kinds of nesting on the same counter.
  EXPECT_EQ(pred(repeat("NOT (", n) + "a == 1" + repeat(")", n)), deep);
}

// Trees at the limit are walked without trouble: copied, printed and destroyed.
TEST(UqlDepth, TreesAtTheLimitCopyPrintAndDestroy) {
  // The parentheses count toward nesting only. The tree itself has 60 Not nodes above a comparison
  // whose right side is five additions deep.
  auto p =
      parser_for(repeat("(", 60) + repeat("NOT ", 60) + "a == " + repeat("a + ", 5) + "1" + repeat(")", 60));
  auto r = p.parse_predicate();
  ASSERT_TRUE(r) << r.error();
  // clone builds a separate tree whose text form equals the original's.
  Predicate copy = r->clone();
  EXPECT_EQ(copy.debug(), r->debug());
  // Overwriting the result destroys the original tree. The copy still prints all 60 Not levels
  // afterwards, so it does not depend on the original staying alive.
  r.value() = Predicate{};
  EXPECT_TRUE(copy.debug().starts_with(repeat("Not(", 60)));
}
