// The node subset and target set of a graph analytics operator, from its input rows and its mode.
//
// - kind 0 (input only): nodes = targets = the input ids; no store access, no budget charged.
// - kind 1 (expanded): the input expanded over the graph (min depth 1, max depth `hops`, the mode's
//   labels and direction, input kept); every subset node is a target.
// - kind 2 (expanded, input targets): the same subset; only the input ids are targets.
// Sets are ascending and distinct. Errors are the expansion's, unchanged (see expansion.hpp): with
// `hops` 0 that is InvalidInput "Reachability min_depth 不能大于 max_depth" for a non-empty input.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"
#include "query/ops/node_set.hpp"
#include "query/ops/pipeline.hpp"

namespace vizodozav {

struct GraphSubsetMode {
  std::uint8_t kind = 0;       // 0 InputOnly, 1 Expanded, 2 ExpandedInputTargets
  std::uint8_t direction = 0;  // 0 outgoing, 1 incoming, 2 both
  std::size_t hops = 1;
  std::optional<std::vector<std::string>> labels;
};

struct GraphSubset {
  std::vector<std::uint64_t> nodes;
  std::vector<std::uint64_t> targets;
};

template <class T>
Result<GraphSubset> graph_subset(std::span<const NodeRow> rows, const GraphSubsetMode& mode, PipelineContext<T>& ctx);

}  // namespace vizodozav
