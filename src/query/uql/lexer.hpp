// UQL lexer: turns a query text into the token vector the parser reads, always ending with Eof.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vizodozav::uql {

// Token kinds. The numbering is fixed (0..69); keywords come first so that tags 0..37 are the
// words the lexer folds to keywords.
enum class TokenKind : std::uint8_t {
  Match,
  With,
  Where,
  Return,
  Limit,
  And,
  Or,
  Find,
  Search,
  Vector,
  Top,
  Expand,
  Rank,
  Outgoing,
  Incoming,
  Both,
  Matches,
  Order,
  By,
  Asc,
  Desc,
  Offset,
  Not,
  Distinct,
  As,
  Optional,
  Count,
  Sum,
  Avg,
  Min,
  Max,
  Collect,
  Explain,
  Analyze,
  Create,
  Set,
  Delete,
  Detach,
  Ident,
  DollarOp,
  IntLit,
  FloatLit,
  StringLit,
  BoolLit,
  Null,
  LParen,
  RParen,
  LBracket,
  RBracket,
  LBrace,
  RBrace,
  Colon,
  Dot,
  DotDot,
  Comma,
  Arrow,
  LeftArrow,
  Dash,
  Pipe,
  Star,
  Plus,
  Slash,
  Is,
  Eq,
  Ne,
  Gte,
  Lte,
  Gt,
  Lt,
  Eof,
};

// The variant name of a kind ("Match", "IntLit", "Eof").
const char* token_kind_name(TokenKind k);

// One token. Only the payload field of its kind is meaningful:
//   Ident (text as written), DollarOp (text with its leading "$"), StringLit (decoded contents): text
//   IntLit: int_value    FloatLit: float_value    BoolLit: bool_value
struct UqlToken {
  TokenKind kind = TokenKind::Eof;
  std::string text;
  std::int64_t int_value = 0;
  double float_value = 0.0;
  bool bool_value = false;

  static UqlToken of(TokenKind k) { return UqlToken{k, {}, 0, 0.0, false}; }
  static UqlToken ident(std::string t) { return UqlToken{TokenKind::Ident, std::move(t), 0, 0.0, false}; }
  static UqlToken dollar(std::string t) { return UqlToken{TokenKind::DollarOp, std::move(t), 0, 0.0, false}; }
  static UqlToken string_lit(std::string t) {
    return UqlToken{TokenKind::StringLit, std::move(t), 0, 0.0, false};
  }
  static UqlToken int_lit(std::int64_t v) { return UqlToken{TokenKind::IntLit, {}, v, 0.0, false}; }
  static UqlToken float_lit(double v) { return UqlToken{TokenKind::FloatLit, {}, 0, v, false}; }
  static UqlToken bool_lit(bool v) { return UqlToken{TokenKind::BoolLit, {}, 0, 0.0, v}; }

  // Same kind and, for payload kinds, equal payload (texts byte for byte, floats by IEEE equality).
  bool operator==(const UqlToken& o) const;

  // The debug form used in every parser message: the variant name, followed for payload kinds by the
  // payload in parentheses: Ident("abc"), IntLit(-5), FloatLit(1.0), BoolLit(true), RParen, Eof.
  std::string debug() const;
};

class UqlLexer {
 public:
  // Decodes the text once into characters so that look-ahead and stepping cost constant time.
  // Invalid UTF-8 decodes to U+FFFD (which starts no token).
  explicit UqlLexer(std::string_view text);

  // The whole token vector, ending with Eof, or the first lexical error text:
  //   "Unterminated string literal", "Unterminated string escape", "Expected '==' but got '='",
  //   "Expected '!=' but got '!'", "Unexpected character: '{}'", "Bad int: {}".
  std::expected<std::vector<UqlToken>, std::string> tokenize();

  // Reads one unsigned number literal at the current position (which must be a digit): an IntLit,
  // or a FloatLit when a "." followed by a digit comes after the digits. No sign, no exponent.
  std::expected<UqlToken, std::string> read_number();

 private:
  std::vector<char32_t> chars_;
  std::size_t pos_ = 0;
};

}  // namespace vizodozav::uql
