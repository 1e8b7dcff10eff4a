#include "index/duroro.hpp"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <atomic>
#include <functional>
#include <limits>

#include "index/bq_kernels.hpp"
#include "index/unit_scale.hpp"
#include "total_order.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// GCC 12 reports the undefined upper lanes that its own AVX-512 conversion and reduction intrinsics start
// from as possibly uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace vizodozav {

namespace {

using bqk::Key;
using bqk::key_pos;
using bqk::key_score;
using bqk::make_key;
using bqk::Metric;

// Inserts and the batch build choose neighbours by the build distance; searches navigate by the weighted
// distance (upper layers) and the Hamming score (layer 0).
constexpr Metric kBuild = Metric::LevelSq;

// What the hot routines read from the index.
struct Graph {
  const std::uint64_t* sigs;  // interleaved records, 2·w words each
  std::size_t w;
  std::size_t dim;
  std::uint64_t mask;
  const std::uint32_t* layer0;
  std::size_t stride;
  std::size_t n;
  const std::vector<std::vector<std::vector<std::uint32_t>>>* upper;
};

// The compact layer 1 (DuROro::Layer1) as the walk reads it.
struct Flat1 {
  const std::uint32_t* cells;
  std::size_t stride;
  const std::uint64_t* sigs;
  const std::uint32_t* position;
  std::size_t rows;
};

VZ_ALWAYS_INLINE bool test_and_set(std::uint64_t* visited, std::uint32_t p) {
  const std::uint64_t bit = std::uint64_t{1} << (p & 63);
  std::uint64_t& word = visited[p >> 6];
  if (word & bit) return true;
  word |= bit;
  return false;
}

template <std::size_t W>
VZ_ALWAYS_INLINE std::uint32_t weighted_to(const Graph& g, std::uint32_t p, const std::uint64_t* q) {
  const std::size_t w = W != 0 ? W : g.w;
  return bqk::weighted_interleaved<W>(g.sigs + p * 2 * w, q, w, g.mask, g.dim);
}
// Distance of stored position p to a record `q` (a query or another position) under `metric`.
template <std::size_t W>
VZ_ALWAYS_INLINE std::uint32_t metric_to(const Graph& g, Metric metric, std::uint32_t p,
                                         const std::uint64_t* q) {
  const std::size_t w = W != 0 ? W : g.w;
  const std::uint64_t* a = g.sigs + p * 2 * w;
  switch (metric) {
    case Metric::Weighted:
      return bqk::weighted_interleaved<W>(a, q, w, g.mask, g.dim);
    case Metric::Hamming:
      return bqk::hamming_interleaved<W>(a, q, w);
    default:
      return bqk::level_sq_interleaved<W>(a, q, w);
  }
}
template <std::size_t W>
VZ_ALWAYS_INLINE std::uint32_t hamming_to(const Graph& g, std::uint32_t p, const std::uint64_t* q) {
  const std::size_t w = W != 0 ? W : g.w;
  return bqk::hamming_interleaved<W>(g.sigs + p * 2 * w, q, w);
}
template <std::size_t W>
VZ_ALWAYS_INLINE void prefetch_sig(const Graph& g, std::uint32_t p) {
  const std::size_t w = W != 0 ? W : g.w;
  const std::uint64_t* rec = g.sigs + p * 2 * w;
  __builtin_prefetch(rec);
  if (2 * w * sizeof(std::uint64_t) > 64) __builtin_prefetch(rec + 8);
}

// A rescored candidate: its score, the score's total-order key, its position.
struct Kept {
  std::int32_t key;
  std::uint32_t pos;
  float score;
};

// Candidates up to this many are ordered by counting rather than sorted (see search_impl).
constexpr std::size_t kRankByCount = 64;

// A rescored candidate's place in the result order (higher score first, equal scores in position order)
// as one number, ascending in that order.
VZ_ALWAYS_INLINE std::int64_t rank_order(const Kept& k) {
  const std::uint32_t ascending = static_cast<std::uint32_t>(k.key) ^ 0x80000000u;  // the key's order, unsigned
  // (~ascending, pos) as an unsigned pair, its top bit flipped so that signed comparisons keep its order.
  return static_cast<std::int64_t>(((std::uint64_t{~ascending} << 32) | k.pos) ^ (std::uint64_t{1} << 63));
}

// The first cache lines of a layer-0 row: the degree and up to m0 neighbours.
VZ_ALWAYS_INLINE void prefetch_row(const Graph& g, std::uint32_t p) {
  const std::uint32_t* row = g.layer0 + static_cast<std::size_t>(p) * g.stride;
  __builtin_prefetch(row);
  __builtin_prefetch(row + 16);
  __builtin_prefetch(row + 32);
}

// Per-thread working memory of the searches; reused from query to query.
struct SearchScratch {
  Bitset visited;
  std::vector<Key> cand;
  std::vector<Key> res;
  std::vector<Key> out;
  std::vector<std::uint32_t> fresh;
  std::vector<std::uint64_t> query;  // interleaved query record
  std::vector<float> scaled_query;   // the query scaled near unit length for the walk by exact cosines
  std::vector<Kept> kept;
  std::vector<Key> seeds;
  std::vector<std::uint32_t> live;        // the rescored candidates' positions, in candidate order
  std::vector<std::uint64_t> live_slots;  // and their store slots
  std::vector<std::optional<float>> scores;
  std::vector<const void*> vecs;  // the vectors of one row's unvisited neighbours
  std::vector<std::uint32_t> nav_scores;  // and their walk scores
  bool busy = false;
};

thread_local SearchScratch t_scratch;

// Borrows this thread's scratch, or a private one when the thread is already inside a search (a scorer
// that searches again): the outer search's lists stay untouched.
class ScratchLease {
 public:
  ScratchLease() {
    if (!t_scratch.busy) {
      s_ = &t_scratch;
      s_->busy = true;
    } else {
      own_ = std::make_unique<SearchScratch>();
      s_ = own_.get();
    }
  }
  ~ScratchLease() {
    if (!own_) s_->busy = false;
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  SearchScratch& operator*() const { return *s_; }
  SearchScratch* operator->() const { return s_; }

 private:
  SearchScratch* s_ = nullptr;
  std::unique_ptr<SearchScratch> own_;
};

Graph make_graph(const DuROro& d) {
  const auto& bq = d.bq();
  return Graph{bq.records().data(), bq.words_per_vec(), d.dim(),         bqk::last_word_mask(d.dim()),
               d.layer0().data(),   d.layer0_stride(),  d.node_count(), &d.upper_layers()};
}

// ---- bodies, compiled once per instruction-set level and plane width ----

// Beam search of upper layer `level` from `entry` (weighted distance). Leaves the results in `out`,
// sorted ascending. The caller has checked that the layer exists.
template <std::size_t W, Metric metric>
VZ_ALWAYS_INLINE void upper_walk(const Graph& g, std::size_t level, const std::uint64_t* q, std::uint32_t entry,
                                 std::size_t ef, std::uint64_t* visited, std::vector<Key>& cand,
                                 std::vector<Key>& res, std::vector<Key>& out) {
  const auto& lists = (*g.upper)[level - 1];
  std::memset(visited, 0, ((g.n + 63) / 64) * sizeof(std::uint64_t));
  cand.clear();
  res.clear();
  const Key first = make_key(metric_to<W>(g, metric, entry, q), entry);
  test_and_set(visited, entry);
  bqk::min_heap_push(cand, first);
  bqk::max_heap_push(res, first);
  // Unvisited neighbours are gathered and their signatures fetched before any is scored, a batch at a time.
  constexpr std::size_t kBatch = 64;
  std::uint32_t fresh[kBatch];
  while (!cand.empty()) {
    const Key c = bqk::min_heap_pop(cand);
    if (res.size() >= ef && key_score(c) > key_score(res.front())) break;
    // The next candidate's list header was fetched when it was queued; fetch its cells now.
    if (!cand.empty()) __builtin_prefetch(lists[key_pos(cand.front())].data());
    const auto& list = lists[key_pos(c)];
    for (std::size_t start = 0; start < list.size(); start += kBatch) {
      const std::size_t end = std::min(list.size(), start + kBatch);
      std::size_t nf = 0;
      for (std::size_t i = start; i < end; ++i) {
        const std::uint32_t w = list[i];
        if (test_and_set(visited, w)) continue;
        prefetch_sig<W>(g, w);
        fresh[nf++] = w;
      }
      for (std::size_t i = 0; i < nf; ++i) {
        const std::uint32_t w = fresh[i];
        const std::uint32_t s = metric_to<W>(g, metric, w, q);
        if (res.size() >= ef && s >= key_score(res.front())) continue;
        const Key k = make_key(s, w);
        __builtin_prefetch(&lists[w]);
        bqk::min_heap_push(cand, k);
        bqk::bounded_insert(res, ef, k);
      }
    }
  }
  out.assign(res.begin(), res.end());
  std::sort(out.begin(), out.end());
}
// The walk compiled once per measure, so that no measure is chosen inside the loop.
template <std::size_t W>
VZ_ALWAYS_INLINE void upper_search(const Graph& g, Metric metric, std::size_t level, const std::uint64_t* q,
                                   std::uint32_t entry, std::size_t ef, std::uint64_t* visited,
                                   std::vector<Key>& cand, std::vector<Key>& res, std::vector<Key>& out) {
  switch (metric) {
    case Metric::Weighted:
      return upper_walk<W, Metric::Weighted>(g, level, q, entry, ef, visited, cand, res, out);
    case Metric::Hamming:
      return upper_walk<W, Metric::Hamming>(g, level, q, entry, ef, visited, cand, res, out);
    default:
      return upper_walk<W, Metric::LevelSq>(g, level, q, entry, ef, visited, cand, res, out);
  }
}
VZ_ISA_VARIANTS(void, upper_search,
                (const Graph& g, Metric metric, std::size_t level, const std::uint64_t* q,
                 std::uint32_t entry, std::size_t ef, std::uint64_t* visited, std::vector<Key>& cand,
                 std::vector<Key>& res, std::vector<Key>& out),
                (g, metric, level, q, entry, ef, visited, cand, res, out))

// The beam over the compact layer 1 by the weighted distance, from member `entry`; leaves (distance,
// position) keys in `out`, unsorted. `visited` covers the members.
template <std::size_t W>
VZ_ALWAYS_INLINE void layer1_walk(const Graph& g, const Flat1& f, const std::uint64_t* q, std::uint32_t entry,
                                  std::size_t ef, std::uint64_t* visited, std::vector<Key>& cand,
                                  std::vector<Key>& res, std::vector<Key>& out) {
  const std::size_t w = W != 0 ? W : g.w;
#define VZ_FLAT1_SCORE(m)   bqk::weighted_interleaved<W>(f.sigs + static_cast<std::size_t>(m) * 2 * w, q, w, g.mask, g.dim)
  std::memset(visited, 0, ((f.rows + 63) / 64) * sizeof(std::uint64_t));
  cand.clear();
  res.clear();
  const Key first = make_key(VZ_FLAT1_SCORE(entry), entry);
  test_and_set(visited, entry);
  bqk::min_heap_push(cand, first);
  bqk::max_heap_push(res, first);
  std::uint32_t fresh[64];
  while (!cand.empty()) {
    const Key c = bqk::min_heap_pop(cand);
    if (res.size() >= ef && key_score(c) > key_score(res.front())) break;
    if (!cand.empty()) __builtin_prefetch(f.cells + static_cast<std::size_t>(key_pos(cand.front())) * f.stride);
    const std::uint32_t* row = f.cells + static_cast<std::size_t>(key_pos(c)) * f.stride;
    const std::size_t degree = std::min<std::size_t>(row[0], 64);
    std::size_t nf = 0;
    for (std::size_t i = 1; i <= degree; ++i) {
      const std::uint32_t m = row[i];
      if (test_and_set(visited, m)) continue;
      const std::uint64_t* rec = f.sigs + static_cast<std::size_t>(m) * 2 * w;
      __builtin_prefetch(rec);
      if (2 * w * sizeof(std::uint64_t) > 64) __builtin_prefetch(rec + 8);
      fresh[nf++] = m;
    }
    for (std::size_t i = 0; i < nf; ++i) {
      const std::uint32_t m = fresh[i];
      const std::uint32_t sc = VZ_FLAT1_SCORE(m);
      if (res.size() >= ef && sc >= key_score(res.front())) continue;
      const Key k = make_key(sc, m);
      bqk::min_heap_push(cand, k);
      bqk::bounded_insert(res, ef, k);
    }
  }
  out.clear();
  for (Key k : res) out.push_back(make_key(key_score(k), f.position[key_pos(k)]));
#undef VZ_FLAT1_SCORE
}
VZ_ISA_VARIANTS(void, layer1_walk,
                (const Graph& g, const Flat1& f, const std::uint64_t* q, std::uint32_t entry, std::size_t ef,
                 std::uint64_t* visited, std::vector<Key>& cand, std::vector<Key>& res, std::vector<Key>& out),
                (g, f, q, entry, ef, visited, cand, res, out))

// Beam search of layer 0 navigated by `nav`, from `entry`, or from every position of s.seeds when there are
// any (keys whose scores are ignored). The results are rescored by `rescore` and left in s.out sorted
// ascending (left as they are for Metric::Unranked). Signatures of a row's unvisited neighbours are
// prefetched before any of them is scored.
template <std::size_t W, Metric nav>
VZ_ALWAYS_INLINE void l0_walk(const Graph& g, Metric rescore, const std::uint64_t* q, std::uint32_t entry,
                              std::size_t ef, std::uint64_t* visited, SearchScratch& s) {
  std::memset(visited, 0, ((g.n + 63) / 64) * sizeof(std::uint64_t));
  std::vector<Key>& cand = s.cand;
  std::vector<Key>& res = s.res;
  cand.clear();
  res.clear();
  if (s.fresh.size() < g.stride) s.fresh.resize(g.stride);
  std::uint32_t* fresh = s.fresh.data();
  if (s.seeds.empty()) {
    const Key first = make_key(metric_to<W>(g, nav, entry, q), entry);
    test_and_set(visited, entry);
    bqk::min_heap_push(cand, first);
    bqk::max_heap_push(res, first);
  } else {
    for (Key seed : s.seeds) {
      const std::uint32_t e = key_pos(seed);
      if (test_and_set(visited, e)) continue;
      const Key first = make_key(metric_to<W>(g, nav, e, q), e);
      bqk::min_heap_push(cand, first);
      bqk::bounded_insert(res, ef, first);
    }
  }
  while (!cand.empty()) {
    const Key c = bqk::min_heap_pop(cand);
    if (res.size() >= ef && key_score(c) > key_score(res.front())) break;
    // The next candidate is most often the next row read: start fetching it now.
    if (!cand.empty()) prefetch_row(g, key_pos(cand.front()));
    const std::uint32_t* row = g.layer0 + static_cast<std::size_t>(key_pos(c)) * g.stride;
    const std::uint32_t degree = row[0];
    std::size_t nf = 0;
    for (std::uint32_t i = 1; i <= degree; ++i) {
      const std::uint32_t w = row[i];
      if (test_and_set(visited, w)) continue;
      prefetch_sig<W>(g, w);
      fresh[nf++] = w;
    }
    for (std::size_t i = 0; i < nf; ++i) {
      const std::uint32_t w = fresh[i];
      const std::uint32_t sc = metric_to<W>(g, nav, w, q);
      if (res.size() >= ef && sc >= key_score(res.front())) continue;
      const Key k = make_key(sc, w);
      bqk::min_heap_push(cand, k);
      bqk::bounded_insert(res, ef, k);
    }
  }
  if (rescore == Metric::Unranked) {
    s.out.assign(res.begin(), res.end());
    return;
  }
  s.out.clear();
  for (Key k : res) {
    const std::uint32_t p = key_pos(k);
    s.out.push_back(make_key(metric_to<W>(g, rescore, p, q), p));
  }
  std::sort(s.out.begin(), s.out.end());
}
template <std::size_t W>
VZ_ALWAYS_INLINE void l0_search(const Graph& g, Metric nav, Metric rescore, const std::uint64_t* q,
                                std::uint32_t entry, std::size_t ef, std::uint64_t* visited, SearchScratch& s) {
  switch (nav) {
    case Metric::Weighted:
      return l0_walk<W, Metric::Weighted>(g, rescore, q, entry, ef, visited, s);
    case Metric::Hamming:
      return l0_walk<W, Metric::Hamming>(g, rescore, q, entry, ef, visited, s);
    default:
      return l0_walk<W, Metric::LevelSq>(g, rescore, q, entry, ef, visited, s);
  }
}
VZ_ISA_VARIANTS(void, l0_search,
                (const Graph& g, Metric nav, Metric rescore, const std::uint64_t* q, std::uint32_t entry,
                 std::size_t ef, std::uint64_t* visited, SearchScratch& s),
                (g, nav, rescore, q, entry, ef, visited, s))

// ---- the layer-0 walk by exact cosines ----

// The width of the layer-1 beam that seeds that walk: half the walk's width up to about 300,000 positions,
// growing with the decimal logarithm of the node count beyond (as wide as the walk at a million). On a
// graph built by exact distances a beam over layer 1 half as wide as the walk finds the query's region as
// well as a wider one at 100,000 positions; at a million, one as wide as the walk buys the most recall
// for its time (measured against half and twice that).
std::size_t exact_walk_seed_width(std::size_t width, std::size_t n) {
  const double grow = std::max(0.5, std::log10(static_cast<double>(std::max<std::size_t>(n, 1))) - 5.0);
  return std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<double>(width) * grow));
}
// How many vectors ahead of the one being scored are fetched whole.
constexpr std::size_t kVectorsAhead = 3;

