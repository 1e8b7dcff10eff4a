// The UQL recursive-descent parser: a cursor over the lexer's tokens plus the grammar rules that turn
// them into the syntax tree of ast.hpp. Parsing is pure. Every rule returns a value with the
// cursor after what it read, or a message text; the first failure ends the parse and no partial tree
// is returned. Messages name the offending token by its debug form ("Expected RParen, got Eof").
//
// Nesting is bounded. One depth counter, limited to UQL_MAX_DEPTH, counts every construct that nests
// the tree: predicates and brace documents, NOT, parenthesised expressions, coalesce(...) and array
// literals. A second counter, limited to UQL_MAX_TREE_DEPTH, follows the depth of the tree itself: it
// counts the same constructs and, in addition, each operator of an AND / OR / + - / * / chain (a chain
// of n operators builds a tree n levels deep). Chains are not nesting, so a long flat list of
// conditions only meets the larger bound. A parsed tree is thus at most a small multiple of
// UQL_MAX_TREE_DEPTH deep, and neither the parser nor any recursive walk over its trees (copy,
// destruction, printing, evaluation) can exhaust the stack, however deeply the text nests: deeper
// input fails with "Parser recursion depth exceeded" ("... (doc filter nesting too deep)" for brace
// documents).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error.hpp"
#include "query/uql/ast.hpp"
#include "query/uql/lexer.hpp"
#include "query/uql/mutation.hpp"

namespace vizodozav::uql {

template <class T>
using ParseResult = std::expected<T, std::string>;

// Deepest nesting of predicates, documents and the other counted constructs.
inline constexpr std::size_t UQL_MAX_DEPTH = 128;
// Deepest tree: nesting levels plus the operators of AND / OR / arithmetic chains.
inline constexpr std::size_t UQL_MAX_TREE_DEPTH = 1024;

class UqlParser {
 public:
  // `tokens` is the lexer's output (its last element Eof). pos = 0, depth = 0.
  explicit UqlParser(std::vector<UqlToken> tokens);

  // ---- state and token operations ----
  std::size_t pos() const { return pos_; }
  std::size_t depth() const { return depth_; }
  // The current token; Eof once the cursor has moved past the end.
  const UqlToken& peek() const;
  // Whether the current token is of kind k (for kinds without payload this is token equality).
  bool check(TokenKind k) const { return peek().kind == k; }
  bool check(const UqlToken& t) const { return peek() == t; }
  // Whether the current token is an Ident equal to `word` ignoring ASCII case.
  bool check_word(std::string_view word) const;
  void advance() { ++pos_; }
  // The current token; the cursor moves past it.
  const UqlToken& next();
  // Consumes the next token; "Expected {}, got {}" unless it is of kind k.
  ParseResult<void> expect(TokenKind k);
  // Consumes the next token; "Expected {word}, got {}" unless it is an Ident equal to word (ASCII
  // case ignored); the word is shown as passed.
  ParseResult<void> expect_ident_keyword(std::string_view word);
  // An Ident's text; the keyword RANK gives "rank". Else "Expected identifier, got {}".
  ParseResult<std::string> parse_ident();
  // An Ident's or a StringLit's text; RANK gives "rank". Else "Expected field name, got {}".
  ParseResult<std::string> parse_field_name();
  // A non-negative IntLit (0 accepted). Else "Expected positive integer, got {}".
  ParseResult<std::uint64_t> parse_positive_int();
  // [id, id, ...] of node ids above 0, trailing comma accepted, never empty.
  ParseResult<std::vector<std::uint64_t>> parse_u64_list();
  // [name, name, ...] of identifiers, trailing comma accepted, never empty.
  ParseResult<std::vector<std::string>> parse_ident_list();

  // ---- expressions and predicates ----
  // additive [IS [NOT] NULL]; additive = multiplicative ((+|-) multiplicative)*
  ParseResult<UqlExpr> parse_expr();
  // primary ((*|/) primary)*
  ParseResult<UqlExpr> parse_multiplicative_expr();
  // literal, $parameter, name, name.field, f(name), coalesce(e, ...), (expr)
  ParseResult<UqlExpr> parse_primary_expr();
  // and (OR and)*
  ParseResult<Predicate> parse_predicate();
  // atom (AND atom)*
  ParseResult<Predicate> parse_predicate_and();
  // NOT atom | (predicate) | {document} | name MATCHES {document} | expr op expr
  ParseResult<Predicate> parse_predicate_atom();

