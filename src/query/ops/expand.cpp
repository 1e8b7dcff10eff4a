/*
 * Implements `Expand::apply`. The input ids become the sources of one `run_expansion` call. The
 * per-source hit lists are pooled into one list and sorted by (node, source, depth). A single pass
 * over that order then emits one row per reached node. When the input is kept, it goes first, and
 * `normalize` folds a reached input row into its new row.
 */
#include "query/ops/expand.hpp"

#include <algorithm>

#include "f16.hpp"
#include "query/ops/expansion.hpp"

namespace vizodozav {

template <class T>
Result<NodeSet> Expand<T>::apply(NodeSet input, PipelineContext<T>& ctx) {
  if (input.empty()) return NodeSet{};
  std::vector<std::uint64_t> sources;
  sources.reserve(input.size());
  for (const NodeRow& r : input.rows) sources.push_back(r.id);

  const ExpandSettings settings{labels, min_depth, max_depth, direction};
  auto outputs = run_expansion(std::span<const std::uint64_t>(sources), settings, ctx);
  if (!outputs) return fail(std::move(outputs).error());

  // One flat list of hits (bounded by the global visited budget), one sort, one grouping pass.
  std::size_t total = 0;
  for (const ExpandSourceOutput& o : *outputs) total += o.hits.size();
  std::vector<ExpandHit> hits;
  hits.reserve(total);
  for (ExpandSourceOutput& o : *outputs) {
    hits.insert(hits.end(), o.hits.begin(), o.hits.end());
    // Releases each source's list right after copying it, so the peak memory is about one full
    // copy plus one source's list.
    o.hits = {};
  }
  // Node, then source order puts all hits of a node side by side with their sources ascending, so
  // the grouping loop only has to skip repeats of the last origin. For example, hits (9,s2,3),
  // (9,s1,2), (9,s2,1) give origins [s1,s2] and depth 1.
  std::sort(hits.begin(), hits.end(), [](const ExpandHit& a, const ExpandHit& b) {
    if (a.node_id != b.node_id) return a.node_id < b.node_id;
    if (a.source_id != b.source_id) return a.source_id < b.source_id;
    return a.depth < b.depth;
  });

  NodeSet out;
  if (include_input) {
    out.rows = std::move(input.rows);
  } else {
    input = NodeSet{};
  }
  for (std::size_t i = 0; i < hits.size();) {
    NodeRow row(hits[i].node_id);
    std::size_t depth = hits[i].depth;
    std::size_t j = i;
    std::vector<std::uint64_t> origins;
    for (; j < hits.size() && hits[j].node_id == hits[i].node_id; ++j) {
      depth = std::min(depth, hits[j].depth);
      if (origins.empty() || origins.back() != hits[j].source_id) origins.push_back(hits[j].source_id);
    }
    row.origins = std::move(origins);
    row.depth = depth;
    // Depth 0 counts as 1 here, so the score is 1.0 instead of a division by zero; depth 4 gives
    // 0.25.
    row.graph_score = ScoreSlot::of(1.0f / static_cast<float>(std::max<std::size_t>(depth, 1)), 1);
    out.rows.push_back(std::move(row));
    i = j;
  }
  if (include_input) out.normalize();
  return out;
}

template class Expand<float>;
template class Expand<f16>;
template class Expand<std::uint64_t>;

}  // namespace vizodozav
