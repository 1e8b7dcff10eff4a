/*
 * Seeds a bounded activation expansion with the input rows and rebuilds its result as new rows.
 * `apply` keeps every input id as an origin but seeds only the rows the store holds a payload for,
 * each weighted by `seed_score`. After the expansion it checks the row and byte budget, then
 * writes one row per reached node, all sharing a single origin list. Fields of the input rows do
 * not carry over: each output row starts from its id alone.
 */
#include "query/ops/sa_ppr_operator.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "checked.hpp"
#include "f16.hpp"
#include "graph/traversal.hpp"
#include "storage/memtable.hpp"

namespace vizodozav {

namespace {

float seed_score(const NodeRow& r) {
  const ScoreSlot* slot = r.similarity.present() ? &r.similarity : r.graph_score.present() ? &r.graph_score : nullptr;
  if (slot == nullptr) return 1.0f;
  return slot->value > 0.0f ? slot->value : 0.0f;  // negatives, -0 and NaN give 0
}

}  // namespace

template <class T>
Result<NodeSet> SaPprOperator<T>::apply(NodeSet input, PipelineContext<T>& ctx) {
  const MemTable<T>& store = ctx.store;
  std::vector<std::uint64_t> input_ids;
  input_ids.reserve(input.size());
  std::vector<SearchHit> seeds;
  for (const NodeRow& r : input.rows) {
    input_ids.push_back(r.id);
    const Json* payload = store.get_payload(r.id);
    // A row without a stored payload still counts as an origin but seeds nothing.
    if (payload == nullptr) continue;
    seeds.push_back(SearchHit{r.id, seed_score(r), *payload});
  }
  // Releasing the input here keeps its rows from living through the expansion; only the ids were
  // needed from them.
  input = NodeSet{};
  const std::size_t depth = std::min(ctx.max_depth, max_depth);
  std::vector<SearchHit> hits = traversal::expand_graph_with_labels(
      store, std::move(seeds), depth, false, ctx.max_rows, false, std::nullopt, teleport_alpha, min_edge_weight, labels,
      max_edges_per_node, EdgeDirection::Out);

  // The hits are distinct nodes, so the driver's row check would see exactly this many rows.
  const std::size_t n = hits.size();
  // Saturating, so a huge count compares as over budget instead of wrapping; at 192 bytes a row,
  // 10 hits make 1920 bytes.
  const std::uint64_t bytes = saturating_mul(n, kRowBytes);
  if (n > ctx.max_rows || bytes > ctx.max_bytes) {
    return fail(UlvarenError::query_execution(
        fmt::format("管线 NodeSet 超过预算：{} 个节点，{} 字节 (Pipeline NodeSet exceeds budget: {} nodes, {} bytes)", n,
                    bytes, n, bytes)));
  }
  const OriginList origins = OriginList::shared(std::move(input_ids));
  NodeSet out;
  out.rows.reserve(n);
  for (const SearchHit& h : hits) {
    NodeRow row(h.id);
    row.depth = max_depth;
    row.origins = origins;
    row.graph_score = ScoreSlot::of(h.score, 2);
    out.rows.push_back(std::move(row));
  }
  // The hits are released before `normalize` sorts the new rows.
  hits = {};
  out.normalize();
  return out;
}

template class SaPprOperator<float>;
template class SaPprOperator<f16>;
template class SaPprOperator<std::uint64_t>;

}  // namespace vizodozav