// Walk score of a position whose vector v has dot(query, v) = dot and dot(v, v) = norm_sq: the order of
// dot / |v| (similarity_rank of it), which is the order of the cosine (the query's norm is the same for
// every position), ascending as the cosine falls. A zero vector scores as cosine 0; a value that is not a
// number ranks last.
VZ_ALWAYS_INLINE std::uint32_t similarity_rank(float sim) {
  if (sim != sim) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(std::int64_t{INT32_MAX} - std::int64_t{total_order_key(sim)});
}
VZ_ALWAYS_INLINE std::uint32_t cosine_rank(float dot, float norm_sq) {
  return similarity_rank(norm_sq > 0.0f ? dot / std::sqrt(norm_sq) : 0.0f);
}

// dot(q, v) and dot(v, v) over n components; `Half` reads v as 16-bit floats. Navigation only: the sums
// are in the lane order of each instruction set, and the results are rescored by the caller's scorer.
enum class NavIsa : std::uint8_t { Generic, Avx2, Avx512 };

// Component j of a stored vector, widened to float when `Half`.
template <bool Half>
VZ_ALWAYS_INLINE float element_at(const void* vp, std::size_t j) {
  if constexpr (Half) {
    return static_cast<float>(static_cast<const _Float16*>(vp)[j]);
  } else {
    return static_cast<const float*>(vp)[j];
  }
}

