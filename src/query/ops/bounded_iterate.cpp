/*
 * Repeats a list of body operators over the growing union of rows until a round budget, a stable
 * round or a fixed point stops it, and compares row sets field by field. Each round copies the
 * accumulated set into a frontier and passes it through every body operator in order, checking the
 * budget after each one. It then counts ids not seen before, merges the frontier into the
 * accumulated set and checks the budget again. `same_rows`, built on `same_row` and `same_slot`,
 * detects the fixed point.
 */
#include "query/ops/bounded_iterate.hpp"

#include <bit>
#include <set>

#include <fmt/format.h>

#include "checked.hpp"
#include "f16.hpp"

namespace vizodozav {

namespace {

// Rows times `kRowBytes` saturates, so a huge row count cannot wrap to a small byte total. A set
// exactly at either limit passes: 10 rows of 192 bytes pass a `max_bytes` of 1920.
Result<void> check_budget(const NodeSet& s, std::size_t max_rows, std::size_t max_bytes) {
  const std::size_t rows = s.size();
  const std::uint64_t bytes = saturating_mul(rows, kRowBytes);
  if (rows > max_rows || bytes > max_bytes) {
    return fail(UlvarenError::query_execution(fmt::format(
        "管线 NodeSet 超过预算：{} 个节点，{} 字节 (Pipeline NodeSet exceeds budget: {} nodes, {} bytes)", rows, bytes,
        rows, bytes)));
  }
  return {};
}

bool same_slot(const ScoreSlot& a, const ScoreSlot& b) {
  if (a.kind != b.kind) return false;
  // Absent slots of the same kind are equal whatever value they hold. Present slots compare by
  // bits, so a NaN equals the same NaN, while 0.0 and -0.0 differ.
  return !a.present() || std::bit_cast<std::uint32_t>(a.value) == std::bit_cast<std::uint32_t>(b.value);
}

bool same_row(const NodeRow& a, const NodeRow& b) {
  if (a.id != b.id || a.community != b.community || a.path_count != b.path_count || a.depth != b.depth) return false;
  if (!(a.origins == b.origins) || a.path != b.path) return false;
  // Presence is compared first so that both optionals are only dereferenced below when both hold a
  // value.
  if (a.matched_property.has_value() != b.matched_property.has_value()) return false;
  if (a.matched_property && (a.matched_property->first != b.matched_property->first ||
                             !json_equal(a.matched_property->second, b.matched_property->second))) {
    return false;
  }
  return same_slot(a.similarity, b.similarity) && same_slot(a.match_score, b.match_score) &&
         same_slot(a.graph_score, b.graph_score) && same_slot(a.path_strength, b.path_strength);
}

}  // namespace

bool same_rows(const NodeSet& a, const NodeSet& b) {
  // Checking the sizes first keeps the index loop within `b`.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_row(a.rows[i], b.rows[i])) return false;
  }
  return true;
}

template <class T>
Result<NodeSet> BoundedIterate<T>::apply(NodeSet input, PipelineContext<T>& ctx) {
  // Zero rounds fail before any body operator runs or the input is touched.
  if (max_iterations == 0) return fail(UlvarenError::invalid_input(kIterateZeroRounds));
  NodeSet accumulated = std::move(input);
  // Seeding with the input ids means that rows the input already holds never count as fresh.
  std::vector<std::uint64_t> seen_list = ids(accumulated.rows);
  std::set<std::uint64_t> seen(seen_list.begin(), seen_list.end());
  seen_list = {};
  for (std::size_t iteration = 1;; ++iteration) {
    // This is a snapshot of the vector charge, so the fixed-point test can tell whether this round
    // read any vectors.
    const std::uint64_t charged_before = ctx.vector_bytes_read;
    // A copy is needed because the body consumes the frontier, while `accumulated` must survive
    // for the union.
    NodeSet frontier = accumulated;
    for (const auto& op : body) {
      auto out = op->apply(std::move(frontier), ctx);
      if (!out) return fail(std::move(out).error());
      frontier = std::move(*out);
      // Normalising before the check makes the budget apply to the normalised output.
      frontier.normalize();
      VZ_TRY_VOID(check_budget(frontier, ctx.max_rows, ctx.max_bytes));
    }
    std::size_t fresh = 0;
    for (const NodeRow& r : frontier.rows) {
      // `insert` succeeds once per id, so an id repeated in the frontier counts as fresh only
      // once.
      if (seen.insert(r.id).second) ++fresh;
    }
    // `previous` is kept for the `same_rows` comparison below.
    NodeSet previous = std::move(accumulated);
    accumulated = combine_sets(previous, std::move(frontier), 0);
    VZ_TRY_VOID(check_budget(accumulated, ctx.max_rows, ctx.max_bytes));
    // The stable stop is tested before the round limit, and both before the costlier fixed-point
    // comparison.
    if (stop_when_stable && fresh == 0) break;
    if (iteration == max_iterations) break;
    // A fixed point: the next iteration would start from the same rows under the same budgets.
    if (ctx.vector_bytes_read == charged_before && same_rows(previous, accumulated)) break;
  }
  return accumulated;
}

template class BoundedIterate<float>;
template class BoundedIterate<f16>;
template class BoundedIterate<std::uint64_t>;

}  // namespace vizodozav
