/*
 * Tests UqlLexer by tokenizing text into a token vector that ends with Eof, or into one error
 * string for the whole text. Most cases compare the tokens' debug() forms joined by spaces. Other
 * cases check keyword folding against the TokenKind numbering, string escapes per quote kind, the
 * error messages, read_number on its own, token equality and the printing of floats. A final case
 * checks that a long flat input lexes completely.
 */
#include "query/uql/lexer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "query/uql/text_form.hpp"

using namespace vizodozav::uql;

namespace {

// The token vector as one line of debug forms, Eof included: "Ident(\"x\") IntLit(-1) Eof".
std::string lex(const std::string& text) {
  // On failure the result is "error: " plus the message, so error cases can be compared as strings
  // too.
  UqlLexer lexer(text);
  auto tokens = lexer.tokenize();
  if (!tokens) return "error: " + tokens.error();
  std::string out;
  for (const auto& t : *tokens) {
    if (!out.empty()) out += ' ';
    out += t.debug();
  }
  return out;
}

}  // namespace

// A dash directly before a digit is folded into a negative literal ("x-1", "5-3"), but a space
// keeps it as Dash. "--" starts a comment that runs to the end of the line, so "-->" hides the
// rest of the line. "<>" is two tokens, ideographic and no-break spaces separate tokens, and "1e5"
// has no exponent form.
TEST(UqlLexer, TokenStreams) {
  struct Case {
    const char* text;
    const char* tokens;
  };
  const Case cases[] = {
      {"", "Eof"},
      {"  \t\n ", "Eof"},
      {"-- only a comment", "Eof"},
      {"x-1", "Ident(\"x\") IntLit(-1) Eof"},
      {"x - 1", "Ident(\"x\") Dash IntLit(1) Eof"},
      {"5-3", "IntLit(5) IntLit(-3) Eof"},
      {"x<-1", "Ident(\"x\") LeftArrow IntLit(1) Eof"},
      {"(a)-->(b)", "LParen Ident(\"a\") RParen Eof"},
      {"(a)-->(b)\nRETURN", "LParen Ident(\"a\") RParen Return Eof"},
      {"(a)-[:KNOWS]->(b)",
       "LParen Ident(\"a\") RParen Dash LBracket Colon Ident(\"KNOWS\") RBracket Arrow LParen Ident(\"b\") "
       "RParen "
       "Eof"},
      {"1.5", "FloatLit(1.5) Eof"},
      {".5", "Dot IntLit(5) Eof"},
      {"1.2.3", "FloatLit(1.2) Dot IntLit(3) Eof"},
      {"1e5", "IntLit(1) Ident(\"e5\") Eof"},
      {"-2.5", "FloatLit(-2.5) Eof"},
      {"-0.0", "FloatLit(-0.0) Eof"},
      {"1..3", "IntLit(1) DotDot IntLit(3) Eof"},
      {"1.", "IntLit(1) Dot Eof"},
      {"+1", "Plus IntLit(1) Eof"},
      {"9223372036854775807", "IntLit(9223372036854775807) Eof"},
      {"007", "IntLit(7) Eof"},
      {"rank Rank RANK", "Rank Rank Rank Eof"},
      {"true FALSE Null is", "BoolLit(true) BoolLit(false) Null Is Eof"},
      {"_x1 ORDERS orders", "Ident(\"_x1\") Ident(\"ORDERS\") Ident(\"orders\") Eof"},
      {"pagerank coalesce to", "Ident(\"pagerank\") Ident(\"coalesce\") Ident(\"to\") Eof"},
      {"$", "DollarOp(\"$\") Eof"},
      {"$1a", "DollarOp(\"$1a\") Eof"},
      {"$a.b", "DollarOp(\"$a\") Dot Ident(\"b\") Eof"},
      {"a <> 1", "Ident(\"a\") Lt Gt IntLit(1) Eof"},
      {"a\u3000b\u00a0c", "Ident(\"a\") Ident(\"b\") Ident(\"c\") Eof"},
      {"== != >= <= > < | * + / : , { } [ ]",
       "Eq Ne Gte Lte Gt Lt Pipe Star Plus Slash Colon Comma LBrace RBrace LBracket RBracket Eof"},
      {"-", "Dash Eof"},
      {"->", "Arrow Eof"},
  };
  for (const auto& c : cases) EXPECT_EQ(lex(c.text), c.tokens) << "input: " << c.text;
}

