#include "search/vector_recall.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <string>
#include <type_traits>

#include "checked.hpp"
#include "index/scan_kernel.hpp"
#include "log.hpp"
#include "storage/memtable.hpp"
#include "storage/slot_vectors.hpp"
#include "vector.hpp"

namespace vizodozav {

namespace {

// The store's fields this stage reads directly (no method offers them); every other read goes through
// the store's methods.
template <class T>
struct SlotTables {
  std::span<const std::uint64_t> slot_ids;   // slot → node id, 0 for a free slot
  std::span<const std::uint64_t> fast_tags;  // slot → fast-tag mask; may be shorter than slot_ids
  std::span<const T> flat;                   // every slot's vector back to back
  const DuROro* index;                       // the graph index, or null
  static SlotTables of(const MemTable<T>& s) {
    return SlotTables{s.slot_ids(), s.fast_tags(), s.vectors().contiguous(), s.duroro() ? &*s.duroro() : nullptr};
  }
  static std::optional<std::span<const T>> vector_at(const MemTable<T>& s, std::size_t slot) {
    return s.vectors().get(slot);
  }
};

std::uint64_t must_have_mask(const std::optional<Filter>& filter) {
  return filter ? filter->extract_must_have_mask() : 0;
}

// Scores are cosines of the 32-bit-float forms; for f32 the stored vector is used in place.
template <class T>
float cosine_as_f32(std::span<const float> query, std::span<const T> v, std::vector<float>& scratch) {
  if constexpr (std::is_same_v<T, float>) {
    return cosine_f32(query.data(), v.data(), v.size());
  } else {
    widen_to_f32(v, scratch);
    return cosine_f32(query.data(), scratch.data(), scratch.size());
  }
}

}  // namespace

template <class T>
void widen_to_f32(std::span<const T> vector, std::vector<float>& out) {
  out.resize(vector.size());
  VectorType<T>::widen(vector, out.data());
}

namespace {
template <class T>
std::optional<std::uint64_t> eligible_in(const SlotTables<T>& t, const MemTable<T>& store,
                                         const std::optional<Filter>& filter, std::uint64_t must_have,
                                         std::size_t slot) {
  if (slot >= t.slot_ids.size()) return std::nullopt;
  const std::uint64_t id = t.slot_ids[slot];
  if (id == 0) return std::nullopt;
  if (must_have != 0 && slot < t.fast_tags.size() && (t.fast_tags[slot] & must_have) != must_have)
    return std::nullopt;
  // Without a filter only membership counts: no need to reach the parsed payload. A slot names a node
  // that is gone only after the store placed that id in a second slot (see displaced_slots); until then
  // the slot's id alone says the node is live.
  if (!filter)
    return store.displaced_slots() == 0 || store.contains(id) ? std::optional<std::uint64_t>(id) : std::nullopt;
  const Json* payload = store.get_payload(id);
  if (payload == nullptr || !filter->matches(*payload)) return std::nullopt;
  return id;
}
}  // namespace

template <class T>
std::optional<std::uint64_t> eligible_node_id(const MemTable<T>& store, const std::optional<Filter>& filter,
                                              std::uint64_t must_have, std::size_t slot) {
  return eligible_in(SlotTables<T>::of(store), store, filter, must_have, slot);
}

template <class T>
bool matches_payload_filter(const MemTable<T>& store, const std::optional<Filter>& filter, std::uint64_t id) {
  if (id == 0) return false;
  if (!filter) return store.contains(id);
  const Json* payload = store.get_payload(id);
  return payload != nullptr && filter->matches(*payload);
}

namespace {

// Slots per piece of the parallel scan. A piece keeps its best R hits, testing payloads only when a hit
// enters its list: with R 80 that is about 80 × (1 + ln(8192 / 80)) ≈ 450 tests per 8192 slots.
constexpr std::size_t SCAN_PIECE_SLOTS = 8192;

// One kept hit of the exact scan. Ranking order: higher key first, then the lower slot, which is the
// order of a stable sort by score over the slots in ascending order.
struct ScanHit {
  std::int64_t key;
  std::size_t slot;
  std::uint64_t id;
  float score;
};
bool scan_better(const ScanHit& a, const ScanHit& b) { return a.key > b.key || (a.key == b.key && a.slot < b.slot); }

// The best k hits of one piece, kept in a heap whose front is the worst held.
template <class T>
struct ScanPiece {
  const SlotTables<T>& tables;
  const MemTable<T>& store;
  const std::optional<Filter>& filter;
  std::uint64_t mask;
  float min_score;
  std::size_t k;
  std::vector<ScanHit> kept;

