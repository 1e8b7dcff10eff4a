/*
 * Turns the planner's statistics into the estimates that cascades candidates carry: rows, cost,
 * temporary bytes, page reads, exactness and whether a stage materializes. Small saturating
 * helpers (`rows_from_float`, `pages`, `clamp_keep_nan`) keep each figure in range.
 * `estimate_predicate_selectivity` and `expansion_fanout` derive how much a filter shrinks the
 * rows and how much an expansion grows them, both from `CostInputs`. The candidate builders then
 * give, for each stage kind, one default physical choice plus any alternatives that the indexes or
 * the next stage allow.
 */
#include "query/plan/cascades_cost.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "checked.hpp"
#include "query/plan/cascades_rules.hpp"

namespace vizodozav::cascades {

namespace {

using uql::PipelineStage;
using uql::Predicate;
using uql::UqlExpr;


double as_double(std::uint64_t v) { return static_cast<double>(v); }

// Only the six common figures are set here; page-read counts keep their defaults until the caller
// fills the one that applies.
PhysicalExpr expr(PhysicalOperator op, double cost, std::uint64_t rows, std::uint64_t temp, bool exact,
                  bool materialized) {
  PhysicalExpr e;
  e.op = op;
  e.estimated_cost = cost;
  e.estimated_rows = rows;
  e.temp_bytes = temp;
  e.exact = exact;
  e.materialized = materialized;
  return e;
}

// pages(rows x D x E), the vector data read for `rows` vectors.
std::uint64_t vector_pages(std::uint64_t rows, const CostInputs& in) {
  // Both products saturate; 100 rows of 128 dimensions at 4 bytes are 51200 bytes before paging.
  return pages(saturating_mul(saturating_mul(rows, in.dimension), in.element_size));
}

bool has_hash_index(const CostInputs& in, const std::string& field) {
  // A null registry means no index of either kind, so no index-based alternative is offered.
  return in.registry != nullptr && in.registry->contains(field);
}
bool has_ordered_index(const CostInputs& in, const std::string& field) {
  return in.registry != nullptr && in.registry->has_ordered_index(field);
}

// The field of an `Eq` comparison between a property and a literal (either order), or null.
const std::string* equality_field(const Predicate& p) {
  // Only `Eq` counts, with the literal on either side; a property compared with a property gives
  // null. The returned pointer points into `p`.
  const auto* c = p.get_if<Predicate::Compare>();
  if (c == nullptr || c->op != uql::UqlCompOp::Eq) return nullptr;
  if (const auto* prop = c->left.get_if<UqlExpr::Property>()) {
    return c->right.is<UqlExpr::Literal>() ? &prop->field : nullptr;
  }
  if (!c->left.is<UqlExpr::Literal>()) return nullptr;
  const auto* prop = c->right.get_if<UqlExpr::Property>();
  return prop ? &prop->field : nullptr;
}

// The correlation of two equalities from the pair statistics of their fields (0 = independent).
double correlation(const Predicate& left, const Predicate& right, const PairStatsMap& pair_stats) {
  const std::string* lf = equality_field(left);
  const std::string* rf = equality_field(right);
  // Both sides must be plain equalities; a missing pair record, or one with no sampled rows,
  // counts as independent.
  if (lf == nullptr || rf == nullptr) return 0.0;
  auto it = pair_stats.find(ordered_field_pair(*lf, *rf));
  if (it == pair_stats.end() || it->second.pair_rows == 0) return 0.0;
  const ColumnPairStats& s = it->second;
  const std::uint64_t n = saturating_mul(s.left_distinct, s.right_distinct);
  // With fewer than two value combinations the formula below would divide by zero.
  if (n < 2) return 0.0;
  // Measures how far the pairs seen fall short of all combinations: 10 x 10 = 100 possible with 10
  // seen gives (100 - 10) / 99, about 0.91, and all 100 seen gives 0; more seen than possible goes
  // negative and clamps to 0.
  const double c = (as_double(n) - as_double(s.pair_distinct)) / (as_double(n) - 1.0);
  return clamp_keep_nan(c, 1.0);
}

}  // namespace

// ---- arithmetic ----------------------------------------------------------------------------------

std::uint64_t rows_from_float(double x) {
  // Rounds up, so any positive fraction is at least one row (2.1 gives 3, 0.01 gives 1); huge
  // values saturate.
  if (!(x > 0.0)) return 0;  // NaN, zero and negatives
  return saturating_cast_u64(std::ceil(x));
}

// Ceiling division: 0 bytes is 0 pages, and one byte past a page boundary adds a whole page.
std::uint64_t pages(std::uint64_t bytes) { return bytes / PAGE_BYTES + (bytes % PAGE_BYTES != 0 ? 1 : 0); }

double clamp_keep_nan(double x, double cap) {
  // NaN fails both comparisons and comes back unchanged; -0.2 gives 0, and with cap 1, 1.3 gives
  // 1.
  if (x < 0.0) x = 0.0;
  if (x > cap) x = cap;
  return x;
}

// ---- statistics ----------------------------------------------------------------------------------

PairStatsMap compute_pair_stats(
    const std::vector<std::vector<std::string>>& composite_definitions,
    const std::function<void(const std::function<void(const Json&)>&)>& for_each_payload) {
  return compute_column_pair_stats(composite_definitions, for_each_payload);
}

IndexStatsMap index_stats_map(const std::vector<PropertyIndexStats>& stats) {
  IndexStatsMap out;
  // A field listed twice keeps its last distinct count.
  for (const auto& s : stats) out.insert_or_assign(s.field, s.distinct_count);
  return out;
}

IndexStatsMap index_stats_map(const PropertyIndexRegistry& registry) {
  // The registry lists hash, ordered, composite, bitmap and then mapped-only hash records, stably sorted
  // by field: inserting in that order lets the same record win for a shared field.
  IndexStatsMap out;
  // A hash count is its number of distinct keys; the ordered, composite and bitmap counts are the
  // sizes of their trees or bitmap maps.
  for (const auto& [f, idx] : registry.hash_indexes) out.insert_or_assign(f, idx.postings.size());
  for (const auto& [f, idx] : registry.ordered_indexes) out.insert_or_assign(f, idx.tree.size());
  for (const auto& [def, idx] : registry.composite_indexes) {
    // A composite record is keyed by its fields joined with commas, e.g. fields city and age give
    // "city,age".
    std::string joined;
    for (std::size_t i = 0; i < def.fields.size(); ++i) {
      if (i) joined.push_back(',');
      joined += def.fields[i];
    }
    out.insert_or_assign(std::move(joined), idx.tree.size());
  }
  for (const auto& [f, idx] : registry.bitmap_indexes) out.insert_or_assign(f, idx.bitmaps.size());
  if (registry.mapped_postings) {
    std::map<std::string, std::uint64_t, std::less<>> mapped;
    // Each (field, key) entry adds one to its field, so the count is the number of distinct keys;
    // fields that have a hash index are skipped.
    for (const auto& [fk, range] : registry.mapped_postings->postings) {
      if (!registry.hash_indexes.contains(fk.first)) ++mapped[fk.first];
    }
    for (auto& [f, n] : mapped) out.insert_or_assign(f, n);
  }
  return out;
}

// ---- selectivity ---------------------------------------------------------------------------------

double estimate_predicate_selectivity(const Predicate& predicate, std::uint64_t node_count,
                                      const IndexStatsMap& index_stats, const PairStatsMap& pair_stats) {
  switch (predicate.kind()) {
    case Predicate::Kind::Compare: {
      const auto& c = *predicate.get_if<Predicate::Compare>();
      if (const auto* prop = c.left.get_if<UqlExpr::Property>()) {
        // Only a property on the left with index stats gets a key-based estimate; a literal on the
        // left or an unindexed field takes the constant.
        if (auto it = index_stats.find(prop->field); it != index_stats.end()) {
          // The larger of 1/keys and 1/nodes, capped at 1: 50 keys over 1000 nodes give max(0.02,
          // 0.001) = 0.02; the max(…, 1) guards keep zero counts from dividing by zero.
          const double by_keys = 1.0 / as_double(std::max<std::uint64_t>(it->second, 1));
          const double by_rows = 1.0 / as_double(std::max<std::uint64_t>(node_count, 1));
          return std::fmin(std::fmax(by_keys, by_rows), 1.0);
        }
      }
      return COMPARE_SELECTIVITY;
    }
    case Predicate::Kind::DocFilter:
      return DOC_FILTER_SELECTIVITY;
    case Predicate::Kind::Not:
      return clamp_keep_nan(
          1.0 - estimate_predicate_selectivity(*predicate.get_if<Predicate::Not>()->inner, node_count, index_stats,
                                               pair_stats),
          1.0);
    case Predicate::Kind::Or: {
      const auto& o = *predicate.get_if<Predicate::Or>();
      const double a = estimate_predicate_selectivity(*o.left, node_count, index_stats, pair_stats);
      const double b = estimate_predicate_selectivity(*o.right, node_count, index_stats, pair_stats);
      // Inclusion-exclusion for independent events: 0.2 and 0.3 give 0.2 + 0.3 - 0.06 = 0.44.
      return clamp_keep_nan(a + b - a * b, 1.0);
    }
    case Predicate::Kind::And: {
      const auto& n = *predicate.get_if<Predicate::And>();
      const double a = estimate_predicate_selectivity(*n.left, node_count, index_stats, pair_stats);
      const double b = estimate_predicate_selectivity(*n.right, node_count, index_stats, pair_stats);
      const double c = correlation(*n.left, *n.right, pair_stats);
      // Blends the independent product with the fully correlated minimum: c 0 gives a x b, c 1
      // gives min(a, b); 0.2 and 0.3 with c 0.5 give 0.1 + 0.03 = 0.13.
      return clamp_keep_nan(std::fmin(a, b) * c + a * b * (1.0 - c), 1.0);
    }
  }
  // Reached only for a kind outside the enumerators.
  return COMPARE_SELECTIVITY;
}

// ---- candidates ----------------------------------------------------------------------------------

PhysicalExpr entry_candidate(const uql::QueryEntry& entry, const CostInputs& in) {
  using uql::QueryEntry;
  const std::uint64_t n = in.node_count;
  // Every entry starts as a scan of all nodes; only SEARCH narrows its row estimate.
  std::uint64_t r0 = n;
  PhysicalOperator op = PhysicalOperator::NodeScan;
  if (const auto* m = entry.get_if<QueryEntry::Match>()) {
    // A pattern whose first node has a filter starts from that node, but its row estimate stays
    // the full node count.
    if (!m->pattern.nodes.empty() && m->pattern.nodes.front().filter) op = PhysicalOperator::GraphFirstSource;
  } else if (const auto* om = entry.get_if<QueryEntry::OptionalMatch>()) {
    if (!om->pattern.nodes.empty() && om->pattern.nodes.front().filter) op = PhysicalOperator::GraphFirstSource;
  } else if (const auto* f = entry.get_if<QueryEntry::Find>()) {
    // Only an equality on a field with a hash index becomes a lookup; every other FIND filter
    // scans.
    if (f->filter.kind == FilterKind::Eq && has_hash_index(in, f->filter.field)) {
      op = PhysicalOperator::PropertyHashLookup;
    }
  } else if (const auto* s = entry.get_if<QueryEntry::Search>()) {
    r0 = std::min(n, s->top_k);
    op = in.has_duroro ? PhysicalOperator::DuroroVectorSearch : PhysicalOperator::ExactVectorSearch;
  }
  double cost = 0.0;
  if (op == PhysicalOperator::DuroroVectorSearch) {
    // floor(log2(r0)) from the bit width, with r0 raised to 1 so zero rows cost 0: r0 10 has bit
    // width 4, which gives 3 x dimension.
    const auto log2_floor = static_cast<std::uint64_t>(std::bit_width(std::max<std::uint64_t>(r0, 1)) - 1);
    cost = as_double(log2_floor) * as_double(in.dimension);
  } else {
    // An exact search or scan touches every node, costing n x dimension; the dimension is raised
    // to 1 so a zero dimension still costs n.
    cost = as_double(n) * as_double(std::max<std::uint64_t>(in.dimension, 1));
  }
  // Only the DuROro search is marked inexact; temporary bytes are r0 rows of ROW_BYTES each.
  PhysicalExpr e = expr(op, cost, r0, saturating_mul(r0, ROW_BYTES), op != PhysicalOperator::DuroroVectorSearch, true);
  // Vector reads are charged for all n vectors whatever operator was picked.
  e.vector_page_reads = vector_pages(n, in);
  return e;
}

std::vector<PhysicalExpr> with_candidates(std::uint64_t rows) {
  // A projection only: exact, not materialized, no temporary bytes, and the rows unchanged.
  return {expr(PhysicalOperator::ScopeProjection, SCOPE_COST_PER_ROW * as_double(rows), rows, 0, true, false)};
}

std::vector<PhysicalExpr> where_candidates(const Predicate& predicate, std::uint64_t rows, const CostInputs& in) {
  const bool property_only = predicate_is_property_only(predicate);
  const double s = estimate_predicate_selectivity(predicate, in.node_count, in.index_stats, in.pair_stats);
  // Filtered rows round up, so a nonzero selectivity over nonzero rows keeps at least one row.
  const std::uint64_t out = rows_from_float(s * as_double(rows));
  std::vector<PhysicalExpr> c;
  if (property_only) {
    PhysicalExpr scan = expr(PhysicalOperator::PayloadFilterScan, PAYLOAD_FILTER_COST_PER_ROW * as_double(rows), out,
                             0, true, false);
    // The scan reads one payload for each incoming row.
    scan.payload_page_reads = rows;
    c.push_back(scan);
  } else {
    // A predicate that reads more than properties gets only the scalar filter, never an index
    // lookup.
    c.push_back(expr(PhysicalOperator::ScalarFilter, SCALAR_FILTER_COST_PER_ROW * as_double(rows), out, 0, true, false));
    return c;
  }
  std::vector<std::string> fields;
  collect_predicate_fields(predicate, fields);
  std::sort(fields.begin(), fields.end());
  // Sorted and deduplicated so that a field named twice counts once toward the two-field test
  // below.
  fields.erase(std::unique(fields.begin(), fields.end()), fields.end());
  auto alternative = [&](PhysicalOperator op) {
    // Each lookup costs a base plus a charge per filtered row, holds the filtered ids as temporary
    // bytes, and reads one payload per output row.
    PhysicalExpr e = expr(op, INDEX_LOOKUP_BASE_COST + INDEX_LOOKUP_COST_PER_ROW * as_double(out), out,
                          saturating_mul(out, ID_BYTES), true, true);
    e.payload_page_reads = out;
    c.push_back(e);
  };
  const bool any_hash = std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return has_hash_index(in, f); });
  const bool any_ordered =
      std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return has_ordered_index(in, f); });
  const bool all_hash = std::all_of(fields.begin(), fields.end(), [&](const auto& f) { return has_hash_index(in, f); });
  if (any_hash) alternative(PhysicalOperator::PropertyHashLookup);
  if (any_ordered) alternative(PhysicalOperator::PropertyOrderedLookup);
  // The multi-field lookups need at least two distinct fields, each with a hash index; an empty
  // list passes `all_of` but fails the size test.
  if (fields.size() >= 2 && all_hash) {
    alternative(PhysicalOperator::PropertyCompositeLookup);
    alternative(PhysicalOperator::PropertyBitmapLookup);
    alternative(PhysicalOperator::PropertyIndexIntersection);
  }
  return c;
}

