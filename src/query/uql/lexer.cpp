/*
 * Turns query text into tokens. The constructor decodes the UTF-8 once into a char32_t vector, and
 * tokenize walks it with the shared cursor pos_. Each round skips white space and then dispatches
 * on the current character to punctuation, "--" comments, quoted strings, $-parameters, numbers or
 * words. read_number is called from tokenize both at a digit and just after a '-' that precedes a
 * digit, and it advances the same pos_. The first lexical error ends the scan with its message.
 * Otherwise the vector always ends with one Eof. Words become keywords through a case-insensitive
 * table lookup.
 */
#include "query/uql/lexer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "query/uql/text_form.hpp"

namespace vizodozav::uql {

namespace {

// Indexed by the numeric value of TokenKind, so it must list all 70 kinds in enum order. For
// example, Ident has value 38 and maps to entry 38, "Ident", and Eof maps to entry 69.
constexpr std::array<const char*, 70> KIND_NAMES = {
    "Match",  "With",   "Where",     "Return",   "Limit",    "And",      "Or",        "Find",     "Search",
    "Vector", "Top",    "Expand",    "Rank",     "Outgoing", "Incoming", "Both",      "Matches",  "Order",
    "By",     "Asc",    "Desc",      "Offset",   "Not",      "Distinct", "As",        "Optional", "Count",
    "Sum",    "Avg",    "Min",       "Max",      "Collect",  "Explain",  "Analyze",   "Create",   "Set",
    "Delete", "Detach", "Ident",     "DollarOp", "IntLit",   "FloatLit", "StringLit", "BoolLit",  "Null",
    "LParen", "RParen", "LBracket",  "RBracket", "LBrace",   "RBrace",   "Colon",     "Dot",      "DotDot",
    "Comma",  "Arrow",  "LeftArrow", "Dash",     "Pipe",     "Star",     "Plus",      "Slash",    "Is",
    "Eq",     "Ne",     "Gte",       "Lte",      "Gt",       "Lt",       "Eof",
};

// The words the lexer folds to tokens (compared after upper-casing the identifier run).
struct Keyword {
  // Spelled in upper case, because tokenize compares against the upper-cased identifier run; a
  // lower-case entry would never match.
  std::string_view word;
  TokenKind kind;
  // Only meaningful for the TRUE and FALSE entries, where it becomes the BoolLit payload.
  bool bool_value;
};
// Holds 42 entries: the 38 keyword kinds plus TRUE, FALSE, NULL and IS. It is scanned linearly,
// and the first exact match wins.
constexpr std::array<Keyword, 42> KEYWORDS = {{
    {"MATCH", TokenKind::Match, false},
    {"WITH", TokenKind::With, false},
    {"WHERE", TokenKind::Where, false},
    {"RETURN", TokenKind::Return, false},
    {"LIMIT", TokenKind::Limit, false},
    {"AND", TokenKind::And, false},
    {"OR", TokenKind::Or, false},
    {"FIND", TokenKind::Find, false},
    {"SEARCH", TokenKind::Search, false},
    {"VECTOR", TokenKind::Vector, false},
    {"TOP", TokenKind::Top, false},
    {"EXPAND", TokenKind::Expand, false},
    {"RANK", TokenKind::Rank, false},
    {"OUTGOING", TokenKind::Outgoing, false},
    {"INCOMING", TokenKind::Incoming, false},
    {"BOTH", TokenKind::Both, false},
    {"MATCHES", TokenKind::Matches, false},
    {"ORDER", TokenKind::Order, false},
    {"BY", TokenKind::By, false},
    {"ASC", TokenKind::Asc, false},
    {"DESC", TokenKind::Desc, false},
    {"OFFSET", TokenKind::Offset, false},
    {"NOT", TokenKind::Not, false},
    {"DISTINCT", TokenKind::Distinct, false},
    {"AS", TokenKind::As, false},
    {"OPTIONAL", TokenKind::Optional, false},
    {"COUNT", TokenKind::Count, false},
    {"SUM", TokenKind::Sum, false},
    {"AVG", TokenKind::Avg, false},
    {"MIN", TokenKind::Min, false},
    {"MAX", TokenKind::Max, false},
    {"COLLECT", TokenKind::Collect, false},
    {"EXPLAIN", TokenKind::Explain, false},
    {"ANALYZE", TokenKind::Analyze, false},
    {"CREATE", TokenKind::Create, false},
    {"SET", TokenKind::Set, false},
    {"DELETE", TokenKind::Delete, false},
    {"DETACH", TokenKind::Detach, false},
    {"TRUE", TokenKind::BoolLit, true},
    {"FALSE", TokenKind::BoolLit, false},
    {"NULL", TokenKind::Null, false},
    {"IS", TokenKind::Is, false},
}};

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  // This is the only white-space test in tokenize. Any other character that starts no token ends
  // in "Unexpected character".
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Only ASCII digits count, so other Unicode digits never start a number.
bool is_digit(char32_t c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_letter(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
// Words are ASCII-only: a non-ASCII letter ends the run. For example, "café" gives Ident("caf")
// and then an "Unexpected character" error at "é".
bool is_word_char(char32_t c) {
  return is_ascii_letter(c) || is_digit(c) || c == '_';
}

}  // namespace

// An out-of-range value yields "?" instead of indexing past the table.
const char* token_kind_name(TokenKind k) {
  const auto i = static_cast<std::size_t>(k);
  return i < KIND_NAMES.size() ? KIND_NAMES[i] : "?";
}

// Payload fields are compared only for kinds that carry one; for all other kinds, matching kinds
// are enough.
bool UqlToken::operator==(const UqlToken& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case TokenKind::Ident:
    case TokenKind::DollarOp:
    case TokenKind::StringLit:
      return text == o.text;
    case TokenKind::IntLit:
      return int_value == o.int_value;
    case TokenKind::FloatLit:
      return float_value == o.float_value;
    case TokenKind::BoolLit:
      return bool_value == o.bool_value;
    default:
      return true;
  }
}

std::string UqlToken::debug() const {
  std::string out = token_kind_name(kind);
  switch (kind) {
    case TokenKind::Ident:
    case TokenKind::DollarOp:
    case TokenKind::StringLit:
      out += '(' + quote_text(text) + ')';
      break;
    case TokenKind::IntLit:
      out += '(' + std::to_string(int_value) + ')';
      break;
    case TokenKind::FloatLit:
      out += '(' + format_float(float_value) + ')';
      break;
    case TokenKind::BoolLit:
      out += bool_value ? "(true)" : "(false)";
      break;
    default:
      break;
  }
  return out;
}

// pos_ starts at 0 and is never reset, so tokenize scans from wherever a previous call stopped.
UqlLexer::UqlLexer(std::string_view text) : chars_(decode_utf8(text)) {}

// A fraction needs a digit right after the point. So "1." gives IntLit(1) followed by Dot, and
// "1..5" gives IntLit(1), DotDot, IntLit(5). The run holds only ASCII digits and at most one '.'.
std::expected<UqlToken, std::string> UqlLexer::read_number() {
  std::string run;
  while (pos_ < chars_.size() && is_digit(chars_[pos_])) run.push_back(static_cast<char>(chars_[pos_++]));
  bool is_float = false;
  if (pos_ + 1 < chars_.size() && chars_[pos_] == '.' && is_digit(chars_[pos_ + 1])) {
    is_float = true;
    run.push_back('.');
    ++pos_;
    while (pos_ < chars_.size() && is_digit(chars_[pos_])) run.push_back(static_cast<char>(chars_[pos_++]));
  }
  const char* first = run.data();
  const char* last = run.data() + run.size();
  if (!is_float) {
    std::int64_t v = 0;
    // For a run made only of digits, the failure from from_chars is overflow.
    // "9223372036854775808" fails, and so does "-9223372036854775808", because the digits are read
    // unsigned before tokenize negates them.
    const auto r = std::from_chars(first, last, v);
    if (r.ec != std::errc{})
      return std::unexpected(std::string("Bad int: number too large to fit in target type"));
    return UqlToken::int_lit(v);
  }
  double v = 0.0;
  const auto r = std::from_chars(first, last, v);
  // For example, a run of 400 digits overflows, and the run starts with a non-'0' digit, so it
  // becomes infinity. "0.000…1" with 400 zeros finds '.' as its first non-'0' character and
  // becomes 0.0.
  if (r.ec == std::errc::result_out_of_range) {
    // Only digits and one point: out of range is an overflow when a non-zero digit precedes the point,
    // else an underflow; the nearest float is then infinity or zero.
    const auto lead = run.find_first_not_of('0');
    v = (lead != std::string::npos && run[lead] != '.') ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return UqlToken::float_lit(v);
}

std::expected<std::vector<UqlToken>, std::string> UqlLexer::tokenize() {
  std::vector<UqlToken> out;
  const std::size_t n = chars_.size();
  // Returns 0 past the end, so nx is defined on the last character; has_next still guards every
  // two-character check.
  auto at = [&](std::size_t i) -> char32_t { return i < n ? chars_[i] : 0; };
  auto fail = [](std::string msg) { return std::unexpected(std::move(msg)); };
  while (true) {
    while (pos_ < n && is_white_space(chars_[pos_])) ++pos_;
    if (pos_ >= n) {
      out.push_back(UqlToken::of(TokenKind::Eof));
      return out;
    }
    const char32_t c = chars_[pos_];
    const bool has_next = pos_ + 1 < n;
    const char32_t nx = at(pos_ + 1);
    // single consumes one character and pair consumes two; both push a payload-free token of kind
    // k.
    auto single = [&](TokenKind k) {
      out.push_back(UqlToken::of(k));
      pos_ += 1;
    };
    auto pair = [&](TokenKind k) {
      out.push_back(UqlToken::of(k));
      pos_ += 2;
    };
    switch (c) {
      case '(':
        single(TokenKind::LParen);
        continue;
      case ')':
        single(TokenKind::RParen);
        continue;
      case '[':
        single(TokenKind::LBracket);
        continue;
      case ']':
        single(TokenKind::RBracket);
        continue;
      case '{':
        single(TokenKind::LBrace);
        continue;
      case '}':
        single(TokenKind::RBrace);
        continue;
      case ':':
        single(TokenKind::Colon);
        continue;
      case ',':
        single(TokenKind::Comma);
        continue;
      case '|':
        single(TokenKind::Pipe);
        continue;
      case '*':
        single(TokenKind::Star);
        continue;
      case '+':
        single(TokenKind::Plus);
        continue;
      case '/':
        single(TokenKind::Slash);
        continue;
      // ".." is matched before "." (longest match), which lets range syntax lex as DotDot.
      case '.':
        if (has_next && nx == '.')
          pair(TokenKind::DotDot);
        else
          single(TokenKind::Dot);
        continue;
      // "--" skips to the newline but leaves it in place; the white-space skip of the next round
      // removes it. A '-' directly before a digit never yields Dash: "x-1" lexes as Ident("x"),
      // IntLit(-1).
      case '-':
        if (has_next && nx == '-') {
          while (pos_ < n && chars_[pos_] != '\n') ++pos_;
        } else if (has_next && nx == '>') {
          pair(TokenKind::Arrow);
        } else if (has_next && is_digit(nx)) {
          // Steps over the '-', reads the unsigned number, then flips the sign of whichever
          // payload its kind uses.
          ++pos_;
          auto num = read_number();
          if (!num) return fail(std::move(num.error()));
          if (num->kind == TokenKind::IntLit)
            num->int_value = -num->int_value;
          else
            num->float_value = -num->float_value;
          out.push_back(std::move(*num));
        } else {
          single(TokenKind::Dash);
        }
        continue;
      // "<-" is tested before "<=". Neither two-character form is taken at the end of the text.
      case '<':
        if (has_next && nx == '-')
          pair(TokenKind::LeftArrow);
        else if (has_next && nx == '=')
          pair(TokenKind::Lte);
        else
          single(TokenKind::Lt);
        continue;
      case '>':
        if (has_next && nx == '=')
          pair(TokenKind::Gte);
        else
          single(TokenKind::Gt);
        continue;
      // A single '=' is a lexical error: equality, and SET assignment too, is written "==".
      // Likewise '!' is accepted only as "!=".
      case '=':
        if (has_next && nx == '=') {
          pair(TokenKind::Eq);
          continue;
        }
        return fail("Expected '==' but got '='");
      case '!':
        if (has_next && nx == '=') {
          pair(TokenKind::Ne);
          continue;
        }
        return fail("Expected '!=' but got '!'");
      // Either quote opens a string, and only the same quote closes it, so the other kind is
      // ordinary content. Escapes \\, \n, \t and an escaped closing quote are decoded. Any other
      // escape keeps both characters: 'a\qb' yields a\qb, and in a single-quoted string \" stays
      // \".
      case '"':
      case '\'': {
        const char32_t quote = c;
        ++pos_;
        std::string contents;
        while (true) {
          if (pos_ >= n) return fail("Unterminated string literal");
          const char32_t ch = chars_[pos_++];
          if (ch == quote) break;
          if (ch != '\\') {
            utf8_append(contents, ch);
            continue;
          }
          // A backslash as the last character of the text has nothing to escape, so it is its own
          // error.
          if (pos_ >= n) return fail("Unterminated string escape");
          const char32_t esc = chars_[pos_++];
          if (esc == '\\')
            contents.push_back('\\');
          else if (esc == 'n')
            contents.push_back('\n');
          else if (esc == 't')
            contents.push_back('\t');
          else if (esc == quote)
            utf8_append(contents, quote);
          else {
            contents.push_back('\\');
            utf8_append(contents, esc);
          }
        }
        out.push_back(UqlToken::string_lit(std::move(contents)));
        continue;
      }
      // The token text keeps the "$", and only ASCII word characters follow it. A lone "$" gives
      // DollarOp("$").
      case '$': {
        std::string text = "$";
        ++pos_;
        while (pos_ < n && is_word_char(chars_[pos_])) text.push_back(static_cast<char>(chars_[pos_++]));
        out.push_back(UqlToken::dollar(std::move(text)));
        continue;
      }
      default:
        break;
    }
    if (is_digit(c)) {
      auto num = read_number();
      if (!num) return fail(std::move(num.error()));
      out.push_back(std::move(*num));
      continue;
    }
    // The upper-cased copy is used only for the keyword lookup; an identifier keeps its spelling
    // as written. For example, "Match" gives the Match token, while "matchx" gives
    // Ident("matchx").
    if (is_ascii_letter(c) || c == '_') {
      std::string word;
      while (pos_ < n && is_word_char(chars_[pos_])) word.push_back(static_cast<char>(chars_[pos_++]));
      std::string upper = word;
      for (char& ch : upper) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
      }
      bool matched = false;
      for (const auto& kw : KEYWORDS) {
        if (kw.word == upper) {
          UqlToken t = UqlToken::of(kw.kind);
          // Copying bool_value is what makes TRUE become BoolLit(true); for other keywords it
          // stays false.
          t.bool_value = kw.bool_value;
          out.push_back(std::move(t));
          matched = true;
          break;
        }
      }
      if (!matched) out.push_back(UqlToken::ident(std::move(word)));
      continue;
    }
    // The offending code point is re-encoded to UTF-8 for the message; an invalid-UTF-8 U+FFFD
    // ends up here as well.
    std::string shown;
    utf8_append(shown, c);
    return fail("Unexpected character: '" + shown + "'");
  }
}

}  // namespace vizodozav::uql
