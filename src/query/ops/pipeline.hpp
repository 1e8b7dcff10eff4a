// The operator interface, the per-run context with its budgets, the stage trace and the driver.
//
// - `execute_pipeline(ops, ctx)` runs the operators in order on one `NodeSet` (the first receives an
//   empty set), normalising after every stage and checking, per stage: the stage budget before the
//   operator runs ("管线阶段数超过预算 {} (Pipeline stage count exceeds budget {})"), then the row and byte
//   budgets of the normalised output ("管线 NodeSet 超过预算：{} 个节点，{} 字节 (Pipeline NodeSet exceeds
//   budget: {} nodes, {} bytes)"); a count equal to a budget passes. All are QueryExecution errors; an
//   operator's own error comes back unchanged. The trace gets one record per completed stage.
// - `charge_vectors(ctx, count)` charges count x dimension x element size bytes: QueryExecution
//   "管线向量读取字节溢出" when the product overflows 64 bits, "管线向量读取 {} 字节超过预算 {} (Pipeline
//   vector reads {} bytes exceed budget {})" when the running total passes the budget (the total keeps
//   the increased value).
// - `vector_byte_budget(store, stages)`: live nodes x dimension x element size x (stages + 1), saturating;
//   a SEARCH query passes stages = 0.
//
// The store is borrowed for the run: the executor holds its read lock; operators never lock it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "error.hpp"
#include "query/ops/node_set.hpp"

namespace vizodozav {

template <class T>
class MemTable;

template <class T>
struct PipelineContext;

template <class T>
class PipelineOperator {
 public:
  virtual ~PipelineOperator() = default;
  virtual const char* name() const = 0;
  virtual Result<NodeSet> apply(NodeSet input, PipelineContext<T>& ctx) = 0;
};

struct StageTrace {
  const char* op = "";
  std::size_t rows_in = 0;
  std::size_t rows_out = 0;
  std::uint64_t elapsed_ns = 0;
  std::size_t bytes = 0;
  std::uint64_t vector_bytes = 0;
};

template <class T>
struct PipelineContext {
  explicit PipelineContext(const MemTable<T>& s) : store(s) {}

  std::vector<StageTrace> trace;
  std::size_t threads = 0;  // 0 = one per online processor
  std::size_t parallel_threshold = 4096;
  std::size_t max_stages = 16;
  std::size_t max_rows = 100000;
  std::size_t max_bytes = 19200000;
  std::uint64_t vector_byte_budget = 0;
  std::size_t max_visited = 100000;
  std::size_t max_edges = 100000;
  std::size_t max_frontier = 100000;
  std::size_t max_depth = 64;
  bool allow_partial = false;
  const MemTable<T>& store;
  std::uint64_t stages_run = 0;
  std::uint64_t vector_bytes_read = 0;
};

template <class T>
using OperatorList = std::vector<std::unique_ptr<PipelineOperator<T>>>;

template <class T>
Result<NodeSet> execute_pipeline(std::span<const std::unique_ptr<PipelineOperator<T>>> ops, PipelineContext<T>& ctx);

template <class T>
Result<NodeSet> execute_pipeline(const OperatorList<T>& ops, PipelineContext<T>& ctx) {
  return execute_pipeline<T>(std::span<const std::unique_ptr<PipelineOperator<T>>>(ops), ctx);
}

template <class T>
Result<void> charge_vectors(PipelineContext<T>& ctx, std::uint64_t count);

template <class T>
std::uint64_t vector_byte_budget(const MemTable<T>& store, std::uint64_t stages);

}  // namespace vizodozav