double expansion_fanout(const uql::ExpandClause& clause, const CostInputs& in,
                        const std::optional<std::pair<std::string, Json>>& origin) {
  const GraphStats& g = in.graph;
  double f = 1.0;
  if (!clause.labels.empty()) {
    // With labels but no label statistics, the fanout stays 1.
    if (!g.label_stats.empty()) {
      double sum = 0.0;
      for (const std::string& label : clause.labels) {
        auto it = g.label_stats.find(label);
        if (it == g.label_stats.end()) continue;
        // Each known label adds its edges per distinct source, and unknown labels add nothing; the
        // total is then raised to at least 1.
        sum += as_double(it->second.edge_count) /
               as_double(std::max<std::uint64_t>(it->second.distinct_source_count, 1));
      }
      f = std::fmax(sum, 1.0);
    }
  } else if (g.node_count != 0 && g.edge_count != 0) {
    const std::uint64_t nine_tenths = saturating_mul(9, g.node_count);
    // t is nine tenths of the node count, rounded up: 25 nodes give 225 / 10 = 22 remainder 5, so
    // t is 23.
    const std::uint64_t t = nine_tenths / 10 + (nine_tenths % 10 != 0 ? 1 : 0);
    double s1 = 0.0, s2 = 0.0;
    std::uint64_t running = 0;
    std::optional<std::uint64_t> p90;
    const auto& hist = g.out_degree_histogram;
    for (std::size_t i = 0; i < hist.size(); ++i) {
      // The last bucket's bound is the real maximum out-degree, not its stored upper bound.
      const std::uint64_t bound = i + 1 == hist.size() ? g.max_out_degree : hist[i].upper_bound;
      const double count = as_double(hist[i].node_count);
      const double b = as_double(bound);
      s1 += count * b;
      s2 += count * b * b;
      running = saturating_add(running, hist[i].node_count);
      // p90 is the bound of the first bucket at which the running node count reaches t.
      if (!p90 && running >= t) p90 = bound;
    }
    const double p = as_double(p90.value_or(g.max_out_degree));
    // s2 / s1 is the degree-weighted mean degree, which grows with skew: 9 nodes at degree 1 and 1
    // node at degree 10 give s1 19 and s2 109, about 5.7 against 1.9 edges per node; an empty
    // histogram falls back to the average.
    const double m2 = s1 > 0.0 ? s2 / s1 : g.avg_out_degree;
    const double cap = as_double(std::max<std::uint64_t>(g.max_out_degree, 1));
    // The largest of the mean, the 90th percentile and the weighted mean, capped at the maximum
    // out-degree and then raised to at least 1.
    f = std::fmax(1.0, std::fmin(std::fmax(std::fmax(g.avg_out_degree, p), m2), cap));
  }
  if (origin && in.cross_modal) {
    if (auto cm = in.cross_modal(origin->first, origin->second)) {
      // The skew applies only when its record matches the current change counter and comes from at
      // least two samples; the result is capped at the maximum out-degree and may drop below 1,
      // but not below 0.
      if (cm->generation == in.change_counter && cm->sampled >= 2) {
        f = clamp_keep_nan(f * cm->fanout_skew, as_double(std::max<std::uint64_t>(g.max_out_degree, 1)));
      }
    }
  }
  return f;
}