// Walk score of a position whose reciprocal norm is not kept, from dot(query, v) and dot(v, v) summed in
// floats. A squared norm that left the range of normal floats (components beyond about 1e19 or below about
// 1e-19: it overflowed, or underflowed towards 0) is summed again in doubles, as the kept reciprocal norms
// are, so that such vectors are still ranked by their direction.
template <bool Half>
VZ_ALWAYS_INLINE std::uint32_t walk_rank(float dot, float norm_sq, const void* vp, std::size_t n) {
  if (norm_sq >= FLT_MIN && norm_sq <= FLT_MAX) return cosine_rank(dot, norm_sq);
  double sq = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    const double x = element_at<Half>(vp, j);
    sq += x * x;
  }
  if (!(sq > 0.0)) return cosine_rank(dot, norm_sq);  // a zero vector scores as cosine 0
  return similarity_rank(dot * reciprocal_norm(sq));
}

template <bool Half>
VZ_ALWAYS_INLINE void dot_norm_g(const float* q, const void* vp, std::size_t n, float& dot, float& nn) {
  float d[8] = {}, s[8] = {};
  std::size_t i = 0;
  const auto at = [vp](std::size_t j) { return element_at<Half>(vp, j); };
  for (; i + 8 <= n; i += 8) {
    for (std::size_t l = 0; l < 8; ++l) {
      const float y = at(i + l);
      d[l] += q[i + l] * y;
      s[l] += y * y;
    }
  }
  for (; i < n; ++i) {
    const float y = at(i);
    d[0] += q[i] * y;
    s[0] += y * y;
  }
  dot = ((d[0] + d[1]) + (d[2] + d[3])) + ((d[4] + d[5]) + (d[6] + d[7]));
  nn = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

// dot(q, v) alone, for a position whose norm is known; the same lanes and order as dot_norm_g's dot.
template <bool Half>
VZ_ALWAYS_INLINE float dot_g(const float* q, const void* vp, std::size_t n) {
  float d[8] = {};
  std::size_t i = 0;
  const auto at = [vp](std::size_t j) { return element_at<Half>(vp, j); };
  for (; i + 8 <= n; i += 8) {
    for (std::size_t l = 0; l < 8; ++l) d[l] += q[i + l] * at(i + l);
  }
  for (; i < n; ++i) d[0] += q[i] * at(i);
  return ((d[0] + d[1]) + (d[2] + d[3])) + ((d[4] + d[5]) + (d[6] + d[7]));
}

#if VZ_HAVE_ISA_VARIANTS
#define VZ_TARGET_AVX2 __attribute__((target("popcnt,avx2,fma,f16c")))

template <bool Half>
VZ_TARGET_AVX2 VZ_ALWAYS_INLINE __m256 load8(const void* vp, std::size_t j) {
  if constexpr (Half) {
    const auto* h = static_cast<const std::uint16_t*>(vp) + j;
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)));
  } else {
    return _mm256_loadu_ps(static_cast<const float*>(vp) + j);
  }
}

template <bool Half>
VZ_TARGET_AVX2 VZ_ALWAYS_INLINE void dot_norm_v(const float* q, const void* vp, std::size_t n, float& dot,
                                                float& nn) {
  __m256 d0 = _mm256_setzero_ps(), d1 = _mm256_setzero_ps();
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256 y0 = load8<Half>(vp, i), y1 = load8<Half>(vp, i + 8);
    d0 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i), y0, d0);
    s0 = _mm256_fmadd_ps(y0, y0, s0);
    d1 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i + 8), y1, d1);
    s1 = _mm256_fmadd_ps(y1, y1, s1);
  }
  for (; i + 8 <= n; i += 8) {
    const __m256 y0 = load8<Half>(vp, i);
    d0 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i), y0, d0);
    s0 = _mm256_fmadd_ps(y0, y0, s0);
  }
  alignas(32) float dl[8], sl[8];
  _mm256_store_ps(dl, _mm256_add_ps(d0, d1));
  _mm256_store_ps(sl, _mm256_add_ps(s0, s1));
  for (; i < n; ++i) {
    const float y = element_at<Half>(vp, i);
    dl[0] += q[i] * y;
    sl[0] += y * y;
  }
  dot = ((dl[0] + dl[1]) + (dl[2] + dl[3])) + ((dl[4] + dl[5]) + (dl[6] + dl[7]));
  nn = ((sl[0] + sl[1]) + (sl[2] + sl[3])) + ((sl[4] + sl[5]) + (sl[6] + sl[7]));
}

template <bool Half>
VZ_TARGET_AVX2 VZ_ALWAYS_INLINE float dot_v(const float* q, const void* vp, std::size_t n) {
  __m256 d0 = _mm256_setzero_ps(), d1 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    d0 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i), load8<Half>(vp, i), d0);
    d1 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i + 8), load8<Half>(vp, i + 8), d1);
  }
  for (; i + 8 <= n; i += 8) d0 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i), load8<Half>(vp, i), d0);
  alignas(32) float dl[8];
  _mm256_store_ps(dl, _mm256_add_ps(d0, d1));
  for (; i < n; ++i) {
    const float y = element_at<Half>(vp, i);
    dl[0] += q[i] * y;
  }
  return ((dl[0] + dl[1]) + (dl[2] + dl[3])) + ((dl[4] + dl[5]) + (dl[6] + dl[7]));
}

template <bool Half>
VZ_TARGET_AVX512 VZ_ALWAYS_INLINE __m512 load16(const void* vp, std::size_t j) {
  if constexpr (Half) {
    const auto* h = static_cast<const std::uint16_t*>(vp) + j;
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h)));
  } else {
    return _mm512_loadu_ps(static_cast<const float*>(vp) + j);
  }
}

// The lanes of the last, possibly partial, 16 components (masked-off lanes read nothing and hold 0).
VZ_TARGET_AVX512 VZ_ALWAYS_INLINE __mmask16 tail_mask16(std::size_t left) {
  return static_cast<__mmask16>((1u << std::min<std::size_t>(16, left)) - 1u);
}

template <bool Half>
VZ_TARGET_AVX512 VZ_ALWAYS_INLINE __m512 load16_masked(const void* vp, std::size_t j, __mmask16 m) {
  if constexpr (Half) {
    return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, static_cast<const std::uint16_t*>(vp) + j));
  } else {
    return _mm512_maskz_loadu_ps(m, static_cast<const float*>(vp) + j);
  }
}

template <bool Half>
VZ_TARGET_AVX512 VZ_ALWAYS_INLINE void dot_norm_a(const float* q, const void* vp, std::size_t n, float& dot,
                                                  float& nn) {
  __m512 d0 = _mm512_setzero_ps(), d1 = _mm512_setzero_ps();
  __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m512 y0 = load16<Half>(vp, i), y1 = load16<Half>(vp, i + 16);
    d0 = _mm512_fmadd_ps(_mm512_loadu_ps(q + i), y0, d0);
    s0 = _mm512_fmadd_ps(y0, y0, s0);
    d1 = _mm512_fmadd_ps(_mm512_loadu_ps(q + i + 16), y1, d1);
    s1 = _mm512_fmadd_ps(y1, y1, s1);
  }
  if (i < n) {
    // The rest, at most 31 components, through masked loads (masked-off lanes read nothing and add 0).
    for (; i < n; i += 16) {
      const __mmask16 m = tail_mask16(n - i);
      const __m512 y = load16_masked<Half>(vp, i, m);
      d0 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, q + i), y, d0);
      s0 = _mm512_fmadd_ps(y, y, s0);
    }
  }
  dot = _mm512_reduce_add_ps(_mm512_add_ps(d0, d1));
  nn = _mm512_reduce_add_ps(_mm512_add_ps(s0, s1));
}

template <bool Half>
VZ_TARGET_AVX512 VZ_ALWAYS_INLINE float dot_a(const float* q, const void* vp, std::size_t n) {
  __m512 d0 = _mm512_setzero_ps(), d1 = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    d0 = _mm512_fmadd_ps(_mm512_loadu_ps(q + i), load16<Half>(vp, i), d0);
    d1 = _mm512_fmadd_ps(_mm512_loadu_ps(q + i + 16), load16<Half>(vp, i + 16), d1);
  }
  for (; i < n; i += 16) {
    const __mmask16 m = tail_mask16(n - i);
    d0 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, q + i), load16_masked<Half>(vp, i, m), d0);
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(d0, d1));
}
#endif

