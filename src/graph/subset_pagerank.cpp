// PageRank over the induced subgraph. Both forms resolve every edge target to a position once and then
// iterate over arrays; what keeps their ranks equal bit for bit is the order of the additions: the
// dangling mass in ascending position order, and every node's contributions in ascending source order
// on top of the base value. The serial form pushes each source's contribution along its out-list (sources
// ascending); the parallel form pulls them through in-lists built in ascending source order.
#include <tbb/parallel_reduce.h>
#include <tbb/parallel_sort.h>

#include <cmath>

#include "graph/subset.hpp"
#include "graph/subset_frame.hpp"
#include "total_order.hpp"

namespace vizodozav::subset {
namespace {

using detail::LabelFilter;

// Positions per piece of the parallel delta sum: a fixed division of the positions, so that the delta
// (summed per piece, then piece sums joined in a fixed tree) repeats from run to run at any pool size.
constexpr std::size_t DELTA_GRAIN = 2048;

bool config_valid(double damping, std::uint64_t max_iterations, double tolerance) {
  return damping >= 0.0 && damping < 1.0 && std::isfinite(tolerance) && tolerance > 0.0 && max_iterations >= 1;
}

// In-lists of the out-lists: for each position v, every u whose out-list holds v, ascending. Built in one
// sequential pass over sources in ascending order.
template <class Pos>
struct InLists {
  std::vector<std::uint64_t> begin;  // n + 1 offsets
  std::vector<Pos> sources;
  std::span<const Pos> of(std::size_t v) const { return {sources.data() + begin[v], begin[v + 1] - begin[v]}; }
};

template <class Pos>
InLists<Pos> transpose(const detail::TargetLists<Pos>& out, std::size_t n) {
  InLists<Pos> in;
  in.begin.assign(n + 1, 0);
  for (std::size_t u = 0; u < n; ++u)
    for (Pos v : out.of(u)) ++in.begin[static_cast<std::size_t>(v) + 1];
  for (std::size_t v = 0; v < n; ++v) in.begin[v + 1] += in.begin[v];
  in.sources.resize(in.begin[n]);
  // in.begin[v] serves as v's fill cursor; afterwards it points at v + 1's start, so shift back.
  for (std::size_t u = 0; u < n; ++u)
    for (Pos v : out.of(u)) in.sources[in.begin[v]++] = static_cast<Pos>(u);
  for (std::size_t v = n; v > 0; --v) in.begin[v] = in.begin[v - 1];
  in.begin[0] = 0;
  return in;
}

bool rank_before(const std::pair<std::uint64_t, double>& a, const std::pair<std::uint64_t, double>& b) {
  const auto ka = total_order_key(a.second), kb = total_order_key(b.second);
  if (ka != kb) return ka > kb;
  return a.first < b.first;
}

template <class Pos>
Result<SubsetPageRankResult> run(const GraphView& graph, std::span<const std::uint64_t> ids, LabelFilter filter,
                                 double damping, std::uint64_t max_iterations, double tolerance,
                                 std::uint64_t budget, bool parallel) {
  auto scan = detail::scan_out_edges(graph, ids, budget, PAGERANK_BUDGET_EXCEEDED, parallel,
                                     detail::ScanSource::CompactWhenAvailable);
  if (!scan) return fail(std::move(scan.error()));
  const std::size_t n = ids.size();
  SubsetPageRankResult result;
  result.edges_examined = scan->total;

  detail::TargetLists<Pos> out;
  {
    const detail::PositionIndex<Pos> index(ids);
    out = detail::distinct_targets(*scan, index, filter, parallel);
  }
  *scan = {};
  std::vector<Pos> dangling;
  for (std::size_t p = 0; p < n; ++p)
    if (out.len[p] == 0) dangling.push_back(static_cast<Pos>(p));
  InLists<Pos> in;
  if (parallel) {
    in = transpose(out, n);
    out.slots = {};  // the pull reads in-lists and out-degrees only
    out.begin = {};
  }

  const double count = static_cast<double>(n);
  std::vector<double> old_rank(n, 1.0 / count);
  std::vector<double> new_rank(n);
  std::vector<double> contribution(n);
  const double base0 = (1.0 - damping) / count;

  for (std::uint64_t k = 1;; ++k) {
    double mass = 0.0;
    for (Pos p : dangling) mass += old_rank[p];
    const double base = base0 + (damping * mass) / count;
    detail::for_positions(parallel, n, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t u = lo; u < hi; ++u)
        if (out.len[u] != 0) contribution[u] = (damping * old_rank[u]) / static_cast<double>(out.len[u]);
    });

