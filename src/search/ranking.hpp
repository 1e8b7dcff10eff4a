// Rankings that flow between the search stages, and the one ordering rule they share.
//
// Scores are ordered best first; two scores that are neither greater nor smaller than each other (+0 and
// −0) rank together, and NaN ranks after every number, so the order is a strict weak order whatever the
// scores hold (the landed rule of brute_force::sort_and_truncate). Equal scores go by ascending node id,
// so that no result depends on a hash map's iteration order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "node.hpp"

namespace vizodozav {

// (node id, score) pairs, best first; positions are the ranks that rank fusion reads.
using Ranking = std::vector<std::pair<std::uint64_t, float>>;
// Node id → fused score, filled by rank fusion and the residual stage, read by seed aggregation.
using FusedScores = std::unordered_map<std::uint64_t, float>;

// Descending key = ranking order: ±0 share a key, NaN takes the lowest.
std::int64_t score_rank_key(float score);

// Orders best first, equal scores by ascending id, and keeps the first k (k may exceed the size).
void rank_and_truncate(std::vector<SearchHit>& hits, std::size_t k);
void rank_and_truncate(Ranking& ranking, std::size_t k);
// The same under the IEEE total order of the scores (−0 below +0, −NaN first, +NaN last), ties by id.
void rank_total_order_and_truncate(Ranking& ranking, std::size_t k);

}  // namespace vizodozav