// Each keyword's TokenKind value is its index in this list, in both upper and lower case. Eof is
// checked at 69.
TEST(UqlLexer, EveryKeywordFoldsToItsToken) {
  const char* words[] = {"MATCH",    "WITH",   "WHERE",    "RETURN",  "LIMIT",    "AND",     "OR",
                         "FIND",     "SEARCH", "VECTOR",   "TOP",     "EXPAND",   "RANK",    "OUTGOING",
                         "INCOMING", "BOTH",   "MATCHES",  "ORDER",   "BY",       "ASC",     "DESC",
                         "OFFSET",   "NOT",    "DISTINCT", "AS",      "OPTIONAL", "COUNT",   "SUM",
                         "AVG",      "MIN",    "MAX",      "COLLECT", "EXPLAIN",  "ANALYZE", "CREATE",
                         "SET",      "DELETE", "DETACH"};
  // 38 is the number of entries in words, so adding a keyword means updating both.
  for (int tag = 0; tag < 38; ++tag) {
    std::string lower = words[tag];
    for (char& c : lower) c = static_cast<char>(std::tolower(c));
    for (const std::string& w : {std::string(words[tag]), lower}) {
      UqlLexer lexer(w);
      auto tokens = lexer.tokenize();
      ASSERT_TRUE(tokens);
      ASSERT_EQ(tokens->size(), 2u);
      EXPECT_EQ(static_cast<int>((*tokens)[0].kind), tag) << w;
      // The variant name is the word in title case ("Match", "Outgoing").
      EXPECT_EQ((*tokens)[0].debug(), std::string(1, words[tag][0]) + lower.substr(1));
    }
  }
  EXPECT_STREQ(token_kind_name(TokenKind::Eof), "Eof");
  EXPECT_STREQ(token_kind_name(TokenKind::Lt), "Lt");
  EXPECT_EQ(static_cast<int>(TokenKind::Eof), 69);
}

// In single quotes \' becomes an apostrophe, but in double quotes it stays verbatim. An unknown
// escape such as \x keeps its backslash, and a raw newline inside a literal is accepted.
TEST(UqlLexer, StringLiteralsAndEscapes) {
  struct Case {
    const char* text;
    const char* contents;
  };
  const Case cases[] = {
      {R"('it\'s')", "it's"},
      {R"("it\'s")", R"(it\'s)"},
      {R"("say \"hi\"")", R"(say "hi")"},
      {R"('a\x')", R"(a\x)"},
      {R"('a\\b')", R"(a\b)"},
      {R"('tab\there')", "tab\there"},
      {R"('line\nbreak')", "line\nbreak"},
      {"'raw\nnewline'", "raw\nnewline"},
      {R"("it's")", "it's"},
      {R"('say "x"')", R"(say "x")"},
      {"'中文'", "中文"},
  };
  for (const auto& c : cases) {
    UqlLexer lexer(c.text);
    auto tokens = lexer.tokenize();
    ASSERT_TRUE(tokens) << c.text << ": " << tokens.error();
    ASSERT_EQ(tokens->size(), 2u) << c.text;
    EXPECT_EQ((*tokens)[0].kind, TokenKind::StringLit);
    EXPECT_EQ((*tokens)[0].text, c.contents) << c.text;
  }
  // Two apostrophes in a row end one literal and start the next.
  EXPECT_EQ(lex("'a''b'"), "StringLit(\"a\") StringLit(\"b\") Eof");
}

// Any of these errors fails the whole tokenize call, so no partial token list comes back. A lone =
// or ! has no token of its own.
TEST(UqlLexer, ErrorsStopTheWholeText) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"'abc", "Unterminated string literal"},
      {"'abc\\", "Unterminated string escape"},
      {"a = 1", "Expected '==' but got '='"},
      {"a =", "Expected '==' but got '='"},
      {"!x", "Expected '!=' but got '!'"},
      {"!", "Expected '!=' but got '!'"},
      {"é", "Unexpected character: 'é'"},
      {"a @ b", "Unexpected character: '@'"},
      {"9223372036854775808", "Bad int: number too large to fit in target type"},
      {"-9223372036854775808", "Bad int: number too large to fit in target type"},
      {"MATCH (n) WHERE n.x == 1 ; RETURN n", "Unexpected character: ';'"},
  };
  for (const auto& c : cases) EXPECT_EQ(lex(c.text), std::string("error: ") + c.error) << c.text;
}

