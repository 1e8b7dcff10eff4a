#include "query/exec/stage_pipeline.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "checked.hpp"
#include "f16.hpp"
#include "query/exec/uql_executor.hpp"
#include "query/uql/scope.hpp"
#include "query/ops/batch_shortest_paths.hpp"
#include "query/ops/bounded_all_paths.hpp"
#include "query/ops/bounded_iterate.hpp"
#include "query/ops/degree_centrality_operator.hpp"
#include "query/ops/duroro_vector_search.hpp"
#include "query/ops/exact_rerank.hpp"
#include "query/ops/expand.hpp"
#include "query/ops/label_propagation_operator.hpp"
#include "query/ops/leiden_operator.hpp"
#include "query/ops/node_ids_source.hpp"
#include "query/ops/pagerank_operator.hpp"
#include "query/ops/property_index_filter.hpp"
#include "query/ops/property_lookup.hpp"
#include "query/ops/query_vector.hpp"
#include "query/ops/sa_ppr_operator.hpp"
#include "query/ops/search_lowering.hpp"
#include "query/ops/wcc_operator.hpp"
#include "query/plan/cascades_optimizer.hpp"
#include "query/plan/cascades_rules.hpp"
#include "storage/memtable.hpp"

namespace vizodozav::exec {

namespace {

using cascades::PhysicalOperator;
using uql::PipelineStage;
using uql::QueryEntry;

// The operator planned for each stage index (the first plan entry naming it), looked up once per
// stage: a scan of the plan for every stage made lowering quadratic in the number of stages.
class PlannedOps {
 public:
  explicit PlannedOps(const cascades::CascadesPlan& plan) {
    for (const auto& s : plan.stages)
      if (s.stage_index) ops_.try_emplace(*s.stage_index, s.op);
  }
  std::optional<PhysicalOperator> operator()(std::uint64_t stage) const {
    const auto it = ops_.find(stage);
    if (it == ops_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::unordered_map<std::uint64_t, PhysicalOperator> ops_;
};

UlvarenError input_error(const char* zh, const char* en, const std::string& var, const std::string& current) {
  return UlvarenError::query_execution(
      fmt::format("{0} {1} 不是当前 NodeSet {2} ({3} input {1} is not current NodeSet {2})", zh, var, current, en));
}

template <class T>
Expand<T> make_expand(const uql::ExpandClause& c) {
  std::optional<std::vector<std::string>> labels;
  if (!c.labels.empty()) labels = c.labels;
  return Expand<T>(std::move(labels), static_cast<std::size_t>(c.min_hops), static_cast<std::size_t>(c.max_hops), false,
                   static_cast<std::uint8_t>(c.direction));
}

std::size_t to_size(std::uint64_t v) { return static_cast<std::size_t>(v); }

// Runs the entry through the node-row entry and gathers the ids it binds.
template <class T>
Result<std::vector<std::uint64_t>> entry_ids(const uql::UqlQuery& staged, const MemTable<T>& store) {
  uql::UqlQuery entry = staged.clone();
  entry.explain = false;
  entry.analyze = false;
  entry.stages.clear();
  entry.where_clause.reset();
  entry.rank.reset();
  entry.order_by.clear();
  entry.limit.reset();
  entry.offset.reset();
  entry.return_clause = uql::ReturnClause::All{};
  QueryLimits limits;  // default rule: a MATCH with an edge is capped at 5000 rows; Throw
  return execute_uql_entry_ids(entry, store, limits);
}

// The variables a RETURN item reads from the row (through aggregates; a bare name is checked where
// it is projected).
void return_kind_row_vars(const uql::ReturnExprKind& kind, std::vector<std::string>& out) {
  using R = uql::ReturnExprKind;
  if (const auto* p = kind.get_if<R::Property>()) out.push_back(p->var);
  if (const auto* e = kind.get_if<R::Expr>()) uql::collect_expr_vars(e->expr, out);
  if (const auto* a = kind.get_if<R::Aggregate>()) return_kind_row_vars(*a->arg, out);
}

// The row fields a stage may write over without changing the rows' nodes: graph_score (pagerank,
// degree), community (wcc, label_propagation, leiden) and similarity (RANK).
enum class RowField : std::uint8_t { GraphScore, Community, Similarity };

std::optional<RowField> written_slot(uql::GraphAlgorithmKind kind) {
  switch (kind) {
    case uql::GraphAlgorithmKind::PageRank:
    case uql::GraphAlgorithmKind::Degree:
      return RowField::GraphScore;
    case uql::GraphAlgorithmKind::Wcc:
    case uql::GraphAlgorithmKind::LabelPropagation:
    case uql::GraphAlgorithmKind::Leiden:
      return RowField::Community;
    default:
      return std::nullopt;
  }
}

// The alias of a stage whose rows are nodes of its input set, at most one per input node, each with
// the fields it had: the per-node analytics (all but SA-PPR, which reaches new nodes) and intersect and
// except (they keep or drop input rows and add none). Null for every other stage. After such a stage
// the input's names still read the row's own node, so they stay names of the rows beside the alias.
const std::string* input_rows_alias(const PipelineStage& stage) {
  if (const auto* g = stage.get_if<PipelineStage::GraphAlgorithm>())
    return g->algorithm == uql::GraphAlgorithmKind::SaPpr ? nullptr : &g->alias;
  if (const auto* so = stage.get_if<PipelineStage::SetOp>())
    return so->op == uql::SetOperation::Union ? nullptr : &so->alias;
  return nullptr;
}

using SlotReads = std::vector<std::pair<std::string, RowField>>;

// The graph_score(v), community(v) and similarity(v) an expression reads, with their variables.
void slot_reads(const uql::UqlExpr& expr, SlotReads& out) {
  using E = uql::UqlExpr;
  if (const auto* g = expr.get_if<E::GraphScore>()) out.emplace_back(g->var, RowField::GraphScore);
  if (const auto* c = expr.get_if<E::Community>()) out.emplace_back(c->var, RowField::Community);
  if (const auto* m = expr.get_if<E::Similarity>()) out.emplace_back(m->var, RowField::Similarity);
  if (const auto* b = expr.get_if<E::Binary>()) {
    slot_reads(*b->left, out);
    slot_reads(*b->right, out);
  }
  if (const auto* n = expr.get_if<E::IsNull>()) slot_reads(*n->expr, out);
  if (const auto* c = expr.get_if<E::Coalesce>())
    for (const auto& arg : c->args) slot_reads(arg, out);
}

void predicate_slot_reads(const uql::Predicate& predicate, SlotReads& out) {
  using P = uql::Predicate;
  if (const auto* c = predicate.get_if<P::Compare>()) {
    slot_reads(c->left, out);
    slot_reads(c->right, out);
  }
  if (const auto* a = predicate.get_if<P::And>()) {
    predicate_slot_reads(*a->left, out);
    predicate_slot_reads(*a->right, out);
  }
  if (const auto* o = predicate.get_if<P::Or>()) {
    predicate_slot_reads(*o->left, out);
    predicate_slot_reads(*o->right, out);
  }
  if (const auto* n = predicate.get_if<P::Not>()) predicate_slot_reads(*n->inner, out);
}

void return_kind_slot_reads(const uql::ReturnExprKind& kind, SlotReads& out) {
  using R = uql::ReturnExprKind;
  if (const auto* e = kind.get_if<R::Expr>()) slot_reads(e->expr, out);
  if (const auto* a = kind.get_if<R::Aggregate>()) return_kind_slot_reads(*a->arg, out);
}

// A pipeline row carries one node, the current set's: a property or function of an earlier set's
// name (MATCH (x) WITH _ AS a EXPAND a OUTGOING AS b WHERE a.name == 'A') would silently read the
// current row's node instead. Such expressions are refused before anything runs. The names tracked
// follow the lowering below: WITH items naming the current set (or "_") rename it, every stage with
// AS gives it a new name and turns the old names into earlier sets (a per-node analytics stage,
// intersect and except keep them: their rows are the input's nodes), and a WITH forgets earlier sets.
// A scalar WITH alias stands for its expression, evaluated on the row where it is used: once a set it
// reads has become an earlier one (WITH a, a.name AS an EXPAND a ... AS b RETURN an), it would read
// b's node, so it is refused too.
// A per-node analytics stage keeps the rows but writes one of their fields: graph_score(f) or
// community(f) under a name given before it (degree a AS f WITH f pagerank f AS s RETURN graph_score(f)),
// or through a scalar alias that reads that field, would give the later stage's value under the earlier
// name, so those reads are refused as well. RANK rescores the rows against its own vector: its set's names
// read the new similarity, but a scalar alias of similarity() taken before it would give the new score
// under the old meaning, so it is refused after the RANK.
Result<void> check_row_names(const uql::UqlQuery& staged) {
  std::set<std::string> current{"_"};
  std::set<std::string> earlier;
  std::map<std::string, std::set<std::string>> scalars;  // alias -> the set names its expression reads
  std::set<std::string> stale;                           // scalars reading an earlier set
  // name -> the fields written since it was given, each with the name of the stage that wrote it
  std::map<std::string, std::map<RowField, std::string>> written;
  std::map<std::string, std::set<RowField>> scalar_slots;  // alias -> fields its expression reads
  std::string last = "_";
  const auto refused = [&](const std::string& n) {
    if (current.contains(n)) return false;
    if (scalars.contains(n)) return stale.contains(n);
    return earlier.contains(n);
  };
  // A bare name in RETURN that names an earlier set gets the RETURN message (or no column) later; only
  // a stale scalar alias is refused here.
  const auto check_bare = [&](const std::string& n) -> Result<void> {
    if (!scalars.contains(n) || !refused(n)) return {};
    return std::unexpected(UlvarenError::query_execution(fmt::format(
        "表达式变量 {0} 不是当前 NodeSet {1}；管线行只携带当前 NodeSet 的节点 (Expression variable {0} is not "
        "current NodeSet {1}; a pipeline row carries only the current NodeSet's node)",
        n, last)));
  };
  const auto check = [&](const std::vector<std::string>& names) -> Result<void> {
    for (const auto& n : names) {
      if (!refused(n)) continue;
      return std::unexpected(UlvarenError::query_execution(fmt::format(
          "表达式变量 {0} 不是当前 NodeSet {1}；管线行只携带当前 NodeSet 的节点 (Expression variable {0} is not "
          "current NodeSet {1}; a pipeline row carries only the current NodeSet's node)",
          n, last)));
    }
    return {};
  };
  const auto check_slots = [&](const SlotReads& reads) -> Result<void> {
    for (const auto& [n, slot] : reads) {
      auto it = written.find(n);
      if (it == written.end()) continue;
      auto by = it->second.find(slot);
      if (by == it->second.end()) continue;
      return std::unexpected(UlvarenError::query_execution(fmt::format(
          "表达式变量 {0} 不是当前 NodeSet {1}；管线行只携带当前 NodeSet 的节点 (Expression variable {0} is not "
          "current NodeSet {1}; a pipeline row carries only the current NodeSet's node)",
          n, by->second)));
    }
    return {};
  };
  for (const auto& stage : staged.stages) {
    std::vector<std::string> names;
    if (const auto* w = stage.get_if<PipelineStage::With>()) {
      std::set<std::string> renamed, reads_current;
      std::map<std::string, std::set<std::string>> next_scalars;
      std::map<std::string, std::map<RowField, std::string>> next_written;
      std::map<std::string, std::set<RowField>> next_scalar_slots;
      for (const auto& item : w->items) {
        names.clear();
        uql::collect_expr_vars(item.expr, names);
        if (auto r = check(names); !r) return r;
        SlotReads fields;
        slot_reads(item.expr, fields);
        if (auto r = check_slots(fields); !r) return r;
        const auto* v = item.expr.get_if<uql::UqlExpr::Variable>();
        if (v && (current.contains(v->name) || v->name == "_")) {
          renamed.insert(item.alias);
          last = item.alias;
          if (auto it = written.find(v->name); it != written.end()) next_written[item.alias] = it->second;
        } else {
          // An alias of an earlier WITH reads what that alias read; any other name reads the row's own
          // node, that is the current set, under the names this WITH leaves it.
          std::set<std::string> reads;
          std::set<RowField>& slots = next_scalar_slots[item.alias];
          for (const auto& [n, slot] : fields) slots.insert(slot);
          for (const auto& n : names) {
            if (auto it = scalars.find(n); it != scalars.end() && !current.contains(n)) {
              reads.insert(it->second.begin(), it->second.end());
              if (auto f = scalar_slots.find(n); f != scalar_slots.end())
                slots.insert(f->second.begin(), f->second.end());
            } else {
              reads_current.insert(item.alias);
            }
          }
          next_scalars[item.alias] = std::move(reads);
        }
      }
      if (!renamed.empty()) {
        current = std::move(renamed);
        written = std::move(next_written);
      }
      for (const auto& alias : reads_current) next_scalars[alias].insert(current.begin(), current.end());
      scalars = std::move(next_scalars);
      scalar_slots = std::move(next_scalar_slots);
      stale.clear();
      earlier.clear();
    } else if (const auto* wh = stage.get_if<PipelineStage::Where>()) {
      uql::predicate_vars(wh->predicate, names);
      if (auto r = check(names); !r) return r;
      SlotReads fields;
      predicate_slot_reads(wh->predicate, fields);
      if (auto r = check_slots(fields); !r) return r;
    } else if (stage.is<PipelineStage::Rank>()) {
      for (const auto& [name, slots] : scalar_slots)
        if (slots.contains(RowField::Similarity)) stale.insert(name);
    } else {
      // A stage whose rows are its input's nodes: the input's names still read the row's node, so they
      // stay current beside the new name.
      if (const std::string* kept = input_rows_alias(stage)) {
        // The field a per-node analytics stage writes is no longer what the names given before it had.
        // (Intersect and except write none.)
        if (const auto* g = stage.get_if<PipelineStage::GraphAlgorithm>()) {
          if (const auto slot = written_slot(g->algorithm)) {
            for (const auto& n : current) written[n].insert_or_assign(*slot, *kept);
            for (const auto& [name, slots] : scalar_slots)
              if (slots.contains(*slot)) stale.insert(name);
          }
        }
        written.erase(*kept);
        current.insert(*kept);
        earlier.erase(*kept);
        last = *kept;
        continue;
      }
      const std::string* alias = nullptr;
      if (const auto* e = stage.get_if<PipelineStage::Expand>()) alias = &e->alias;
      if (const auto* g = stage.get_if<PipelineStage::GraphAlgorithm>()) alias = &g->alias;
      if (const auto* ap = stage.get_if<PipelineStage::AllPaths>()) alias = &ap->alias;
      if (const auto* sp = stage.get_if<PipelineStage::ShortestPaths>()) alias = &sp->alias;
      if (const auto* so = stage.get_if<PipelineStage::SetOp>()) alias = &so->alias;
      if (const auto* it = stage.get_if<PipelineStage::Iterate>()) alias = &it->alias;
      if (alias) {
        earlier.insert(current.begin(), current.end());
        earlier.erase(*alias);
        written.erase(*alias);
        current = {*alias};
        last = *alias;
        for (const auto& [name, reads] : scalars)
          if (std::any_of(reads.begin(), reads.end(), [&](const auto& n) { return earlier.contains(n); }))
            stale.insert(name);
      }
    }
  }
  std::vector<std::string> names;
  SlotReads fields;
  for (const auto& o : staged.order_by) {
    uql::collect_expr_vars(o.expr, names);
    slot_reads(o.expr, fields);
  }
  if (const auto* items = staged.return_clause.get_if<uql::ReturnClause::Items>()) {
    for (const auto& item : items->items) {
      return_kind_row_vars(item.kind, names);
      return_kind_slot_reads(item.kind, fields);
      const uql::ReturnExprKind* kind = &item.kind;
      while (const auto* a = kind->get_if<uql::ReturnExprKind::Aggregate>()) kind = a->arg.get();
      if (const auto* v = kind->get_if<uql::ReturnExprKind::Variable>())
        if (auto r = check_bare(v->name); !r) return r;
    }
  }
  if (const auto* vars = staged.return_clause.get_if<uql::ReturnClause::Variables>())
    for (const auto& n : vars->names)
      if (auto r = check_bare(n); !r) return r;
  if (auto r = check(names); !r) return r;
  return check_slots(fields);
}

// A scalar alias stands for a copy of its expression, so a chain of WITH stages nests expressions
// across stages (WITH x + 1 + ... AS y, then y + 1 + ... AS z, ...) and can multiply them (WITH x + x
// AS y doubles x at every stage). The parser bounds the depth of what it builds; copied into each
// other, expressions would grow past it without limit, and every walk over them (evaluation, copy,
// destruction) recurses once per level: the stack overflowed, or memory and time ran out. A query
// whose expressions would grow past these bounds is refused before anything runs.
constexpr std::uint64_t MAX_SUBSTITUTED_DEPTH = 2048;
constexpr std::uint64_t MAX_SUBSTITUTED_NODES = 100000;

struct Extent {
  std::uint64_t depth = 0;
  std::uint64_t nodes = 0;
};

// Depth and node count of `expr` once its scalar aliases are substituted, computed without building it.
// The aliases' own expressions are already substituted and within the bounds, so they are walked as
// they are (once each; `memo` keeps their extents).
Extent substituted_extent(const uql::UqlExpr& expr, const ScalarAliases& aliases,
                          std::unordered_map<std::string, Extent>& memo) {
  using uql::UqlExpr;
  // A node over children of these extents: one level deeper than the deepest, one node more than all.
  const auto node = [](std::span<const Extent> parts) {
    Extent e{0, 1};
    for (const Extent& p : parts) {
      e.depth = std::max(e.depth, p.depth);
      e.nodes = saturating_add(e.nodes, p.nodes);
    }
    e.depth += 1;
    return e;
  };
  if (const auto* v = expr.get_if<UqlExpr::Variable>()) {
    auto it = aliases.find(v->name);
    if (it == aliases.end()) return Extent{1, 1};
    if (auto m = memo.find(v->name); m != memo.end()) return m->second;
    static const ScalarAliases none;
    const Extent e = substituted_extent(it->second, none, memo);
    memo.emplace(v->name, e);
    return e;
  }
  if (const auto* b = expr.get_if<UqlExpr::Binary>()) {
    const Extent parts[] = {substituted_extent(*b->left, aliases, memo), substituted_extent(*b->right, aliases, memo)};
    return node(parts);
  }
  if (const auto* c = expr.get_if<UqlExpr::Coalesce>()) {
    std::vector<Extent> parts;
    parts.reserve(c->args.size());
    for (const auto& a : c->args) parts.push_back(substituted_extent(a, aliases, memo));
    return node(parts);
  }
  if (const auto* n = expr.get_if<UqlExpr::IsNull>()) {
    const Extent parts[] = {substituted_extent(*n->expr, aliases, memo)};
    return node(parts);
  }
  return Extent{1, 1};
}

Result<void> check_substituted(const uql::UqlExpr& expr, const ScalarAliases& aliases,
                               std::unordered_map<std::string, Extent>& memo) {
  const Extent e = substituted_extent(expr, aliases, memo);
  if (e.depth <= MAX_SUBSTITUTED_DEPTH && e.nodes <= MAX_SUBSTITUTED_NODES) return {};
  return std::unexpected(UlvarenError::query_execution(fmt::format(
      "代入 WITH 别名后的表达式超过上限（{0} 层或 {1} 个节点） (Expression exceeds {0} levels or {1} nodes once WITH "
      "aliases are substituted)",
      MAX_SUBSTITUTED_DEPTH, MAX_SUBSTITUTED_NODES)));
}

Result<void> check_substituted(const uql::Predicate& pred, const ScalarAliases& aliases,
                               std::unordered_map<std::string, Extent>& memo) {
  using uql::Predicate;
  if (const auto* c = pred.get_if<Predicate::Compare>()) {
    if (auto r = check_substituted(c->left, aliases, memo); !r) return r;
    return check_substituted(c->right, aliases, memo);
  }
  if (const auto* a = pred.get_if<Predicate::And>()) {
    if (auto r = check_substituted(*a->left, aliases, memo); !r) return r;
    return check_substituted(*a->right, aliases, memo);
  }
  if (const auto* o = pred.get_if<Predicate::Or>()) {
    if (auto r = check_substituted(*o->left, aliases, memo); !r) return r;
    return check_substituted(*o->right, aliases, memo);
  }
  if (const auto* n = pred.get_if<Predicate::Not>()) return check_substituted(*n->inner, aliases, memo);
  return {};
}

// The expressions that the values entry substitutes the final aliases into: ORDER BY keys and RETURN
// expressions (also inside aggregates).
Result<void> check_final_expressions(const uql::UqlQuery& staged, const ScalarAliases& aliases) {
  std::unordered_map<std::string, Extent> memo;
  for (const auto& o : staged.order_by)
    if (auto r = check_substituted(o.expr, aliases, memo); !r) return r;
  if (const auto* items = staged.return_clause.get_if<uql::ReturnClause::Items>()) {
    for (const auto& item : items->items) {
      const uql::ReturnExprKind* kind = &item.kind;
      while (const auto* a = kind->get_if<uql::ReturnExprKind::Aggregate>()) kind = a->arg.get();
      if (const auto* e = kind->get_if<uql::ReturnExprKind::Expr>())
        if (auto r = check_substituted(e->expr, aliases, memo); !r) return r;
    }
  }
  return {};
}

// Whether, from stage `from` on, the first stage that reads similarity is a RANK (which computes it
// for every row itself), rather than a WITH or WHERE that reads the similarity the rows carry.
bool rank_reads_similarity_first(const uql::UqlQuery& staged, std::uint64_t from) {
  for (std::uint64_t j = from; j < staged.stages.size(); ++j) {
    const PipelineStage& st = staged.stages[j];
    if (st.is<PipelineStage::Rank>()) return true;
    if (const auto* w = st.get_if<PipelineStage::With>()) {
      for (const auto& item : w->items)
        if (cascades::expr_has_similarity(item.expr)) return false;
    } else if (const auto* wh = st.get_if<PipelineStage::Where>()) {
      if (cascades::predicate_has_similarity(wh->predicate)) return false;
    }
  }
  return false;
}

}  // namespace

CascadesBudget stage_cascades_budget() { return CascadesBudget{128, 512, 67108864}; }

uql::UqlQuery with_trailing_stages(const uql::UqlQuery& query) {
  uql::UqlQuery staged = query.clone();
  if (staged.stages.empty()) return staged;
  if (staged.where_clause) {
    staged.stages.push_back(PipelineStage::Where{std::move(*staged.where_clause)});
    staged.where_clause.reset();
  }
  if (staged.rank) {
    staged.stages.push_back(PipelineStage::Rank{std::move(*staged.rank)});
    staged.rank.reset();
  }
  return staged;
}

template <class T>
PipelineContext<T> stage_context(const MemTable<T>& store, std::uint64_t stage_count) {
  PipelineContext<T> ctx(store);
  ctx.threads = 0;
  ctx.parallel_threshold = 4096;
  ctx.max_stages = 16;
  ctx.max_rows = 100000;
  ctx.max_bytes = 19200000;
  ctx.vector_byte_budget = vector_byte_budget(store, stage_count);
  ctx.max_visited = 100000;
  ctx.max_edges = 100000;
  ctx.max_frontier = 100000;
  ctx.max_depth = 64;
  ctx.allow_partial = false;
  return ctx;
}

template <class T>
Result<LoweredPipeline<T>> lower_pipeline(const uql::UqlQuery& staged, const MemTable<T>& store) {
  if (auto r = check_row_names(staged); !r) return std::unexpected(std::move(r.error()));
  LoweredPipeline<T> out;
  out.plan = cascades::optimize_pipeline(staged, store, stage_cascades_budget());
  out.stage_count = staged.stages.size();
  const auto& plan = out.plan;
  const PlannedOps planned_op(plan);
  auto& ops = out.ops;

  // Entry.
  const auto* search = staged.entry.get_if<QueryEntry::Search>();
  const auto* find = staged.entry.get_if<QueryEntry::Find>();
  const std::optional<PhysicalOperator> entry_op =
      plan.stages.empty() ? std::nullopt : std::optional<PhysicalOperator>(plan.stages.front().op);
  if (search && entry_op == PhysicalOperator::DuroroVectorSearch) {
    const auto k = to_size(search->top_k);
    ops.push_back(std::make_unique<DuroroVectorSearch<T>>(
        convert_query_vector<T>(search->vector, search->exact_ints), k, duroro_ef_search(k)));
    if (search->expand) {
      auto rest = lower_search_entry<T>(search->vector, 0, search->expand, search->exact_ints);
      for (std::size_t i = 1; i < rest.size(); ++i) ops.push_back(std::move(rest[i]));
    }
  } else if (find && find->filter.kind == FilterKind::Eq && entry_op == PhysicalOperator::PropertyHashLookup) {
    ops.push_back(std::make_unique<PropertyLookup<T>>(find->filter.field, find->filter.value));
  } else if (search) {
    ops = lower_search_entry<T>(search->vector, to_size(search->top_k), search->expand, search->exact_ints);
  } else {
    auto ids = entry_ids(staged, store);
    if (!ids) return std::unexpected(std::move(ids.error()));
    ops.push_back(std::make_unique<NodeIdsSource<T>>(std::move(*ids)));
  }

  // Stages.
  std::string& current = out.current;
  ScalarAliases& aliases = out.aliases;
  std::optional<std::uint64_t> pending_skip;
  // A stage with AS whose rows are not nodes of its input (all but the per-node analytics, intersect and
  // except) turns every other name of the rows it took (WITH _ AS a, _ AS b; the input's name kept by a
  // per-node analytics stage, intersect or except) into the name of an earlier set. Those names are
  // aliases standing for the set's name; they go, so that named bare they are refused as every earlier
  // set's name is, instead of giving the new rows' nodes.
  const auto replace_rows = [&](const std::string& alias) {
    std::erase_if(aliases,
                  [](const auto& entry) { return entry.second.template is<uql::UqlExpr::Variable>(); });
    current = alias;
  };
  const auto check_input = [&](const std::string& var, const char* zh, const char* en) -> Result<void> {
    if (var != current) return std::unexpected(input_error(zh, en, var, current));
    return {};
  };
  // A stage whose rows are its input's nodes leaves the input's name a name of the rows (as it does for
  // the scope check above): named bare it is the row's node, as a second name of the set given by one
  // WITH is. Any other stage replaces the rows.
  const auto next_rows = [&](const PipelineStage& stage, const std::string& var, const std::string& alias) {
    if (!input_rows_alias(stage)) return replace_rows(alias);
    if (var != alias) aliases.insert_or_assign(var, uql::UqlExpr::variable(alias));
    current = alias;
  };
  for (std::uint64_t i = 0; i < staged.stages.size(); ++i) {
    if ((pending_skip && *pending_skip == i) || plan.eliminated_with_stages.contains(i)) continue;
    const PipelineStage& stage = staged.stages[i];
    const auto op_i = planned_op(i);
    if (const auto* w = stage.get_if<PipelineStage::With>()) {
      ScalarAliases previous = std::move(aliases);
      aliases.clear();
      std::vector<std::string> set_names;  // the aliases this WITH gives the set, in order
      std::unordered_map<std::string, Extent> memo;
      for (const auto& item : w->items) {
        const auto* v = item.expr.get_if<uql::UqlExpr::Variable>();
        if (v && (v->name == current || v->name == "_")) {
          current = item.alias;
          set_names.push_back(item.alias);
        } else {
          if (auto r = check_substituted(item.expr, previous, memo); !r) return std::unexpected(std::move(r.error()));
          aliases.insert_or_assign(item.alias, substitute_scalar_aliases(item.expr, previous));
        }
      }
      // The set keeps the last of them as its name; the earlier ones (WITH _ AS a, _ AS b) still name
      // its rows, as a bare-name alias of the set does.
      for (const auto& name : set_names)
        if (name != current) aliases.try_emplace(name, uql::UqlExpr::variable(current));
    } else if (const auto* e = stage.get_if<PipelineStage::Expand>()) {
      if (auto r = check_input(e->var, "EXPAND 输入", "EXPAND"); !r) return std::unexpected(std::move(r.error()));
      const auto* next_rank =
          i + 1 < staged.stages.size() ? staged.stages[i + 1].get_if<PipelineStage::Rank>() : nullptr;
      if (op_i == PhysicalOperator::ExpandExactRerank && next_rank) {
        ops.push_back(std::make_unique<ExpandExactRerank<T>>(
            convert_query_vector<T>(next_rank->clause.vector, next_rank->clause.exact_ints), make_expand<T>(e->clause),
            to_size(next_rank->clause.top_k)));
      } else {
        ops.push_back(std::make_unique<Expand<T>>(make_expand<T>(e->clause)));
        // A RANK runs its own exact rerank, which rescores every row with its own vector and orders them
        // in a total order: when a RANK is the first later stage to read similarity (right after the
        // expansion, or after filters, identity WITHs or graph stages that do not read it), a rerank
        // here would change nothing. Without a SEARCH vector it must not be demanded then: whether the
        // fused operator or the plain expansion was chosen (the two tie when the expansion is estimated
        // at 0 rows, as on an empty store), or whether a WHERE or a WITH stands between the expansion
        // and the RANK, must not decide between rows and an error.
        if (plan.exact_rerank_after.contains(i) && !(!search && rank_reads_similarity_first(staged, i + 1))) {
          if (!search) return std::unexpected(UlvarenError::query_execution(PIPELINE_NO_QUERY_VECTOR));
          ops.push_back(std::make_unique<ExactRerank<T>>(
              std::nullopt, convert_query_vector<T>(search->vector, search->exact_ints)));
        }
      }
      replace_rows(e->alias);
    } else if (const auto* wh = stage.get_if<PipelineStage::Where>()) {
      uql::Predicate pred;
      if (plan.merged_filter_pairs.contains({i, i + 1})) {
        const auto* next =
            i + 1 < staged.stages.size() ? staged.stages[i + 1].get_if<PipelineStage::Where>() : nullptr;
        if (!next) return std::unexpected(UlvarenError::query_execution(PIPELINE_MERGE_MISMATCH));
        pred = uql::Predicate::And{wh->predicate.clone(), next->predicate.clone()};
        pending_skip = i + 1;
      } else {
        pred = wh->predicate.clone();
      }
      if (op_i) {
        const auto code = static_cast<std::uint8_t>(*op_i);
        if (code >= 3 && code <= 7) {
          std::vector<std::pair<std::string, Json>> conditions;
          collect_cross_modal_origins(pred, conditions);
          if (!conditions.empty())
            ops.push_back(std::make_unique<PropertyIndexFilter<T>>(std::move(conditions),
                                                                   static_cast<std::uint8_t>(code - 3)));
        }
      }
      {
        std::unordered_map<std::string, Extent> memo;
        if (auto r = check_substituted(pred, aliases, memo); !r) return std::unexpected(std::move(r.error()));
      }
      ops.push_back(std::make_unique<PipelinePredicateFilter<T>>(substitute_predicate_aliases(pred, aliases)));
    } else if (const auto* rk = stage.get_if<PipelineStage::Rank>()) {
      const bool fused_before = i > 0 && planned_op(i - 1) == PhysicalOperator::ExpandExactRerank &&
                                staged.stages[i - 1].is<PipelineStage::Expand>();
      // Only the fused operator before it has done this RANK's work. "rank_already_ordered" merely says
      // the input is in exact similarity order, possibly for another vector (an earlier RANK) and with
      // more rows than this RANK keeps; skipping the rerank then returned the earlier order untruncated.
      if (!fused_before)
        ops.push_back(std::make_unique<ExactRerank<T>>(std::optional<std::size_t>(to_size(rk->clause.top_k)),
                                                       convert_query_vector<T>(rk->clause.vector,
                                                                               rk->clause.exact_ints)));
    } else if (const auto* g = stage.get_if<PipelineStage::GraphAlgorithm>()) {
      if (auto r = check_input(g->var, "图算法输入", "Graph algorithm"); !r) return std::unexpected(std::move(r.error()));
      const GraphSubsetMode mode{};  // input-only
      switch (g->algorithm) {
        case uql::GraphAlgorithmKind::PageRank:
          ops.push_back(std::make_unique<PageRankOperator<T>>(std::nullopt, mode, 0.85, 100, 1e-6));
          break;
        case uql::GraphAlgorithmKind::Wcc:
          ops.push_back(std::make_unique<WccOperator<T>>(std::nullopt, mode));
          break;
        case uql::GraphAlgorithmKind::Degree:
          ops.push_back(std::make_unique<DegreeCentralityOperator<T>>(std::nullopt, mode));
          break;
        case uql::GraphAlgorithmKind::LabelPropagation:
          ops.push_back(std::make_unique<LabelPropagationOperator<T>>(std::nullopt, mode, 32, 1));
          break;
        case uql::GraphAlgorithmKind::Leiden:
          ops.push_back(std::make_unique<LeidenOperator<T>>(mode, 1, 32));
          break;
        case uql::GraphAlgorithmKind::SaPpr:
          ops.push_back(std::make_unique<SaPprOperator<T>>(std::nullopt, 4, 64, 0.15f, 0.0f));
          break;
      }
      next_rows(stage, g->var, g->alias);
    } else if (const auto* ap = stage.get_if<PipelineStage::AllPaths>()) {
      if (auto r = check_input(ap->var, "ALL_PATHS 输入", "ALL_PATHS"); !r) return std::unexpected(std::move(r.error()));
      ops.push_back(std::make_unique<BoundedAllPaths<T>>(
          ap->targets, ap->labels, to_size(ap->max_depth), to_size(ap->max_paths),
          std::set<std::uint64_t>(ap->avoid.begin(), ap->avoid.end()), ap->aggregate));
      replace_rows(ap->alias);
    } else if (const auto* sp = stage.get_if<PipelineStage::ShortestPaths>()) {
      if (auto r = check_input(sp->var, "SHORTEST_PATHS 输入", "SHORTEST_PATHS"); !r)
        return std::unexpected(std::move(r.error()));
      ops.push_back(std::make_unique<BatchShortestPaths<T>>(sp->targets, sp->label));
      replace_rows(sp->alias);
    } else if (const auto* so = stage.get_if<PipelineStage::SetOp>()) {
      if (auto r = check_input(so->var, "集合运算输入", "Set operation"); !r) return std::unexpected(std::move(r.error()));
      ops.push_back(std::make_unique<UqlSetCombineOperator<T>>(so->ids, static_cast<std::uint8_t>(so->op)));
      next_rows(stage, so->var, so->alias);
    } else if (const auto* it = stage.get_if<PipelineStage::Iterate>()) {
      if (auto r = check_input(it->var, "ITERATE 输入", "ITERATE"); !r) return std::unexpected(std::move(r.error()));
      OperatorList<T> body;
      body.push_back(std::make_unique<Expand<T>>(make_expand<T>(it->clause)));
      ops.push_back(std::make_unique<BoundedIterate<T>>(std::move(body), to_size(it->times), it->fixed));
      replace_rows(it->alias);
    }
  }
  if (auto r = check_final_expressions(staged, aliases); !r) return std::unexpected(std::move(r.error()));
  return out;
}

template <class T>
Result<StageResult> execute_pipeline_set(const uql::UqlQuery& query, const MemTable<T>& store) {
  const uql::UqlQuery staged = with_trailing_stages(query);
  auto lowered = lower_pipeline(staged, store);
  if (!lowered) return std::unexpected(std::move(lowered.error()));
  PipelineContext<T> ctx = stage_context(store, lowered->stage_count);
  auto set = execute_pipeline(lowered->ops, ctx);
  if (!set) return std::unexpected(std::move(set.error()));
  return StageResult{std::move(*set), std::move(lowered->current), std::move(lowered->aliases)};
}

#define VZ_INSTANTIATE(T)                                                                                     \
  template Result<LoweredPipeline<T>> lower_pipeline<T>(const uql::UqlQuery&, const MemTable<T>&);           \
  template PipelineContext<T> stage_context<T>(const MemTable<T>&, std::uint64_t);                           \
  template Result<StageResult> execute_pipeline_set<T>(const uql::UqlQuery&, const MemTable<T>&);
VZ_INSTANTIATE(float)
VZ_INSTANTIATE(f16)
VZ_INSTANTIATE(std::uint64_t)
#undef VZ_INSTANTIATE

}  // namespace vizodozav::exec
