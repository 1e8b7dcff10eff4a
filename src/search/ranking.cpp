#include "search/ranking.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

#include "total_order.hpp"

namespace vizodozav {

std::int64_t score_rank_key(float s) {
  if (std::isnan(s)) return INT64_MIN;
  if (s == 0.0f) s = 0.0f;
  return total_order_key(s);
}

namespace {

// Sorts `items` (each with an id and a score reached through the accessors) and keeps the first k.
// Keys are computed once; the comparison is a strict total order on distinct ids.
template <class Item, class Id, class Rank>
void rank_items(std::vector<Item>& items, std::size_t k, Id id_of, Rank rank_of) {
  const std::size_t kept = std::min(k, items.size());
  if (kept == 0) {
    items.clear();
    return;
  }
  struct Key {
    std::int64_t rank;
    std::uint64_t id;
    std::size_t pos;
  };
  // Equal (score, id) pairs can only come from a caller that repeats an id; input order then decides. A
  // strict total order, so every selection method below gives the same result.
  const auto before = [](const Key& a, const Key& b) {
    if (a.rank != b.rank) return a.rank > b.rank;
    if (a.id != b.id) return a.id < b.id;
    return a.pos < b.pos;
  };
  // The usual input is already in this order (a ranking handed on from the stage before): then the first
  // k are the answer as they stand, and one pass over the keys saves the key list and the copy.
  bool in_order = true;
  Key prev{rank_of(items[0]), id_of(items[0]), 0};
  for (std::size_t i = 1; i < items.size() && in_order; ++i) {
    const Key key{rank_of(items[i]), id_of(items[i]), i};
    in_order = before(prev, key);
    prev = key;
  }
  if (in_order) {
    items.resize(kept);
    return;
  }
  std::vector<Key> keys;
  if (kept * 8 < items.size()) {
    // Few kept out of many (a text ranking over most documents): one pass with a bounded heap whose front is
    // the worst kept key.
    keys.reserve(kept);
    for (std::size_t i = 0; i < items.size(); ++i) {
      const Key key{rank_of(items[i]), id_of(items[i]), i};
      if (keys.size() < kept) {
        keys.push_back(key);
        std::push_heap(keys.begin(), keys.end(), before);
      } else if (before(key, keys.front())) {
        std::pop_heap(keys.begin(), keys.end(), before);
        keys.back() = key;
        std::push_heap(keys.begin(), keys.end(), before);
      }
    }
    std::sort(keys.begin(), keys.end(), before);
  } else {
    keys.resize(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) keys[i] = Key{rank_of(items[i]), id_of(items[i]), i};
    std::partial_sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(kept), keys.end(), before);
  }
  std::vector<Item> out;
  out.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) out.push_back(std::move(items[keys[i].pos]));
  items = std::move(out);
}

}  // namespace

void rank_and_truncate(std::vector<SearchHit>& hits, std::size_t k) {
  rank_items(
      hits, k, [](const SearchHit& h) { return h.id; }, [](const SearchHit& h) { return score_rank_key(h.score); });
}

void rank_and_truncate(Ranking& ranking, std::size_t k) {
  rank_items(
      ranking, k, [](const auto& p) { return p.first; }, [](const auto& p) { return score_rank_key(p.second); });
}

void rank_total_order_and_truncate(Ranking& ranking, std::size_t k) {
  rank_items(
      ranking, k, [](const auto& p) { return p.first; },
      [](const auto& p) { return static_cast<std::int64_t>(total_order_key(p.second)); });
}

}  // namespace vizodozav
