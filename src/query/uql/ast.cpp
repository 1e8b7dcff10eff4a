/*
 * Renders the UQL syntax tree as text and converts its literals to JSON. The name functions map
 * each enum value to its enumerator's name, and `named_var` finds the variable that a
 * variable-bound expression refers to. `Writer` appends a structural notation to one string,
 * recursing from a query down through its entry, stages, predicates, expressions and patterns. It
 * uses `quote_text` and `format_float` from the text form for texts and floats. Each public
 * `debug` or `debug_string` builds a fresh `Writer`, runs one of its methods and moves the text
 * out. `literal_json` turns a literal into a `Json` value, with nulls for values JSON cannot hold.
 */
#include "query/uql/ast.hpp"

#include <cmath>

#include "json.hpp"
#include "query/uql/text_form.hpp"

namespace vizodozav::uql {

// Each name function follows the same shape: a switch with one case per enumerator and no default,
// so any value outside the enumerators reaches the final "?" return instead of an unnamed case.
const char* direction_name(TraversalDirection d) {
  switch (d) {
    case TraversalDirection::Outgoing:
      return "Outgoing";
    case TraversalDirection::Incoming:
      return "Incoming";
    case TraversalDirection::Both:
      return "Both";
  }
  return "?";
}

const char* binary_op_name(UqlBinaryOp op) {
  switch (op) {
    case UqlBinaryOp::Add:
      return "Add";
    case UqlBinaryOp::Subtract:
      return "Subtract";
    case UqlBinaryOp::Multiply:
      return "Multiply";
    case UqlBinaryOp::Divide:
      return "Divide";
  }
  return "?";
}

const char* comp_op_name(UqlCompOp op) {
  switch (op) {
    case UqlCompOp::Eq:
      return "Eq";
    case UqlCompOp::Ne:
      return "Ne";
    case UqlCompOp::Gt:
      return "Gt";
    case UqlCompOp::Gte:
      return "Gte";
    case UqlCompOp::Lt:
      return "Lt";
    case UqlCompOp::Lte:
      return "Lte";
  }
  return "?";
}

const char* agg_func_name(AggFunc f) {
  switch (f) {
    case AggFunc::Count:
      return "Count";
    case AggFunc::Sum:
      return "Sum";
    case AggFunc::Avg:
      return "Avg";
    case AggFunc::Min:
      return "Min";
    case AggFunc::Max:
      return "Max";
    case AggFunc::Collect:
      return "Collect";
  }
  return "?";
}

const char* graph_algorithm_name(GraphAlgorithmKind k) {
  switch (k) {
    case GraphAlgorithmKind::PageRank:
      return "PageRank";
    case GraphAlgorithmKind::Wcc:
      return "Wcc";
    case GraphAlgorithmKind::Degree:
      return "Degree";
    case GraphAlgorithmKind::LabelPropagation:
      return "LabelPropagation";
    case GraphAlgorithmKind::Leiden:
      return "Leiden";
    case GraphAlgorithmKind::SaPpr:
      return "SaPpr";
  }
  return "?";
}

const char* path_aggregation_name(PathAggregation a) {
  switch (a) {
    case PathAggregation::MaxProduct:
      return "MaxProduct";
    case PathAggregation::SumProduct:
      return "SumProduct";
    case PathAggregation::AverageWeight:
      return "AverageWeight";
  }
  return "?";
}

const char* set_operation_name(SetOperation op) {
  switch (op) {
    case SetOperation::Union:
      return "Union";
    case SetOperation::Intersect:
      return "Intersect";
    case SetOperation::Except:
      return "Except";
  }
  return "?";
}

// Returns a pointer into this expression's own node, valid only while the expression lives and is
// not reassigned. Property is tested first through `get_if`; each other variable-bound kind has
// its own case below. Variable, Parameter, Binary, Coalesce, IsNull and Literal fall to the
// default and give null.
const std::string* UqlExpr::named_var() const {
  if (const auto* p = get_if<Property>()) return &p->var;
  switch (kind()) {
    case Kind::Similarity:
      return &std::get<Similarity>(node).var;
    case Kind::GraphScore:
      return &std::get<GraphScore>(node).var;
    case Kind::Depth:
      return &std::get<Depth>(node).var;
    case Kind::PathStrength:
      return &std::get<PathStrength>(node).var;
    case Kind::PathCount:
      return &std::get<PathCount>(node).var;
    case Kind::Community:
      return &std::get<Community>(node).var;
    case Kind::Path:
      return &std::get<Path>(node).var;
    case Kind::PathLength:
      return &std::get<PathLength>(node).var;
    default:
      return nullptr;
  }
}

namespace {

// Writers in the notation of the text form: positional contents in parentheses, named contents in
// " { name: value, ... }", lists in square brackets, texts quoted, optionals as None / Some(...).
struct Writer {
  // The accumulated text. Methods only append and never clear it, so a Writer renders one
  // top-level value, and its caller then moves this string out.
  std::string out;

