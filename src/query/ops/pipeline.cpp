/*
 * Drives the operators in order, passing one NodeSet through them and recording a trace entry per
 * stage, and keeps the running vector-read charge. stages_run and vector_bytes_read live in the
 * context and are not reset here, so several runs on one context share those budgets.
 */
#include "query/ops/pipeline.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "checked.hpp"
#include "f16.hpp"
#include "storage/memtable.hpp"

namespace vizodozav {

namespace {

std::uint64_t elapsed_since(std::chrono::steady_clock::time_point t0) {
  const auto d = std::chrono::steady_clock::now() - t0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;  // a clock that went backwards reads 0
}

}  // namespace

template <class T>
Result<NodeSet> execute_pipeline(std::span<const std::unique_ptr<PipelineOperator<T>>> ops, PipelineContext<T>& ctx) {
  NodeSet current;
  std::size_t previous = 0;
  for (const auto& op : ops) {
    // The check comes before apply, so with max_stages 16 the seventeenth operator fails without
    // running.
    ctx.stages_run = saturating_add(ctx.stages_run, 1);
    if (ctx.stages_run > ctx.max_stages) {
      return fail(UlvarenError::query_execution(fmt::format(
          "管线阶段数超过预算 {} (Pipeline stage count exceeds budget {})", ctx.max_stages, ctx.max_stages)));
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto out = op->apply(std::move(current), ctx);
    if (!out) return fail(std::move(out).error());
    // Normalising first means the row and byte budgets count distinct ids. With the defaults,
    // 100000 rows times 192 bytes is exactly 19200000, which passes both budgets.
    out->normalize();
    const std::size_t rows = out->size();
    const std::uint64_t bytes = saturating_mul(rows, kRowBytes);
    if (rows > ctx.max_rows || bytes > ctx.max_bytes) {
      return fail(UlvarenError::query_execution(
          fmt::format("管线 NodeSet 超过预算：{} 个节点，{} 字节 (Pipeline NodeSet exceeds budget: {} nodes, {} bytes)",
                      rows, bytes, rows, bytes)));
    }
    // rows_in is the previous stage's output count (0 for the first), and vector_bytes is the
    // running total, not this stage's share.
    ctx.trace.push_back(StageTrace{op->name(), previous, rows, elapsed_since(t0), static_cast<std::size_t>(bytes),
                                   ctx.vector_bytes_read});
    previous = rows;
    current = std::move(*out);
  }
  return current;
}

template <class T>
Result<void> charge_vectors(PipelineContext<T>& ctx, std::uint64_t count) {
  // Overflow in either product fails before anything is charged. For example, count 10 at
  // dimension 128 as float adds 10 x 128 x 4 = 5120 bytes.
  auto per = checked_mul(count, ctx.store.dim());
  std::optional<std::uint64_t> bytes = per ? checked_mul(*per, sizeof(T)) : std::nullopt;
  if (!bytes) return fail(UlvarenError::query_execution("管线向量读取字节溢出"));
  ctx.vector_bytes_read = saturating_add(ctx.vector_bytes_read, *bytes);
  if (ctx.vector_bytes_read > ctx.vector_byte_budget) {
    return fail(UlvarenError::query_execution(
        fmt::format("管线向量读取 {} 字节超过预算 {} (Pipeline vector reads {} bytes exceed budget {})",
                    ctx.vector_bytes_read, ctx.vector_byte_budget, ctx.vector_bytes_read, ctx.vector_byte_budget)));
  }
  return {};
}

template <class T>
std::uint64_t vector_byte_budget(const MemTable<T>& store, std::uint64_t stages) {
  // For example, 1000 live nodes of dimension 128 as float give 512000 bytes per pass, multiplied
  // by stages + 1.
  std::uint64_t b = saturating_mul(store.node_count(), store.dim());
  b = saturating_mul(b, sizeof(T));
  return saturating_mul(b, saturating_add(stages, 1));
}

#define VZ_INSTANTIATE(T)                                                                                      \
  template Result<NodeSet> execute_pipeline<T>(std::span<const std::unique_ptr<PipelineOperator<T>>>,         \
                                               PipelineContext<T>&);                                          \
  template Result<void> charge_vectors<T>(PipelineContext<T>&, std::uint64_t);                                 \
  template std::uint64_t vector_byte_budget<T>(const MemTable<T>&, std::uint64_t);

VZ_INSTANTIATE(float)
VZ_INSTANTIATE(f16)
VZ_INSTANTIATE(std::uint64_t)
#undef VZ_INSTANTIATE

}  // namespace vizodozav
