// What the graph analytics operators (PageRank, degree centrality, components, Leiden, label propagation)
// share around their algorithm:
//
// - `analytics_pool(n, ctx)`: the choice of form. Below the context's `parallel_threshold` subset nodes,
//   or with one thread by the query thread-count rule, it answers no pool (run the serial form);
//   otherwise the query pool of min(t, 64) threads, or that pool's error.
// - `run_in_pool(pool, f)`: runs f inside the pool and gives back its result. An allocation failure in
//   the parallel body becomes CapacityAllocationFailed `allocation_text`; any other exception (an internal
//   fault) is rethrown on the calling thread.
// - `InputRows`: the operator's input rows by id (the last row of an id wins, as `rows_by_id`), taken
//   out once each as the output rows are built.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "error.hpp"
#include "query/ops/node_set.hpp"
#include "query/ops/parallel.hpp"
#include "query/ops/pipeline.hpp"

namespace vizodozav {

template <class T>
Result<std::shared_ptr<QueryPool>> analytics_pool(std::size_t subset_size, const PipelineContext<T>& ctx) {
  if (subset_size < ctx.parallel_threshold) return std::shared_ptr<QueryPool>();
  const std::size_t t = query_thread_count(ctx.threads);
  if (t < 2) return std::shared_ptr<QueryPool>();
  return query_pool(t);
}

template <class F>
auto run_in_pool(QueryPool& pool, const char* allocation_text, F&& f) -> decltype(f()) {
  try {
    return pool.execute(std::forward<F>(f));
  } catch (const std::bad_alloc&) {
    return fail(UlvarenError::capacity_allocation_failed(allocation_text));
  }
}

// Whether the rows are exactly one row per target, in the targets' (ascending) order: the operators then
// write their result into the input rows where they stand instead of moving every row into a new set.
inline bool rows_are_targets(const NodeSet& input, std::span<const std::uint64_t> targets) {
  return input.rows.size() == targets.size() &&
         std::equal(targets.begin(), targets.end(), input.rows.begin(),
                    [](std::uint64_t id, const NodeRow& r) { return r.id == id; });
}

class InputRows {
 public:
  // The rows stay where they are; an index of (id, position) sorted by id finds them. The driver hands
  // over sets in ascending id order, where the index needs no sort.
  explicit InputRows(NodeSet input) : rows_(std::move(input.rows)) {
    index_.reserve(rows_.size());
    for (std::size_t i = 0; i < rows_.size(); ++i) index_.emplace_back(rows_[i].id, i);
    const bool ascending = std::adjacent_find(index_.begin(), index_.end(), [](const auto& a, const auto& b) {
                             return a.first >= b.first;
                           }) == index_.end();
    if (!ascending) {
      std::stable_sort(index_.begin(), index_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      // Of the rows of one id the last one counts: keep the last entry of every run.
      std::size_t out = 0;
      for (std::size_t i = 0; i < index_.size(); ++i) {
        if (i + 1 < index_.size() && index_[i + 1].first == index_[i].first) continue;
        index_[out++] = index_[i];
      }
      index_.resize(out);
    }
  }
  // The input row of the id (moved out; a second take of one id gives nothing), or nothing.
  std::optional<NodeRow> take(std::uint64_t id) {
    auto it = locate(id);
    if (it == index_.end()) return std::nullopt;
    std::optional<NodeRow> r(std::move(rows_[it->second]));
    it->second = kTaken;
    return r;
  }
  // The input row of the id, or a default row for it.
  NodeRow take_or_default(std::uint64_t id) {
    auto r = take(id);
    return r ? std::move(*r) : NodeRow(id);
  }
  // For parallel row building: the row's slot, or null. Only reads the index, so distinct ids may be
  // looked up and moved from concurrently.
  NodeRow* find(std::uint64_t id) {
    auto it = search(id);
    return it == index_.end() ? nullptr : &rows_[it->second];
  }

 private:
  static constexpr std::size_t kTaken = static_cast<std::size_t>(-1);
  using Entry = std::pair<std::uint64_t, std::size_t>;

  static auto by_id() {
    return [](const Entry& e, std::uint64_t v) { return e.first < v; };
  }
  // The id's untaken entry, or the end.
  std::vector<Entry>::iterator untaken(std::vector<Entry>::iterator it, std::uint64_t id) {
    if (it == index_.end() || it->first != id || it->second == kTaken) return index_.end();
    return it;
  }
  std::vector<Entry>::iterator search(std::uint64_t id) {
    return untaken(std::lower_bound(index_.begin(), index_.end(), id, by_id()), id);
  }

  // Operators take rows in ascending id order: a lookup at or after the previous one walks on from there
  // (a few steps, mostly none) instead of searching the whole index.
  std::vector<Entry>::iterator locate(std::uint64_t id) {
    auto it = index_.begin();
    bool placed = false;
    if (cursor_ < index_.size() && index_[cursor_].first <= id) {
      it += static_cast<std::ptrdiff_t>(cursor_);
      for (std::size_t steps = 0; it != index_.end() && it->first < id && steps < 16; ++steps) ++it;
      placed = it == index_.end() || it->first >= id;
    }
    if (!placed) it = std::lower_bound(it, index_.end(), id, by_id());
    cursor_ = static_cast<std::size_t>(it - index_.begin());
    return untaken(it, id);
  }

  std::vector<NodeRow> rows_;
  std::vector<Entry> index_;
  std::size_t cursor_ = 0;  // where the last take's search started or ended
};

}  // namespace vizodozav