    double delta = 0.0;
    if (!parallel) {
      std::fill(new_rank.begin(), new_rank.end(), base);
      for (std::size_t u = 0; u < n; ++u) {
        const double c = contribution[u];
        for (Pos v : out.of(u)) new_rank[v] += c;
      }
      for (std::size_t v = 0; v < n; ++v) delta += std::fabs(new_rank[v] - old_rank[v]);
    } else {
      delta = tbb::parallel_deterministic_reduce(
          tbb::blocked_range<std::size_t>(0, n, DELTA_GRAIN), 0.0,
          [&](const tbb::blocked_range<std::size_t>& r, double acc) {
            for (std::size_t v = r.begin(); v < r.end(); ++v) {
              double x = base;
              for (Pos u : in.of(v)) x += contribution[u];
              new_rank[v] = x;
              acc += std::fabs(x - old_rank[v]);
            }
            return acc;
          },
          [](double a, double b) { return a + b; });
    }
    old_rank.swap(new_rank);
    result.iterations = k;
    result.delta = delta;
    if (delta < tolerance) {
      result.converged = true;
      break;
    }
    if (k == max_iterations) {
      result.converged = false;
      break;
    }
  }

  result.scores.resize(n);
  detail::for_positions(parallel, n, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t p = lo; p < hi; ++p) result.scores[p] = {ids[p], old_rank[p]};
  });
  if (parallel)
    tbb::parallel_sort(result.scores.begin(), result.scores.end(), rank_before);
  else
    std::sort(result.scores.begin(), result.scores.end(), rank_before);
  return result;
}

Result<SubsetPageRankResult> pagerank(const GraphView& graph, std::span<const std::uint64_t> subset,
                                      std::optional<std::string_view> edge_label, double damping,
                                      std::uint64_t max_iterations, double tolerance, std::uint64_t budget,
                                      bool parallel) {
  if (!config_valid(damping, max_iterations, tolerance))
    return fail(UlvarenError::query_execution(PAGERANK_CONFIG_INVALID));
  const detail::SortedSubset ids(subset);
  if (ids.size() == 0) return SubsetPageRankResult{};
  return detail::dispatch_positions(ids.size(), [&]<class Pos>() {
    return run<Pos>(graph, ids.ids(), LabelFilter{edge_label}, damping, max_iterations, tolerance, budget,
                    parallel);
  });
}

}  // namespace

Result<SubsetPageRankResult> subset_pagerank(const GraphView& graph, std::span<const std::uint64_t> subset,
                                             std::optional<std::string_view> edge_label, double damping,
                                             std::uint64_t max_iterations, double tolerance,
                                             std::uint64_t edge_budget) {
  return pagerank(graph, subset, edge_label, damping, max_iterations, tolerance, edge_budget, false);
}

Result<SubsetPageRankResult> subset_pagerank_parallel(const GraphView& graph,
                                                      std::span<const std::uint64_t> subset,
                                                      std::optional<std::string_view> edge_label,
                                                      double damping, std::uint64_t max_iterations,
                                                      double tolerance, std::uint64_t edge_budget) {
  return pagerank(graph, subset, edge_label, damping, max_iterations, tolerance, edge_budget, true);
}

}  // namespace vizodozav::subset
