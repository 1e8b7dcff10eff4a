// Whole-graph statistics of a store: counts, per-label figures, mean and maximum degrees and degree
// histograms with fixed buckets. Computed by `MemTable::graph_stats` and cached in the store until its
// change counter moves.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "json.hpp"

namespace vizodozav {

struct LabelStats {
  std::uint64_t edge_count = 0;
  std::uint64_t distinct_source_count = 0;
  std::uint64_t distinct_target_count = 0;
  bool operator==(const LabelStats&) const = default;
};

// Degrees d with previous bound < d <= upper_bound.
struct DegreeBucket {
  std::uint64_t upper_bound = 0;
  std::uint64_t node_count = 0;
  bool operator==(const DegreeBucket&) const = default;
};

// Inclusive upper bounds of the eight histogram buckets (there is no bucket at 32).
inline constexpr std::array<std::uint64_t, 8> DEGREE_BUCKET_BOUNDS = {0, 1, 2, 4, 8, 16, 64, UINT64_MAX};

struct GraphStats {
  std::uint64_t node_count = 0;
  std::uint64_t edge_count = 0;  // saturates at 2^64 - 1
  std::uint64_t isolated_node_count = 0;
  std::uint64_t label_count = 0;
  double avg_out_degree = 0.0;
  double avg_in_degree = 0.0;  // always equal to avg_out_degree
  std::uint64_t max_out_degree = 0;
  std::uint64_t max_in_degree = 0;
  std::map<std::string, LabelStats> label_stats;  // by label bytes
  std::vector<DegreeBucket> out_degree_histogram;
  std::vector<DegreeBucket> in_degree_histogram;
  bool operator==(const GraphStats&) const = default;
};

// The 8-bucket histogram of a list of degrees; every bucket is present, also when empty.
std::vector<DegreeBucket> degree_histogram(std::vector<std::uint64_t> degrees);

// One member per field, named as the fields; counts unsigned, averages floats.
Json graph_stats_to_json(const GraphStats& stats);

}  // namespace vizodozav
