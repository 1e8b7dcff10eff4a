#include "index/exact.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "f16.hpp"
#include "index/scan_kernel.hpp"
#include "storage/memtable.hpp"
#include "total_order.hpp"
#include "vector.hpp"

namespace vizodozav {

bool candidate_better(const Candidate& a, const Candidate& b) {
  const auto ka = total_order_key(a.score), kb = total_order_key(b.score);
  return ka > kb || (ka == kb && a.id < b.id);
}

void insert_candidate(std::vector<Candidate>& list, std::uint64_t id, std::size_t k, float score) {
  // Heap ordered by "better", so the front is the worst held candidate.
  const Candidate c{id, score};
  if (list.size() < k) {
    list.push_back(c);
    std::push_heap(list.begin(), list.end(), candidate_better);
    return;
  }
  if (k == 0 || !candidate_better(c, list.front())) return;
  std::pop_heap(list.begin(), list.end(), candidate_better);
  list.back() = c;
  std::push_heap(list.begin(), list.end(), candidate_better);
}

namespace exact {

namespace {

// One piece of the scan: its own bounded list; pieces are joined by offering the right-hand list into
// the left-hand one.
template <class T>
struct TopKPiece {
  const MemTable<T>& store;
  const QueryScorer<T>& scorer;
  std::size_t k;
  std::vector<Candidate> list;

  TopKPiece(const MemTable<T>& s, const QueryScorer<T>& q, std::size_t bound)
      : store(s), scorer(q), k(bound) {
    list.reserve(k);
  }
  TopKPiece(TopKPiece& o, tbb::split) : TopKPiece(o.store, o.scorer, o.k) {}

  void offer(std::uint64_t id, float s) {
    if constexpr (!std::is_same_v<T, std::uint64_t>) {
      if (!std::isfinite(s)) return;
    }
    // Rejections cost one comparison with the worst held candidate; only a candidate that would be
    // kept pays for the liveness probe.
    if (list.size() == k && !candidate_better(Candidate{id, s}, list.front())) return;
    if (!store.payloads().contains(id)) return;
    insert_candidate(list, id, k, s);
  }

  // The slot's vector when the slot holds a node and can be read (free slots are skipped unscored).
  const T* readable(std::size_t slot) const {
    if (store.slot_ids()[slot] == 0) return nullptr;
    const auto v = store.vectors().get(slot);
    return v ? v->data() : nullptr;
  }

  // Scores the slots whose rows are non-null (at least one), four at a time.
  void score_batch(const std::size_t slots[4], const T* rows[4]) {
    std::size_t first = 4;
    for (std::size_t j = 0; j < 4 && first == 4; ++j)
      if (rows[j] != nullptr) first = j;
    if (first == 4) return;
    const T* padded[4];
    for (std::size_t j = 0; j < 4; ++j) padded[j] = rows[j] != nullptr ? rows[j] : rows[first];
    float scores[4];
    scorer.score4(padded, scores);
    for (std::size_t j = 0; j < 4; ++j)
      if (rows[j] != nullptr) offer(store.slot_ids()[slots[j]], scores[j]);
  }

  void operator()(const tbb::blocked_range<std::size_t>& r) {
    // The range is walked as four quarters side by side: four sequential streams through memory, which
    // the hardware prefetches far better than four neighbouring vectors read in turn. The order in which
    // candidates are offered does not change the kept set.
    const std::size_t quarter = r.size() / 4;
    std::size_t slots[4];
    const T* rows[4];
    for (std::size_t i = 0; i < quarter; ++i) {
      for (std::size_t j = 0; j < 4; ++j) {
        slots[j] = r.begin() + j * quarter + i;
        rows[j] = readable(slots[j]);
      }
      score_batch(slots, rows);
    }
    for (std::size_t slot = r.begin() + 4 * quarter; slot < r.end(); slot += 4) {
      for (std::size_t j = 0; j < 4; ++j) {
        slots[j] = slot + j;
        rows[j] = slot + j < r.end() ? readable(slot + j) : nullptr;
      }
      score_batch(slots, rows);
    }
  }

  void join(TopKPiece& rhs) {
    for (const Candidate& c : rhs.list) insert_candidate(list, c.id, k, c.score);
  }
};

}  // namespace

template <class T>
std::vector<SearchHit> search(const MemTable<T>& store, std::span<const T> query, std::size_t k) {
  const std::size_t n = store.slot_ids().size();
  if (n == 0 || k == 0) return {};
  const std::size_t bound = std::min(k, n);
  const QueryScorer<T> scorer(query, store.dim());
  TopKPiece<T> body(store, scorer, bound);
  tbb::parallel_reduce(tbb::blocked_range<std::size_t>(0, n, 256), body);

  std::vector<Candidate>& best = body.list;
  std::sort(best.begin(), best.end(), candidate_better);
  std::vector<SearchHit> hits;
  hits.reserve(best.size());
  for (const Candidate& c : best) {
    auto it = store.payloads().find(c.id);
    if (it == store.payloads().end()) continue;
    hits.push_back(SearchHit{c.id, c.score, it->second.get()});
  }
  return hits;
}

template std::vector<SearchHit> search(const MemTable<float>&, std::span<const float>, std::size_t);
template std::vector<SearchHit> search(const MemTable<f16>&, std::span<const f16>, std::size_t);
template std::vector<SearchHit> search(const MemTable<std::uint64_t>&, std::span<const std::uint64_t>,
                                       std::size_t);

}  // namespace exact
}  // namespace vizodozav
