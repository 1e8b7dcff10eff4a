// Filtered brute-force scan: the exact recall of the search pipeline. Every slot the caller's
// eligibility test admits is scored on the data-parallel pool, and every hit at or above a minimum
// score is kept; `sort_and_truncate` then ranks them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "node.hpp"

namespace vizodozav::brute_force {

// Slot number to the id of an admitted node, or none to skip the slot without scoring it. Called from
// several threads at once.
using Eligibility = std::function<std::optional<std::uint64_t>(std::size_t slot)>;

// `flat` holds slot i's vector at elements [i*dim, (i+1)*dim) (the last chunk may be shorter). Returns
// the admitted hits with score >= min_score (a NaN score never passes), in ascending slot order, each
// with a null payload. Empty when `flat` is empty or dim is 0.
template <class T>
std::vector<SearchHit> search_filter_map(std::span<const T> flat, std::size_t dim, std::span<const T> query,
                                         float min_score, const Eligibility& eligible);

// Stable sort by score, highest first, then the first k. Scores that are neither greater nor smaller
// (so +0 and -0) keep their input order; NaN scores rank after every number.
std::vector<SearchHit> sort_and_truncate(std::vector<SearchHit> hits, std::size_t k);

}  // namespace vizodozav::brute_force