std::vector<PhysicalExpr> expand_candidates(const uql::ExpandClause& clause, std::uint64_t rows, bool next_is_rank,
                                            const std::optional<std::pair<std::string, Json>>& origin,
                                            const CostInputs& in) {
  const double f = expansion_fanout(clause, in, origin);
  // Hops are clamped to 1..HOP_CAP, so a zero max_hops still counts as one hop.
  const std::uint64_t h = std::min<std::uint64_t>(std::max<std::uint64_t>(clause.max_hops, 1), HOP_CAP);
  // Fanout 3 over 2 hops from 10 rows reaches 3^2 x 10 = 90, which is then capped at the node
  // count.
  const double reach = std::pow(f, static_cast<double>(h)) * as_double(rows);
  // An infinite reach is taken as every node.
  const std::uint64_t out = std::isinf(reach) ? in.node_count : std::min(rows_from_float(reach), in.node_count);
  PhysicalOperator op = PhysicalOperator::GraphExpandSerial;
  // The incoming direction decides first, then labels, and only then the parallel row threshold.
  if (clause.direction == uql::TraversalDirection::Incoming) {
    op = PhysicalOperator::GraphExpandIncoming;
  } else if (!clause.labels.empty()) {
    op = PhysicalOperator::GraphExpandLabelDirectory;
  } else if (out >= PARALLEL_EXPAND_ROWS) {
    op = PhysicalOperator::GraphExpandParallel;
  }
  PhysicalExpr plain = expr(op, f * as_double(out), out, saturating_mul(out, ROW_BYTES), true, true);
  plain.graph_page_reads = pages(saturating_mul(out, ADJACENCY_BYTES));
  std::vector<PhysicalExpr> c = {plain};
  // When a RANK stage follows, a fused expand-and-rerank is offered as well, at a scaled cost and
  // with vector reads for every expanded row.
  if (next_is_rank) {
    PhysicalExpr fused = plain;
    fused.op = PhysicalOperator::ExpandExactRerank;
    fused.estimated_cost = FUSED_RERANK_FACTOR * plain.estimated_cost;
    fused.vector_page_reads = vector_pages(out, in);
    c.push_back(fused);
  }
  return c;
}

