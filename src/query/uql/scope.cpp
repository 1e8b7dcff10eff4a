/*
 * Checks that every variable a parsed query names is in scope where it is used. collect_expr_vars
 * and predicate_vars gather names from expressions and predicates into a vector, repeats included.
 * validate_pipeline_scope walks the stages in order and keeps two sets: names bound to node sets
 * and names bound to scalars. WITH replaces both sets, the other node stages need their input in
 * the node set and add their alias, and WHERE may use either set. The final WHERE, RANK, ORDER BY
 * and RETURN are then checked against the sets left by the last stage. Failures are bilingual
 * messages built by undefined.
 */
#include "query/uql/scope.hpp"

#include <set>

namespace vizodozav::uql {

void collect_expr_vars(const UqlExpr& expr, std::vector<std::string>& out) {
  using E = UqlExpr;
  // Any expression that reports a single named variable is recorded as that one name, without
  // descending any further.
  if (const std::string* var = expr.named_var()) {
    out.push_back(*var);
    return;
  }
  switch (expr.kind()) {
    case E::Kind::Variable:
      out.push_back(std::get<E::Variable>(expr.node).name);
      return;
    case E::Kind::Binary: {
      const auto& b = std::get<E::Binary>(expr.node);
      collect_expr_vars(*b.left, out);
      collect_expr_vars(*b.right, out);
      return;
    }
    case E::Kind::IsNull:
      collect_expr_vars(*std::get<E::IsNull>(expr.node).expr, out);
      return;
    case E::Kind::Coalesce:
      for (const auto& arg : std::get<E::Coalesce>(expr.node).args) collect_expr_vars(arg, out);
      return;
    default:
      return;  // Parameter, Literal
  }
}

void predicate_vars(const Predicate& predicate, std::vector<std::string>& out) {
  using P = Predicate;
  switch (predicate.kind()) {
    case P::Kind::Compare: {
      const auto& c = std::get<P::Compare>(predicate.node);
      collect_expr_vars(c.left, out);
      collect_expr_vars(c.right, out);
      return;
    }
    case P::Kind::DocFilter: {
      const auto& d = std::get<P::DocFilter>(predicate.node);
      // A DocFilter written without a variable contributes no name.
      if (d.var) out.push_back(*d.var);
      return;
    }
    case P::Kind::And: {
      const auto& a = std::get<P::And>(predicate.node);
      predicate_vars(*a.left, out);
      predicate_vars(*a.right, out);
      return;
    }
    case P::Kind::Or: {
      const auto& o = std::get<P::Or>(predicate.node);
      predicate_vars(*o.left, out);
      predicate_vars(*o.right, out);
      return;
    }
    case P::Kind::Not:
      predicate_vars(*std::get<P::Not>(predicate.node).inner, out);
      return;
  }
}

namespace {

using Scope = std::set<std::string, std::less<>>;

// Builds the message "<zh>name (<en>name)". For example, the alias x gives "…x (Duplicate WITH
// alias x)".
std::unexpected<std::string> undefined(const char* zh, const char* en, const std::string& name) {
  return std::unexpected(std::string(zh) + name + " (" + en + name + ")");
}

// The "*" argument of an aggregate names no variable and is skipped; an Aggregate contributes
// whatever its argument names.
void return_kind_vars(const ReturnExprKind& kind, std::vector<std::string>& out) {
  using R = ReturnExprKind;
  switch (kind.kind()) {
    case R::Kind::Variable: {
      const auto& name = std::get<R::Variable>(kind.node).name;
      if (name != "*") out.push_back(name);
      return;
    }
    case R::Kind::Property:
      out.push_back(std::get<R::Property>(kind.node).var);
      return;
    case R::Kind::Expr:
      collect_expr_vars(std::get<R::Expr>(kind.node).expr, out);
      return;
    case R::Kind::Aggregate:
      return_kind_vars(*std::get<R::Aggregate>(kind.node).arg, out);
      return;
  }
}

// The variable and alias of the stages that read one node set and add a name.
struct NodeStage {
  const std::string* var;
  const std::string* alias;
  const char* zh;
  const char* en;
};

// Gives nullopt for every kind not listed, including With, Rank and Where, which
// validate_pipeline_scope handles itself.
std::optional<NodeStage> node_stage(const PipelineStage& stage) {
  using S = PipelineStage;
  switch (stage.kind()) {
    case S::Kind::Expand: {
      const auto& s = std::get<S::Expand>(stage.node);
      return NodeStage{&s.var, &s.alias, "EXPAND 引用了未定义变量 ", "EXPAND references undefined variable "};
    }
    case S::Kind::GraphAlgorithm: {
      const auto& s = std::get<S::GraphAlgorithm>(stage.node);
      return NodeStage{&s.var, &s.alias, "图算法引用了未定义变量 ",
                       "Graph algorithm references undefined variable "};
    }
    case S::Kind::AllPaths: {
      const auto& s = std::get<S::AllPaths>(stage.node);
      return NodeStage{&s.var, &s.alias, "ALL_PATHS 引用了未定义变量 ",
                       "ALL_PATHS references undefined variable "};
    }
    case S::Kind::ShortestPaths: {
      const auto& s = std::get<S::ShortestPaths>(stage.node);
      return NodeStage{&s.var, &s.alias, "SHORTEST_PATHS 引用了未定义变量 ",
                       "SHORTEST_PATHS references undefined variable "};
    }
    case S::Kind::SetOp: {
      const auto& s = std::get<S::SetOp>(stage.node);
      return NodeStage{&s.var, &s.alias, "集合运算引用了未定义变量 ",
                       "Set operation references undefined variable "};
    }
    case S::Kind::Iterate: {
      const auto& s = std::get<S::Iterate>(stage.node);
      return NodeStage{&s.var, &s.alias, "ITERATE 引用了未定义变量 ",
                       "ITERATE references undefined variable "};
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::expected<void, std::string> validate_pipeline_scope(const UqlQuery& query) {
  // With no stages nothing is checked at all, not even the final clauses.
  if (query.stages.empty()) return {};
  // The entry's rows start as the node set "_". A bare `AS alias` stage is parsed as WITH _ AS
  // alias, which renames it.
  Scope nodes{"_"};
  Scope scalars;
  // Names from either set may be read by WITH items and WHERE; RANK and the node stages accept
  // only the node set.
  auto visible = [&](const std::string& name) { return nodes.contains(name) || scalars.contains(name); };
  std::vector<std::string> names;

  for (const auto& stage : query.stages) {
    using S = PipelineStage;
    switch (stage.kind()) {
      case S::Kind::With: {
        Scope new_nodes;
        Scope new_scalars;
        Scope aliases;
        for (const auto& item : std::get<S::With>(stage.node).items) {
          // Every variable the item names must exist before this WITH, not just the first one.
          names.clear();
          collect_expr_vars(item.expr, names);
          for (const auto& name : names) {
            if (!visible(name)) {
              return undefined("WITH 引用了未定义变量 ", "WITH references undefined variable ", name);
            }
          }
          // A duplicate alias within one WITH is rejected. It is tested after the item's own
          // variables, so an undefined variable is reported first.
          if (!aliases.insert(item.alias).second) {
            return undefined("WITH 重复定义别名 ", "Duplicate WITH alias ", item.alias);
          }
          // Only a bare variable item stays a node set; any other expression becomes a scalar. For
          // example, WITH n, n.age AS a gives nodes {n} and scalars {a}.
          if (item.expr.is<UqlExpr::Variable>()) {
            new_nodes.insert(item.alias);
          } else {
            new_scalars.insert(item.alias);
          }
        }
        // Both sets are swapped in only after every item has been checked, so items cannot see
        // aliases of the same WITH. For example, WITH n AS m, m AS k fails on m.
        nodes = std::move(new_nodes);
        scalars = std::move(new_scalars);
        break;
      }
      case S::Kind::Rank: {
        // A RANK stage must name a node set; a scalar of the same name does not satisfy it.
        const auto& var = std::get<S::Rank>(stage.node).clause.var;
        if (!nodes.contains(var))
          return undefined("RANK 引用了未定义变量 ", "RANK references undefined variable ", var);
        break;
      }
      case S::Kind::Where: {
        names.clear();
        predicate_vars(std::get<S::Where>(stage.node).predicate, names);
        for (const auto& name : names) {
          if (!visible(name)) {
            return undefined("WHERE 引用了作用域外变量 ", "WHERE references out-of-scope variable ", name);
          }
        }
        break;
      }
      // The input variable must be a node set. The alias is added while earlier names stay
      // visible, so later stages can read both.
      default: {
        const auto ns = node_stage(stage);
        if (!nodes.contains(*ns->var)) return undefined(ns->zh, ns->en, *ns->var);
        nodes.insert(*ns->alias);
        break;
      }
    }
  }

  // The clauses after the stages, in the order written: WHERE, then RANK, then ORDER BY and RETURN.
  const char* final_zh = "RETURN/WHERE/ORDER BY 引用了作用域外变量 ";
  const char* final_en = "Final clause references out-of-scope variable ";
  // The query-level WHERE is checked against the sets left by the last stage.
  names.clear();
  if (query.where_clause) predicate_vars(*query.where_clause, names);
  for (const auto& name : names) {
    if (!visible(name)) return undefined(final_zh, final_en, name);
  }
  // The query-level RANK needs a node set, as the RANK stage does.
  if (query.rank && !nodes.contains(query.rank->var)) {
    return undefined("RANK 引用了未定义变量 ", "RANK references undefined variable ", query.rank->var);
  }
  // ORDER BY names are gathered before RETURN names into one list, so an out-of-scope ORDER BY
  // name is the one reported when both fail.
  names.clear();
  for (const auto& order : query.order_by) collect_expr_vars(order.expr, names);
  using R = ReturnClause;
  switch (query.return_clause.kind()) {
    // RETURN * names nothing to check.
    case R::Kind::All:
      break;
    case R::Kind::Variables:
      for (const auto& name : std::get<R::Variables>(query.return_clause.node).names) names.push_back(name);
      break;
    case R::Kind::Items:
      for (const auto& item : std::get<R::Items>(query.return_clause.node).items)
        return_kind_vars(item.kind, names);
      break;
  }
  for (const auto& name : names) {
    if (!visible(name)) return undefined(final_zh, final_en, name);
  }
  return {};
}

}  // namespace vizodozav::uql
