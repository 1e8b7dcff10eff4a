// `NodeIdsSource` ("node_ids"): starts a pipeline from a fixed id list (the nodes an entry query bound).
// Ids of nodes that are not live are skipped; the rows are default rows, ascending, one per id. The input
// set is dropped. Never fails.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "query/ops/pipeline.hpp"

namespace vizodozav {

template <class T>
class NodeIdsSource final : public PipelineOperator<T> {
 public:
  explicit NodeIdsSource(std::vector<std::uint64_t> node_ids) : ids(std::move(node_ids)) {}

  const char* name() const override { return "node_ids"; }
  Result<NodeSet> apply(NodeSet input, PipelineContext<T>& ctx) override;

  std::vector<std::uint64_t> ids;
};

}  // namespace vizodozav
