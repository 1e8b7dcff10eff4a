/*
 * Turns per-node degree centrality over a graph subset into result rows, running serially or on a
 * query pool. `apply` builds the subset, asks for a pool, and then either computes degrees in the
 * pool and builds rows in pieces, or computes and builds them inline. `degree_row` keeps only
 * target ids and moves in the matching input row when one exists. Both paths consume the same
 * `InputRows`, so each input row is used at most once.
 */
#include "query/ops/degree_centrality_operator.hpp"

#include <algorithm>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "f16.hpp"
#include "storage/memtable.hpp"

namespace vizodozav {

namespace {

// The row of one degree entry, or nothing when the id is not a target.
std::optional<NodeRow> degree_row(const subset::SubsetDegreeCentrality& e, std::span<const std::uint64_t> targets,
                                  NodeRow* input) {
  // `binary_search` requires `targets` to be in ascending order.
  if (!std::binary_search(targets.begin(), targets.end(), e.id)) return std::nullopt;
  // Moving the row out empties its `InputRows` entry, so a second entry with the same id would get
  // an emptied row.
  NodeRow row = input != nullptr ? std::move(*input) : NodeRow(e.id);
  // The centrality is narrowed to float for the slot.
  row.graph_score = ScoreSlot::of(static_cast<float>(e.normalized), 1);
  return row;
}

}  // namespace

std::vector<NodeRow> degree_centrality_rows(std::span<const subset::SubsetDegreeCentrality> list,
                                            std::span<const std::uint64_t> targets, InputRows& rows) {
  // Look-ups first (the map is only read while pieces move rows out of distinct entries).
  std::vector<NodeRow*> inputs(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) inputs[i] = rows.find(list[i].id);
  constexpr std::size_t kPiece = 1024;
  // This is ceiling division: 2500 entries with `kPiece` 1024 give 3 pieces, covering 0–1023,
  // 1024–2047 and 2048–2499.
  const std::size_t pieces = (list.size() + kPiece - 1) / kPiece;
  std::vector<std::vector<NodeRow>> parts(pieces);
  // Each task writes only its own `parts[p]` and reads distinct `inputs[i]`, so the tasks share no
  // mutable state.
  tbb::parallel_for(std::size_t{0}, pieces, [&](std::size_t p) {
    const std::size_t end = std::min(list.size(), (p + 1) * kPiece);
    for (std::size_t i = p * kPiece; i < end; ++i) {
      if (auto row = degree_row(list[i], targets, inputs[i])) parts[p].push_back(std::move(*row));
    }
  });
  std::vector<NodeRow> out;
  std::size_t total = 0;
  for (const auto& part : parts) total += part.size();
  out.reserve(total);
  // Joining the parts in piece order restores list order, whichever piece finished first.
  for (auto& part : parts) std::move(part.begin(), part.end(), std::back_inserter(out));
  return out;
}

template <class T>
Result<NodeSet> DegreeCentralityOperator<T>::apply(NodeSet input, PipelineContext<T>& ctx) {
  auto subset = graph_subset<T>(input.rows, mode, ctx);
  if (!subset) return fail(std::move(subset).error());
  auto pool = analytics_pool(subset->nodes.size(), ctx);
  if (!pool) return fail(std::move(pool).error());
  const GraphView view = ctx.store.graph_view();
  const std::optional<std::string_view> label =
      edge_label ? std::optional<std::string_view>(*edge_label) : std::nullopt;
  // `rows` takes ownership of the input for lookup, so input rows that are not targets are
  // discarded with it.
  InputRows rows(std::move(input));
  NodeSet out;
  constexpr const char* kOom = "度中心性内存不足 (Out of memory during degree centrality)";
  // A non-empty pool selects the parallel path, and an empty one falls through to the serial code
  // below.
  if (*pool) {
    auto built = run_in_pool(**pool, kOom, [&]() -> Result<std::vector<NodeRow>> {
      auto result = subset::subset_degree_centrality_parallel(view, subset->nodes, label, ctx.max_edges);
      if (!result) return fail(std::move(result).error());
      return degree_centrality_rows(result->rows, subset->targets, rows);
    });
    if (!built) return fail(std::move(built).error());
    out.rows = std::move(*built);
    return out;
  }
  auto result = subset::subset_degree_centrality(view, subset->nodes, label, ctx.max_edges);
  if (!result) return fail(std::move(result).error());
  for (const auto& e : result->rows) {
    // In the serial path each lookup happens inline, just before its row is built.
    if (auto row = degree_row(e, subset->targets, rows.find(e.id))) out.rows.push_back(std::move(*row));
  }
  return out;
}

template class DegreeCentralityOperator<float>;
template class DegreeCentralityOperator<f16>;
template class DegreeCentralityOperator<std::uint64_t>;

}  // namespace vizodozav
