// Parser state and the token-level operations every grammar rule builds on.
#include "query/uql/parser.hpp"
#include "query/uql/parser_internal.hpp"

namespace vizodozav::uql {

using detail::expected_got;
using detail::parse_error;

namespace {
// Returned by peek once pos_ has passed the last token, so a rule that reads beyond the end sees
// Eof instead of indexing out of range.
const UqlToken EOF_TOKEN = UqlToken::of(TokenKind::Eof);
}  // namespace

UqlParser::UqlParser(std::vector<UqlToken> tokens) : tokens_(std::move(tokens)) {}

const UqlToken& UqlParser::peek() const {
  return pos_ < tokens_.size() ? tokens_[pos_] : EOF_TOKEN;
}

const UqlToken& UqlParser::next() {
  // The token is taken before pos_ moves, so the caller gets the token that was current. Past the
  // end pos_ keeps growing, and peek keeps answering Eof.
  const UqlToken& t = peek();
  ++pos_;
  return t;
}

bool UqlParser::check_word(std::string_view word) const {
  const UqlToken& t = peek();
  return t.kind == TokenKind::Ident && detail::ascii_iequal(t.text, word);
}

ParseResult<void> UqlParser::expect(TokenKind k) {
  const UqlToken& t = next();
  if (t.kind == k) return {};
  // The mismatched token has already been consumed, which does not matter because the first
  // failure ends the parse.
  return expected_got(token_kind_name(k), t);
}

ParseResult<void> UqlParser::expect_ident_keyword(std::string_view word) {
  const UqlToken& t = next();
  if (t.kind == TokenKind::Ident && detail::ascii_iequal(t.text, word)) return {};
  return expected_got(word, t);
}

ParseResult<std::string> UqlParser::parse_ident() {
  const UqlToken& t = next();
  if (t.kind == TokenKind::Ident) return t.text;
  // RANK is lexed as its own keyword kind, so it is mapped back to the name "rank" to let it
  // appear where an identifier is read.
  if (t.kind == TokenKind::Rank) return std::string("rank");
  return expected_got("identifier", t);
}

ParseResult<std::string> UqlParser::parse_field_name() {
  const UqlToken& t = next();
  if (t.kind == TokenKind::Ident || t.kind == TokenKind::StringLit) return t.text;
  if (t.kind == TokenKind::Rank) return std::string("rank");
  return expected_got("field name", t);
}

ParseResult<std::uint64_t> UqlParser::parse_positive_int() {
  const UqlToken& t = next();
  // Zero passes the test, so `*0..2` and `TOP 0` are accepted; negative literals fail with the
  // "positive integer" message.
  if (t.kind == TokenKind::IntLit && t.int_value >= 0) return static_cast<std::uint64_t>(t.int_value);
  return expected_got("positive integer", t);
}

ParseResult<std::vector<std::uint64_t>> UqlParser::parse_u64_list() {
  UQL_TRY_VOID(expect(TokenKind::LBracket));
  std::vector<std::uint64_t> ids;
  while (!check(TokenKind::RBracket)) {
    const UqlToken& t = next();
    // Unlike parse_positive_int, an id must be at least 1, so `[0]` fails here.
    if (t.kind != TokenKind::IntLit || t.int_value <= 0) {
      return parse_error("节点 ID 必须为正整数 (Node ID must be positive), got " + t.debug());
    }
    ids.push_back(static_cast<std::uint64_t>(t.int_value));
    // A missing comma ends the loop, so `[1 2]` then fails at expect(RBracket) on the 2. In `[1,
    // 2,]` the trailing comma is eaten and the loop check stops at the bracket.
    if (!check(TokenKind::Comma)) break;
    advance();
  }
  UQL_TRY_VOID(expect(TokenKind::RBracket));
  // Each loop pass pushes one id, so only `[]` reaches here empty.
  if (ids.empty()) return parse_error("节点 ID 列表不能为空 (Node ID list cannot be empty)");
  return ids;
}

ParseResult<std::vector<std::string>> UqlParser::parse_ident_list() {
  UQL_TRY_VOID(expect(TokenKind::LBracket));
  std::vector<std::string> names;
  while (!check(TokenKind::RBracket)) {
    UQL_TRY(name, parse_ident());
    names.push_back(std::move(name));
    if (!check(TokenKind::Comma)) break;
    advance();
  }
  UQL_TRY_VOID(expect(TokenKind::RBracket));
  if (names.empty()) return parse_error("标签列表不能为空 (Label list cannot be empty)");
  return names;
}

}  // namespace vizodozav::uql
