// Exact top-k over the whole store: every live vector is scored with the element type's similarity on
// the data-parallel pool, each piece keeping a bounded list of its best candidates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "node.hpp"

namespace vizodozav {

template <class T>
class MemTable;

// One entry of a bounded top-k list.
struct Candidate {
  std::uint64_t id = 0;
  float score = 0.0f;
};

// a is better than b: a greater score under IEEE totalOrder, or the identical score and a smaller id.
// A strict total order on candidates with distinct ids, NaN included.
bool candidate_better(const Candidate& a, const Candidate& b);

// Offers a candidate to a bounded list of at most k entries, kept as a heap whose root is the worst
// entry. A full list takes the candidate only when it is better than the worst, which it replaces; so
// the kept entries are the k best offered, whatever the order of offering.
void insert_candidate(std::vector<Candidate>& list, std::uint64_t id, std::size_t k, float score);

namespace exact {

// The min(k, slot count) best live nodes by similarity to `query`, best first (score descending under
// totalOrder, equal scores by ascending id), each with a copy of its payload. Non-finite scores never
// enter the result. The caller holds the store lock (shared) and has checked the query's length
// against the dimension and k >= 1.
template <class T>
std::vector<SearchHit> search(const MemTable<T>& store, std::span<const T> query, std::size_t k);

}  // namespace exact
}  // namespace vizodozav
