// The UQL syntax tree: plain values rooted in UqlQuery. Every node owns its children outright
// (Box = unique ownership with value semantics), so copying any node deep-copies its subtree and a
// copy never shares anything with its source. The parser bounds the nesting depth of every tree it
// builds (see parser.hpp), so recursive walks over parsed trees — copy, destruction, printing,
// evaluation — stay within a few hundred frames.
//
// Names the user wrote (variables, aliases, labels, fields) are kept exactly as written; parameter
// names are kept without their leading "$".
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>  // Filter holds Json values by value
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "filter.hpp"

namespace vizodozav::uql {

// Whether V is exactly one of the alternatives of the std::variant Variant.
template <class V, class Variant>
struct is_variant_alternative : std::false_type {};
template <class V, class... Ts>
struct is_variant_alternative<V, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<V, Ts> || ...)> {};

// An owning pointer with value semantics: copying copies the pointee. Never null except after a move.
template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
  // From one of the alternatives of a tagged tree node, so `Box<Predicate> b = Predicate::Not{...}`.
  template <class U>
  requires(!std::is_same_v<std::remove_cvref_t<U>, Box> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
           is_variant_alternative<std::remove_cvref_t<U>, typename T::Node>::value) Box(U&& u)
      : p_(std::make_unique<T>(std::forward<U>(u))) {}  // NOLINT: implicit by design
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T* get() { return p_.get(); }
  const T* get() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

// The members every tagged tree node shares: built implicitly from any of its alternatives, its
// variant index as `Kind`, and typed access to the alternative it holds.
#define UQL_TAGGED_NODE(Type)                                                      \
  Type(Node n) : node(std::move(n)) {} /* NOLINT: implicit */                      \
  template <class V>                                                               \
  requires is_variant_alternative<std::remove_cvref_t<V>, Node>::value Type(V&& v) \
      : node(std::forward<V>(v)) {} /* NOLINT: implicit */                         \
  Kind kind() const {                                                              \
    return static_cast<Kind>(node.index());                                        \
  }                                                                                \
  template <class V>                                                               \
  bool is() const {                                                                \
    return std::holds_alternative<V>(node);                                        \
  }                                                                                \
  template <class V>                                                               \
  const V* get_if() const {                                                        \
    return std::get_if<V>(&node);                                                  \
  }                                                                                \
  template <class V>                                                               \
  V* get_if() {                                                                    \
    return std::get_if<V>(&node);                                                  \
  }

// Direction of an edge pattern or an expansion; the codes are the direction byte of the traversals.
enum class TraversalDirection : std::uint8_t { Outgoing = 0, Incoming = 1, Both = 2 };
enum class UqlBinaryOp : std::uint8_t { Add = 0, Subtract = 1, Multiply = 2, Divide = 3 };
enum class UqlCompOp : std::uint8_t { Eq = 0, Ne = 1, Gt = 2, Gte = 3, Lt = 4, Lte = 5 };
enum class AggFunc : std::uint8_t { Count = 0, Sum = 1, Avg = 2, Min = 3, Max = 4, Collect = 5 };
enum class GraphAlgorithmKind : std::uint8_t {
  PageRank = 0,
  Wcc = 1,
  Degree = 2,
  LabelPropagation = 3,
  Leiden = 4,
  SaPpr = 5
};
enum class PathAggregation : std::uint8_t { MaxProduct = 0, SumProduct = 1, AverageWeight = 2 };
enum class SetOperation : std::uint8_t { Union = 0, Intersect = 1, Except = 2 };

// Variant names ("Outgoing", "Add", "Gt", "Count", "PageRank", "MaxProduct", "Union"); the executor
// uses the names of AggFunc and UqlBinaryOp for result columns.
const char* direction_name(TraversalDirection d);
const char* binary_op_name(UqlBinaryOp op);
const char* comp_op_name(UqlCompOp op);
const char* agg_func_name(AggFunc f);
const char* graph_algorithm_name(GraphAlgorithmKind k);
const char* path_aggregation_name(PathAggregation a);
const char* set_operation_name(SetOperation op);

struct UqlNull {
  friend bool operator==(UqlNull, UqlNull) { return true; }
};

// A literal: Int (0), Float (1), Str (2), Bool (3), Null (4), UInt (5), in this variant order. UInt holds
// only integers above 2^63-1; the lexer refuses such numbers, so only a bound parameter gives one (node
// ids and payload integers reach that far, and a float would let one value stand for many).
using UqlLiteral = std::variant<std::int64_t, double, std::string, bool, UqlNull, std::uint64_t>;