  // ---- brace documents and literals ----
  // A brace document at the current "{" as one payload filter.
  ParseResult<Filter> parse_doc_filter();
  // The value of one operator entry `$op: value`, the cursor after the colon.
  ParseResult<Filter> parse_filter_op_value(const std::string& field, const std::string& op);
  // A literal: integer (non-negative ones unsigned), finite float, string, boolean, null or array.
  ParseResult<Json> parse_json_value();
  // [value, value, ...]; commas optional, trailing comma accepted.
  ParseResult<std::vector<Json>> parse_json_array();

  // ---- patterns, EXPAND and RANK ----
  // node (edge node)*; with edges, every node needs a variable.
  ParseResult<UqlPattern> parse_pattern();
  // ( [name] [{document}] )
  ParseResult<UqlNodePattern> parse_node_pattern();
  // [: label (| label)*] — empty without the colon.
  ParseResult<std::vector<std::string>> parse_label_alternatives();
  // After EXPAND: [OUTGOING | INCOMING | BOTH] [ [:labels] * min .. max ]
  ParseResult<ExpandClause> parse_expand_clause();
  // RANK name BY VECTOR [numbers] TOP k
  ParseResult<RankClause> parse_rank_clause();
  // [number, number ...]; commas optional. `message` prefixes the debug form of a non-number. The
  // integers a double cannot hold go to `exact_ints` as well.
  ParseResult<std::vector<double>> parse_number_vector(std::string_view message, ExactInts& exact_ints);

  // ---- pipeline stages ----
  // The possibly empty stage list after the entry clause; stops at the first token that starts none.
  ParseResult<std::vector<PipelineStage>> parse_pipeline_stages();
  // expr [AS alias] (, expr [AS alias])* of one WITH.
  ParseResult<std::vector<WithItem>> parse_with_items();
  // AS alias, closing a stage.
  ParseResult<std::string> parse_stage_alias();

  // ---- queries ----
  // [EXPLAIN [ANALYZE]] entry stages [WHERE p] [RANK ...] RETURN ... [ORDER BY ...] [LIMIT n]
  // [OFFSET n], then the end of the text; finally the stage scope check.
  ParseResult<UqlQuery> parse_query();
  // RETURN * | RETURN item (, item)*
  ParseResult<ReturnClause> parse_return_clause();
  // [DISTINCT] (AGG( * | expr ) | expr) [AS alias]
  ParseResult<ReturnExpr> parse_return_expr();
  ParseResult<std::vector<OrderExpr>> parse_order_by_list();
  // expr [DESC | ASC]
  ParseResult<OrderExpr> parse_order_expr();

  // ---- mutation statements ----
  // After CREATE: (node) [-[:label {props}]->(node)]* (, ...)*
  ParseResult<MutationAction::Create> parse_create_action();
  // { key: literal, ... } as a JSON object (the last of repeated keys wins).
  ParseResult<Json> parse_create_payload();
  // After SET: var.field == literal (, ...)*
  ParseResult<std::vector<SetAssignment>> parse_set_assignments();
  // After DELETE: name (, name)*
  ParseResult<std::vector<std::string>> parse_delete_vars();

 private:
  // Positions in a CREATE's node list by variable.
  using CreateNodeIndex = std::unordered_map<std::string, std::size_t>;
  // One CREATE node pattern, merged into `nodes` (indexed by `index`); gives its variable.
  ParseResult<std::string> parse_create_node(std::vector<CreateNode>& nodes, CreateNodeIndex& index);

  // Counts nesting levels against UQL_MAX_DEPTH (and tree levels against UQL_MAX_TREE_DEPTH) and gives
  // them back when it goes out of scope, so the counters are restored on every way out of a rule.
  class Nesting {
   public:
    explicit Nesting(UqlParser& p) : p_(p) {}
    ~Nesting() {
      p_.depth_ -= held_;
      p_.tree_depth_ -= held_tree_;
    }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
    // One nesting level more; false (nothing changed) when that would pass a limit.
    bool enter() {
      if (p_.depth_ >= UQL_MAX_DEPTH || p_.tree_depth_ >= UQL_MAX_TREE_DEPTH) return false;
      ++p_.depth_;
      ++held_;
      ++p_.tree_depth_;
      ++held_tree_;
      return true;
    }
    // One more operator of a left-associative chain: a tree level, not a nesting level.
    bool enter_chain() {
      if (p_.tree_depth_ >= UQL_MAX_TREE_DEPTH) return false;
      ++p_.tree_depth_;
      ++held_tree_;
      return true;
    }

   private:
    UqlParser& p_;
    std::size_t held_ = 0;
    std::size_t held_tree_ = 0;
  };

  std::vector<UqlToken> tokens_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::size_t tree_depth_ = 0;
};

// Parses one query text into its syntax tree. Lexical and grammar failures are QueryParse errors
// whose text is the parser's message.
Result<UqlQuery> parse_uql(std::string_view text);

}  // namespace vizodozav::uql