  // The tests that need no payload: an id in the slot and the must-have bits.
  bool may_hold_node(std::size_t slot) const {
    if (tables.slot_ids[slot] == 0) return false;
    return mask == 0 || slot >= tables.fast_tags.size() || (tables.fast_tags[slot] & mask) == mask;
  }

  // A scored slot: the payload tests run only for a hit that would be kept, which gives the same hits as
  // testing every slot first (the tests are pure), at a fraction of the payload look-ups.
  void offer(std::size_t slot, float score) {
    if (!(score >= min_score)) return;  // NaN fails too
    const ScanHit h{score_rank_key(score), slot, tables.slot_ids[slot], score};
    const bool full = kept.size() >= k;
    if (full && !scan_better(h, kept.front())) return;
    if (!eligible_in(tables, store, filter, mask, slot)) return;
    if (full) {
      std::pop_heap(kept.begin(), kept.end(), scan_better);
      kept.back() = h;
    } else {
      kept.push_back(h);
    }
    std::push_heap(kept.begin(), kept.end(), scan_better);
  }
};

}  // namespace

namespace {

// Every slot's vector back to back, read slot by slot from the mapped base and the delta: the layout of the
// merged copy, for a scan that finds that copy out of date. A search run from a hook of a search of the
// same store cannot bring the copy up to date (that needs the write lock, and this thread holds the read
// lock further up); it scans this private copy instead. A slot that cannot be read stays zero.
template <class T>
std::vector<T> slots_back_to_back(const VecPool<T>& pool, std::size_t dim) {
  std::vector<T> out(pool.slot_count() * dim);
  for (std::size_t slot = 0; slot < pool.slot_count(); ++slot)
    if (const std::optional<std::span<const T>> v = pool.get(slot); v && v->size() == dim)
      std::copy(v->begin(), v->end(), out.begin() + static_cast<std::ptrdiff_t>(slot * dim));
  return out;
}

}  // namespace

template <class T>
std::vector<SearchHit> brute_force_pipeline(const MemTable<T>& store, const SearchConfig& config,
                                            std::span<const T> query, std::span<const T> flat, std::size_t dim) {
  const std::uint64_t mask = must_have_mask(config.payload_filter);
  std::vector<T> private_copy;
  const VecPool<T>& pool = store.vectors();
  if (pool.has_mapping() && pool.base_count() != 0 && !pool.merged_valid() &&
      flat.data() == pool.contiguous().data() && dim == pool.dim()) {
    private_copy = slots_back_to_back(pool, dim);
    flat = private_copy;
  }
  if (flat.empty() || dim == 0) return {};
  const SlotTables<T> t = SlotTables<T>::of(store);
  // Chunk i is slot i; the last chunk may be shorter. Only slots the slot table knows can hold a node.
  const std::size_t slots = std::min((flat.size() - 1) / dim + 1, t.slot_ids.size());
  const std::size_t whole = flat.size() / dim;
  // No result is longer than the slots scanned, so R is clamped to them before it sizes anything.
  const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(effective_recall_k(config), slots));
  if (k == 0) return {};
  const std::size_t pieces = (slots + SCAN_PIECE_SLOTS - 1) / SCAN_PIECE_SLOTS;
  std::vector<std::vector<ScanHit>> found(pieces);
  const QueryScorer<T> scorer(query, dim);

  // Runs in the arena of the calling thread: a pool worker's own arena during batch search.
  tbb::parallel_for(std::size_t{0}, pieces, [&](std::size_t p) {
    const std::size_t begin = p * SCAN_PIECE_SLOTS, end = std::min(slots, begin + SCAN_PIECE_SLOTS);
    ScanPiece<T> piece{t, store, config.payload_filter, mask, config.min_score, std::min(k, end - begin), {}};
    piece.kept.reserve(piece.k);
    const T* rows[4];
    std::size_t held_slots[4];
    float scores[4];
    std::size_t held = 0;
    const auto flush = [&] {
      for (std::size_t j = held; j < 4; ++j) rows[j] = rows[0];
      scorer.score4(rows, scores);
      for (std::size_t j = 0; j < held; ++j) piece.offer(held_slots[j], scores[j]);
      held = 0;
    };
    for (std::size_t slot = begin; slot < end; ++slot) {
      if (!piece.may_hold_node(slot)) continue;  // skipped before any scoring
      if (slot >= whole) {                        // a short last chunk: scored alone over the common length
        piece.offer(slot, VectorType<T>::similarity(query, flat.subspan(slot * dim)));
        continue;
      }
      rows[held] = flat.data() + slot * dim;
      held_slots[held] = slot;
      if (++held == 4) flush();
    }
    if (held > 0) flush();
    found[p] = std::move(piece.kept);
  });

