// Small stores for the search-stage tests: nodes with chosen vectors and payloads, edges, and the
// rankings reduced to what the stages pass on.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "json.hpp"
#include "log_capture.hpp"
#include "node.hpp"
#include "search/ranking.hpp"
#include "storage/memtable.hpp"

namespace vizodozav::testing {

template <class T>
void add_node(MemTable<T>& s, std::uint64_t id, std::vector<T> v, Json payload = Json::object()) {
  ASSERT_TRUE(s.insert_with_id(id, v, std::move(payload)).has_value()) << id;
}

template <class T>
void add_edge(MemTable<T>& s, std::uint64_t from, std::uint64_t to, float w, std::string label = "related") {
  ASSERT_TRUE(s.upsert_edge(from, to, std::move(label), Json(), w).has_value()) << from << "->" << to;
}

inline std::vector<std::uint64_t> ids_of(const std::vector<SearchHit>& hits) {
  std::vector<std::uint64_t> out;
  for (const SearchHit& h : hits) out.push_back(h.id);
  return out;
}

inline std::vector<std::uint64_t> ids_of(const Ranking& r) {
  std::vector<std::uint64_t> out;
  for (const auto& p : r) out.push_back(p.first);
  return out;
}

// n random f32 vectors of `dim` around a few centres, ids 1..n, payload {"i": id, "even": id % 2 == 0}.
inline MemTable<float> random_store(std::size_t n, std::size_t dim, std::uint64_t seed) {
  MemTable<float> s(dim);
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> centres(4, std::vector<float>(dim));
  for (auto& c : centres)
    for (float& x : c) x = normal(rng);
  for (std::size_t i = 1; i <= n; ++i) {
    std::vector<float> v(dim);
    const auto& c = centres[rng() % centres.size()];
    for (std::size_t d = 0; d < dim; ++d) v[d] = c[d] + 0.5f * normal(rng);
    Json p = Json::object();
    p["i"] = i;
    p["even"] = i % 2 == 0;
    EXPECT_TRUE(s.insert_with_id(i, v, std::move(p)).has_value());
  }
  return s;
}

// Log lines captured since construction that contain `needle`.
class LogWatch {
 public:
  LogWatch() : mark_(test_support::capture_log().size()) {}
  std::size_t count(std::string_view needle) const {
    const auto lines = test_support::capture_log().lines();
    std::size_t n = 0;
    for (std::size_t i = mark_; i < lines.size(); ++i)
      if (lines[i].find(needle) != std::string::npos) ++n;
    return n;
  }
  std::vector<std::string> lines() const {
    const auto all = test_support::capture_log().lines();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(mark_, all.size())), all.end());
  }

 private:
  std::size_t mark_;
};

}  // namespace vizodozav::testing