  // Every text the notation shows, whether variable, field, label or alias, passes through here,
  // so quoting is decided in one place.
  void text(const std::string& s) { out += quote_text(s); }
  // An absent text gives None; a present one gives Some( and the quoted text and ). For example,
  // an alias "x" becomes Some with the quoted x inside.
  void opt_text(const std::optional<std::string>& s) {
    if (!s) {
      out += "None";
      return;
    }
    out += "Some(";
    text(*s);
    out += ')';
  }
  void u64(std::uint64_t v) { out += std::to_string(v); }
  void boolean(bool b) { out += b ? "true" : "false"; }
  // Elements are separated by a comma and a space, with no separator before the first; an empty
  // vector gives [].
  void floats(const std::vector<double>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      out += format_float(v[i]);
    }
    out += ']';
  }
  void u64s(const std::vector<std::uint64_t>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      u64(v[i]);
    }
    out += ']';
  }
  void texts(const std::vector<std::string>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      text(v[i]);
    }
    out += ']';
  }
  // Filters are not written by this Writer: the filter's own debug text is appended unchanged.
  void filter(const Filter& f) { out += f.debug(); }

  // Dispatches on the variant's index rather than its types. Index 0 is int64 (-3 gives Int(-3)),
  // 1 is double, 2 is string, 3 is bool and 5 is uint64 (7 gives UInt(7)). Index 4 and any other
  // index print Null.
  void literal(const UqlLiteral& lit) {
    switch (lit.index()) {
      case 0:
        out += "Int(" + std::to_string(std::get<std::int64_t>(lit)) + ')';
        break;
      case 1:
        out += "Float(" + format_float(std::get<double>(lit)) + ')';
        break;
      case 2:
        out += "Str(";
        text(std::get<std::string>(lit));
        out += ')';
        break;
      case 3:
        out += std::get<bool>(lit) ? "Bool(true)" : "Bool(false)";
        break;
      case 5:
        out += "UInt(" + std::to_string(std::get<std::uint64_t>(lit)) + ')';
        break;
      default:
        out += "Null";
        break;
    }
  }

  // The shared form of every expression kind that carries only a variable: the kind's name, then {
  // var: , the quoted variable and }.
  void var_fn(const char* name, const std::string& var) {
    out += name;
    out += " { var: ";
    text(var);
    out += " }";
  }

  // Recurses through sub-expressions. Binary writes left, op name and right in that order;
  // Coalesce lists its arguments in brackets; IsNull writes its inner expression and the negated
  // flag.
  void expr(const UqlExpr& e) {
    using E = UqlExpr;
    switch (e.kind()) {
      case E::Kind::Variable:
        out += "Variable(";
        text(std::get<E::Variable>(e.node).name);
        out += ')';
        return;
      case E::Kind::Parameter:
        out += "Parameter(";
        text(std::get<E::Parameter>(e.node).name);
        out += ')';
        return;
      case E::Kind::Binary: {
        const auto& b = std::get<E::Binary>(e.node);
        out += "Binary { left: ";
        expr(*b.left);
        out += ", op: ";
        out += binary_op_name(b.op);
        out += ", right: ";
        expr(*b.right);
        out += " }";
        return;
      }
      case E::Kind::Coalesce: {
        const auto& c = std::get<E::Coalesce>(e.node);
        out += "Coalesce([";
        for (std::size_t i = 0; i < c.args.size(); ++i) {
          if (i) out += ", ";
          expr(c.args[i]);
        }
        out += "])";
        return;
      }
      case E::Kind::IsNull: {
        const auto& n = std::get<E::IsNull>(e.node);
        out += "IsNull { expr: ";
        expr(*n.expr);
        out += ", negated: ";
        boolean(n.negated);
        out += " }";
        return;
      }
      case E::Kind::Property: {
        const auto& p = std::get<E::Property>(e.node);
        out += "Property { var: ";
        text(p.var);
        out += ", field: ";
        text(p.field);
        out += " }";
        return;
      }
      // `named_var()` is dereferenced without a check, because its switch returns non-null for
      // each of these eight kinds.
      case E::Kind::Similarity:
        return var_fn("Similarity", *e.named_var());
      case E::Kind::GraphScore:
        return var_fn("GraphScore", *e.named_var());
      case E::Kind::Depth:
        return var_fn("Depth", *e.named_var());
      case E::Kind::PathStrength:
        return var_fn("PathStrength", *e.named_var());
      case E::Kind::PathCount:
        return var_fn("PathCount", *e.named_var());
      case E::Kind::Community:
        return var_fn("Community", *e.named_var());
      case E::Kind::Path:
        return var_fn("Path", *e.named_var());
      case E::Kind::PathLength:
        return var_fn("PathLength", *e.named_var());
      case E::Kind::Literal:
        out += "Literal(";
        literal(std::get<E::Literal>(e.node).value);
        out += ')';
        return;
    }
  }

  // And and Or share one branch: `is_and` picks which alternative the left and right operands are
  // read from, and the output is And(left, right) or Or(left, right). Not wraps its inner
  // predicate in Not(...).
  void predicate(const Predicate& p) {
    using P = Predicate;
    switch (p.kind()) {
      case P::Kind::Compare: {
        const auto& c = std::get<P::Compare>(p.node);
        out += "Compare { left: ";
        expr(c.left);
        out += ", op: ";
        out += comp_op_name(c.op);
        out += ", right: ";
        expr(c.right);
        out += " }";
        return;
      }
      case P::Kind::DocFilter: {
        const auto& d = std::get<P::DocFilter>(p.node);
        out += "DocFilter { var: ";
        opt_text(d.var);
        out += ", filter: ";
        filter(d.filter);
        out += " }";
        return;
      }
      case P::Kind::And:
      case P::Kind::Or: {
        const bool is_and = p.kind() == P::Kind::And;
        const auto& l = is_and ? std::get<P::And>(p.node).left : std::get<P::Or>(p.node).left;
        const auto& r = is_and ? std::get<P::And>(p.node).right : std::get<P::Or>(p.node).right;
        out += is_and ? "And(" : "Or(";
        predicate(*l);
        out += ", ";
        predicate(*r);
        out += ')';
        return;
      }
      case P::Kind::Not:
        out += "Not(";
        predicate(*std::get<P::Not>(p.node).inner);
        out += ')';
        return;
    }
  }

  // Writes every node pattern, then every edge pattern. An absent filter or hop range prints None.
  // A present filter prints as Some of its debug text, and hops print as a pair, so a range of 1
  // to 3 gives Some((1, 3)).
  void pattern(const UqlPattern& pat) {
    out += "UqlPattern { nodes: [";
    for (std::size_t i = 0; i < pat.nodes.size(); ++i) {
      if (i) out += ", ";
      out += "UqlNodePattern { variable: ";
      opt_text(pat.nodes[i].variable);
      out += ", filter: ";
      if (pat.nodes[i].filter) {
        out += "Some(";
        filter(*pat.nodes[i].filter);
        out += ')';
      } else {
        out += "None";
      }
      out += " }";
    }
    out += "], edges: [";
    for (std::size_t i = 0; i < pat.edges.size(); ++i) {
      const auto& e = pat.edges[i];
      if (i) out += ", ";
      out += "UqlEdgePattern { labels: ";
      texts(e.labels);
      out += ", hops: ";
      if (e.hops) {
        out += "Some((";
        u64(e.hops->first);
        out += ", ";
        u64(e.hops->second);
        out += "))";
      } else {
        out += "None";
      }
      out += ", direction: ";
      out += direction_name(e.direction);
      out += " }";
    }
    out += "] }";
  }

  // Writes direction, labels, minimum hops and maximum hops in that fixed order; unlike an edge
  // pattern's hop range, both bounds are always present here.
  void expand(const ExpandClause& c) {
    out += "ExpandClause { direction: ";
    out += direction_name(c.direction);
    out += ", labels: ";
    texts(c.labels);
    out += ", min_hops: ";
    u64(c.min_hops);
    out += ", max_hops: ";
    u64(c.max_hops);
    out += " }";
  }

  void rank(const RankClause& r) {
    out += "RankClause { var: ";
    text(r.var);
    out += ", vector: ";
    floats(r.vector);
    out += ", top_k: ";
    u64(r.top_k);
    out += " }";
  }

  // Match and OptionalMatch differ only in their wrapper name. Search writes its vector and top_k,
  // then its optional expansion as Some(ExpandClause {...}) or None.
  void entry(const QueryEntry& e) {
    using Q = QueryEntry;
    switch (e.kind()) {
      case Q::Kind::Match:
        out += "Match(";
        pattern(std::get<Q::Match>(e.node).pattern);
        out += ')';
        return;
      case Q::Kind::OptionalMatch:
        out += "OptionalMatch(";
        pattern(std::get<Q::OptionalMatch>(e.node).pattern);
        out += ')';
        return;
      case Q::Kind::Find:
        out += "Find(";
        filter(std::get<Q::Find>(e.node).filter);
        out += ')';
        return;
      case Q::Kind::Search: {
        const auto& s = std::get<Q::Search>(e.node);
        out += "Search { vector: ";
        floats(s.vector);
        out += ", top_k: ";
        u64(s.top_k);
        out += ", expand: ";
        if (s.expand) {
          out += "Some(";
          expand(*s.expand);
          out += ')';
        } else {
          out += "None";
        }
        out += " }";
        return;
      }
    }
  }

  // Aggregate recurses into its argument, which is itself a return kind, so nested aggregates
  // print nested.
  void return_kind(const ReturnExprKind& k) {
    using R = ReturnExprKind;
    switch (k.kind()) {
      case R::Kind::Variable:
        out += "Variable(";
        text(std::get<R::Variable>(k.node).name);
        out += ')';
        return;
      case R::Kind::Expr:
        out += "Expr(";
        expr(std::get<R::Expr>(k.node).expr);
        out += ')';
        return;
      case R::Kind::Property: {
        const auto& p = std::get<R::Property>(k.node);
        out += "Property { var: ";
        text(p.var);
        out += ", field: ";
        text(p.field);
        out += " }";
        return;
      }
      case R::Kind::Aggregate: {
        const auto& a = std::get<R::Aggregate>(k.node);
        out += "Aggregate { func: ";
        out += agg_func_name(a.func);
        out += ", arg: ";
        return_kind(*a.arg);
        out += " }";
        return;
      }
    }
  }

  // All prints bare; Variables lists quoted names; Items writes each item's kind, optional alias
  // and distinct flag.
  void return_clause(const ReturnClause& rc) {
    using R = ReturnClause;
    switch (rc.kind()) {
      case R::Kind::All:
        out += "All";
        return;
      case R::Kind::Variables:
        out += "Variables(";
        texts(std::get<R::Variables>(rc.node).names);
        out += ')';
        return;
      case R::Kind::Items: {
        const auto& items = std::get<R::Items>(rc.node).items;
        out += "Items([";
        for (std::size_t i = 0; i < items.size(); ++i) {
          if (i) out += ", ";
          out += "ReturnExpr { kind: ";
          return_kind(items[i].kind);
          out += ", alias: ";
          opt_text(items[i].alias);
          out += ", distinct: ";
          boolean(items[i].distinct);
          out += " }";
        }
        out += "])";
        return;
      }
    }
  }

  // Optional labels on AllPaths print None when absent and Some([...]) when present, so an absent
  // list and an empty one give different text. Target, avoid and id lists print as bracketed
  // unsigned integers.
  void stage(const PipelineStage& s) {
    using S = PipelineStage;
    switch (s.kind()) {
      case S::Kind::With: {
        const auto& items = std::get<S::With>(s.node).items;
        out += "With { items: [";
        for (std::size_t i = 0; i < items.size(); ++i) {
          if (i) out += ", ";
          out += "WithItem { alias: ";
          text(items[i].alias);
          out += ", expr: ";
          expr(items[i].expr);
          out += " }";
        }
        out += "] }";
        return;
      }
      case S::Kind::Expand: {
        const auto& e = std::get<S::Expand>(s.node);
        out += "Expand { var: ";
        text(e.var);
        out += ", clause: ";
        expand(e.clause);
        out += ", alias: ";
        text(e.alias);
        out += " }";
        return;
      }
      case S::Kind::Where:
        out += "Where(";
        predicate(std::get<S::Where>(s.node).predicate);
        out += ')';
        return;
      case S::Kind::Rank:
        out += "Rank(";
        rank(std::get<S::Rank>(s.node).clause);
        out += ')';
        return;
      case S::Kind::GraphAlgorithm: {
        const auto& g = std::get<S::GraphAlgorithm>(s.node);
        out += "GraphAlgorithm { algorithm: ";
        out += graph_algorithm_name(g.algorithm);
        out += ", var: ";
        text(g.var);
        out += ", alias: ";
        text(g.alias);
        out += " }";
        return;
      }
      case S::Kind::AllPaths: {
        const auto& a = std::get<S::AllPaths>(s.node);
        out += "AllPaths { var: ";
        text(a.var);
        out += ", targets: ";
        u64s(a.targets);
        out += ", max_depth: ";
        u64(a.max_depth);
        out += ", max_paths: ";
        u64(a.max_paths);
        out += ", aggregate: ";
        out += path_aggregation_name(a.aggregate);
        out += ", labels: ";
        if (a.labels) {
          out += "Some(";
          texts(*a.labels);
          out += ')';
        } else {
          out += "None";
        }
        out += ", avoid: ";
        u64s(a.avoid);
        out += ", alias: ";
        text(a.alias);
        out += " }";
        return;
      }
      case S::Kind::ShortestPaths: {
        const auto& p = std::get<S::ShortestPaths>(s.node);
        out += "ShortestPaths { var: ";
        text(p.var);
        out += ", targets: ";
        u64s(p.targets);
        out += ", label: ";
        opt_text(p.label);
        out += ", alias: ";
        text(p.alias);
        out += " }";
        return;
      }
      case S::Kind::SetOp: {
        const auto& o = std::get<S::SetOp>(s.node);
        out += "SetOp { op: ";
        out += set_operation_name(o.op);
        out += ", var: ";
        text(o.var);
        out += ", ids: ";
        u64s(o.ids);
        out += ", alias: ";
        text(o.alias);
        out += " }";
        return;
      }
      case S::Kind::Iterate: {
        const auto& it = std::get<S::Iterate>(s.node);
        out += "Iterate { var: ";
        text(it.var);
        out += ", clause: ";
        expand(it.clause);
        out += ", times: ";
        u64(it.times);
        out += ", fixed: ";
        boolean(it.fixed);
        out += ", alias: ";
        text(it.alias);
        out += " }";
        return;
      }
    }
  }

  // Used for limit and offset: None when unset, otherwise Some(n), so a limit of 10 gives
  // Some(10).
  void opt_u64(const std::optional<std::uint64_t>& v) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    u64(*v);
    out += ')';
  }

  // The field order here is fixed: explain, analyze, entry, stages, where_clause, rank,
  // return_clause, order_by, limit, offset. Reordering these lines changes every query's debug
  // string.
  void query(const UqlQuery& q) {
    out += "UqlQuery { explain: ";
    boolean(q.explain);
    out += ", analyze: ";
    boolean(q.analyze);
    out += ", entry: ";
    entry(q.entry);
    out += ", stages: [";
    for (std::size_t i = 0; i < q.stages.size(); ++i) {
      if (i) out += ", ";
      stage(q.stages[i]);
    }
    out += "], where_clause: ";
    if (q.where_clause) {
      out += "Some(";
      predicate(*q.where_clause);
      out += ')';
    } else {
      out += "None";
    }
    out += ", rank: ";
    if (q.rank) {
      out += "Some(";
      rank(*q.rank);
      out += ')';
    } else {
      out += "None";
    }
    out += ", return_clause: ";
    return_clause(q.return_clause);
    out += ", order_by: [";
    for (std::size_t i = 0; i < q.order_by.size(); ++i) {
      if (i) out += ", ";
      out += "OrderExpr { expr: ";
      expr(q.order_by[i].expr);
      out += ", descending: ";
      boolean(q.order_by[i].descending);
      out += " }";
    }
    out += "], limit: ";
    opt_u64(q.limit);
    out += ", offset: ";
    opt_u64(q.offset);
    out += " }";
  }
};

}  // namespace