// read_number on a new lexer reads from the start of the text and stops at "x", giving 12.5.
TEST(UqlLexer, ReadNumber) {
  UqlLexer lexer("12.50x");
  auto t = lexer.read_number();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->kind, TokenKind::FloatLit);
  EXPECT_EQ(t->float_value, 12.5);

  // A very long digit run overflows to infinity instead of failing; a tiny one underflows to zero.
  UqlLexer big(std::string(400, '9') + ".5");
  auto inf = big.read_number();
  ASSERT_TRUE(inf);
  EXPECT_TRUE(std::isinf(inf->float_value));
  UqlLexer tiny("0." + std::string(400, '0') + "1");
  auto zero = tiny.read_number();
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->float_value, 0.0);
}

// Float payloads compare with IEEE ==, so 0.0 equals -0.0 and NaN never equals itself.
TEST(UqlLexer, TokenEqualityComparesPayloads) {
  EXPECT_EQ(UqlToken::ident("a"), UqlToken::ident("a"));
  EXPECT_NE(UqlToken::ident("a"), UqlToken::ident("A"));
  EXPECT_NE(UqlToken::ident("a"), UqlToken::string_lit("a"));
  EXPECT_EQ(UqlToken::int_lit(3), UqlToken::int_lit(3));
  EXPECT_NE(UqlToken::int_lit(3), UqlToken::int_lit(4));
  EXPECT_EQ(UqlToken::float_lit(0.0), UqlToken::float_lit(-0.0));  // IEEE equality
  EXPECT_NE(UqlToken::float_lit(NAN), UqlToken::float_lit(NAN));
  EXPECT_EQ(UqlToken::of(TokenKind::RParen), UqlToken::of(TokenKind::RParen));
  EXPECT_NE(UqlToken::bool_lit(true), UqlToken::bool_lit(false));
}

TEST(UqlLexer, DebugForms) {
  struct Case {
    UqlToken token;
    const char* text;
  };
  const Case cases[] = {
      {UqlToken::ident("abc"), "Ident(\"abc\")"},
      {UqlToken::string_lit("a\"b\\c\td\re\nf"), R"(StringLit("a\"b\\c\td\re\nf"))"},
      {UqlToken::string_lit(std::string("nul\0x", 5)), R"(StringLit("nul\0x"))"},
      {UqlToken::string_lit("bell\x07"), R"(StringLit("bell\u{7}"))"},
      {UqlToken::string_lit("nb\u00a0sp"), R"(StringLit("nb\u{a0}sp"))"},
      {UqlToken::string_lit("it's 中文"), "StringLit(\"it's 中文\")"},
      {UqlToken::dollar("$p"), "DollarOp(\"$p\")"},
      {UqlToken::int_lit(-5), "IntLit(-5)"},
      {UqlToken::float_lit(1.0), "FloatLit(1.0)"},
      {UqlToken::float_lit(0.1), "FloatLit(0.1)"},
      {UqlToken::float_lit(-2.5), "FloatLit(-2.5)"},
      {UqlToken::float_lit(0.0001), "FloatLit(0.0001)"},
      {UqlToken::float_lit(0.00001), "FloatLit(1e-5)"},
      {UqlToken::float_lit(1.5e-7), "FloatLit(1.5e-7)"},
      {UqlToken::float_lit(1e15), "FloatLit(1000000000000000.0)"},
      {UqlToken::float_lit(1e16), "FloatLit(1e16)"},
      {UqlToken::float_lit(1.2345678901234568e17), "FloatLit(1.2345678901234568e17)"},
      {UqlToken::float_lit(INFINITY), "FloatLit(inf)"},
      {UqlToken::float_lit(-INFINITY), "FloatLit(-inf)"},
      {UqlToken::bool_lit(true), "BoolLit(true)"},
      {UqlToken::of(TokenKind::Return), "Return"},
      {UqlToken::of(TokenKind::DotDot), "DotDot"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.token.debug(), c.text);
}

TEST(UqlLexer, HundredThousandTokensLexInOnePass) {
  std::string text;
  // 100000 open parentheses must give 100000 tokens plus Eof.
  for (int i = 0; i < 100000; ++i) text += "(";
  UqlLexer lexer(text);
  auto tokens = lexer.tokenize();
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->size(), 100001u);
}