// Beam search of layer 0 navigated and ranked by the exact cosine of the query `q` (dim floats) to the
// vectors of `vectors`, from every position of s.seeds (keys whose scores are ignored) or from `entry`.
// The slots of an expanded row's unvisited neighbours are fetched first, then their vectors' first cache
// lines, and each vector is read whole a few steps before it is scored. A position whose slot holds no
// vector is not a result, but is walked through with the score of the position it was reached from. Leaves
// the results in s.out, unsorted. Written as a macro, once per instruction set, because a lambda or an
// always-inline helper would not take the instruction set of the function it lands in.
// Scores fresh[0, nf) and queues them; `VIA` is the walk score a position without a vector inherits. The
// row's neighbours are all scored first and queued after: no branch on a score then stands between one
// neighbour's vector reads and arithmetic and the next one's, so a mispredicted acceptance does not throw
// away the reads already in flight. The queueing sees the same scores in the same order as scoring and
// queueing each in turn would.
#define VZ_NAV_VISIT(NF, VIA, DOTNORM, DOT)                                                        \
  for (std::size_t i = 0; i < (NF); ++i) {                                                   \
    const E* v = at(slot_of != nullptr ? slot_of[fresh[i]] : fresh[i]);                      \
    vecs[i] = v;                                                                             \
    if (v != nullptr) __builtin_prefetch(v);                                                 \
  }                                                                                          \
  for (std::size_t i = 0; i < (NF) && i < kVectorsAhead; ++i) {                              \
    if (vecs[i] != nullptr) fetch_whole(vecs[i]);                                            \
  }                                                                                          \
  for (std::size_t i = 0; i < (NF); ++i) {                                                   \
    if (i + kVectorsAhead < (NF) && vecs[i + kVectorsAhead] != nullptr) {                    \
      fetch_whole(vecs[i + kVectorsAhead]);                                                  \
    }                                                                                        \
    const E* v = vecs[i];                                                                    \
    if (v == nullptr) continue;                                                              \
    if (inv_norms != nullptr) {                                                              \
      scores[i] = similarity_rank(DOT<Half>(q, v, dim) * inv_norms[fresh[i]]);               \
      continue;                                                                              \
    }                                                                                        \
    float dot, nn;                                                                           \
    DOTNORM<Half>(q, v, dim, dot, nn);                                                       \
    scores[i] = walk_rank<Half>(dot, nn, v, dim);                                            \
  }                                                                                          \
  {                                                                                          \
    /* Once the beam is full its worst score only improves, so a neighbour that does not beat \
       it now is turned away below too: those are dropped first, without a branch, and the    \
       rest keep their order. */                                                             \
    std::size_t kept = (NF);                                                                 \
    if (res.size() >= ef) {                                                                  \
      const std::uint32_t bar = key_score(res.front());                                      \
      kept = 0;                                                                              \
      for (std::size_t i = 0; i < (NF); ++i) {                                               \
        fresh[kept] = fresh[i];                                                              \
        vecs[kept] = vecs[i];                                                                \
        scores[kept] = scores[i];                                                            \
        kept += (vecs[i] == nullptr || scores[i] < bar) ? 1 : 0;                             \
      }                                                                                      \
    }                                                                                        \
    (NF) = kept;                                                                             \
  }                                                                                          \
  for (std::size_t i = 0; i < (NF); ++i) {                                                   \
    const std::uint32_t w = fresh[i];                                                        \
    if (vecs[i] == nullptr) {                                                                \
      bqk::min_heap_push(cand, make_key((VIA), w));                                          \
      continue;                                                                              \
    }                                                                                        \
    const std::uint32_t sc = scores[i];                                                      \
    if (res.size() >= ef && sc >= key_score(res.front())) continue;                          \
    const Key k = make_key(sc, w);                                                           \
    bqk::min_heap_push(cand, k);                                                             \
    bqk::bounded_insert(res, ef, k);                                                         \
  }

#define VZ_DEFINE_VECTOR_WALK(NAME, TARGET, DOTNORM, DOT)                                              \
  template <bool Half>                                                                            \
  TARGET void NAME(const Graph& g, const std::uint64_t* slot_of, const float* inv_norms,         \
                   const SlotVectors& sv, const float* q, std::uint32_t entry, std::size_t ef,    \
                   std::uint64_t* visited, SearchScratch& s) {                                    \
    using E = std::conditional_t<Half, std::uint16_t, float>;                                     \
    const std::size_t dim = g.dim;                                                                \
    const auto at = [&](std::uint64_t slot) -> const E* { return sv.at<E>(slot, dim); };         \
    const std::size_t bytes = dim * sizeof(E);                                                    \
    const auto fetch_whole = [&](const E* v) {                                                    \
      const char* b = reinterpret_cast<const char*>(v);                                           \
      for (std::size_t off = 64; off < bytes; off += 64) __builtin_prefetch(b + off);             \
    };                                                                                            \
    std::memset(visited, 0, ((g.n + 63) / 64) * sizeof(std::uint64_t));                           \
    std::vector<Key>& cand = s.cand;                                                              \
    std::vector<Key>& res = s.res;                                                                \
    cand.clear();                                                                                 \
    res.clear();                                                                                  \
    const std::size_t room = std::max(g.stride, s.seeds.size() + 1);                              \
    if (s.fresh.size() < room) s.fresh.resize(room);                                              \
    if (s.vecs.size() < room) s.vecs.resize(room);                                                \
    if (s.nav_scores.size() < room) s.nav_scores.resize(room);                                    \
    std::uint32_t* scores = s.nav_scores.data();                                                  \
    std::uint32_t* fresh = s.fresh.data();                                                        \
    const E** vecs = reinterpret_cast<const E**>(s.vecs.data());                                  \
    std::size_t nf = 0;                                                                           \
    if (s.seeds.empty()) {                                                                        \
      test_and_set(visited, entry);                                                               \
      fresh[nf++] = entry;                                                                        \
    } else {                                                                                      \
      for (Key seed : s.seeds) {                                                                  \
        const std::uint32_t e = key_pos(seed);                                                    \
        if (!test_and_set(visited, e)) fresh[nf++] = e;                                           \
      }                                                                                           \
    }                                                                                             \
    VZ_NAV_VISIT(nf, 0u, DOTNORM, DOT)                                                                 \
    while (!cand.empty()) {                                                                       \
      const Key c = bqk::min_heap_pop(cand);                                                      \
      if (res.size() >= ef && key_score(c) > key_score(res.front())) break;                       \
      if (!cand.empty()) prefetch_row(g, key_pos(cand.front()));                                  \
      const std::uint32_t* row = g.layer0 + static_cast<std::size_t>(key_pos(c)) * g.stride;      \
      const std::uint32_t degree = row[0];                                                        \
      nf = 0;                                                                                     \
      /* Without a branch on the visited bit: whether a neighbour was seen is no more predictable \
         than a coin, and each miss would stall the collection. Every neighbour is written to    \
         fresh[nf] and kept by advancing nf only when its bit was clear. */                       \
      for (std::uint32_t i = 1; i <= degree; ++i) {                                               \
        const std::uint32_t w = row[i];                                                           \
        std::uint64_t& word = visited[w >> 6];                                                    \
        const std::uint64_t bit = std::uint64_t{1} << (w & 63);                                   \
        const bool seen = (word & bit) != 0;                                                      \
        word |= bit;                                                                              \
        fresh[nf] = w;                                                                            \
        nf += seen ? 0 : 1;                                                                       \
      }                                                                                           \
      if (slot_of != nullptr) {                                                                   \
        for (std::size_t i = 0; i < nf; ++i) __builtin_prefetch(slot_of + fresh[i]);             \
      }                                                                                           \
      VZ_NAV_VISIT(nf, key_score(c), DOTNORM, DOT)                                                     \
    }                                                                                             \
    s.out.assign(res.begin(), res.end());                                                         \
  }

VZ_DEFINE_VECTOR_WALK(vector_walk_g, , dot_norm_g, dot_g)
#if VZ_HAVE_ISA_VARIANTS
VZ_DEFINE_VECTOR_WALK(vector_walk_v, VZ_TARGET_AVX2, dot_norm_v, dot_v)
VZ_DEFINE_VECTOR_WALK(vector_walk_a, VZ_TARGET_AVX512, dot_norm_a, dot_a)
#endif
#undef VZ_DEFINE_VECTOR_WALK
#undef VZ_NAV_VISIT

#if VZ_HAVE_ISA_VARIANTS
bool has_avx2_fma_f16c() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0 &&
           __builtin_cpu_supports("f16c") != 0 && __builtin_cpu_supports("popcnt") != 0;
  }();
  return yes;
}
#endif

// The walk for the process's instruction-set level (the signature kernels' level; AVX2 where that is the
// POPCNT level and the processor has AVX2, FMA and F16C).
template <bool Half>
void run_vector_walk(const Graph& g, const std::uint64_t* slot_of, const float* inv_norms, const SlotVectors& sv,
                     const float* q, std::uint32_t entry, std::size_t ef, std::uint64_t* visited,
                     SearchScratch& s) {
#if VZ_HAVE_ISA_VARIANTS
  switch (bqk::isa()) {
    case bqk::Isa::Avx512:
      return vector_walk_a<Half>(g, slot_of, inv_norms, sv, q, entry, ef, visited, s);
    case bqk::Isa::Popcnt:
      if (has_avx2_fma_f16c()) return vector_walk_v<Half>(g, slot_of, inv_norms, sv, q, entry, ef, visited, s);
      break;
    default:
      break;
  }
#endif
  vector_walk_g<Half>(g, slot_of, inv_norms, sv, q, entry, ef, visited, s);
}

