/*
 * Chooses how a many-source expansion runs, then runs it. `run_expansion` reads graph statistics
 * only for a single source with a nonzero depth, and `choose_expand_form` turns them into a plan.
 * `run_expansion_as` then runs one of three forms: a serial loop, one level-parallel traversal, or
 * one traversal per source under `tbb::parallel_for` in the query pool. All forms use the same
 * `ReachabilityConfig` from `expand_config`. All forms hold the summed visited and edge counts to
 * the context's budgets.
 */
#include "query/ops/expansion.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <new>

#include <tbb/parallel_for.h>

#include "checked.hpp"
#include "f16.hpp"
#include "query/ops/parallel.hpp"
#include "storage/memtable.hpp"
#include "threads.hpp"

namespace vizodozav {

std::uint64_t estimate_reach(double avg_out_degree, std::uint64_t node_count, std::size_t hops) {
  // NaN and degrees below 1 become 1, so the estimate never shrinks; with b = 1 the loop returns
  // on its first step because e stops growing.
  const double b = std::isnan(avg_out_degree) ? 1.0 : std::max(avg_out_degree, 1.0);
  const double cap = static_cast<double>(node_count);
  double e = 1.0;
  // Step by step while it may still matter; a degree a hair above 1 would otherwise take billions of
  // steps to reach the cap, so past a fixed number of steps the rest is one power. Only the choice of
  // form depends on the estimate, never the rows.
  constexpr std::size_t kExactSteps = 4096;
  std::size_t i = 0;
  for (; i < hops && i < kExactSteps; ++i) {
    const double next = std::min(e * b, cap);
    // Example: degree 10, 1000 nodes, 5 hops gives 10, 100, 1000; the next step stays at 1000, and
    // the loop returns 1000.
    if (next == e) return saturating_cast_u64(e);  // at the cap or no longer growing
    e = next;
  }
  // The hops left after the exact steps are applied as one power, still capped at node_count.
  if (i < hops) e = std::min(e * std::pow(b, static_cast<double>(hops - i)), cap);
  return saturating_cast_u64(e);
}

ExpandPlan choose_expand_form(std::size_t sources, std::size_t op_max_depth, double avg_out_degree,
                              std::uint64_t node_count, std::size_t parallel_threshold, std::size_t context_threads,
                              std::size_t cpus) {
  std::uint64_t size = sources;
  if (sources == 1) {
    // A single source with depth 0 stays serial, and no estimate is computed.
    if (op_max_depth == 0) return {};
    size = estimate_reach(avg_out_degree, node_count, op_max_depth);
    if (size < kSingleSourceParallelReach) return {};
  }
  // For several sources the source count itself is the work size: 500 sources against a threshold
  // of 1000 stay serial.
  if (size < parallel_threshold) return {};
  const std::size_t t = query_thread_count(context_threads, cpus);
  // `query_thread_count` combines the context's thread setting with the CPU count; a result below
  // two keeps the serial form.
  if (t < 2) return {};
  return ExpandPlan{sources == 1 ? ExpandForm::SingleSourceParallel : ExpandForm::MultiSourceParallel, t};
}

template <class T>
ReachabilityConfig expand_config(const ExpandSettings& settings, const PipelineContext<T>& ctx) {
  ReachabilityConfig c;
  c.labels = settings.labels;
  c.min_depth = settings.min_depth;
  // The context can only lower the operator's depth, never raise it.
  c.max_depth = std::min(ctx.max_depth, settings.max_depth);
  // Each traversal gets the full context budgets; only the global totals checked below bound their
  // sum across sources.
  c.max_visited_nodes = ctx.max_visited;
  c.max_results = ctx.max_rows;
  c.max_examined_edges = ctx.max_edges;
  c.max_frontier_size = ctx.max_frontier;
  c.truncate = false;
  c.direction = settings.direction;
  return c;
}

namespace {

// Adds to a running total, saturating, and says whether the total is now above the limit.
bool add_over(std::atomic<std::uint64_t>& total, std::uint64_t add, std::uint64_t limit) {
  // Compare-and-swap loop: a failed `compare_exchange_weak` reloads cur, so the saturated sum is
  // recomputed from the latest total; relaxed order is enough because only the counter's value
  // matters.
  std::uint64_t cur = total.load(std::memory_order_relaxed);
  std::uint64_t next = 0;
  do {
    next = saturating_add(cur, add);
  } while (!total.compare_exchange_weak(cur, next, std::memory_order_relaxed));
  // Once the total has passed the limit, every later addition also returns true.
  return next > limit;
}

UlvarenError allocation_error() {
  return UlvarenError::capacity_allocation_failed("图扩展内存不足 (Out of memory during graph expansion)");
}

}  // namespace

template <class T>
Result<std::vector<ExpandSourceOutput>> run_expansion_as(std::span<const std::uint64_t> sources,
                                                         const ExpandSettings& settings, PipelineContext<T>& ctx,
                                                         ExpandPlan plan) {
  std::vector<ExpandSourceOutput> outputs;
  if (sources.empty()) return outputs;
  const ReachabilityConfig config = expand_config(settings, ctx);
  const GraphView view = ctx.store.graph_view();
  const std::uint64_t max_visited = ctx.max_visited;
  const std::uint64_t max_edges = ctx.max_edges;

  if (plan.form == ExpandForm::Serial) {
    outputs.reserve(sources.size());
    std::uint64_t visited = 0, examined = 0;
    for (std::uint64_t source : sources) {
      auto t = reachability::traverse_compact(view, source, config);
      // A source's own error ends the loop before any later source runs.
      if (!t) return fail(std::move(t).error());
      visited = saturating_add(visited, t->visited_nodes);
      examined = saturating_add(examined, t->examined_edges);
      // Checked after each source: with max_visited 100 and sources visiting 60 and 50, the second
      // source fails the query even though each fits alone.
      if (visited > max_visited || examined > max_edges) {
        return fail(UlvarenError::query_execution(kExpandGlobalBudget));
      }
      outputs.push_back(reachability::to_expand_output(source, std::move(*t)));
    }
    return outputs;
  }

  auto pool = query_pool(plan.pool_threads);
  if (!pool) return fail(std::move(pool).error());

  // A SingleSourceParallel plan given several sources falls through to the per-source parallel
  // path.
  if (plan.form == ExpandForm::SingleSourceParallel && sources.size() == 1) {
    const SlotView slots{ctx.store.slot_ids(), &ctx.store.id_to_slot()};
    auto t = (*pool)->execute([&]() -> Result<CompactTraversal> {
      try {
        return reachability::traverse_compact_parallel(view, slots, sources[0], config);
      } catch (...) {
        return fail(allocation_error());
      }
    });
    if (!t) return fail(std::move(t).error());
    // With one source, the traversal's own counts are the global totals.
    if (t->visited_nodes > max_visited || t->examined_edges > max_edges) {
      return fail(UlvarenError::query_execution(kExpandGlobalBudget));
    }
    outputs.push_back(reachability::to_expand_output(sources[0], std::move(*t)));
    return outputs;
  }

  try {
    // Sized up front so each iteration writes only its own slot, which keeps source order without
    // a lock.
    outputs.resize(sources.size());
  } catch (const std::bad_alloc&) {
    return fail(allocation_error());
  }
  // stop is set only by record, so a skipped source always implies a recorded error; traversals
  // already running still finish.
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> visited{0}, examined{0};
  std::mutex error_mutex;
  std::optional<UlvarenError> first_error;
  auto record = [&](UlvarenError e) {
    std::lock_guard lock(error_mutex);
    // Keeps only the first error recorded; later ones are discarded, but each still sets stop.
    if (!first_error) first_error = std::move(e);
    stop.store(true, std::memory_order_relaxed);
  };
  (*pool)->execute([&] {
    tbb::parallel_for(std::size_t{0}, sources.size(), [&](std::size_t i) {
      if (stop.load(std::memory_order_relaxed)) return;
      try {
        auto t = reachability::traverse_compact(view, sources[i], config);
        if (!t) {
          record(std::move(t).error());
          return;
        }
        // Both additions run before the test, so a traversal's visits and its edges are always
        // both counted.
        const bool over_v = add_over(visited, t->visited_nodes, max_visited);
        const bool over_e = add_over(examined, t->examined_edges, max_edges);
        if (over_v || over_e) {
          record(UlvarenError::query_execution(kExpandGlobalBudget));
          return;
        }
        // Written only after both totals pass; slots left default by skipped or failed sources are
        // never returned, because first_error is set then.
        outputs[i] = reachability::to_expand_output(sources[i], std::move(*t));
      } catch (...) {
        record(allocation_error());
      }
    });
  });
  if (first_error) return fail(std::move(*first_error));
  return outputs;
}

template <class T>
Result<std::vector<ExpandSourceOutput>> run_expansion(std::span<const std::uint64_t> sources,
                                                      const ExpandSettings& settings, PipelineContext<T>& ctx) {
  if (sources.empty()) return std::vector<ExpandSourceOutput>{};
  // avg and nodes stay 0 otherwise; `choose_expand_form` does not read them for several sources or
  // for depth 0.
  double avg = 0.0;
  std::uint64_t nodes = 0;
  if (sources.size() == 1 && settings.max_depth > 0) {
    const GraphStats stats = ctx.store.graph_stats();
    avg = stats.avg_out_degree;
    nodes = stats.node_count;
  }
  const ExpandPlan plan = choose_expand_form(sources.size(), settings.max_depth, avg, nodes, ctx.parallel_threshold,
                                             ctx.threads, online_cpus());
  return run_expansion_as(sources, settings, ctx, plan);
}

#define VZ_INSTANTIATE(T)                                                                                       \
  template ReachabilityConfig expand_config<T>(const ExpandSettings&, const PipelineContext<T>&);              \
  template Result<std::vector<ExpandSourceOutput>> run_expansion<T>(std::span<const std::uint64_t>,            \
                                                                    const ExpandSettings&, PipelineContext<T>&); \
  template Result<std::vector<ExpandSourceOutput>> run_expansion_as<T>(                                        \
      std::span<const std::uint64_t>, const ExpandSettings&, PipelineContext<T>&, ExpandPlan);

VZ_INSTANTIATE(float)
VZ_INSTANTIATE(f16)
VZ_INSTANTIATE(std::uint64_t)
#undef VZ_INSTANTIATE

}  // namespace vizodozav
