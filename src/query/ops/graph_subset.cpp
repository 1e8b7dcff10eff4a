/*
 * Builds the node subset and the target set for the analytics operators. Kind 0 uses the input ids
 * as they are. Any other kind runs one expansion from the input rows and unites every reached id
 * with the input ids.
 */
#include "query/ops/graph_subset.hpp"

#include <algorithm>

#include "f16.hpp"
#include "query/ops/expansion.hpp"

namespace vizodozav {

template <class T>
Result<GraphSubset> graph_subset(std::span<const NodeRow> rows, const GraphSubsetMode& mode, PipelineContext<T>& ctx) {
  GraphSubset out;
  // `ids` sorts and removes duplicates, so kind 0 returns ascending, distinct sets without
  // touching the store.
  std::vector<std::uint64_t> input = ids(rows);
  if (mode.kind == 0) {
    out.nodes = input;
    out.targets = std::move(input);
    return out;
  }
  // The expansion keeps its input, so its rows are the input ids plus every id reached at depth 1 or
  // more: exactly what the subset needs, without building the rows themselves.
  ExpandSettings settings{mode.labels, 1, mode.hops, mode.direction};
  // Sources follow the rows as given, duplicates included, so a repeated input row is expanded
  // once per occurrence.
  std::vector<std::uint64_t> sources;
  sources.reserve(rows.size());
  for (const NodeRow& r : rows) sources.push_back(r.id);
  auto outputs = run_expansion(std::span<const std::uint64_t>(sources), settings, ctx);
  if (!outputs) return fail(std::move(outputs).error());
  std::vector<std::uint64_t> nodes = input;
  for (const ExpandSourceOutput& o : *outputs) {
    for (const ExpandHit& h : o.hits) nodes.push_back(h.node_id);
  }
  // Input ids plus hits from every source can repeat, for example a node reached from two sources,
  // so one sort and unique pass makes the set distinct.
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  out.nodes = std::move(nodes);
  // Every kind other than 2 takes all subset nodes as targets; nodes is copied here because it is
  // also kept in out.
  out.targets = mode.kind == 2 ? std::move(input) : out.nodes;
  return out;
}

template Result<GraphSubset> graph_subset<float>(std::span<const NodeRow>, const GraphSubsetMode&,
                                                 PipelineContext<float>&);
template Result<GraphSubset> graph_subset<f16>(std::span<const NodeRow>, const GraphSubsetMode&, PipelineContext<f16>&);
template Result<GraphSubset> graph_subset<std::uint64_t>(std::span<const NodeRow>, const GraphSubsetMode&,
                                                         PipelineContext<std::uint64_t>&);

}  // namespace vizodozav