// Puts kept[i] at out[p] for every i whose place p, the number of candidates ordered before it, is below
// n. The orders are distinct. The count has no branch, and the compiler turns it into vector compares.
VZ_ALWAYS_INLINE void place_by_count_body(const std::int64_t* order, const Kept* kept, std::size_t m,
                                          std::size_t n, Kept* out) {
  for (std::size_t i = 0; i < m; ++i) {
    const std::int64_t x = order[i];
    std::size_t place = 0;
    for (std::size_t j = 0; j < m; ++j) place += order[j] < x ? 1 : 0;
    if (place < n) out[place] = kept[i];
  }
}
void place_by_count_g(const std::int64_t* order, const Kept* kept, std::size_t m, std::size_t n, Kept* out) {
  place_by_count_body(order, kept, m, n, out);
}
#if VZ_HAVE_ISA_VARIANTS
VZ_TARGET_AVX2 void place_by_count_v(const std::int64_t* order, const Kept* kept, std::size_t m, std::size_t n,
                                     Kept* out) {
  place_by_count_body(order, kept, m, n, out);
}
VZ_TARGET_AVX512 void place_by_count_a(const std::int64_t* order, const Kept* kept, std::size_t m, std::size_t n,
                                       Kept* out) {
  place_by_count_body(order, kept, m, n, out);
}
#endif
void place_by_count(const std::int64_t* order, const Kept* kept, std::size_t m, std::size_t n, Kept* out) {
#if VZ_HAVE_ISA_VARIANTS
  switch (bqk::isa()) {
    case bqk::Isa::Avx512:
      return place_by_count_a(order, kept, m, n, out);
    case bqk::Isa::Popcnt:
      if (has_avx2_fma_f16c()) return place_by_count_v(order, kept, m, n, out);
      break;
    default:
      break;
  }
#endif
  place_by_count_g(order, kept, m, n, out);
}

// Greedy descent over layers top .. bottom (inclusive, top ≥ bottom ≥ 1) from v by the weighted distance:
// on each layer move to the best strictly closer neighbour until none is closer.
template <std::size_t W>
VZ_ALWAYS_INLINE std::uint32_t greedy(const Graph& g, Metric metric, std::size_t top, std::size_t bottom,
                                      const std::uint64_t* q, std::uint32_t v) {
  for (std::size_t h = top; h >= bottom && h >= 1; --h) {
    const auto& lists = (*g.upper)[h - 1];
    std::uint32_t dv = metric_to<W>(g, metric, v, q);
    for (;;) {
      std::uint32_t best = v;
      std::uint32_t best_d = dv;
      for (std::uint32_t w : lists[v]) {
        const std::uint32_t d = metric_to<W>(g, metric, w, q);
        if (d < best_d) {
          best_d = d;
          best = w;
        }
      }
      if (best == v) break;
      v = best;
      dv = best_d;
    }
    if (h == bottom) break;
  }
  return v;
}
VZ_ISA_VARIANTS(std::uint32_t, greedy,
                (const Graph& g, Metric metric, std::size_t top, std::size_t bottom, const std::uint64_t* q,
                 std::uint32_t v),
                (g, metric, top, bottom, q, v))

// Alpha-pruning selection with fill-up over candidate keys sorted ascending.
template <std::size_t W>
VZ_ALWAYS_INLINE std::size_t vamana(const Graph& g, std::uint32_t key, const Key* cands, std::size_t n_cands,
                                    std::size_t limit, float alpha, std::uint32_t* out) {
  const std::size_t w = W != 0 ? W : g.w;
  std::size_t count = 0;
  for (std::size_t i = 0; i < n_cands && count < limit; ++i) {
    const std::uint32_t c = key_pos(cands[i]);
    if (c == key) continue;
    const float dc = static_cast<float>(key_score(cands[i]));
    const std::uint64_t* rc = g.sigs + static_cast<std::size_t>(c) * 2 * w;
    bool keep = true;
    for (std::size_t j = 0; j < count; ++j) {
      const float d = static_cast<float>(metric_to<W>(g, kBuild, out[j], rc));
      if (alpha * d <= dc) {
        keep = false;
        break;
      }
    }
    if (keep) out[count++] = c;
  }
  for (std::size_t i = 0; i < n_cands && count < limit; ++i) {
    const std::uint32_t c = key_pos(cands[i]);
    if (c == key) continue;
    bool taken = false;
    for (std::size_t j = 0; j < count; ++j) {
      if (out[j] == c) {
        taken = true;
        break;
      }
    }
    if (!taken) out[count++] = c;
  }
  return count;
}
VZ_ISA_VARIANTS(std::size_t, vamana,
                (const Graph& g, std::uint32_t key, const Key* cands, std::size_t n_cands, std::size_t limit,
                 float alpha, std::uint32_t* out),
                (g, key, cands, n_cands, limit, alpha, out))

// Keys (distance(from, p) << 32 | p) for a list of positions, appended to `out`.
template <std::size_t W>
VZ_ALWAYS_INLINE void keys_from(const Graph& g, std::uint32_t from, const std::uint32_t* list, std::size_t n,
                                std::vector<Key>& out) {
  const std::size_t w = W != 0 ? W : g.w;
  const std::uint64_t* rf = g.sigs + static_cast<std::size_t>(from) * 2 * w;
  for (std::size_t i = 0; i < n; ++i) out.push_back(make_key(metric_to<W>(g, kBuild, list[i], rf), list[i]));
}
VZ_ISA_VARIANTS(void, keys_from,
                (const Graph& g, std::uint32_t from, const std::uint32_t* list, std::size_t n,
                 std::vector<Key>& out),
                (g, from, list, n, out))

std::vector<std::uint64_t> interleave_query(const Bq2Signature& q, std::size_t w) {
  std::vector<std::uint64_t> rec(2 * w);
  std::memcpy(rec.data(), q.pos(), w * sizeof(std::uint64_t));
  std::memcpy(rec.data() + w, q.strong(), w * sizeof(std::uint64_t));
  return rec;
}

std::vector<std::pair<float, std::uint32_t>> keys_to_pairs(const std::vector<Key>& keys) {
  std::vector<std::pair<float, std::uint32_t>> out;
  out.reserve(keys.size());
  for (Key k : keys) out.emplace_back(static_cast<float>(key_score(k)), key_pos(k));
  return out;
}

}  // namespace

// ---- construction ----

void DuROro::touch() {
  static std::atomic<std::uint64_t> next{1};
  edit_stamp_ = next.fetch_add(1, std::memory_order_relaxed);
}

DuROro::DuROro(std::size_t dim, DuROroConfig config)
    : bq_(dim),
      dim_(dim),
      m_(config.m),
      m0_(2 * config.m),
      layer0_stride_(4 * config.m + 1),
      ef_construction_(config.ef_construction),
      level_mult_(1.0 / std::log(static_cast<double>(config.m))),
      alpha_(config.alpha) {
  if (dim > kMaxDim) internal_fault("DuROro 维度超过安全上限");
  if (config.m < 2) internal_fault("DuROro 参数 m 必须至少为 2");
  upper_bytes_.set(0);
  touch();
}

std::size_t DuROro::draw_level(std::uint64_t& state, double level_mult) {
  state = state * 0x5851F42D4C957F2DULL + 0x14057B7EF767814FULL;
  const std::uint64_t r = state >> 33;
  const double u = static_cast<double>(r) / 2147483648.0;
  const double x = std::floor(-std::log(std::max(u, 1e-15)) * level_mult);
  if (!(x >= 0.0)) return 0;  // negative or not a number
  if (x >= 18446744073709551615.0) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(x);
}

std::span<const std::uint32_t> DuROro::layer0_neighbors(std::uint32_t p) const {
  const std::uint32_t* row = layer0_.data() + static_cast<std::size_t>(p) * layer0_stride_;
  const std::size_t degree = std::min<std::size_t>(row[0], layer0_stride_ - 1);
  return {row + 1, degree};
}

std::optional<std::uint32_t> DuROro::position_of(std::uint64_t id) const {
  auto it = id_to_pos_.find(id);
  if (it == id_to_pos_.end()) return std::nullopt;
  return it->second;
}

// ---- selection ----

std::size_t DuROro::vamana_select_keys(std::uint32_t key, std::span<const std::uint64_t> candidates,
                                       std::size_t limit, float alpha, std::uint32_t* out) const {
  const Graph g = make_graph(*this);
  return VZ_ISA_CALL(vamana, g.w, (g, key, candidates.data(), candidates.size(), limit, alpha, out));
}

std::vector<std::uint32_t> DuROro::vamana_select(
    std::uint32_t key, std::span<const std::pair<std::uint32_t, std::uint32_t>> candidates, std::size_t limit,
    std::size_t dim, float alpha) const {
  std::vector<std::uint32_t> out;
  if (dim == dim_) {
    std::vector<Key> keys;
    keys.reserve(candidates.size());
    for (const auto& [d, p] : candidates) keys.push_back(make_key(d, p));
    out.resize(std::min(limit, candidates.size()));
    out.resize(vamana_select_keys(key, keys, out.size(), alpha, out.data()));
    return out;
  }
  // Another dimension than the index's: the same rule over the first `dim` components.
  const std::size_t words = std::min(bqk::words_for_dim(dim), bq_.words_per_vec());
  const std::uint64_t mask = bqk::last_word_mask(dim);
  auto distance_over = [&](std::uint32_t a, std::uint32_t b) {
    std::uint32_t sum = 0;
    const std::uint64_t* ra = bq_.record(a);
    const std::uint64_t* rb = bq_.record(b);
    const std::size_t w = bq_.words_per_vec();
    for (std::size_t j = 0; j < words; ++j) {
      const std::uint64_t keep = j + 1 == words ? mask : ~std::uint64_t{0};
      const std::uint64_t d = (ra[j] ^ rb[j]) & keep;
      const std::uint64_t one = (ra[w + j] ^ rb[w + j]) & keep;
      const std::uint64_t both = (ra[w + j] & rb[w + j]) & keep;
      sum += static_cast<std::uint32_t>(bqk::pc(one) + 4 * (bqk::pc(d) + bqk::pc(d & one)) +
                                        12 * bqk::pc(d & both));
    }
    return sum;
  };
  for (const auto& [dc, c] : candidates) {
    if (out.size() >= limit) break;
    if (c == key) continue;
    bool keep = true;
    for (std::uint32_t s : out) {
      if (alpha * static_cast<float>(distance_over(c, s)) <= static_cast<float>(dc)) {
        keep = false;
        break;
      }
    }
    if (keep) out.push_back(c);
  }
  for (const auto& [dc, c] : candidates) {
    if (out.size() >= limit) break;
    if (c == key || std::find(out.begin(), out.end(), c) != out.end()) continue;
    out.push_back(c);
  }
  return out;
}

