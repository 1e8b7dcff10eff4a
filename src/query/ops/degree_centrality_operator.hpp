// `DegreeCentralityOperator` ("subset_degree_centrality"): distinct in- and out-neighbours of every subset
// node inside the induced subgraph, degree / max(2(n − 1), 1) written into the `graph_score` (kind 1) of
// every target's row (a copy of its input row, or a default row); rows come out by degree descending,
// then id. Input rows that are not targets are dropped.
//
// Serial below `parallel_threshold` subset nodes or with one thread; otherwise the count
// (`subset::subset_degree_centrality_parallel`) and the row building (`degree_centrality_rows`) run in
// the query pool. Same rows in the same order either way.
//
// Errors, in order: `graph_subset`'s; the pool's; QueryExecution "度中心性超过边访问预算 (Degree centrality
// exceeds edge examination budget)" when the subset's out-edges exceed `max_edges`.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>

#include "graph/subset.hpp"
#include "query/ops/analytics_frame.hpp"
#include "query/ops/graph_subset.hpp"
#include "query/ops/pipeline.hpp"

namespace vizodozav {

template <class T>
class DegreeCentralityOperator final : public PipelineOperator<T> {
 public:
  DegreeCentralityOperator() = default;
  DegreeCentralityOperator(std::optional<std::string> label, GraphSubsetMode subset_mode)
      : edge_label(std::move(label)), mode(std::move(subset_mode)) {}

  const char* name() const override { return "subset_degree_centrality"; }
  Result<NodeSet> apply(NodeSet input, PipelineContext<T>& ctx) override;

  std::optional<std::string> edge_label;
  GraphSubsetMode mode;
};

// The rows of the degree list in list order, built in contiguous pieces on the current TBB arena and
// joined in list order: for each entry whose id is in `targets` (ascending), its input row (moved out of
// `rows`) or a default row, with `graph_score` = (centrality, kind 1).
std::vector<NodeRow> degree_centrality_rows(std::span<const subset::SubsetDegreeCentrality> list,
                                            std::span<const std::uint64_t> targets, InputRows& rows);

}  // namespace vizodozav
