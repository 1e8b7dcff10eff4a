// UQL write statements: CREATE, and MATCH ... [WHERE ...] followed by CREATE, SET, DELETE or
// DETACH DELETE. The parser only builds these records; binding, writing and deleting are the
// executor's work.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"
#include "query/uql/ast.hpp"

namespace vizodozav::uql {

struct CreateNode {
  std::string variable;  // as written, or "_auto_{n}" with n = nodes listed before it
  Json payload;          // always an object; {} when no braces were written
};

struct CreateEdge {
  std::string from;
  std::string to;
  std::string label;  // "" when none is written
  float weight = 1.0f;
  // The edge's properties other than `weight`, as an object; null when there are none.
  Json metadata;
};

struct SetAssignment {
  std::string variable;
  std::string field;  // top-level payload field
  Json value;         // a literal
};

struct MutationSource {
  UqlPattern pattern;
  std::optional<Predicate> where_clause;
};

struct MutationAction {
  struct Create {
    std::vector<CreateNode> nodes;  // one per variable, in order of first mention
    std::vector<CreateEdge> edges;
  };
  struct Set {
    std::vector<SetAssignment> assignments;  // never empty
  };
  struct Delete {
    std::vector<std::string> variables;  // never empty; repeats kept
    bool detach = false;
  };
  enum class Kind : std::uint8_t { Create, Set, Delete };

  using Node = std::variant<Create, Set, Delete>;
  Node node;

  MutationAction() = default;
  UQL_TAGGED_NODE(MutationAction)
};

struct UqlMutation {
  std::optional<MutationSource> source;  // absent exactly when the statement began with CREATE
  MutationAction action;
};

struct UqlStatement {
  enum class Kind : std::uint8_t { Query, Mutation };
  using Node = std::variant<UqlQuery, UqlMutation>;
  Node node;

  UqlStatement() = default;
  UQL_TAGGED_NODE(UqlStatement)
};

// Adds a CREATE node or merges it with the node of the same variable: the first non-empty payload
// given for a variable is its payload; repeating it identically is allowed; a different non-empty
// payload fails with "CREATE 变量 {} 定义了冲突的 payload".
std::expected<void, std::string> merge_create_node(std::vector<CreateNode>& nodes, std::string variable,
                                                   Json payload);

// Lexes the text and classifies it: a statement starting with CREATE, or with MATCH followed (outside
// brackets) by CREATE / SET / DELETE / DETACH before any RETURN, is a mutation; anything else is
// parsed as a query. After a mutation's action only a RETURN clause may follow (it is read and
// dropped); any other trailing token is refused. Failures are QueryParse errors.
Result<UqlStatement> parse_uql_statement(std::string_view text);

}  // namespace vizodozav::uql
