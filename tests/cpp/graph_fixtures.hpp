// Small graphs for the graph algorithm tests: a store of one-dimensional nodes and labelled edges.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "storage/memtable.hpp"

namespace vizodozav::testing_graph {

struct E {
  std::uint64_t s, t;
  std::string label = "related";
  float weight = 1.0f;
};

inline MemTable<float> make_graph(std::vector<std::uint64_t> nodes, const std::vector<E>& edges) {
  MemTable<float> store(1);
  const std::vector<float> v{1.0f};
  for (std::uint64_t id : nodes) EXPECT_TRUE(store.insert_with_id(id, v, Json::object()));
  for (const E& e : edges) EXPECT_TRUE(store.upsert_edge(e.s, e.t, e.label, Json(), e.weight));
  return store;
}

inline std::vector<std::uint64_t> range_ids(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> v;
  for (std::uint64_t i = first; i <= last; ++i) v.push_back(i);
  return v;
}

// A random directed graph on ids 1..n with about n * degree edges, no self-loops.
inline std::vector<E> random_edges(std::uint64_t n, double degree, std::uint64_t seed,
                                   std::vector<std::string> labels = {"related"}) {
  std::mt19937_64 rng(seed);
  std::vector<E> out;
  const auto m = static_cast<std::uint64_t>(static_cast<double>(n) * degree);
  for (std::uint64_t i = 0; i < m; ++i) {
    std::uint64_t s = rng() % n + 1, t = rng() % n + 1;
    if (s == t) continue;
    out.push_back(E{s, t, labels[rng() % labels.size()], 1.0f});
  }
  return out;
}

}  // namespace vizodozav::testing_graph