  std::vector<ScanHit> all;
  for (auto& f : found) all.insert(all.end(), f.begin(), f.end());
  const std::size_t kept = std::min(k, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(kept), all.end(), scan_better);
  std::vector<SearchHit> hits;
  hits.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) hits.push_back(SearchHit{all[i].id, all[i].score, Json()});
  return hits;
}

namespace {

// The rescoring of the DuROro route's candidates: the eligibility tests of every candidate first (their
// payload-map look-ups are independent of each other, so they overlap), fetching each eligible vector as
// it is found, then the cosines four at a time through the exact scan's scorer, which computes the query's
// norm once; each score is bit-identical to the cosine of the f32 forms taken one candidate at a time.
template <class T>
struct RescoreBatch {
  const SlotTables<T>& tables;
  const MemTable<T>& store;
  const std::optional<Filter>& filter;
  std::uint64_t mask;
  std::span<const T> query;
  std::span<const float> query_f32;

  void operator()(std::span<const std::uint64_t> slots, std::span<std::optional<float>> scores) const {
    // A u64 store rescores the words' float values by cosine, not by the exact scan's equal bits.
    if constexpr (std::is_same_v<T, std::uint64_t>) {
      std::vector<float> scratch;
      for (std::size_t i = 0; i < slots.size(); ++i) {
        const std::optional<std::span<const T>> v = vector_of(slots[i]);
        if (v) scores[i] = cosine_as_f32<T>(query_f32, *v, scratch);
      }
    } else {
      thread_local std::vector<std::pair<std::size_t, const T*>> eligible;
      eligible.clear();
      for (std::size_t i = 0; i < slots.size(); ++i) {
        const std::optional<std::span<const T>> v = vector_of(slots[i]);
        if (!v) continue;
        const char* bytes = reinterpret_cast<const char*>(v->data());
        for (std::size_t off = 0; off < v->size_bytes(); off += 64) __builtin_prefetch(bytes + off);
        eligible.emplace_back(i, v->data());
      }
      const QueryScorer<T> scorer(query, query.size());
      const T* rows[4];
      float out[4];
      for (std::size_t g = 0; g < eligible.size(); g += 4) {
        const std::size_t held = std::min<std::size_t>(4, eligible.size() - g);
        for (std::size_t j = 0; j < 4; ++j) rows[j] = eligible[g + std::min(j, held - 1)].second;
        scorer.score4(rows, out);
        for (std::size_t j = 0; j < held; ++j) scores[eligible[g + j].first] = out[j];
      }
    }
  }

  // The candidate's vector when the slot passes eligible_node_id and holds a readable vector of the
  // query's length; nothing drops the candidate.
  std::optional<std::span<const T>> vector_of(std::uint64_t slot) const {
    if (!eligible_in(tables, store, filter, mask, static_cast<std::size_t>(slot))) return std::nullopt;
    const std::optional<std::span<const T>> v = SlotTables<T>::vector_at(store, static_cast<std::size_t>(slot));
    if (!v || v->size() != query_f32.size()) return std::nullopt;
    return v;
  }
};

}  // namespace