std::uint32_t DuROro::build_distance(std::uint32_t a, std::uint32_t b) const {
  return bqk::level_sq_interleaved<0>(bq_.record(a), bq_.record(b), bq_.words_per_vec());
}

// ---- searches ----

std::vector<std::pair<float, std::uint32_t>> DuROro::beam_search_upper(
    const Bq2Signature& query, std::size_t level, std::uint32_t entry, std::size_t ef,
    std::span<std::uint64_t> visited) const {
  if (level == 0 || level - 1 >= upper_layers_.size()) return {};
  if (entry >= node_count_ || visited.size() < (node_count_ + 63) / 64)
    internal_fault("DuROro 搜索入口或访问集越界");
  const Graph g = make_graph(*this);
  const auto q = interleave_query(query, g.w);
  std::vector<Key> cand, res, out;
  cand.reserve(2 * std::min(ef, node_count_));
  VZ_ISA_CALL(upper_search, g.w,
              (g, Metric::Weighted, level, q.data(), entry, ef, visited.data(), cand, res, out));
  return keys_to_pairs(out);
}

std::vector<std::pair<float, std::uint32_t>> DuROro::beam_search_l0_impl(
    const Bq2Signature& query, std::uint32_t entry, std::size_t ef, std::span<std::uint64_t> visited) const {
  if (entry >= node_count_ || visited.size() < (node_count_ + 63) / 64)
    internal_fault("DuROro 搜索入口或访问集越界");
  const Graph g = make_graph(*this);
  const auto q = interleave_query(query, g.w);
  SearchScratch s;
  VZ_ISA_CALL(l0_search, g.w, (g, Metric::Hamming, Metric::Weighted, q.data(), entry, ef, visited.data(), s));
  return keys_to_pairs(s.out);
}

std::vector<std::pair<float, std::uint32_t>> DuROro::beam_search_l0_weighted(
    const Bq2Signature& query, std::uint32_t entry, std::size_t ef, std::span<std::uint64_t> visited) const {
  if (entry >= node_count_ || visited.size() < (node_count_ + 63) / 64)
    internal_fault("DuROro 搜索入口或访问集越界");
  const Graph g = make_graph(*this);
  const auto q = interleave_query(query, g.w);
  SearchScratch s;
  VZ_ISA_CALL(l0_search, g.w, (g, Metric::Weighted, Metric::Weighted, q.data(), entry, ef, visited.data(), s));
  return keys_to_pairs(s.out);
}

std::vector<std::pair<std::uint64_t, float>> DuROro::search_with_scorer(std::span<const float> query,
                                                                        std::size_t k, std::size_t ef,
                                                                        SlotScorer scorer) const {
  auto each = [&](std::span<const std::uint64_t> slots, std::span<std::optional<float>> scores) {
    for (std::size_t i = 0; i < slots.size(); ++i) scores[i] = scorer(slots[i]);
  };
  return search_with_batch_scorer(query, k, ef, each);
}

std::vector<std::pair<std::uint64_t, float>> DuROro::search_with_batch_scorer(std::span<const float> query,
                                                                              std::size_t k, std::size_t ef,
                                                                              BatchSlotScorer scorer,
                                                                              std::vector<std::uint64_t>* result_slots) const {
  return search_impl(query, k, ef, nullptr, scorer, result_slots);
}

std::size_t DuROro::exact_walk_width(std::size_t k, std::size_t ef) {
  // Three eighths of the signature beam: on a graph built by exact distances this walk then keeps recall
  // 0.95 at the pipeline's narrowest setting (recall_k 10: k 20, ef 80, width 30) on clustered data of
  // 100,000 to 1,000,000 points, and the top_k 10 default (width 240) above 0.99.
  return std::max(k, ef / 8 * 3 + ef % 8 * 3 / 8);
}

std::vector<std::pair<std::uint64_t, float>> DuROro::search_exact_walk(
    std::span<const float> query, std::size_t k, std::size_t ef, const SlotVectors& vectors,
    BatchSlotScorer scorer, std::vector<std::uint64_t>* result_slots) const {
  return search_impl(query, k, ef, &vectors, scorer, result_slots);
}

// The walk of a search down to layer 0 and along it, `width` wide, for `query`: by exact cosines over
// `vectors`, or by signatures when it is null. Leaves the walk's results in s.out, unsorted.
template <class Scratch>
void DuROro::walk_layer0(std::span<const float> query, std::size_t width, const SlotVectors* vectors,
                         Scratch& s) const {
  const Graph g = make_graph(*this);
  // The 6-word specialisation serves 384 dimensions unless the process asked for the plain loop.
  const std::size_t kernel_w = (dim_ == 384 && force_no_384_kernel()) ? 0 : g.w;

  // The query's signature steers the upper layers and the signature walk; a walk by exact cosines over a
  // flat graph never reads it.
  if (vectors == nullptr || max_level_ >= 1) {
    const Bq2Signature sig = Bq2Signature::from_vector(query);
    s.query.resize(2 * g.w);
    std::memcpy(s.query.data(), sig.pos(), g.w * sizeof(std::uint64_t));
    std::memcpy(s.query.data() + g.w, sig.strong(), g.w * sizeof(std::uint64_t));
  }
  const std::uint64_t* q = s.query.data();

  // Layer 0 is reached through a beam over layer 1 half as wide as the query's, and walked from all of its
  // results at once: on large clustered data a single greedy path down the upper layers too often lands
  // beside the query's region, and a walk from one position then explores far less of that region than a
  // walk started from many positions in it.
  std::uint32_t v = entry_point_;
  s.visited.grow(node_count_);
  s.cand.reserve(2 * width);
  s.res.reserve(width + 1);
  s.seeds.clear();
  if (max_level_ >= 2) {
    v = VZ_ISA_CALL(greedy, kernel_w, (g, Metric::Weighted, max_level_, std::size_t{2}, q, v));
  }
  if (max_level_ >= 1) {
    // The walk by exact cosines starts from a layer-1 beam of exact_walk_seed_width: on large clustered
    // data its recall follows how much of layer 1 that beam covers more than how many seeds it is given.
    const std::size_t seed_width =
        vectors != nullptr ? exact_walk_seed_width(width, node_count_) : std::max<std::size_t>(width / 2, 1);
    if (layer1_.rows != 0 && v < layer1_.member_of.size() && layer1_.member_of[v] != kEmptyCell) {
      const Flat1 f{layer1_.cells.data(), layer1_.stride, layer1_.sigs.data(), layer1_.position.data(),
                    layer1_.rows};
      VZ_ISA_CALL(layer1_walk, kernel_w,
                  (g, f, q, layer1_.member_of[v], seed_width, s.visited.words.data(), s.cand, s.res,
                   s.seeds));
    } else {
      VZ_ISA_CALL(upper_search, kernel_w,
                  (g, Metric::Weighted, std::size_t{1}, q, v, seed_width, s.visited.words.data(), s.cand,
                   s.res, s.seeds));
    }
  } else if (vectors != nullptr) {
    // A flat graph has no upper layer to find the query's region from: positions spread evenly over the
    // index stand in for the layer-1 beam, so that the walk starts in every region at once rather than
    // crossing the graph from position 0.
    const std::size_t count = std::min(width, node_count_);
    for (std::size_t i = 0; i < count; ++i)
      s.seeds.push_back(make_key(0, static_cast<std::uint32_t>(i * node_count_ / count)));
  }
  // The signature walk is navigated by the weighted distance: its ranking of a region's positions is far
  // closer to the exact one than the Hamming score's, so the positions it gathers for rescoring hold the
  // true nearest ones at a given width much more often. Every result is rescored exactly below, so the
  // walks' own order does not matter.
  if (vectors != nullptr) {
    // The walk's dot products are floats: a query far from unit length walks as its copy scaled by a power
    // of two (see unit_scale.hpp), which keeps the order of the scores and keeps them in range.
    const float* walk_query = query.data();
    if (const int e = unit_scale_exponent(query, kQueryScaleLimit); e != 0) {
      s.scaled_query.resize(query.size());
      scale_by_power_of_two(query, e, s.scaled_query.data());
      walk_query = s.scaled_query.data();
    }
    const std::uint64_t* slot_of = slots_are_positions_ ? nullptr : slot_indices_.data();
    const float* inv_norms = inv_norms_.size() == node_count_ ? inv_norms_.data() : nullptr;
    if (vectors->half) {
      run_vector_walk<true>(g, slot_of, inv_norms, *vectors, walk_query, v, width, s.visited.words.data(), s);
    } else {
      run_vector_walk<false>(g, slot_of, inv_norms, *vectors, walk_query, v, width, s.visited.words.data(), s);
    }
  } else {
    VZ_ISA_CALL(l0_search, kernel_w,
                (g, Metric::Weighted, Metric::Unranked, q, v, width, s.visited.words.data(), s));
  }
  s.seeds.clear();
}