// A scalar expression.
struct UqlExpr {
  struct Variable {
    std::string name;
  };
  struct Parameter {
    std::string name;  // without "$"
  };
  struct Binary {
    Box<UqlExpr> left;
    UqlBinaryOp op = UqlBinaryOp::Add;
    Box<UqlExpr> right;
  };
  struct Coalesce {
    std::vector<UqlExpr> args;  // at least one
  };
  struct IsNull {
    Box<UqlExpr> expr;
    bool negated = false;
  };
  struct Property {
    std::string var;
    std::string field;
  };
  // The one-variable functions; Tag is the variant index (6..13).
  template <int Tag>
  struct VarFunction {
    std::string var;
  };
  using Similarity = VarFunction<6>;
  using GraphScore = VarFunction<7>;
  using Depth = VarFunction<8>;
  using PathStrength = VarFunction<9>;
  using PathCount = VarFunction<10>;
  using Community = VarFunction<11>;
  using Path = VarFunction<12>;
  using PathLength = VarFunction<13>;
  struct Literal {
    UqlLiteral value;
  };

  enum class Kind : std::uint8_t {
    Variable,
    Parameter,
    Binary,
    Coalesce,
    IsNull,
    Property,
    Similarity,
    GraphScore,
    Depth,
    PathStrength,
    PathCount,
    Community,
    Path,
    PathLength,
    Literal
  };

  using Node = std::variant<Variable, Parameter, Binary, Coalesce, IsNull, Property, Similarity, GraphScore,
                            Depth, PathStrength, PathCount, Community, Path, PathLength, Literal>;
  Node node;

  UqlExpr() = default;
  UQL_TAGGED_NODE(UqlExpr)

  static UqlExpr variable(std::string name) { return UqlExpr(Variable{std::move(name)}); }
  static UqlExpr parameter(std::string name) { return UqlExpr(Parameter{std::move(name)}); }
  static UqlExpr property(std::string var, std::string field) {
    return UqlExpr(Property{std::move(var), std::move(field)});
  }
  static UqlExpr literal(UqlLiteral v) { return UqlExpr(Literal{std::move(v)}); }
  static UqlExpr binary(UqlExpr left, UqlBinaryOp op, UqlExpr right) {
    return UqlExpr(Binary{std::move(left), op, std::move(right)});
  }

  // The variable of Property and of the one-variable functions; nullptr for the other kinds.
  const std::string* named_var() const;

  UqlExpr clone() const { return *this; }
  // The text form, e.g. Binary { left: Variable("a"), op: Add, right: Literal(Int(1)) }.
  std::string debug() const;
};

// A WHERE condition.
struct Predicate {
  struct Compare {
    UqlExpr left;
    UqlCompOp op = UqlCompOp::Eq;
    UqlExpr right;
  };
  struct DocFilter {
    std::optional<std::string> var;  // absent for a bare brace document
    Filter filter;
  };
  struct And {
    Box<Predicate> left;
    Box<Predicate> right;
  };
  struct Or {
    Box<Predicate> left;
    Box<Predicate> right;
  };
  struct Not {
    Box<Predicate> inner;
  };

  enum class Kind : std::uint8_t { Compare, DocFilter, And, Or, Not };

  using Node = std::variant<Compare, DocFilter, And, Or, Not>;
  Node node;

  Predicate() : node(Compare{}) {}
  UQL_TAGGED_NODE(Predicate)

  Predicate clone() const { return *this; }
  // The text form the executor shows as the EXPLAIN "predicate":
  // Compare { left: Property { var: "n", field: "age" }, op: Gt, right: Literal(Int(30)) }.
  std::string debug() const;
};

struct UqlNodePattern {
  std::optional<std::string> variable;
  std::optional<Filter> filter;  // absent for empty braces or none
};

struct UqlEdgePattern {
  std::vector<std::string> labels;                              // alternatives; empty = any label
  std::optional<std::pair<std::uint64_t, std::uint64_t>> hops;  // (min, max), min <= max; absent = one hop
  TraversalDirection direction = TraversalDirection::Outgoing;
};

// A path: nodes[i] -edges[i]- nodes[i+1]. With edges, every node has a variable.
struct UqlPattern {
  std::vector<UqlNodePattern> nodes;
  std::vector<UqlEdgePattern> edges;

  UqlPattern clone() const { return *this; }
  std::string debug() const;
};

struct ExpandClause {
  TraversalDirection direction = TraversalDirection::Outgoing;
  std::vector<std::string> labels;  // empty = any label
  std::uint64_t min_hops = 0;
  std::uint64_t max_hops = 0;
};

// The integer literals of a query vector that a double cannot hold (beyond 2^53 in magnitude), as
// (position in the vector, value written): a u64 store takes them as the words written, where the
// vector's double has lost their low bits.
using ExactInts = std::vector<std::pair<std::size_t, std::int64_t>>;

struct RankClause {
  std::string var;
  std::vector<double> vector;
  std::uint64_t top_k = 0;
  ExactInts exact_ints;
};

struct QueryEntry {
  struct Match {
    UqlPattern pattern;
  };
  struct OptionalMatch {
    UqlPattern pattern;
  };
  struct Find {
    Filter filter;
  };
  struct Search {
    std::vector<double> vector;
    std::uint64_t top_k = 0;
    std::optional<ExpandClause> expand;
    ExactInts exact_ints;
  };
  enum class Kind : std::uint8_t { Match, OptionalMatch, Find, Search };