template <class T>
std::vector<SearchHit> duroro_pipeline(const MemTable<T>& store, const SearchConfig& config,
                                       std::span<const T> query) {
  const SlotTables<T> t = SlotTables<T>::of(store);
  std::vector<float> q;
  widen_to_f32(query, q);
  const std::uint64_t r = effective_recall_k(config);
  const std::uint64_t mask = must_have_mask(config.payload_filter);
  const auto& filter = config.payload_filter;

  std::vector<std::pair<std::uint64_t, float>> candidates;
  std::vector<std::uint64_t> candidate_slots;
  const DuROro* index = t.index;
  if (index != nullptr && index->node_count() > 0 && q.size() == index->dim()) {
    // The index never returns more than it holds nor rescores more than its beam can reach, so k = 2R and
    // ef = 8R clamped to its node count give the same candidates as the unclamped values.
    const std::uint64_t n = index->node_count();
    const auto k = static_cast<std::size_t>(std::min(saturating_mul(r, 2), n));
    const auto ef = static_cast<std::size_t>(std::min(saturating_mul(r, 8), n));
    const RescoreBatch<T> rescore{t, store, filter, mask, query, q};
    // f32 and f16 stores walk layer 0 by the exact cosine to the stored vectors, which finds the same
    // recall at a far narrower beam than the signatures; u64 stores navigate by signatures.
    if constexpr (std::is_same_v<T, std::uint64_t>) {
      candidates = index->search_with_batch_scorer(q, k, ef, rescore, &candidate_slots);
    } else {
      candidates = index->search_exact_walk(q, k, ef, slot_vectors(store), rescore, &candidate_slots);
    }
  }

  std::vector<SearchHit> hits;
  hits.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& [id, score] = candidates[i];
    if (!(score >= config.min_score)) continue;  // NaN fails too
    // A scored candidate passed eligible_in at its slot, which tests the filter on the slot's id: when
    // that is the id the index returns, the test below would give the same answer, so it is skipped.
    const std::uint64_t slot = candidate_slots[i];
    const bool tested = slot < t.slot_ids.size() && t.slot_ids[slot] == id;
    if (!tested && !matches_payload_filter(store, filter, id)) continue;
    hits.push_back(SearchHit{id, score, Json()});
  }
  rank_and_truncate(hits, static_cast<std::size_t>(std::min<std::uint64_t>(r, hits.size())));

  if (filter && hits.size() < config.top_k) {
    if (log::enabled(log::Level::Debug, PIPELINE_LOG_TARGET))
      log::emit(log::Level::Debug, PIPELINE_LOG_TARGET,
                "DuROro 过滤结果不足，回退精确扫描 (Insufficient filtered DuROro results, falling back to exact scan)",
                {{"returned", std::to_string(hits.size())}, {"requested", std::to_string(config.top_k)}});
    return brute_force_pipeline(store, config, query, t.flat, store.dim());
  }
  return hits;
}

template <class T>
bool vector_recall_scans(const MemTable<T>& store, const SearchConfig& config) {
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    return true;
  } else {
    return config.force_brute_force || !store.duroro();
  }
}

template <class T>
void recall_vector_ranked(const MemTable<T>& store, const SearchConfig& config,
                          std::optional<std::span<const T>> query, Ranking& ranking) {
  if (!query) return;
  const SlotTables<T> t = SlotTables<T>::of(store);
  const std::vector<SearchHit> hits = vector_recall_scans(store, config)
                                          ? brute_force_pipeline(store, config, *query, t.flat, store.dim())
                                          : duroro_pipeline(store, config, *query);
  ranking.reserve(ranking.size() + hits.size());
  for (const SearchHit& h : hits) ranking.emplace_back(h.id, h.score);
}

#define VZ_INSTANTIATE(T)                                                                                  \
  template void widen_to_f32<T>(std::span<const T>, std::vector<float>&);                                 \
  template std::optional<std::uint64_t> eligible_node_id<T>(const MemTable<T>&, const std::optional<Filter>&, \
                                                            std::uint64_t, std::size_t);                  \
  template bool matches_payload_filter<T>(const MemTable<T>&, const std::optional<Filter>&, std::uint64_t); \
  template bool vector_recall_scans<T>(const MemTable<T>&, const SearchConfig&);                           \
  template void recall_vector_ranked<T>(const MemTable<T>&, const SearchConfig&,                          \
                                        std::optional<std::span<const T>>, Ranking&);                     \
  template std::vector<SearchHit> duroro_pipeline<T>(const MemTable<T>&, const SearchConfig&,             \
                                                     std::span<const T>);                                 \
  template std::vector<SearchHit> brute_force_pipeline<T>(const MemTable<T>&, const SearchConfig&,        \
                                                          std::span<const T>, std::span<const T>, std::size_t);
VZ_FOR_EACH_ELEMENT(VZ_INSTANTIATE)
#undef VZ_INSTANTIATE

}  // namespace vizodozav