// Each debug member and debug_string overload below runs one Writer method on a fresh Writer and
// moves its text out, so nothing is shared between calls.
std::string UqlExpr::debug() const {
  Writer w;
  w.expr(*this);
  return std::move(w.out);
}

std::string Predicate::debug() const {
  Writer w;
  w.predicate(*this);
  return std::move(w.out);
}

std::string UqlPattern::debug() const {
  Writer w;
  w.pattern(*this);
  return std::move(w.out);
}

std::string ReturnExprKind::debug() const {
  Writer w;
  w.return_kind(*this);
  return std::move(w.out);
}

std::string PipelineStage::debug() const {
  Writer w;
  w.stage(*this);
  return std::move(w.out);
}

std::string UqlQuery::debug() const {
  Writer w;
  w.query(*this);
  return std::move(w.out);
}

// Free-function forms of the same rendering for literals, entries, return clauses, expansion
// clauses and rank clauses.
std::string debug_string(const UqlLiteral& lit) {
  Writer w;
  w.literal(lit);
  return std::move(w.out);
}

std::string debug_string(const QueryEntry& entry) {
  Writer w;
  w.entry(entry);
  return std::move(w.out);
}

std::string debug_string(const ReturnClause& rc) {
  Writer w;
  w.return_clause(rc);
  return std::move(w.out);
}

std::string debug_string(const ExpandClause& ec) {
  Writer w;
  w.expand(ec);
  return std::move(w.out);
}

std::string debug_string(const RankClause& rc) {
  Writer w;
  w.rank(rc);
  return std::move(w.out);
}

// Visits the literal's alternative and converts it to `Json`: strings, bools and uint64 values
// pass through, int64 values are normalized, and every other alternative gives null.
Json literal_json(const UqlLiteral& lit) {
  return std::visit(
      [](const auto& v) -> Json {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::int64_t>) {
          Json out(v);
          json_normalize(out);  // non-negative integers are unsigned everywhere values enter
          return out;
        } else if constexpr (std::is_same_v<V, double>) {
          // NaN and the infinities have no JSON number form, so they become null; every finite
          // double stays a float.
          return std::isfinite(v) ? Json(v) : Json(nullptr);
        } else if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, bool> ||
                             std::is_same_v<V, std::uint64_t>) {
          return Json(v);
        } else {
          // Any alternative not matched above, which includes the one that prints as Null in the
          // debug notation, becomes JSON null.
          return Json(nullptr);
        }
      },
      lit);
}

}  // namespace vizodozav::uql
