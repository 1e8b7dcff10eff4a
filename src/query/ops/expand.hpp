// `Expand` ("expand"): bounded breadth-first expansion from every input row. Each input row is a source;
// the per-source traversals, the choice of serial, multi-source-parallel or level-parallel form and the
// global budget over all sources are `run_expansion`'s (expansion.hpp). The operator turns the hits into
// rows:
// - one row per distinct reached node, ascending id: `depth` = the smallest hop count of its hits,
//   `origins` = the sources that reached it (ascending, distinct), `graph_score` = 1 / max(depth, 1) as
//   a 32-bit float with kind 1; everything else absent;
// - `include_input` true: the input rows followed by these rows, normalised (a reached input row is
//   merged with its new row); false: only the new rows.
//
// `labels` absent follows every label (builders turn an empty list into absent); `max_depth` is lowered
// to the context's `max_depth` for the traversal; `direction` 0 out, 1 in, 2 both.
//
// Errors come back unchanged from the expansion: NodeNotFound(source), InvalidInput "Reachability
// min_depth 不能大于 max_depth" / "Reachability 查询预算必须大于 0", the four per-source budget texts, the
// global text "多源图扩展超过全局遍历预算 (Multi-source expansion exceeds global traversal budget)", the
// pool's error. An empty input returns an empty set whatever the fields and budgets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "query/ops/pipeline.hpp"

namespace vizodozav {

template <class T>
class Expand final : public PipelineOperator<T> {
 public:
  Expand() = default;
  Expand(std::optional<std::vector<std::string>> edge_labels, std::size_t min, std::size_t max, bool keep_input,
         std::uint8_t dir)
      : labels(std::move(edge_labels)), min_depth(min), max_depth(max), include_input(keep_input), direction(dir) {}

  const char* name() const override { return "expand"; }
  Result<NodeSet> apply(NodeSet input, PipelineContext<T>& ctx) override;

  std::optional<std::vector<std::string>> labels;
  std::size_t min_depth = 1;
  std::size_t max_depth = 1;
  bool include_input = false;
  std::uint8_t direction = 0;
};

}  // namespace vizodozav
