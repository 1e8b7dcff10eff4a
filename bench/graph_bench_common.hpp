// Shared by the graph benchmarks: one directed power-law graph from a fixed seed (R-MAT), with no
// self-loops and no duplicate edges, and a loader into a MemTable. Every benchmark that races a peer
// library loads the same edge list into both, so the peer and the engine see identical graphs.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "json.hpp"
#include "storage/memtable.hpp"

namespace vizodozav::bench {

struct PowerLawGraph {
  std::uint64_t nodes = 0;                                    // ids 1..nodes (0 is reserved by the store)
  std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;  // (source, target), generation order
};

// R-MAT (a, b, c, d) = (0.57, 0.19, 0.19, 0.05) on 2^scale nodes, scale chosen so that the mean out-degree
// is about `avg_degree`. Node numbers are scattered by a fixed permutation so that hubs are not the
// smallest ids. Deterministic for a given (edges, seed, avg_degree) on every platform: the draws use the
// raw 64-bit output of mt19937_64, never a library distribution.
inline PowerLawGraph make_power_law_graph(std::size_t target_edges, std::uint64_t seed = 20260601,
                                          double avg_degree = 8.0) {
  PowerLawGraph g;
  int scale = 1;
  while (static_cast<double>(std::uint64_t{1} << scale) * avg_degree < static_cast<double>(target_edges)) ++scale;
  const std::uint64_t n = std::uint64_t{1} << scale;
  g.nodes = n;
  std::mt19937_64 rng(seed);
  auto unit = [&rng] { return static_cast<double>(rng() >> 11) * 0x1.0p-53; };
  std::vector<std::uint64_t> perm(n);
  std::iota(perm.begin(), perm.end(), std::uint64_t{1});
  for (std::uint64_t i = n - 1; i > 0; --i) std::swap(perm[i], perm[rng() % (i + 1)]);

  std::unordered_set<std::uint64_t> seen;
  seen.reserve(target_edges * 2);
  g.edges.reserve(target_edges);
  while (g.edges.size() < target_edges) {
    std::uint64_t u = 0, v = 0;
    for (int bit = 0; bit < scale; ++bit) {
      const double r = unit();
      u <<= 1;
      v <<= 1;
      if (r < 0.57) {
      } else if (r < 0.76) {
        v |= 1;
      } else if (r < 0.95) {
        u |= 1;
      } else {
        u |= 1;
        v |= 1;
      }
    }
    if (u == v) continue;
    if (!seen.insert(u * n + v).second) continue;
    g.edges.emplace_back(perm[u], perm[v]);
  }
  return g;
}

// The node with the most out-edges (smallest id on ties): the start of "full reach" runs.
inline std::uint64_t hub_node(const PowerLawGraph& g) {
  std::vector<std::uint32_t> deg(g.nodes + 1, 0);
  for (const auto& e : g.edges) ++deg[e.first];
  return static_cast<std::uint64_t>(std::max_element(deg.begin(), deg.end()) - deg.begin());
}

// Loads every node (a one-element vector, empty payload) and every edge with one label into the store.
template <class T>
void load_into(MemTable<T>& store, const PowerLawGraph& g, const std::string& label = "related") {
  const std::vector<T> v(store.dim(), T(1));
  for (std::uint64_t id = 1; id <= g.nodes; ++id) {
    if (!store.insert_with_id(id, v, Json::object())) {
      std::fprintf(stderr, "insert %llu failed\n", static_cast<unsigned long long>(id));
      std::exit(1);
    }
  }
  for (const auto& [s, t] : g.edges) {
    if (!store.upsert_edge(s, t, label, Json(), 1.0f)) {
      std::fprintf(stderr, "edge %llu->%llu failed\n", static_cast<unsigned long long>(s),
                   static_cast<unsigned long long>(t));
      std::exit(1);
    }
  }
}

using BenchClock = std::chrono::steady_clock;

inline double ms_since(BenchClock::time_point t0) {
  return std::chrono::duration<double, std::milli>(BenchClock::now() - t0).count();
}

inline double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace vizodozav::bench