std::vector<PhysicalExpr> rank_candidates(const uql::RankClause& clause, std::uint64_t rows,
                                          const PlannedStage& previous, const CostInputs& in) {
  // The heap scores every incoming row's vector at rows x dimension and keeps min(top_k, rows)
  // rows.
  PhysicalExpr heap = expr(PhysicalOperator::ExactRerankHeap, as_double(rows) * as_double(in.dimension),
                           std::min(clause.top_k, rows), saturating_mul(rows, HEAP_ENTRY_BYTES), true, true);
  heap.vector_page_reads = vector_pages(rows, in);
  std::vector<PhysicalExpr> c = {heap};
  // An exact input that is already ordered by similarity, descending, needs no reranking, so a
  // free pass-through is offered.
  if (previous.properties.ordering.kind == OrderingProperty::Kind::SimilarityDesc &&
      previous.properties.exactness == Exactness::Exact) {
    c.push_back(expr(PhysicalOperator::RankAlreadyOrdered, 0.0, rows, 0, true, false));
  }
  return c;
}

std::vector<PhysicalExpr> graph_operator_candidates(std::uint64_t rows, const CostInputs& in) {
  // Each row is charged its average out-degree, at least 1.
  PhysicalExpr e = expr(PhysicalOperator::GraphAlgorithm, as_double(rows) * std::fmax(in.graph.avg_out_degree, 1.0),
                        rows, saturating_mul(rows, ROW_BYTES), true, true);
  e.graph_page_reads = pages(saturating_mul(rows, ADJACENCY_BYTES));
  return {e};
}