std::vector<std::pair<std::uint64_t, float>> DuROro::search_impl(std::span<const float> query, std::size_t k,
                                                                 std::size_t ef, const SlotVectors* vectors,
                                                                 BatchSlotScorer scorer,
                                                                 std::vector<std::uint64_t>* result_slots) const {
  if (result_slots != nullptr) result_slots->clear();
  const std::size_t ef1 = std::max(ef, k);
  if (node_count_ == 0) return {};
  if (query.size() != dim_) internal_fault("DuROro 查询向量长度与索引维度不一致");
  if (k == 0) return {};  // nothing can be returned; spare the navigation
  // A beam wider than the index behaves exactly like one as wide as the index.
  const std::size_t width = std::min(vectors != nullptr ? exact_walk_width(k, ef) : ef1, node_count_);

  ScratchLease s;
  walk_layer0(query, width, vectors, *s);

  auto& kept = s->kept;
  kept.clear();
  const std::size_t take = std::min(s->out.size(), ef1);
  s->live.clear();
  s->live_slots.clear();
  for (std::size_t i = 0; i < take; ++i) {
    const std::uint32_t p = key_pos(s->out[i]);
    if (tombstones_[p] != 0) continue;
    s->live.push_back(p);
    s->live_slots.push_back(slot_indices_[p]);
  }
  s->scores.assign(s->live.size(), std::nullopt);
  scorer(s->live_slots, s->scores);
  for (std::size_t i = 0; i < s->live.size(); ++i) {
    const std::optional<float> score = s->scores[i];
    // A score that is not finite (a zero or overflowing vector) cannot be ranked: drop it.
    if (!score || !std::isfinite(*score)) continue;
    kept.push_back(Kept{total_order_key(*score), s->live[i], *score});
  }
  // Best first; equal scores in position order. Only finite scores remain, and the total-order key makes
  // this a strict weak order whatever they are; positions are distinct, so it is total and the first k
  // are the same however they are found: select them, then order only those.
  const std::size_t n = std::min(k, kept.size());
  if (kept.size() <= kRankByCount) {
    // A short list is ordered by counting, for each candidate, the candidates that come before it: the
    // comparisons have no branch to mispredict, where a sort of a few dozen scores mispredicts about every
    // other one. The order is total, so every candidate's count is its place.
    std::int64_t order[kRankByCount];
    for (std::size_t i = 0; i < kept.size(); ++i) order[i] = rank_order(kept[i]);
    Kept placed[kRankByCount];
    place_by_count(order, kept.data(), kept.size(), n, placed);
    std::copy(placed, placed + n, kept.begin());
  } else {
    const auto better = [](const Kept& a, const Kept& b) { return a.key != b.key ? a.key > b.key : a.pos < b.pos; };
    const auto cut = kept.begin() + static_cast<std::ptrdiff_t>(n);
    if (n < kept.size()) std::nth_element(kept.begin(), cut, kept.end(), better);
    std::sort(kept.begin(), cut, better);
  }
  std::vector<std::pair<std::uint64_t, float>> result;
  result.reserve(n);
  for (std::size_t i = 0; i < n; ++i) result.emplace_back(ids_[kept[i].pos], kept[i].score);
  if (result_slots != nullptr) {
    result_slots->reserve(n);
    for (std::size_t i = 0; i < n; ++i) result_slots->push_back(slot_indices_[kept[i].pos]);
  }
  return result;
}

// How many of the own walk's best results link to a position the walk did not reach: with one, a few in a
// hundred such positions were cut off again by later inserts' back-links; with three, none in the tests.
constexpr std::size_t kOwnWalkLinks = 3;

void DuROro::link_into_own_walk(std::span<const float> vector, const SlotVectors& vectors, std::size_t width) {
  if (node_count_ < 2 || vector.size() != dim_ || layer0_stride_ < 2) return;
  const auto p = static_cast<std::uint32_t>(node_count_ - 1);
  width = std::min(std::max<std::size_t>(width, 1), node_count_);
  ScratchLease s;
  walk_layer0(vector, width, &vectors, *s);
  // The walk's best results that are not the position itself and not deleted. More than one links to it: a
  // later insert's back-links may prune one of them away again.
  std::array<Key, kOwnWalkLinks> best;
  best.fill(~Key{0});
  for (const Key k : s->out) {
    const std::uint32_t pos = key_pos(k);
    if (pos == p) return;  // the walk reaches it
    if (tombstones_[pos] != 0 || k >= best.back()) continue;
    std::size_t at = best.size() - 1;
    while (at > 0 && best[at - 1] > k) {
      best[at] = best[at - 1];
      --at;
    }
    best[at] = k;
  }
  for (const Key k : best) {
    if (k == ~Key{0}) break;
    touch();
    std::uint32_t* row = layer0_.data() + static_cast<std::size_t>(key_pos(k)) * layer0_stride_;
    if (std::find(row + 1, row + 1 + row[0], p) != row + 1 + row[0]) continue;
    if (row[0] + 1 < layer0_stride_) {
      row[1 + row[0]] = p;
      ++row[0];
    } else if (row[0] > 0) {
      row[row[0]] = p;
    }
  }
}

void DuROro::restore_inv_norms(const SlotVectors& vectors) {
  std::vector<float> norms(node_count_, 0.0f);
  for (std::size_t p = 0; p < node_count_; ++p) {
    const std::uint64_t slot = slot_indices_[p];
    const void* v = vectors.half ? static_cast<const void*>(vectors.at<std::uint16_t>(slot, dim_))
                                 : static_cast<const void*>(vectors.at<float>(slot, dim_));
    if (v == nullptr) continue;
    // The build's sum: each component widened to float (as the walk reads it), squared and summed in double.
    double sq = 0.0;
    for (std::size_t j = 0; j < dim_; ++j) {
      const float x = vectors.half ? element_at<true>(v, j) : element_at<false>(v, j);
      sq += static_cast<double>(x) * x;
    }
    norms[p] = reciprocal_norm(sq);
  }
  inv_norms_ = std::move(norms);
}

void DuROro::refresh_layer1() {
  slots_are_positions_ = slot_indices_.size() == node_count_;
  for (std::size_t p = 0; p < slot_indices_.size() && slots_are_positions_; ++p)
    slots_are_positions_ = slot_indices_[p] == p;
  layer1_ = Layer1{};
  if (upper_layers_.empty()) return;
  const auto& lists = upper_layers_[0];
  std::size_t longest = 0;
  Layer1 l;
  l.member_of.assign(node_count_, kEmptyCell);
  for (std::size_t p = 0; p < lists.size() && p < node_count_; ++p) {
    if (node_max_layer_[p] < 1 && lists[p].empty()) continue;
    l.member_of[p] = static_cast<std::uint32_t>(l.position.size());
    l.position.push_back(static_cast<std::uint32_t>(p));
    longest = std::max(longest, lists[p].size());
  }
  // Rows are short by design (m neighbours); a layer whose lists are longer keeps being walked as lists.
  if (l.position.empty() || longest > 64) return;
  l.rows = l.position.size();
  l.stride = longest + 1;
  l.cells.assign(l.rows * l.stride, kEmptyCell);
  const std::size_t w = bq_.words_per_vec();
  l.sigs.resize(l.rows * 2 * w);
  for (std::size_t r = 0; r < l.rows; ++r) {
    const std::uint32_t p = l.position[r];
    std::uint32_t* row = l.cells.data() + r * l.stride;
    std::size_t d = 0;
    for (std::uint32_t nb : lists[p]) {
      // A neighbour outside the layer cannot be walked from here: the list form stays in use.
      if (nb >= node_count_ || l.member_of[nb] == kEmptyCell) return;
      row[1 + d++] = l.member_of[nb];
    }
    row[0] = static_cast<std::uint32_t>(d);
    std::memcpy(l.sigs.data() + r * 2 * w, bq_.record(p), 2 * w * sizeof(std::uint64_t));
  }
  layer1_ = std::move(l);
}

// ---- insertion ----

