// Degree centrality inside the induced subgraph. Each node's distinct qualifying targets are found by the
// task that owns its position (gather, sort, drop repeats); their number is the out-degree and each adds
// one to its target's in-degree counter, an atomic fetch-and-add in the parallel form. Counts are exact
// whatever the scheduling, so both forms build the same rows.
#include <tbb/parallel_sort.h>

#include <atomic>
#include <memory>

#include "graph/subset.hpp"
#include "graph/subset_frame.hpp"

namespace vizodozav::subset {
namespace {

bool row_before(const SubsetDegreeCentrality& a, const SubsetDegreeCentrality& b) {
  if (a.degree != b.degree) return a.degree > b.degree;
  return a.id < b.id;
}

template <class Pos>
Result<DegreeCentralityResult> run(const GraphView& graph, std::span<const std::uint64_t> ids,
                                   detail::LabelFilter filter, std::uint64_t budget, bool parallel) {
  auto scan = detail::scan_out_edges(graph, ids, budget, DEGREE_BUDGET_EXCEEDED, parallel,
                                     detail::ScanSource::CompactWhenAvailable);
  if (!scan) return fail(std::move(scan.error()));
  const std::size_t n = ids.size();
  const detail::PositionIndex<Pos> index(ids);
  const detail::QualifyingTargets<Pos> qualifying(*scan, index, filter);

  std::vector<std::uint64_t> out_degree(n);
  // Atomic only where several tasks may add to one node; the serial form adds to plain counters.
  std::unique_ptr<std::atomic<std::uint64_t>[]> shared_in;
  std::vector<std::uint64_t> in_degree;
  if (parallel) {
    shared_in = std::make_unique<std::atomic<std::uint64_t>[]>(n);
    for (std::size_t p = 0; p < n; ++p) shared_in[p].store(0, std::memory_order_relaxed);
  } else {
    in_degree.assign(n, 0);
  }

  detail::for_positions(parallel, n, [&](std::size_t lo, std::size_t hi) {
    std::vector<Pos> targets;
    for (std::size_t p = lo; p < hi; ++p) {
      targets.clear();
      qualifying.each(p, [&](Pos t) { targets.push_back(t); });
      const std::size_t distinct = detail::sort_unique(targets.data(), targets.data() + targets.size());
      out_degree[p] = distinct;
      for (std::size_t i = 0; i < distinct; ++i) {
        if (parallel)
          shared_in[targets[i]].fetch_add(1, std::memory_order_seq_cst);
        else
          ++in_degree[targets[i]];
      }
    }
  });

  // n − 1 is 0 for a single node; the product saturates (it cannot reach 2^64 in practice).
  const std::uint64_t scale = std::max<std::uint64_t>(saturating_mul(2, n - 1), 1);
  const double normaliser = static_cast<double>(scale);
  DegreeCentralityResult result;
  result.edges_examined = scan->total;
  result.rows.resize(n);
  detail::for_positions(parallel, n, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t p = lo; p < hi; ++p) {
      SubsetDegreeCentrality& row = result.rows[p];
      row.id = ids[p];
      row.out_degree = out_degree[p];
      row.in_degree = parallel ? shared_in[p].load(std::memory_order_relaxed) : in_degree[p];
      row.degree = row.out_degree + row.in_degree;
      row.normalized = static_cast<double>(row.degree) / normaliser;
    }
  });
  if (parallel)
    tbb::parallel_sort(result.rows.begin(), result.rows.end(), row_before);
  else
    std::stable_sort(result.rows.begin(), result.rows.end(), row_before);
  return result;
}

Result<DegreeCentralityResult> degree(const GraphView& graph, std::span<const std::uint64_t> subset,
                                      std::optional<std::string_view> edge_label, std::uint64_t budget,
                                      bool parallel) {
  const detail::SortedSubset ids(subset);
  if (ids.size() == 0) return DegreeCentralityResult{};
  return detail::dispatch_positions(ids.size(), [&]<class Pos>() {
    return run<Pos>(graph, ids.ids(), detail::LabelFilter{edge_label}, budget, parallel);
  });
}

}  // namespace

Result<DegreeCentralityResult> subset_degree_centrality(const GraphView& graph,
                                                        std::span<const std::uint64_t> subset,
                                                        std::optional<std::string_view> edge_label,
                                                        std::uint64_t edge_budget) {
  return degree(graph, subset, edge_label, edge_budget, false);
}

Result<DegreeCentralityResult> subset_degree_centrality_parallel(const GraphView& graph,
                                                                 std::span<const std::uint64_t> subset,
                                                                 std::optional<std::string_view> edge_label,
                                                                 std::uint64_t edge_budget) {
  return degree(graph, subset, edge_label, edge_budget, true);
}

}  // namespace vizodozav::subset
