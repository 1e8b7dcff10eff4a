// `PropertyLookup` ("property_lookup"): starts a pipeline from the live nodes whose payload is an object
// whose top-level `field` equals `value` (JSON equality: an integer never equals a float).
//
// The field's hash index answers when it can (an empty answer included: no payload is read). Otherwise
// the payloads are scanned: on the calling thread below `parallel_threshold` live nodes or with one
// thread by the query thread-count rule, else on the query pool. Rows are ascending, one per id, each
// with `match_score` (1.0, kind 1) and `matched_property` (field, value). The input set is dropped.
//
// Errors: only the pool's ("创建查询并行线程池失败：…"), and CapacityAllocationFailed when a worker runs
// out of memory.
#pragma once

#include <string>
#include <utility>

#include "json.hpp"
#include "query/ops/pipeline.hpp"

namespace vizodozav {

template <class T>
class PropertyLookup final : public PipelineOperator<T> {
 public:
  PropertyLookup(std::string field_name, Json field_value) : field(std::move(field_name)), value(std::move(field_value)) {}

  const char* name() const override { return "property_lookup"; }
  Result<NodeSet> apply(NodeSet input, PipelineContext<T>& ctx) override;

  std::string field;
  Json value;
};

}  // namespace vizodozav