void DuROro::insert(std::span<const float> vector, std::uint64_t id, std::uint64_t slot,
                    std::uint64_t& rng_state) {
  if (vector.size() != dim_) internal_fault("DuROro 插入向量长度与索引维度不一致");
  const std::size_t w = bq_.words_per_vec();
  if (w > kBqMaxWords) internal_fault("DuROro 签名字数超过 48");
  if (node_count_ >= 0xFFFFFFFFu) internal_fault("DuROro 位置数超过 u32 上限");
  const auto p = static_cast<std::uint32_t>(node_count_);
  touch();

  const Bq2Signature sig = Bq2Signature::from_vector(vector);
  bq_.push_words(sig.pos(), sig.strong());
  if (!inv_norms_.empty() && inv_norms_.size() == p) inv_norms_.push_back(reciprocal_norm(vector));
  // The compact layer 1 does not follow inserts; a position that joins layer 1 retires it.
  ids_.push_back(id);
  slot_indices_.push_back(slot);
  slots_are_positions_ = (p == 0 || slots_are_positions_) && slot == p;
  id_to_pos_[id] = p;
  tombstones_.push_back(0);
  const std::size_t level = draw_level(rng_state, level_mult_);
  node_max_layer_.push_back(static_cast<std::uint8_t>(level));
  if (level >= 1) layer1_ = Layer1{};
  layer0_.push_back(0);
  layer0_.insert(layer0_.end(), layer0_stride_ - 1, kEmptyCell);
  // The memory estimate's upper-layer part follows every list added, grown or replaced below.
  std::uint64_t upper_grown = 0, upper_shrunk = 0;
  while (upper_layers_.size() < level) {
    upper_layers_.emplace_back(p);
    upper_grown += kUpperListBytes * p;
  }
  for (auto& layer : upper_layers_) layer.emplace_back();
  upper_grown += kUpperListBytes * upper_layers_.size();
  node_count_ = p + 1;

  if (p == 0) {
    upper_bytes_.add(upper_grown);
    entry_point_ = 0;
    max_level_ = level;
    return;
  }

  const Graph g = make_graph(*this);
  const std::uint64_t* q = bq_.record(p);
  std::uint32_t v = entry_point_;

  // Greedy descent through the layers above the new position's level.
  if (max_level_ > level) v = VZ_ISA_CALL(greedy, w, (g, kBuild, max_level_, level + 1, q, v));

  Bitset visited(node_count_);
  std::vector<Key> cand, res, cands;
  SearchScratch scratch;

  // Second descent, one best step per layer, from the top again down to the new level.
  for (std::size_t h = max_level_; h >= level && h >= 1; --h) {
    if (h - 1 < upper_layers_.size()) {
      VZ_ISA_CALL(upper_search, w,
                  (g, kBuild, h, q, v, std::size_t{1}, visited.words.data(), cand, res, cands));
      if (!cands.empty()) v = key_pos(cands.front());
    }
    if (h == level) break;
  }

  // A selection never holds more positions than it has candidates; sizing by that (not by m, which an index
  // file may set to anything) keeps the buffers bounded.
  std::vector<std::uint32_t> selected;
  std::vector<std::uint32_t> reselected;
  std::vector<Key> back;
  for (std::size_t hh = level + 1; hh-- > 0;) {
    const std::size_t h = hh;
    // Candidates carry distance(p, c): the weighted distance to p's own signature.
    if (h >= 1) {
      VZ_ISA_CALL(upper_search, w,
                  (g, kBuild, h, q, v, ef_construction_, visited.words.data(), cand, res, cands));
    } else {
      VZ_ISA_CALL(l0_search, w,
                  (g, Metric::Hamming, kBuild, q, v, ef_construction_, visited.words.data(), scratch));
      cands.swap(scratch.out);
    }
    const std::size_t limit = h >= 1 ? m_ : m0_;
    selected.resize(std::min(limit, cands.size()));
    const std::size_t ns =
        VZ_ISA_CALL(vamana, w, (g, p, cands.data(), cands.size(), limit, alpha_, selected.data()));

    // Own links.
    if (h >= 1) {
      auto& mine = upper_layers_[h - 1][p];
      for (std::size_t i = 0; i < ns; ++i) {
        if (std::find(mine.begin(), mine.end(), selected[i]) == mine.end()) {
          mine.push_back(selected[i]);
          upper_grown += kUpperCellBytes;
        }
      }
    } else {
      std::uint32_t* row = layer0_.data() + static_cast<std::size_t>(p) * layer0_stride_;
      for (std::size_t i = 0; i < ns; ++i) {
        const std::uint32_t s = selected[i];
        if (std::find(row + 1, row + 1 + row[0], s) != row + 1 + row[0]) continue;
        if (row[0] + 1 >= layer0_stride_) continue;
        row[1 + row[0]] = s;
        ++row[0];
      }
    }

    // Back links: each selected neighbour re-selects among its neighbours plus p.
    for (std::size_t i = 0; i < ns; ++i) {
      const std::uint32_t s = selected[i];
      back.clear();
      const std::uint32_t* list;
      std::size_t len;
      if (h >= 1) {
        const auto& l = upper_layers_[h - 1][s];
        list = l.data();
        len = l.size();
      } else {
        const std::uint32_t* row = layer0_.data() + static_cast<std::size_t>(s) * layer0_stride_;
        list = row + 1;
        len = std::min<std::size_t>(row[0], layer0_stride_ - 1);
      }
      VZ_ISA_CALL(keys_from, w, (g, s, list, len, back));
      if (std::find(list, list + len, p) == list + len) {
        VZ_ISA_CALL(keys_from, w, (g, s, &p, std::size_t{1}, back));
      }
      std::sort(back.begin(), back.end());
      reselected.resize(std::min(limit, back.size()));
      const std::size_t nr =
          VZ_ISA_CALL(vamana, w, (g, s, back.data(), back.size(), limit, alpha_, reselected.data()));
      if (h >= 1) {
        auto& theirs = upper_layers_[h - 1][s];
        upper_shrunk += kUpperCellBytes * theirs.size();
        upper_grown += kUpperCellBytes * nr;
        theirs.assign(reselected.begin(), reselected.begin() + static_cast<std::ptrdiff_t>(nr));
      } else {
        std::uint32_t* row = layer0_.data() + static_cast<std::size_t>(s) * layer0_stride_;
        const std::size_t degree = std::min(layer0_stride_ - 1, nr);
        row[0] = static_cast<std::uint32_t>(degree);
        std::copy(reselected.begin(), reselected.begin() + static_cast<std::ptrdiff_t>(degree), row + 1);
        std::fill(row + 1 + degree, row + layer0_stride_, kEmptyCell);
      }
    }
    if (!cands.empty()) v = key_pos(cands.front());
  }

  upper_bytes_.add(upper_grown);
  upper_bytes_.sub(upper_shrunk);
  if (level > max_level_) {
    entry_point_ = p;
    max_level_ = level;
  }
}

void DuROro::soft_delete(std::uint64_t id) {
  auto it = id_to_pos_.find(id);
  if (it == id_to_pos_.end()) return;
  std::uint8_t& t = tombstones_[it->second];
  if (t != 0) return;
  t = 1;
  ++dirty_count_;
  touch();
}

// ---- statistics ----

std::size_t DuROro::count_upper_bytes() const {
  std::size_t upper = 0;
  for (const auto& layer : upper_layers_) {
    for (const auto& list : layer) upper += kUpperListBytes + kUpperCellBytes * list.size();
  }
  return upper;
}

std::size_t DuROro::memory_bytes() const {
  const std::size_t upper = upper_bytes_.value_or([&] { return count_upper_bytes(); });
  return 4 * layer0_.size() + 8 * 2 * bq_.plane_words() + upper;
}

std::size_t DuROro::recount_memory_bytes() const {
  return 4 * layer0_.size() + 8 * 2 * bq_.plane_words() + count_upper_bytes();
}

DuROroStats DuROro::stats() const {
  DuROroStats st;
  st.node_count = node_count_;
  st.max_level = max_level_;
  st.dirty_count = dirty_count_;
  for (std::uint8_t t : tombstones_) st.tombstone_count += t != 0 ? 1 : 0;
  st.memory_bytes = memory_bytes();
  if (node_count_ != 0) {
    double sum = 0.0;
    for (std::size_t p = 0; p < node_count_; ++p) sum += static_cast<double>(layer0_[p * layer0_stride_]);
    st.avg_layer0_degree = sum / static_cast<double>(node_count_);
  }
  return st;
}

std::optional<std::pair<double, std::size_t>> DuROro::vector_density_skew(
    std::span<const std::uint64_t> ids) const {
  auto sample = [this](auto&& each_id) {
    std::vector<std::uint32_t> pos;
    each_id([&](std::uint64_t id) {
      auto it = id_to_pos_.find(id);
      if (it == id_to_pos_.end() || tombstones_[it->second] != 0) return;
      pos.push_back(it->second);
    });
    if (pos.size() > 1) {
      std::sort(pos.begin(), pos.end());
      pos.erase(std::unique(pos.begin(), pos.end()), pos.end());
      if (pos.size() > 256) {
        const std::size_t n = pos.size();
        std::vector<std::uint32_t> kept(256);
        for (std::size_t i = 0; i < 256; ++i) kept[i] = pos[i * (n - 1) / 255];
        pos.swap(kept);
      }
    }
    return pos;
  };
  const auto s = sample([&](auto&& f) {
    for (std::uint64_t id : ids) f(id);
  });
  const auto b = sample([&](auto&& f) {
    for (std::uint64_t id : ids_) f(id);
  });
  if (s.size() < 2 || b.size() < 2) return std::nullopt;
  auto mean_step = [this](const std::vector<std::uint32_t>& v) {
    std::uint64_t sum = 0;
    for (std::size_t j = 1; j < v.size(); ++j) {
      const std::uint64_t d = bq_.distance(v[j - 1], v[j], dim_);
      sum = sum > std::numeric_limits<std::uint64_t>::max() - d ? std::numeric_limits<std::uint64_t>::max()
                                                                : sum + d;
    }
    return static_cast<double>(sum) / static_cast<double>(v.size() - 1);
  };
  const double e = mean_step(s);
  const double g = mean_step(b);
  const double skew = g <= 2.220446049250313e-16 ? 1.0 : std::clamp(e / g, 0.25, 4.0);
  return std::make_pair(skew, s.size());
}

}  // namespace vizodozav

