// Small graphs for the graph-analytics tests: a one-dimensional f32 store filled with nodes and edges,
// and random graphs for the serial-against-parallel comparisons.
#pragma once

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "graph_view.hpp"
#include "memtable_test_access.hpp"
#include "storage/memtable.hpp"

namespace vizodozav::testing {

class AnalyticsGraph {
 public:
  AnalyticsGraph() : store_(1) {}

  AnalyticsGraph& nodes(std::initializer_list<std::uint64_t> ids) {
    for (std::uint64_t id : ids) add_node(id);
    return *this;
  }
  void add_node(std::uint64_t id) {
    const std::vector<float> v{1.0f};
    EXPECT_TRUE(store_.insert_with_id(id, v, Json::object()));
  }
  AnalyticsGraph& edge(std::uint64_t source, std::uint64_t target, float weight = 1.0f,
                       const std::string& label = "related") {
    EXPECT_TRUE(store_.upsert_edge(source, target, label, Json(), weight));
    return *this;
  }
  // An edge the write path refuses (a weight that is not finite), placed straight into the store's lists:
  // the analytics must still cope with whatever a loaded file holds.
  AnalyticsGraph& raw_edge(std::uint64_t source, std::uint64_t target, float weight,
                           const std::string& label = "related") {
    MemTableTestAccess::edges(store_).raw_out_lists()[source].push_back(Edge{target, label, weight, Json()});
    return *this;
  }

  GraphView view() const { return store_.graph_view(); }
  MemTable<float>& store() { return store_; }

 private:
  MemTable<float> store_;
};

// A random multigraph on ids first, first + stride, ...: two labels, some self-loops, and with
// `odd_weights` some weights the label propagation must not count (0, negative, infinite, NaN).
inline std::vector<std::uint64_t> random_graph(AnalyticsGraph& g, std::size_t n, std::size_t edges,
                                               std::uint32_t seed, std::uint64_t first = 1,
                                               std::uint64_t stride = 1, bool odd_weights = false) {
  std::vector<std::uint64_t> ids(n);
  for (std::size_t i = 0; i < n; ++i) {
    ids[i] = first + i * stride;
    g.add_node(ids[i]);
  }
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::size_t> pick(0, n - 1);
  std::uniform_real_distribution<float> weight(0.1f, 3.0f);
  const float odd[] = {0.0f, -1.0f, std::numeric_limits<float>::infinity(), std::nanf("")};
  for (std::size_t e = 0; e < edges; ++e) {
    // Skewed sources: a few hubs and many light nodes, like the graphs the analytics meet.
    const std::size_t s = std::min(pick(rng), pick(rng));
    const std::size_t t = pick(rng);
    const std::string label = (rng() & 3) == 0 ? "b" : "a";
    if (odd_weights && (rng() % 16) == 0)
      g.raw_edge(ids[s], ids[t], odd[rng() % 4], label);
    else
      g.edge(ids[s], ids[t], weight(rng), label);
  }
  return ids;
}

// Runs f inside a TBB arena of `threads` threads, as the query pool would.
template <class F>
auto in_arena(int threads, F&& f) {
  tbb::task_arena arena(threads);
  return arena.execute(std::forward<F>(f));
}

}  // namespace vizodozav::testing