PhysicalExpr exact_rerank_after_expand(std::uint64_t rows, const CostInputs& in) {
  // Unlike the RANK heap, this keeps every row; no top_k cut applies.
  PhysicalExpr e = expr(PhysicalOperator::ExactRerankHeap, as_double(rows) * as_double(in.dimension), rows,
                        saturating_mul(rows, HEAP_ENTRY_BYTES), true, true);
  e.vector_page_reads = vector_pages(rows, in);
  return e;
}

PhysicalExpr fallback_candidate(const PipelineStage& stage, const CostInputs& in) {
  // Uses no row estimate: every fallback assumes all n nodes pass through, at a cost of n.
  const std::uint64_t n = in.node_count;
  PhysicalOperator op = PhysicalOperator::GraphAlgorithm;
  switch (stage.kind()) {
    case PipelineStage::Kind::With:
      op = PhysicalOperator::ScopeProjection;
      break;
    case PipelineStage::Kind::Expand: {
      const auto& c = stage.get_if<PipelineStage::Expand>()->clause;
      if (c.direction == uql::TraversalDirection::Incoming) {
        op = PhysicalOperator::GraphExpandIncoming;
      } else if (!c.labels.empty()) {
        op = PhysicalOperator::GraphExpandLabelDirectory;
      } else {
        // The same operator choice as `expand_candidates`, but the parallel threshold is tested
        // against the node count.
        op = n >= PARALLEL_EXPAND_ROWS ? PhysicalOperator::GraphExpandParallel : PhysicalOperator::GraphExpandSerial;
      }
      break;
    }
    case PipelineStage::Kind::Where:
      op = predicate_is_property_only(stage.get_if<PipelineStage::Where>()->predicate)
               ? PhysicalOperator::PayloadFilterScan
               : PhysicalOperator::ScalarFilter;
      break;
    case PipelineStage::Kind::Rank:
      op = PhysicalOperator::ExactRerankHeap;
      break;
    // Every other stage kind counts as a graph algorithm.
    default:
      op = PhysicalOperator::GraphAlgorithm;
      break;
  }
  return expr(op, as_double(n), n, saturating_mul(n, ROW_BYTES), true, true);
}

}  // namespace vizodozav::cascades