  using Node = std::variant<Match, OptionalMatch, Find, Search>;
  Node node;

  QueryEntry() = default;
  UQL_TAGGED_NODE(QueryEntry)
};

// What a RETURN item computes.
struct ReturnExprKind {
  struct Variable {
    std::string name;  // "*" as the argument of COUNT(*)
  };
  struct Expr {
    UqlExpr expr;  // neither a bare variable nor a property access
  };
  struct Property {
    std::string var;
    std::string field;
  };
  struct Aggregate {
    AggFunc func = AggFunc::Count;
    Box<ReturnExprKind> arg;  // Variable, Expr or Property, never another Aggregate
  };
  enum class Kind : std::uint8_t { Variable, Expr, Property, Aggregate };

  using Node = std::variant<Variable, Expr, Property, Aggregate>;
  Node node;

  ReturnExprKind() = default;
  UQL_TAGGED_NODE(ReturnExprKind)

  ReturnExprKind clone() const { return *this; }
  std::string debug() const;
};

struct ReturnExpr {
  ReturnExprKind kind;
  std::optional<std::string> alias;
  bool distinct = false;
};

struct ReturnClause {
  struct All {};
  struct Variables {
    std::vector<std::string> names;
  };
  struct Items {
    std::vector<ReturnExpr> items;
  };
  enum class Kind : std::uint8_t { All, Variables, Items };

  using Node = std::variant<All, Variables, Items>;
  Node node;

  ReturnClause() = default;
  UQL_TAGGED_NODE(ReturnClause)
};

struct OrderExpr {
  UqlExpr expr;
  bool descending = false;
};

// One item of a WITH stage: `expr AS alias` (a bare variable is its own alias).
struct WithItem {
  std::string alias;
  UqlExpr expr;
};

// A pipeline stage; `var` is the row set a stage reads, `alias` the name it defines.
struct PipelineStage {
  struct With {
    std::vector<WithItem> items;
  };
  struct Expand {
    std::string var;
    ExpandClause clause;
    std::string alias;
  };
  struct Where {
    Predicate predicate;
  };
  struct Rank {
    RankClause clause;
  };
  struct GraphAlgorithm {
    GraphAlgorithmKind algorithm = GraphAlgorithmKind::PageRank;
    std::string var;
    std::string alias;
  };
  struct AllPaths {
    std::string var;
    std::vector<std::uint64_t> targets;
    std::uint64_t max_depth = 0;
    std::uint64_t max_paths = 0;
    PathAggregation aggregate = PathAggregation::MaxProduct;
    std::optional<std::vector<std::string>> labels;  // absent without LABELS
    std::vector<std::uint64_t> avoid;                // empty without AVOID
    std::string alias;
  };
  struct ShortestPaths {
    std::string var;
    std::vector<std::uint64_t> targets;
    std::optional<std::string> label;
    std::string alias;
  };
  struct SetOp {
    SetOperation op = SetOperation::Union;
    std::string var;
    std::vector<std::uint64_t> ids;
    std::string alias;
  };
  struct Iterate {
    std::string var;
    ExpandClause clause;
    std::uint64_t times = 0;
    bool fixed = false;
    std::string alias;
  };
  enum class Kind : std::uint8_t {
    With,
    Expand,
    Where,
    Rank,
    GraphAlgorithm,
    AllPaths,
    ShortestPaths,
    SetOp,
    Iterate
  };

  using Node =
      std::variant<With, Expand, Where, Rank, GraphAlgorithm, AllPaths, ShortestPaths, SetOp, Iterate>;
  Node node;

  PipelineStage() = default;
  UQL_TAGGED_NODE(PipelineStage)

  std::string debug() const;
};

struct UqlQuery {
  bool explain = false;
  bool analyze = false;  // only ever true together with explain
  QueryEntry entry;
  std::vector<PipelineStage> stages;
  std::optional<Predicate> where_clause;
  std::optional<RankClause> rank;
  ReturnClause return_clause;
  std::vector<OrderExpr> order_by;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;

  UqlQuery clone() const { return *this; }
  // The whole tree in the notation of the Predicate text form.
  std::string debug() const;
};

// Text forms of the parts that have no member for it.
std::string debug_string(const UqlLiteral& lit);
std::string debug_string(const QueryEntry& entry);
std::string debug_string(const ReturnClause& rc);
std::string debug_string(const ExpandClause& ec);

// A literal as the JSON value an index lookup or a document filter compares with: an integer as values
// enter the store (non-negative ones unsigned), a float (null when not finite), a text, a bool, a UInt
// exactly, Null as null.
Json literal_json(const UqlLiteral& lit);
std::string debug_string(const RankClause& rc);

}  // namespace vizodozav::uql
