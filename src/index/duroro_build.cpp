#include "index/duroro_build.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <string_view>
#include <thread>

#include "error.hpp"
#include "huge_pages.hpp"
#include "index/bq_kernels.hpp"
#include "index/duroro.hpp"
#include "index/unit_scale.hpp"
#include "interrupt.hpp"
#include "log.hpp"
#include "progress.hpp"

namespace vizodozav {

namespace {

constexpr std::string_view kLogTarget = "vizodozav::index::duroro";
constexpr std::size_t kChunk = 256;

// Graphs of at least this many positions are built with the upper layers of their drawn levels; smaller
// ones navigate well enough from one entry and stay flat.
constexpr std::size_t kUpperLayersFrom = 20000;

// Strays (see the stray pass in build_layer0) are connected again from the seeds of a beam this wide over
// layer 1.
constexpr std::size_t kStraySeedBeam = 512;
// A position is a stray when its nearest row neighbour lies farther than this many times the median of its
// row neighbours' own nearest-neighbour distances.
constexpr float kStrayRatio = 1.25f;

// A build given the vectors (f32 and f16 stores) chooses neighbours by their exact cosine distance: its
// searches still navigate by the signatures' build distance (a thirty-second of the memory traffic of a
// vector read), and their results, the random candidates and every row being pruned are scored exactly.
// Its settings differ from the signature build's, measured on clustered data (100,000 to 1,000,000 points
// of 128 components) with the walk by exact cosines that searches of those stores run:
// - pruning with alpha 1 (the relative-neighbourhood rule itself) instead of the index's alpha: the walk
//   then reaches recall 0.95 at half the width, since 1.2 keeps many near-duplicate directions in a row
//   of exact neighbours;
// - searches of width 96 instead of ef_construction, and 16 random long-range candidates per position
//   instead of up to 128 (each one a vector read): about the same recall at a quarter less build time
//   (with no random candidate at all, the first chunks, which search an almost empty graph, are left
//   disconnected);
// - navigating by exact distances too gave about 0.007 more recall at the same width for a third more
//   build time.
constexpr float kExactAlpha = 1.0f;
constexpr std::size_t kExactBuildEf = 96;
constexpr std::size_t kExactDraws = 16;

bool switch_on(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string_view(v) == "1";
}

using Clock = std::chrono::steady_clock;
std::uint64_t elapsed_ns(Clock::time_point since) {
  const auto d = Clock::now() - since;
  return d.count() < 0
             ? 0
             : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

using bqk::Key;
using bqk::key_pos;
using bqk::key_score;
using bqk::make_key;

VZ_ALWAYS_INLINE void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Per-thread working memory of the build, reused from position to position.
struct BuildScratch {
  std::vector<std::uint64_t> visited;
  std::vector<std::uint32_t> touched;  // positions marked in `visited`, cleared before the next search
  std::vector<Key> cand;
  std::vector<Key> res;
  std::vector<Key> pool;
  std::vector<std::uint32_t> nbuf;
  std::vector<std::uint32_t> fresh;
  std::vector<std::uint32_t> selected;
  std::vector<std::uint32_t> forward;  // the position's own selection, kept while its reverse edges are made
  std::vector<std::uint32_t> seeds;    // where the search of the layer being built starts
};

// What every build task sees.
struct BuildView {
  ConcurrentFlatAdj& adj;
  const DuROro& index;
  StripeLocks& locks;
  BuildProfile& profile;
  const std::uint64_t* sigs;
  std::size_t w;
  std::uint64_t mask;
  std::size_t n;
  std::size_t dim;
  std::size_t m0;
  std::size_t ef_construction;
  float alpha;
  bool eager_prune;
  // With `vecs` set (n × dim floats, position after position, and the reciprocal of each one's norm in
  // `inv_norms`), neighbours are chosen by the exact cosine distance instead of the build distance of the
  // signatures.
  const float* vecs = nullptr;
  const float* inv_norms = nullptr;
  bool nav_signatures = false;
  // The layer being built. On an upper layer `adj` has one row per member of the layer: `local` maps a
  // position to its row, and random long-range candidates are drawn among `members` only.
  std::size_t layer = 0;
  const std::uint32_t* local = nullptr;
  const std::uint32_t* members = nullptr;
  std::size_t member_count = 0;
  // Where the layer's searches start: the index's entry, then a greedy descent through the layers above.
  // With `seed_ef` set, the descent stops at the layer just above the one being built, and a beam of that
  // width over it gives the seeds.
  std::uint32_t entry = 0;
  std::size_t top_level = 0;
  std::size_t seed_ef = 0;
};

VZ_ALWAYS_INLINE std::uint32_t row_of(const BuildView& v, std::uint32_t p) {
  return v.local != nullptr ? v.local[p] : p;
}

template <std::size_t W>
VZ_ALWAYS_INLINE const std::uint64_t* rec(const BuildView& v, std::uint32_t p) {
  return v.sigs + static_cast<std::size_t>(p) * 2 * (W != 0 ? W : v.w);
}

// dot(a, b) over n floats, in 16 lanes (the instruction set of the function it is inlined into decides how
// wide a register they take).
VZ_ALWAYS_INLINE float dot_lanes(const float* a, const float* b, std::size_t n) {
  using V = float __attribute__((vector_size(64)));
  V acc0{}, acc1{};
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    V x0, y0, x1, y1;
    std::memcpy(&x0, a + i, sizeof(V));
    std::memcpy(&y0, b + i, sizeof(V));
    std::memcpy(&x1, a + i + 16, sizeof(V));
    std::memcpy(&y1, b + i + 16, sizeof(V));
    acc0 += x0 * y0;
    acc1 += x1 * y1;
  }
  for (; i + 16 <= n; i += 16) {
    V x0, y0;
    std::memcpy(&x0, a + i, sizeof(V));
    std::memcpy(&y0, b + i, sizeof(V));
    acc0 += x0 * y0;
  }
  acc0 += acc1;
  float sum = 0.0f;
  for (int l = 0; l < 16; ++l) sum += acc0[l];
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

// The distance between positions a and b the build chooses neighbours by: the signatures' build distance,
// or with exact vectors the cosine distance 1 − cos(a, b) ≥ 0 as the bits of a 32-bit float, which order
// as the distances do (a value that is not a number counts as infinitely far).
template <std::size_t W>
VZ_ALWAYS_INLINE std::uint32_t dist(const BuildView& v, std::uint32_t a, std::uint32_t b) {
  if (v.vecs != nullptr) {
    const float cos = dot_lanes(v.vecs + static_cast<std::size_t>(a) * v.dim,
                                v.vecs + static_cast<std::size_t>(b) * v.dim, v.dim) *
                      v.inv_norms[a] * v.inv_norms[b];
    const float d = 1.0f - cos;
    if (!(d > 0.0f)) return d == d ? 0u : 0x7F800000u;
    return std::bit_cast<std::uint32_t>(d);
  }
  return bqk::level_sq_interleaved<W>(rec<W>(v, a), rec<W>(v, b), v.w);
}
// The distance the build's searches navigate by: dist(), or the signatures' build distance when the
// view says so (the results are then rescored by dist() before neighbours are chosen).
template <std::size_t W>
VZ_ALWAYS_INLINE std::uint32_t nav_dist(const BuildView& v, std::uint32_t a, std::uint32_t b) {
  if (v.nav_signatures) return bqk::level_sq_interleaved<W>(rec<W>(v, a), rec<W>(v, b), v.w);
  return dist<W>(v, a, b);
}
// A distance of dist() as a number on its own scale.
VZ_ALWAYS_INLINE float dist_value(const BuildView& v, std::uint32_t d) {
  return v.vecs != nullptr ? std::bit_cast<float>(d) : static_cast<float>(d);
}
// Starts fetching what dist() reads of position p.
template <std::size_t W>
VZ_ALWAYS_INLINE void prefetch_point(const BuildView& v, std::uint32_t p) {
  if (v.vecs != nullptr) {
    const char* b = reinterpret_cast<const char*>(v.vecs + static_cast<std::size_t>(p) * v.dim);
    const std::size_t bytes = v.dim * sizeof(float);
    for (std::size_t off = 0; off < bytes && off < 512; off += 64) __builtin_prefetch(b + off);
    __builtin_prefetch(v.inv_norms + p);
    return;
  }
  __builtin_prefetch(rec<W>(v, p));
}

// Diversity pruning with fill-up (DuROro::vamana_select_keys) by the build's own distance.
template <std::size_t W>
VZ_ALWAYS_INLINE std::size_t select_neighbours(const BuildView& view, std::uint32_t key, const Key* cands,
                                               std::size_t n_cands, std::uint32_t* out) {
  if (view.vecs == nullptr) {
    return view.index.vamana_select_keys(key, std::span<const Key>(cands, n_cands), view.m0, view.alpha, out);
  }
  const std::size_t limit = view.m0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < n_cands && count < limit; ++i) {
    const std::uint32_t c = key_pos(cands[i]);
    if (c == key) continue;
    const float dc = dist_value(view, key_score(cands[i]));
    bool keep = true;
    for (std::size_t j = 0; j < count; ++j) {
      if (kExactAlpha * dist_value(view, dist<W>(view, out[j], c)) <= dc) {
        keep = false;
        break;
      }
    }
    if (keep) out[count++] = c;
  }
  for (std::size_t i = 0; i < n_cands && count < limit; ++i) {
    const std::uint32_t c = key_pos(cands[i]);
    if (c == key || std::find(out, out + count, c) != out + count) continue;
    out[count++] = c;
  }
  return count;
}

VZ_ALWAYS_INLINE void write_row(std::uint32_t* row, std::size_t stride, const std::uint32_t* sel,
                                std::size_t count) {
  const std::size_t degree = std::min(stride - 1, count);
  row[0] = static_cast<std::uint32_t>(degree);
  std::memcpy(row + 1, sel, degree * sizeof(std::uint32_t));
  std::fill(row + 1 + degree, row + stride, DuROro::kEmptyCell);
}

// Sorted, repeat-free pool: sorting the keys puts repeats of a position (whose distance is the same) side by
// side, and orders the pool by distance, then position.
VZ_ALWAYS_INLINE void sort_unique(std::vector<Key>& pool) {
  std::sort(pool.begin(), pool.end());
  pool.erase(std::unique(pool.begin(), pool.end()), pool.end());
}

// Replaces v's row by a selection among `pool` (v's neighbours plus the newcomer, already as keys).
template <std::size_t W>
VZ_ALWAYS_INLINE void prune_row(const BuildView& view, std::uint32_t v, BuildScratch& s) {
  sort_unique(s.pool);
  const std::size_t count = select_neighbours<W>(view, v, s.pool.data(), s.pool.size(), s.selected.data());
  write_row(view.adj.row(row_of(view, v)), view.adj.stride(), s.selected.data(), count);
}

VZ_ALWAYS_INLINE bool mark(BuildScratch& s, std::uint32_t p) {
  const std::uint64_t bit = std::uint64_t{1} << (p & 63);
  std::uint64_t& word = s.visited[p >> 6];
  if (word & bit) return false;
  word |= bit;
  s.touched.push_back(p);
  return true;
}

// Layer-0 search over the adjacency under construction, scored by the build distance to `q`; rows are
// copied under their stripe lock. Leaves the results in s.res sorted ascending.
VZ_ALWAYS_INLINE void clear_visited(BuildScratch& s) {
  // Clearing only the words this thread touched last time is the same as clearing them all.
  std::uint64_t* visited = s.visited.data();
  for (std::uint32_t p : s.touched) visited[p >> 6] = 0;
  s.touched.clear();
}

template <std::size_t W>
VZ_ALWAYS_INLINE void beam_search_l0_locked(const BuildView& view, std::uint32_t q,
                                            std::span<const std::uint32_t> seeds, std::size_t ef,
                                            BuildScratch& s) {
  clear_visited(s);
  std::vector<Key>& cand = s.cand;
  std::vector<Key>& res = s.res;
  cand.clear();
  res.clear();
  for (std::uint32_t e : seeds) {
    if (!mark(s, e)) continue;
    const Key k = make_key(nav_dist<W>(view, e, q), e);
    bqk::min_heap_push(cand, k);
    bqk::bounded_insert(res, ef, k);
  }
  while (!cand.empty()) {
    const Key c = bqk::min_heap_pop(cand);
    if (res.size() >= ef && key_score(c) > key_score(res.front())) break;
    const std::uint32_t x = key_pos(c);
    view.locks.lock(x);
    const std::size_t nn = view.adj.neighbors_raw_into(row_of(view, x), s.nbuf.data());
    view.locks.unlock(x);
    std::size_t nf = 0;
    for (std::size_t i = 0; i < nn; ++i) {
      const std::uint32_t w = s.nbuf[i];
      if (!mark(s, w)) continue;
      __builtin_prefetch(rec<W>(view, w));
      s.fresh[nf++] = w;
    }
    for (std::size_t i = 0; i < nf; ++i) {
      const std::uint32_t w = s.fresh[i];
      const std::uint32_t sc = nav_dist<W>(view, w, q);
      if (res.size() >= ef && sc >= key_score(res.front())) continue;
      const Key k = make_key(sc, w);
      bqk::min_heap_push(cand, k);
      bqk::bounded_insert(res, ef, k);
    }
  }
  std::sort(res.begin(), res.end());
}

// Where u's search on the layer being built starts: the index's entry, moved down through the finished
// layers above by greedy steps to the nearest neighbour (by the build distance).
template <std::size_t W>
VZ_ALWAYS_INLINE std::uint32_t descend(const BuildView& view, std::uint32_t q, std::size_t down_to) {
  std::uint32_t v = view.entry;
  if (view.top_level < down_to) return v;
  const auto& upper = view.index.upper_layers();
  std::uint32_t dv = nav_dist<W>(view, v, q);
  for (std::size_t h = view.top_level; h >= down_to && h > view.layer; --h) {
    const auto& lists = upper[h - 1];
    for (;;) {
      std::uint32_t best = v, best_d = dv;
      for (std::uint32_t w : lists[v]) {
        const std::uint32_t d = nav_dist<W>(view, w, q);
        if (d < best_d) {
          best_d = d;
          best = w;
        }
      }
      if (best == v) break;
      v = best;
      dv = best_d;
    }
  }
  return v;
}

// Beam search of the finished upper layer h (above the layer being built) from `entry`, scored by the build
// distance to `q`; leaves its positions in s.seeds, nearest first.
template <std::size_t W>
VZ_ALWAYS_INLINE void beam_search_upper_seeds(const BuildView& view, std::uint32_t q, std::size_t h,
                                              std::uint32_t entry, std::size_t ef, BuildScratch& s) {
  clear_visited(s);
  const auto& lists = view.index.upper_layers()[h - 1];
  std::vector<Key>& cand = s.cand;
  std::vector<Key>& res = s.res;
  cand.clear();
  res.clear();
  const Key first = make_key(nav_dist<W>(view, entry, q), entry);
  mark(s, entry);
  bqk::min_heap_push(cand, first);
  bqk::max_heap_push(res, first);
  while (!cand.empty()) {
    const Key c = bqk::min_heap_pop(cand);
    if (res.size() >= ef && key_score(c) > key_score(res.front())) break;
    for (std::uint32_t w : lists[key_pos(c)]) {
      if (!mark(s, w)) continue;
      const std::uint32_t sc = nav_dist<W>(view, w, q);
      if (res.size() >= ef && sc >= key_score(res.front())) continue;
      const Key k = make_key(sc, w);
      bqk::min_heap_push(cand, k);
      bqk::bounded_insert(res, ef, k);
    }
  }
  std::sort(res.begin(), res.end());
  s.seeds.clear();
  for (Key k : res) s.seeds.push_back(key_pos(k));
}

// Where a search on the layer being built starts (in s.seeds): the end of a greedy descent through the
// finished layers above, or, with a seed beam, the results of a beam over the layer just above.
template <std::size_t W>
VZ_ALWAYS_INLINE void find_seeds(const BuildView& view, std::uint32_t q, BuildScratch& s) {
  const std::size_t above = view.layer + 1;
  if (view.top_level < above || view.seed_ef == 0) {
    s.seeds.assign(1, descend<W>(view, q, above));
    return;
  }
  beam_search_upper_seeds<W>(view, q, above, descend<W>(view, q, above + 1), view.seed_ef, s);
}

// Phase-1 work for position u, which is not the first of its layer.
template <std::size_t W>
VZ_ALWAYS_INLINE void connect_node_fast(const BuildView& view, std::uint32_t u, BuildScratch& s) {
  const bool prof = view.profile.enabled;
  Clock::time_point t = prof ? Clock::now() : Clock::time_point{};
  const std::uint32_t q = u;

  find_seeds<W>(view, q, s);
  const std::uint32_t entry = s.seeds.front();
  beam_search_l0_locked<W>(view, q, s.seeds, view.ef_construction, s);
  if (prof) {
    view.profile.beam_search_ns.fetch_add(elapsed_ns(t), std::memory_order_relaxed);
    t = Clock::now();
  }

  // Candidates: the search results (their score is already distance(u, v)) and random long-range positions.
  s.pool.clear();
  if (view.nav_signatures) {
    for (Key k : s.res) prefetch_point<W>(view, key_pos(k));
    for (Key k : s.res) {
      if (key_pos(k) != u) s.pool.push_back(make_key(dist<W>(view, key_pos(k), q), key_pos(k)));
    }
  } else {
    for (Key k : s.res) {
      if (key_pos(k) != u) s.pool.push_back(k);
    }
  }
  std::uint64_t x = static_cast<std::uint64_t>(u) * 0x9e3779b97f4a7c15ULL + 0xbf58476d1ce4e5b9ULL;
  const std::size_t draws = view.vecs != nullptr
                                ? kExactDraws
                                : std::max(std::min<std::size_t>(view.ef_construction, 128), 2 * view.m0);
  // Draw every position first and fetch their signatures, then score them: the draws land all over the
  // signature array.
  s.fresh.resize(std::max(s.fresh.size(), draws));
  std::size_t nr = 0;
  for (std::size_t i = 0; i < draws; ++i) {
    std::uint64_t z = x;
    z ^= z >> 30;
    z *= 0xbf58476d1ce4e5b9ULL;
    z ^= z >> 27;
    z *= 0x94d049bb133111ebULL;
    z ^= z >> 31;
    x = z;
    const auto r = view.members != nullptr ? view.members[x % view.member_count]
                                           : static_cast<std::uint32_t>(x % view.n);
    if (r == u) continue;
    prefetch_point<W>(view, r);
    s.fresh[nr++] = r;
  }
  for (std::size_t i = 0; i < nr; ++i) s.pool.push_back(make_key(dist<W>(view, s.fresh[i], q), s.fresh[i]));
  if (s.pool.size() > 1) {
    sort_unique(s.pool);
  } else if (s.pool.empty()) {
    s.pool.push_back(make_key(dist<W>(view, entry, q), entry));
  }
  const std::uint32_t* sel = s.forward.data();
  const std::size_t ns = select_neighbours<W>(view, u, s.pool.data(), s.pool.size(), s.forward.data());

  view.locks.lock(u);
  write_row(view.adj.row(row_of(view, u)), view.adj.stride(), sel, ns);
  view.locks.unlock(u);
  if (prof) view.profile.forward_select_ns.fetch_add(elapsed_ns(t), std::memory_order_relaxed);

  const std::size_t stride = view.adj.stride();
  for (std::size_t i = 0; i < ns; ++i) {
    const std::uint32_t v = sel[i];
    const Clock::time_point wait_start = prof ? Clock::now() : Clock::time_point{};
    const bool waited = view.locks.lock(v);
    if (prof && waited)
      view.profile.reverse_wait_ns.fetch_add(elapsed_ns(wait_start), std::memory_order_relaxed);
    const Clock::time_point work_start = prof ? Clock::now() : Clock::time_point{};
    std::uint32_t* row = view.adj.row(row_of(view, v));
    const std::size_t degree = std::min<std::size_t>(row[0], stride - 1);
    const bool present = std::find(row + 1, row + 1 + degree, u) != row + 1 + degree;
    if (!view.eager_prune) {
      if (present) {
        // already linked
      } else if (degree < stride - 1) {
        row[1 + degree] = u;
        row[0] = static_cast<std::uint32_t>(degree + 1);
      } else {
        const std::uint32_t rv = v;
        const std::size_t nn = view.adj.neighbors_raw_into(row_of(view, v), s.nbuf.data());
        s.pool.clear();
        for (std::size_t j = 0; j < nn; ++j) {
          if (s.nbuf[j] != v) s.pool.push_back(make_key(dist<W>(view, s.nbuf[j], rv), s.nbuf[j]));
        }
        s.pool.push_back(make_key(dist<W>(view, u, rv), u));
        prune_row<W>(view, v, s);
      }
    } else {
      const std::uint32_t rv = v;
      const std::size_t nn = view.adj.neighbors_raw_into(row_of(view, v), s.nbuf.data());
      bool has_u = false;
      s.pool.clear();
      for (std::size_t j = 0; j < nn; ++j) {
        has_u = has_u || s.nbuf[j] == u;
        if (s.nbuf[j] != v) s.pool.push_back(make_key(dist<W>(view, s.nbuf[j], rv), s.nbuf[j]));
      }
      if (!has_u) s.pool.push_back(make_key(dist<W>(view, u, rv), u));
      prune_row<W>(view, v, s);
    }
    view.locks.unlock(v);
    if (prof) view.profile.reverse_work_ns.fetch_add(elapsed_ns(work_start), std::memory_order_relaxed);
  }
  view.profile.connected_nodes.fetch_add(1, std::memory_order_relaxed);
}

// Phase-2 work for position u: bring an overfull row back to at most m0 neighbours.
template <std::size_t W>
VZ_ALWAYS_INLINE void final_prune(const BuildView& view, std::uint32_t u, BuildScratch& s) {
  const std::uint32_t* row = view.adj.row(row_of(view, u));
  const std::size_t degree = std::min<std::size_t>(row[0], view.adj.stride() - 1);
  if (degree <= view.m0) return;
  const std::uint32_t ru = u;
  const std::size_t nn = view.adj.neighbors_raw_into(row_of(view, u), s.nbuf.data());
  s.pool.clear();
  for (std::size_t j = 0; j < nn; ++j) {
    if (s.nbuf[j] != u) s.pool.push_back(make_key(dist<W>(view, s.nbuf[j], ru), s.nbuf[j]));
  }
  prune_row<W>(view, u, s);
}

// The positions order[begin, end) of a layer for one task: phase 1 or phase 2, or the strays connected
// again. With `skip_first` the first position of the layer's order is not connected by itself: it is where
// the layer's searches start, and it receives neighbours only as reverse edges.
template <std::size_t W>
VZ_ALWAYS_INLINE int connect_range(const BuildView& view, const std::uint32_t* order, std::uint32_t begin,
                                   std::uint32_t end, bool skip_first, BuildScratch& s) {
  for (std::uint32_t i = begin; i < end; ++i) {
    if (i != 0 || !skip_first) connect_node_fast<W>(view, order[i], s);
  }
  return 0;
}
VZ_ISA_VARIANTS(int, connect_range,
                (const BuildView& view, const std::uint32_t* order, std::uint32_t begin, std::uint32_t end,
                 bool skip_first, BuildScratch& s),
                (view, order, begin, end, skip_first, s))

template <std::size_t W>
VZ_ALWAYS_INLINE int prune_range(const BuildView& view, const std::uint32_t* order, std::uint32_t begin,
                                 std::uint32_t end, BuildScratch& s) {
  for (std::uint32_t i = begin; i < end; ++i) final_prune<W>(view, order[i], s);
  return 0;
}
VZ_ISA_VARIANTS(int, prune_range,
                (const BuildView& view, const std::uint32_t* order, std::uint32_t begin, std::uint32_t end,
                 BuildScratch& s),
                (view, order, begin, end, s))

// Distance from each layer-0 position in [begin, end) to the nearest position of its row (UINT32_MAX for an
// empty row).
template <std::size_t W>
VZ_ALWAYS_INLINE int nearest_in_rows(const BuildView& view, std::uint32_t begin, std::uint32_t end,
                                     std::uint32_t* nearest) {
  const std::size_t stride = view.adj.stride();
  for (std::uint32_t u = begin; u < end; ++u) {
    const std::uint32_t* row = view.adj.row(u);
    const std::size_t d = std::min<std::size_t>(row[0], stride - 1);
    const std::uint32_t ru = u;
    std::uint32_t best = view.vecs != nullptr ? 0x7F800000u : UINT32_MAX;  // infinitely far
    for (std::size_t i = 1; i <= d; ++i) best = std::min(best, dist<W>(view, row[i], ru));
    nearest[u] = best;
  }
  return 0;
}
VZ_ISA_VARIANTS(int, nearest_in_rows,
                (const BuildView& view, std::uint32_t begin, std::uint32_t end, std::uint32_t* nearest),
                (view, begin, end, nearest))

// Layer-0 positions whose nearest row neighbour lies more than kStrayRatio times farther from them than the
// median of their row neighbours' nearest ones lies from those, in position order.
std::vector<std::uint32_t> find_strays(const BuildView& view, std::size_t w) {
  const std::size_t n = view.n;
  std::vector<std::uint32_t> nearest(n);
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, static_cast<std::uint32_t>(n), 1024),
                    [&](const tbb::blocked_range<std::uint32_t>& r) {
                      VZ_ISA_CALL(nearest_in_rows, w, (view, r.begin(), r.end(), nearest.data()));
                    });
  std::vector<std::uint8_t> stray(n, 0);
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, static_cast<std::uint32_t>(n), 1024),
                    [&](const tbb::blocked_range<std::uint32_t>& r) {
                      std::vector<std::uint32_t> row(view.adj.stride());
                      std::vector<float> around;
                      for (std::uint32_t u = r.begin(); u < r.end(); ++u) {
                        const std::size_t d = view.adj.neighbors_raw_into(u, row.data());
                        if (d == 0) continue;
                        around.clear();
                        for (std::size_t i = 0; i < d; ++i) around.push_back(dist_value(view, nearest[row[i]]));
                        const auto mid = around.begin() + static_cast<std::ptrdiff_t>(d / 2);
                        std::nth_element(around.begin(), mid, around.end());
                        stray[u] = dist_value(view, nearest[u]) > kStrayRatio * *mid ? 1 : 0;
                      }
                    });
  std::vector<std::uint32_t> out;
  for (std::uint32_t u = 0; u < n; ++u) {
    if (stray[u] != 0) out.push_back(u);
  }
  return out;
}

// Gives every position of layer 0 that a walk from `entry` cannot reach an in-edge from the nearest of its
// own neighbours that it can reach. Pruning keeps each row's most diverse neighbours, and on dense
// clustered data a position may end up in no row at all, or only in rows of positions that are themselves
// cut off: then no search finds it, not even one with its own vector. The new edge goes into a free cell of
// the neighbour's row (rows keep at most `limit` neighbours), or replaces the last neighbour in that row
// that keeps another in-edge. Passes repeat while they link something and positions remain cut off
// (linking one position can make a whole group reachable, and a replaced edge can cut one off).
void link_unreachable(ConcurrentFlatAdj& adj, std::size_t n, std::size_t limit, std::uint32_t entry) {
  if (n < 2) return;
  const std::size_t stride = adj.stride();
  auto neighbours = [&](std::uint32_t p) {
    const std::uint32_t* r = adj.row(p);
    return std::span<const std::uint32_t>(r + 1, std::min<std::size_t>(r[0], stride - 1));
  };
  std::vector<std::uint32_t> indegree(n, 0);
  for (std::uint32_t p = 0; p < n; ++p) {
    for (std::uint32_t w : neighbours(p)) ++indegree[w];
  }
  std::vector<std::uint8_t> seen(n, 0);
  std::vector<std::uint32_t> stack;
  auto flood = [&](std::uint32_t from) {
    seen[from] = 1;
    stack.push_back(from);
    while (!stack.empty()) {
      const std::uint32_t p = stack.back();
      stack.pop_back();
      for (std::uint32_t w : neighbours(p)) {
        if (seen[w] == 0) {
          seen[w] = 1;
          stack.push_back(w);
        }
      }
    }
  };
  for (int pass = 0; pass < 8; ++pass) {
    std::fill(seen.begin(), seen.end(), 0);
    flood(entry);
    bool linked_any = false;
    bool left = false;
    for (std::uint32_t u = 0; u < n; ++u) {
      if (seen[u] != 0) continue;
      bool linked = false;
      for (std::uint32_t v : neighbours(u)) {
        if (seen[v] == 0) continue;
        std::uint32_t* rv = adj.row(v);
        const std::size_t d = std::min<std::size_t>(rv[0], stride - 1);
        if (d < limit && d + 1 < stride) {
          rv[1 + d] = u;
          rv[0] = static_cast<std::uint32_t>(d + 1);
          linked = true;
        } else {
          for (std::size_t j = d; j >= 1; --j) {
            const std::uint32_t x = rv[j];
            if (indegree[x] > 1) {
              --indegree[x];
              rv[j] = u;
              linked = true;
              break;
            }
          }
        }
        if (linked) break;
      }
      if (!linked) {
        left = true;
        continue;
      }
      ++indegree[u];
      linked_any = true;
      flood(u);
    }
    if (!left && !linked_any) break;
    if (!linked_any) break;
  }
}

// Edits of the finished layer-0 rows that track every position's in-degree. Rows keep at most `limit`
// neighbours.
class RowLinks {
 public:
  RowLinks(ConcurrentFlatAdj& adj, std::size_t n, std::size_t limit)
      : adj_(adj), stride_(adj.stride()), limit_(limit), indegree_(n, 0) {
    for (std::uint32_t p = 0; p < n; ++p) {
      for (std::uint32_t w : neighbours(p)) ++indegree_[w];
    }
  }
  std::span<const std::uint32_t> neighbours(std::uint32_t p) const {
    const std::uint32_t* r = adj_.row(p);
    return std::span<const std::uint32_t>(r + 1, std::min<std::size_t>(r[0], stride_ - 1));
  }
  bool links_to(std::uint32_t v, std::uint32_t u) const {
    const auto row = neighbours(v);
    return std::find(row.begin(), row.end(), u) != row.end();
  }
  // Puts u into v's row: into a free cell, or in place of the row's last neighbour that keeps another
  // in-edge, whose own nearest row neighbour is not v (that edge is the other position's own link back)
  // and that `keep` (when given) does not mark. False when no cell of the row can be given up.
  bool link_from(std::uint32_t v, std::uint32_t u, const std::uint8_t* keep = nullptr) {
    std::uint32_t* rv = adj_.row(v);
    const std::size_t d = std::min<std::size_t>(rv[0], stride_ - 1);
    if (d < limit_ && d + 1 < stride_) {
      rv[1 + d] = u;
      rv[0] = static_cast<std::uint32_t>(d + 1);
      ++indegree_[u];
      return true;
    }
    for (std::size_t j = d; j >= 1; --j) {
      const std::uint32_t x = rv[j];
      if (indegree_[x] < 2 || (keep != nullptr && keep[x] != 0)) continue;
      const auto xs = neighbours(x);
      if (!xs.empty() && xs.front() == v) continue;
      --indegree_[x];
      rv[j] = u;
      ++indegree_[u];
      return true;
    }
    return false;
  }

 private:
  ConcurrentFlatAdj& adj_;
  std::size_t stride_;
  std::size_t limit_;
  std::vector<std::uint32_t> indegree_;
};

// Gives every position of layer 0 an in-edge from its nearest row neighbour. Pruning a row keeps its most
// diverse neighbours, and on data of many dense clusters a position's rows fill with edges into other
// clusters: a small group of positions can then be pointed at from inside their own cluster by none of the
// positions a walk of that cluster visits, and no search finds them, not even one with their own vector,
// though they stay reachable through far rows. The edge goes into a free cell of the nearest row
// neighbour's row (rows keep at most `limit` neighbours) or replaces that row's last neighbour that keeps
// another in-edge and whose own nearest row neighbour is not this row's position (that edge is the other
// position's own link back); when no cell of that row can be given up, the next nearest row neighbour's
// row is tried. Positions are visited in order, so the graph is the same for the same input.
void link_back(ConcurrentFlatAdj& adj, std::size_t n, std::size_t limit) {
  if (n < 2) return;
  const std::size_t stride = adj.stride();
  auto neighbours = [&](std::uint32_t p) {
    const std::uint32_t* r = adj.row(p);
    return std::span<const std::uint32_t>(r + 1, std::min<std::size_t>(r[0], stride - 1));
  };
  auto links_to = [&](std::uint32_t v, std::uint32_t u) {
    const auto row = neighbours(v);
    return std::find(row.begin(), row.end(), u) != row.end();
  };
  // Found in parallel (reads only), linked in position order below, where each is checked again.
  std::vector<std::uint8_t> alone(n, 0);
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, static_cast<std::uint32_t>(n), 4096),
                    [&](const tbb::blocked_range<std::uint32_t>& r) {
                      for (std::uint32_t u = r.begin(); u < r.end(); ++u) {
                        const auto row = neighbours(u);
                        alone[u] = !row.empty() && !links_to(row.front(), u) ? 1 : 0;
                      }
                    });
  RowLinks links(adj, n, limit);
  for (std::uint32_t u = 0; u < n; ++u) {
    if (alone[u] == 0) continue;
    const auto row = links.neighbours(u);
    if (row.empty() || links.links_to(row.front(), u)) continue;
    for (std::uint32_t v : row) {
      if (links.links_to(v, u) || links.link_from(v, u)) break;
    }
  }
}

// Cut-off groups. An edge u → w is near for w when u lies at most 5/4 as far from w as w's nearest row
// neighbour does, both by the signatures' build distance (a sixteenth of a vector's memory traffic, and
// plenty to tell a position's own cluster from the others): on clustered data, the edges from inside w's
// cluster. A group of at most kCutOffGroup positions whose near in-edges all come from among themselves is
// cut off from the rest of its cluster: its members' own searches found only each other (the search began
// in another cluster and came upon the group through a far row), rows inside the cluster were pruned
// without them, and a walk of the cluster, however wide, never steps onto them. Each member is given an
// in-edge from the nearest position a search from the entry finds with its vector.
constexpr std::size_t kCutOffGroup = 8;
// The positions of a cut-off member's search kept, nearest first, as the sources its in-edge may come from.
constexpr std::size_t kCutOffSources = 8;

template <std::size_t W>
VZ_ALWAYS_INLINE std::uint32_t sig_dist(const BuildView& v, std::uint32_t a, std::uint32_t b) {
  return bqk::level_sq_interleaved<W>(rec<W>(v, a), rec<W>(v, b), v.w);
}

// The signatures' build distance from each layer-0 position in [begin, end) to the nearest position of its
// row (UINT32_MAX for an empty row).
template <std::size_t W>
VZ_ALWAYS_INLINE int sig_nearest_in_rows(const BuildView& view, std::uint32_t begin, std::uint32_t end,
                                         std::uint32_t* nearest) {
  const std::size_t stride = view.adj.stride();
  for (std::uint32_t u = begin; u < end; ++u) {
    const std::uint32_t* row = view.adj.row(u);
    const std::size_t d = std::min<std::size_t>(row[0], stride - 1);
    for (std::size_t i = 1; i <= d; ++i) __builtin_prefetch(rec<W>(view, row[i]));
    std::uint32_t best = UINT32_MAX;
    for (std::size_t i = 1; i <= d; ++i) best = std::min(best, sig_dist<W>(view, row[i], u));
    nearest[u] = best;
  }
  return 0;
}
VZ_ISA_VARIANTS(int, sig_nearest_in_rows,
                (const BuildView& view, std::uint32_t begin, std::uint32_t end, std::uint32_t* nearest),
                (view, begin, end, nearest))

// Near in-edges of the rows [begin, end) of layer 0, given each position's signature distance to its
// nearest row neighbour: counted into `count` (atomically), or, with `into` set, written for each position
// w with room for them (offset[w] < offset[w + 1]) into into[offset[w] + cursor[w]++].
template <std::size_t W>
VZ_ALWAYS_INLINE int near_in_edges(const BuildView& view, std::uint32_t begin, std::uint32_t end,
                                   const std::uint32_t* nearest, std::uint32_t* count, const std::uint32_t* offset,
                                   std::uint32_t* cursor, std::uint32_t* into) {
  const std::size_t stride = view.adj.stride();
  for (std::uint32_t u = begin; u < end; ++u) {
    const std::uint32_t* row = view.adj.row(u);
    const std::size_t d = std::min<std::size_t>(row[0], stride - 1);
    if (into == nullptr) {
      for (std::size_t i = 1; i <= d; ++i) __builtin_prefetch(rec<W>(view, row[i]));
    }
    for (std::size_t i = 1; i <= d; ++i) {
      const std::uint32_t w = row[i];
      if (into != nullptr && offset[w] == offset[w + 1]) continue;
      if (std::uint64_t{4} * sig_dist<W>(view, u, w) > std::uint64_t{5} * nearest[w]) continue;
      if (into == nullptr) {
        std::atomic_ref<std::uint32_t>(count[w]).fetch_add(1, std::memory_order_relaxed);
      } else {
        into[offset[w] + std::atomic_ref<std::uint32_t>(cursor[w]).fetch_add(1, std::memory_order_relaxed)] = u;
      }
    }
  }
  return 0;
}
VZ_ISA_VARIANTS(int, near_in_edges,
                (const BuildView& view, std::uint32_t begin, std::uint32_t end, const std::uint32_t* nearest,
                 std::uint32_t* count, const std::uint32_t* offset, std::uint32_t* cursor, std::uint32_t* into),
                (view, begin, end, nearest, count, offset, cursor, into))

// The members of cut-off groups on layer 0, flagged in `cut` (n entries), in position order. Reads only.
std::vector<std::uint32_t> find_cut_off(const BuildView& view, std::size_t w, std::vector<std::uint8_t>& cut) {
  const std::size_t n = view.n;
  std::vector<std::uint32_t> nearest(n);
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, static_cast<std::uint32_t>(n), 1024),
                    [&](const tbb::blocked_range<std::uint32_t>& r) {
                      VZ_ISA_CALL(sig_nearest_in_rows, w, (view, r.begin(), r.end(), nearest.data()));
                    });
  std::vector<std::uint32_t> count(n, 0);
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, static_cast<std::uint32_t>(n), 1024),
                    [&](const tbb::blocked_range<std::uint32_t>& r) {
                      VZ_ISA_CALL(near_in_edges, w,
                                  (view, r.begin(), r.end(), nearest.data(), count.data(), nullptr, nullptr, nullptr));
                    });
  // A member of a cut-off group has fewer near in-edges than the group has members: only positions with
  // fewer than kCutOffGroup get their near in-edges listed.
  std::vector<std::uint32_t> offset(n + 1, 0);
  for (std::size_t p = 0; p < n; ++p) offset[p + 1] = offset[p] + (count[p] < kCutOffGroup ? count[p] : 0);
  std::vector<std::uint32_t> from(offset[n]);
  std::vector<std::uint32_t> cursor(n, 0);
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, static_cast<std::uint32_t>(n), 1024),
                    [&](const tbb::blocked_range<std::uint32_t>& r) {
                      VZ_ISA_CALL(near_in_edges, w,
                                  (view, r.begin(), r.end(), nearest.data(), count.data(), offset.data(),
                                   cursor.data(), from.data()));
                    });
  // The group of p: the positions it is reachable from by near edges, followed back while they are few;
  // the order the in-edges were listed in does not change whether the group closes.
  cut.assign(n, 0);
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, static_cast<std::uint32_t>(n), 1024),
                    [&](const tbb::blocked_range<std::uint32_t>& r) {
                      std::vector<std::uint32_t> group;
                      for (std::uint32_t p = r.begin(); p < r.end(); ++p) {
                        if (count[p] >= kCutOffGroup) continue;
                        group.assign(1, p);
                        bool closed = true;
                        for (std::size_t i = 0; i < group.size() && closed; ++i) {
                          const std::uint32_t g = group[i];
                          for (std::uint32_t k = offset[g]; k < offset[g + 1]; ++k) {
                            const std::uint32_t u = from[k];
                            if (std::find(group.begin(), group.end(), u) != group.end()) continue;
                            if (count[u] >= kCutOffGroup || group.size() == kCutOffGroup) {
                              closed = false;
                              break;
                            }
                            group.push_back(u);
                          }
                        }
                        cut[p] = closed ? 1 : 0;
                      }
                    });
  std::vector<std::uint32_t> out;
  for (std::uint32_t p = 0; p < n; ++p) {
    if (cut[p] != 0) out.push_back(p);
  }
  return out;
}

// For the cut-off positions list[begin, end): a search with the position's own vector from the entry (its
// layer-0 seeds a beam over layer 1), over the finished layer 0; the nearest positions it finds that are
// not cut off themselves go to sources[i · kCutOffSources …] (0xFFFFFFFF where there are fewer). Reads
// only.
template <std::size_t W>
VZ_ALWAYS_INLINE int cut_off_sources(const BuildView& view, const std::uint32_t* list, std::uint32_t begin,
                                     std::uint32_t end, const std::uint8_t* cut, std::uint32_t* sources,
                                     BuildScratch& s) {
  for (std::uint32_t i = begin; i < end; ++i) {
    const std::uint32_t p = list[i];
    find_seeds<W>(view, p, s);
    beam_search_l0_locked<W>(view, p, s.seeds, view.ef_construction, s);
    s.pool.clear();
    for (Key k : s.res) {
      const std::uint32_t x = key_pos(k);
      if (x == p || cut[x] != 0) continue;
      s.pool.push_back(view.nav_signatures ? make_key(dist<W>(view, x, p), x) : k);
    }
    std::sort(s.pool.begin(), s.pool.end());
    std::uint32_t* out = sources + static_cast<std::size_t>(i) * kCutOffSources;
    for (std::size_t j = 0; j < kCutOffSources; ++j)
      out[j] = j < s.pool.size() ? key_pos(s.pool[j]) : DuROro::kEmptyCell;
  }
  return 0;
}
VZ_ISA_VARIANTS(int, cut_off_sources,
                (const BuildView& view, const std::uint32_t* list, std::uint32_t begin, std::uint32_t end,
                 const std::uint8_t* cut, std::uint32_t* sources, BuildScratch& s),
                (view, list, begin, end, cut, sources, s))

// Gives every member of a cut-off group an in-edge from the nearest of its sources that links to it
// already or whose row can take it (RowLinks::link_from, giving up no in-edge of a cut-off position).
// Sources are found in parallel on the rows as they are, and linked in position order: the graph is the
// same for the same input.
void link_cut_off(const BuildView& view, std::size_t w, tbb::enumerable_thread_specific<BuildScratch>& scratch) {
  std::vector<std::uint8_t> cut;
  const std::vector<std::uint32_t> list = find_cut_off(view, w, cut);
  if (list.empty()) return;
  std::vector<std::uint32_t> sources(list.size() * kCutOffSources);
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, static_cast<std::uint32_t>(list.size()), 16),
                    [&](const tbb::blocked_range<std::uint32_t>& r) {
                      BuildScratch& s = scratch.local();
                      VZ_ISA_CALL(cut_off_sources, w,
                                  (view, list.data(), r.begin(), r.end(), cut.data(), sources.data(), s));
                    });
  RowLinks links(view.adj, view.n, view.m0);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::uint32_t p = list[i];
    for (std::size_t j = 0; j < kCutOffSources; ++j) {
      const std::uint32_t x = sources[i * kCutOffSources + j];
      if (x == DuROro::kEmptyCell || links.links_to(x, p) || links.link_from(x, p, cut.data())) break;
    }
  }
}

}  // namespace

// ---- store view ----

DuROroSignatureSnapshot snapshot_build_signatures(const DuROroBuildSource& source) {
  DuROroSignatureSnapshot snap{{}, {}, DuROroBuildSignatures(source.dim())};
  std::vector<float> buf(source.dim());
  const std::size_t slots = source.slot_count();
  // The signatures become the index's own: room for every slot up front leaves no growth slack behind.
  snap.signatures.reserve(slots);
  const bool keep = source.cosine_vectors();
  if (keep) snap.signatures.vectors.reserve(slots * source.dim());
  for (std::size_t slot = 0; slot < slots; ++slot) {
    // A million signatures take about a second: inside an interrupt::Region the snapshot may be given up,
    // and the caller, seeing the stop request, drops what was taken.
    if ((slot & 4095) == 4095 && interrupt::requested()) break;
    const std::uint64_t id = source.live_id(slot);
    if (id == 0 || !source.read_vector_f32(slot, buf)) continue;
    snap.signatures.push_from_vector(buf);
    if (keep) snap.signatures.vectors.insert(snap.signatures.vectors.end(), buf.begin(), buf.end());
    snap.ids.push_back(id);
    snap.slots.push_back(slot);
  }
  return snap;
}

DuROroVectorSnapshot snapshot_build_vectors(const DuROroBuildSource& source) {
  DuROroVectorSnapshot snap;
  const std::size_t dim = source.dim();
  std::vector<float> buf(dim);
  const std::size_t slots = source.slot_count();
  for (std::size_t slot = 0; slot < slots; ++slot) {
    const std::uint64_t id = source.live_id(slot);
    if (id == 0 || !source.read_vector_f32(slot, buf)) continue;
    snap.vectors.insert(snap.vectors.end(), buf.begin(), buf.end());
    snap.ids.push_back(id);
    snap.slots.push_back(slot);
  }
  return snap;
}

// ---- machinery ----

ConcurrentFlatAdj::ConcurrentFlatAdj(std::size_t n, std::size_t stride, std::size_t bound)
    : stride_(stride), n_(n), bound_(bound == 0 ? n : bound) {
  std::size_t len = 0;
  if (stride == 0 || __builtin_mul_overflow(n, stride, &len)) internal_fault("并发邻接表容量溢出");
  cells_.reserve(len);
  advise_huge_pages(cells_.data(), len * sizeof(std::uint32_t));  // the rows become the index's layer 0
  cells_.assign(len, DuROro::kEmptyCell);
  for (std::size_t u = 0; u < n; ++u) cells_[u * stride] = 0;
}

std::size_t ConcurrentFlatAdj::neighbors_raw_into(std::uint32_t u, std::uint32_t* out) const {
  const std::uint32_t* r = row(u);
  const std::size_t degree = std::min<std::size_t>(r[0], stride_ - 1);
  std::size_t k = 0;
  for (std::size_t i = 1; i <= degree; ++i) {
    const std::uint32_t v = r[i];
    if (v != DuROro::kEmptyCell && v < bound_) out[k++] = v;
  }
  return k;
}

std::vector<std::uint32_t> ConcurrentFlatAdj::neighbors_raw(std::uint32_t u) const {
  std::vector<std::uint32_t> out(stride_ - 1);
  out.resize(neighbors_raw_into(u, out.data()));
  return out;
}

StripeLocks::StripeLocks(std::size_t n, std::size_t m0) {
  const std::size_t want = std::max(std::min(std::max<std::size_t>(n, 256), std::size_t{65536}), 64 * m0);
  count_ = std::bit_ceil(std::max<std::size_t>(want, 1));
  flags_ = std::vector<std::atomic<std::uint8_t>>(count_);
  for (auto& f : flags_) f.store(0, std::memory_order_relaxed);
}

bool StripeLocks::lock(std::uint32_t u) {
  if (try_lock(u)) return false;
  // A holder keeps a stripe only while it copies or rewrites one row, so a short spin almost always wins;
  // past that the holder has probably lost its processor, and yielding lets it finish.
  for (unsigned spins = 1;; ++spins) {
    if (spins < 128) {
      spin_pause();
    } else {
      std::this_thread::yield();
    }
    if (flags_[stripe_of(u)].load(std::memory_order_relaxed) == 0 && try_lock(u)) return true;
  }
}

void BuildProfile::report(std::size_t threads, double wall_seconds) const {
  if (!enabled) return;
  const std::uint64_t nodes = std::max<std::uint64_t>(connected_nodes.load(), 1);
  const std::uint64_t counters[5] = {bitset_alloc_ns.load(), beam_search_ns.load(), forward_select_ns.load(),
                                     reverse_wait_ns.load(), reverse_work_ns.load()};
  static constexpr const char* kStages[5] = {"Bitset分配/allocate", "束搜索寻路/beam search",
                                             "前向选边/forward select", "反向剪枝锁等待/reverse wait",
                                             "反向剪枝工作/reverse work"};
  double total_cpu_ms = 0.0;
  for (std::uint64_t c : counters) total_cpu_ms += static_cast<double>(c) / 1e6;
  log::emit(log::Level::Info, kLogTarget, "构图性能探针完成 (Graph build profiler completed)",
            {{"nodes", fmt::format("{}", nodes)},
             {"threads", fmt::format("{}", threads)},
             {"wall_seconds", fmt::format("{}", wall_seconds)},
             {"total_cpu_ms", fmt::format("{}", total_cpu_ms)}});
  for (int i = 0; i < 5; ++i) {
    const double cpu_ms = static_cast<double>(counters[i]) / 1e6;
    const double percent = total_cpu_ms > 0.0 ? cpu_ms / total_cpu_ms * 100.0 : 0.0;
    const double per_node = static_cast<double>(counters[i]) / static_cast<double>(nodes);
    log::emit(log::Level::Info, kLogTarget, "构图阶段性能 (Graph build stage profile)",
              {{"stage", kStages[i]},
               {"cpu_ms", fmt::format("{}", cpu_ms)},
               {"percent", fmt::format("{}", percent)},
               {"per_node_ns", fmt::format("{}", per_node)}});
  }
}

std::optional<std::string> duroro_layer0_self_check(const DuROro& index) {
  const std::size_t n = index.node_count();
  const std::size_t stride = index.layer0_stride();
  const auto& cells = index.layer0();
  std::vector<std::uint32_t> sorted;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t* row = cells.data() + k * stride;
    const std::size_t d = row[0];
    if (d >= stride) return fmt::format("L0 节点 {} 度数 {} 超过 stride {}", k, d, stride);
    for (std::size_t i = 1; i <= d; ++i) {
      const std::uint32_t v = row[i];
      if (v == DuROro::kEmptyCell) return fmt::format("L0 节点 {} 有效邻居区出现空槽", k);
      if (v >= n) return fmt::format("L0 节点 {} 邻居 {} 越界，n={}", k, v, n);
      if (v == k) return fmt::format("L0 节点 {} 出现自环", k);
    }
    sorted.assign(row + 1, row + 1 + d);
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 1; i < sorted.size(); ++i) {
      if (sorted[i] == sorted[i - 1]) return fmt::format("L0 节点 {} 出现重复邻居 {}", k, sorted[i]);
    }
    for (std::size_t i = 1 + d; i < stride; ++i) {
      if (row[i] != DuROro::kEmptyCell) return fmt::format("L0 节点 {} 无效邻居区出现非空槽", k);
    }
  }
  return std::nullopt;
}

std::size_t narrow_layer0_rows(std::vector<std::uint32_t>& cells, std::size_t n, std::size_t stride,
                               std::size_t keep) {
  if (keep == 0 || keep >= stride || cells.size() != n * stride) return stride;
  for (std::size_t p = 0; p < n; ++p) {
    const std::uint32_t* row = cells.data() + p * stride;
    if (row[0] > keep - 1) return stride;
    for (std::size_t i = keep; i < stride; ++i) {
      if (row[i] != DuROro::kEmptyCell) return stride;
    }
  }
  for (std::size_t p = 0; p < n; ++p)
    std::memmove(cells.data() + p * keep, cells.data() + p * stride, keep * sizeof(std::uint32_t));
  cells.resize(n * keep);
  cells.shrink_to_fit();
  return keep;
}

// ---- the builds ----

void DuROro::batch_build_from_store(std::span<const std::uint64_t> ids, std::span<const std::uint64_t> slots,
                                    Bq2Store store, std::span<const float> vectors) {
  if (ids.size() != slots.size()) internal_fault("ids 与 slots 长度必须一致");
  if (store.count() != ids.size()) internal_fault("Bq2Store 长度必须与 ids 长度一致");
  if (ids.empty()) return;  // the store passed in is released; the index stays as it was
  if (store.words_per_vec() != bq_.words_per_vec()) internal_fault("Bq2Store 每签名字数与索引维度不一致");
  if (!vectors.empty()) {
    std::size_t total = 0;
    if (__builtin_mul_overflow(ids.size(), dim_, &total) || vectors.size() != total) {
      internal_fault("向量数据长度必须等于 n × dim");
    }
  }
  build_layer0(ids, slots, std::move(store), vectors);
}

void DuROro::batch_build_from_store(std::span<const std::uint64_t> ids, std::span<const std::uint64_t> slots,
                                    DuROroBuildSignatures&& signatures) {
  const std::vector<float> vectors = std::move(signatures.vectors);
  batch_build_from_store(ids, slots, static_cast<Bq2Store&&>(std::move(signatures)), vectors);
}

void DuROro::batch_build_experimental_v2(std::span<const float> vectors, std::span<const std::uint64_t> ids,
                                         std::span<const std::uint64_t> slots, bool exact) {
  if (ids.size() != slots.size()) internal_fault("ids 与 slots 长度必须一致");
  if (dim_ == 0) internal_fault("DuROro 批量构建的维度不能为 0");
  std::size_t total = 0;
  if (__builtin_mul_overflow(ids.size(), dim_, &total) || vectors.size() != total) {
    internal_fault("向量数据长度必须等于 n × dim");
  }
  Bq2Store store(dim_);
  store.reserve(ids.size());
  for (std::size_t k = 0; k < ids.size(); ++k) store.push_from_vector(vectors.subspan(k * dim_, dim_));
  build_layer0(ids, slots, std::move(store), exact ? vectors : std::span<const float>());
  if (switch_on("ULVAREN_BQ_VAMANA_VALIDATE")) {
    if (auto bad = duroro_layer0_self_check(*this)) internal_fault(*bad);
  }
}

void DuROro::build_layer0(std::span<const std::uint64_t> ids, std::span<const std::uint64_t> slots,
                          Bq2Store store, std::span<const float> vectors) {
  const std::size_t n = ids.size();
  if (n > 0xFFFFFFFFu) internal_fault("DuROro 位置数超过 u32 上限");

  std::vector<std::uint8_t> levels(n);
  std::uint64_t state = 12345;
  for (std::size_t k = 0; k < n; ++k) levels[k] = static_cast<std::uint8_t>(draw_level(state, level_mult_));

  touch();
  node_count_ = n;
  bq_ = std::move(store);
  ids_.assign(ids.begin(), ids.end());
  slot_indices_.assign(slots.begin(), slots.end());
  id_to_pos_.clear();
  id_to_pos_.reserve(n);
  for (std::size_t k = 0; k < n; ++k) id_to_pos_[ids[k]] = static_cast<std::uint32_t>(k);
  tombstones_.assign(n, 0);
  dirty_count_ = 0;
  node_max_layer_ = std::move(levels);
  entry_point_ = 0;
  max_level_ = 0;
  upper_layers_.clear();
  layer0_.clear();

  // Large graphs get the upper layers of the drawn levels: each position's search then starts near it
  // instead of walking the whole of layer 0 from one fixed position. A layer is built from the top down,
  // its members ordered by level (highest first) and then by position, so that every search starts on a
  // position already connected on the layer being built.
  std::size_t top = 0;
  if (n >= kUpperLayersFrom) {
    for (std::size_t k = 0; k < n; ++k) {
      if (node_max_layer_[k] > top) {
        top = node_max_layer_[k];
        entry_point_ = static_cast<std::uint32_t>(k);
      }
    }
  }
  max_level_ = top;
  upper_layers_.assign(top, std::vector<std::vector<std::uint32_t>>(n));

  // The reciprocal norms of the exact vectors, when the build has them (zero for a zero vector, whose
  // cosine to anything is then 0).
  std::vector<float> inv_norms;
  if (!vectors.empty()) {
    inv_norms.resize(n);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 4096), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t k = r.begin(); k < r.end(); ++k) {
        inv_norms[k] = reciprocal_norm(vectors.subspan(k * dim_, dim_));
      }
    });
  }

  // The build's cosines are float dot products scaled by reciprocal norms: vectors far from unit length are
  // built from copies scaled by powers of two (see unit_scale.hpp), with the reciprocal norms of those
  // copies. The index keeps the norms of the stored vectors, which its walk reads.
  std::vector<float> scaled_vectors;
  std::vector<float> scaled_inv_norms;
  if (!vectors.empty()) {
    std::vector<int> exponents(n);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 4096),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t k = r.begin(); k < r.end(); ++k)
                          exponents[k] = unit_scale_exponent(vectors.subspan(k * dim_, dim_), kBuildScaleLimit);
                      });
    if (std::any_of(exponents.begin(), exponents.end(), [](int e) { return e != 0; })) {
      scaled_vectors.assign(vectors.begin(), vectors.end());
      scaled_inv_norms = inv_norms;
      for (std::size_t k = 0; k < n; ++k) {
        if (exponents[k] == 0) continue;
        const std::span<const float> row = vectors.subspan(k * dim_, dim_);
        scale_by_power_of_two(row, exponents[k], scaled_vectors.data() + k * dim_);
        scaled_inv_norms[k] = reciprocal_norm(std::span<const float>(scaled_vectors.data() + k * dim_, dim_));
      }
    }
  }
  const float* build_vectors = scaled_vectors.empty() ? vectors.data() : scaled_vectors.data();
  const float* build_inv_norms = scaled_inv_norms.empty() ? inv_norms.data() : scaled_inv_norms.data();

  StripeLocks locks(n, m0_);
  BuildProfile profile;
  profile.enabled = switch_on("ULVAREN_BUILD_PROFILE");
  const bool eager = switch_on("ULVAREN_EAGER_PRUNE");
  const std::size_t sel_room = std::max(m0_, std::size_t{1});
  tbb::enumerable_thread_specific<BuildScratch> scratch([&] {
    BuildScratch s;
    s.visited.assign((n + 63) / 64, 0);
    s.nbuf.resize(layer0_stride_);
    s.fresh.resize(layer0_stride_);
    s.selected.resize(sel_room);
    s.forward.resize(sel_room);
    s.cand.reserve(2 * std::min(ef_construction_, n) + 2);
    s.res.reserve(std::min(ef_construction_, n) + 2);
    return s;
  });

  const auto t0 = Clock::now();
  std::uint64_t positions = n;  // every layer's rows: a position is on layers 0 to its level
  if (top > 0)
    for (std::size_t k = 0; k < n; ++k) positions += node_max_layer_[k];
  ProgressLog progress(kLogTarget, "图索引构建", "Graph index build", positions, "positions");
  const std::size_t w = bq_.words_per_vec();
  std::vector<std::uint32_t> order;
  std::vector<std::uint32_t> local;
  for (std::size_t layer = top + 1; layer-- > 0;) {
    order.clear();
    if (top == 0) {
      order.resize(n);
      for (std::size_t k = 0; k < n; ++k) order[k] = static_cast<std::uint32_t>(k);
    } else {
      for (std::size_t k = 0; k < n; ++k) {
        if (node_max_layer_[k] >= layer) order.push_back(static_cast<std::uint32_t>(k));
      }
      std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return node_max_layer_[a] > node_max_layer_[b];
      });
    }
    const std::size_t rows = order.size();
    const std::size_t limit = layer == 0 ? m0_ : m_;
    if (layer != 0) {
      local.assign(n, DuROro::kEmptyCell);
      for (std::size_t i = 0; i < rows; ++i) local[order[i]] = static_cast<std::uint32_t>(i);
    }
    ConcurrentFlatAdj adj(rows, layer == 0 ? 2 * m0_ + 1 : 2 * m_ + 1, n);
    BuildView view{adj,
                   *this,
                   locks,
                   profile,
                   bq_.records().data(),
                   bq_.words_per_vec(),
                   bqk::last_word_mask(dim_),
                   n,
                   dim_,
                   limit,
                   ef_construction_,
                   alpha_,
                   eager};
    view.vecs = vectors.empty() ? nullptr : build_vectors;
    if (!vectors.empty()) view.ef_construction = std::min(ef_construction_, kExactBuildEf);
    view.inv_norms = vectors.empty() ? nullptr : build_inv_norms;
    view.nav_signatures = !vectors.empty();
    view.layer = layer;
    view.local = layer == 0 ? nullptr : local.data();
    view.members = layer == 0 ? nullptr : order.data();
    view.member_count = rows;
    view.entry = top == 0 ? 0 : entry_point_;
    view.top_level = top;
    const std::uint32_t* ord = order.data();

    // Phase 1: chunks of 256 consecutive positions of the layer's order, one after the other; the positions
    // of a chunk in parallel.
    for (std::size_t k = 0; k < rows; k += kChunk) {
      if (interrupt::requested()) {  // abandoned: the caller drops this index
        progress.stopped();
        return;
      }
      const auto end = static_cast<std::uint32_t>(std::min(k + kChunk, rows));
      tbb::parallel_for(
          tbb::blocked_range<std::uint32_t>(static_cast<std::uint32_t>(k), end, 1),
          [&](const tbb::blocked_range<std::uint32_t>& r) {
            bool fresh = false;
            const Clock::time_point ta = profile.enabled ? Clock::now() : Clock::time_point{};
            BuildScratch& s = scratch.local(fresh);
            if (profile.enabled) {
              profile.bitset_alloc_ns.fetch_add(elapsed_ns(ta), std::memory_order_relaxed);
            }
            VZ_ISA_CALL(connect_range, w, (view, ord, r.begin(), r.end(), true, s));
          },
          tbb::simple_partitioner());
      progress.advance(end - k);
    }
    // Phase 2: every row back to at most `limit` neighbours; each task touches only its own rows.
    tbb::parallel_for(
        tbb::blocked_range<std::uint32_t>(0, static_cast<std::uint32_t>(rows), 256),
        [&](const tbb::blocked_range<std::uint32_t>& r) {
          BuildScratch& s = scratch.local();
          VZ_ISA_CALL(prune_range, w, (view, ord, r.begin(), r.end(), s));
        },
        tbb::simple_partitioner());

    if (layer == 0 && top > 0) {
      // Strays. A greedy descent through the upper layers ends in a local minimum often enough on data of
      // many dense clusters, and a position whose search starts in another cluster and never finds its own
      // is linked among strangers only: no walk inside its own cluster ever steps onto it, so no search
      // finds it, not even one with its own vector. Its nearest row neighbour then lies much farther from it
      // than its row neighbours' nearest ones lie from them. Each such position is connected again (phase 1
      // and 2 once more) from a beam over layer 1 wide enough to find its cluster in the finished graph.
      const std::vector<std::uint32_t> strays = find_strays(view, w);
      view.seed_ef = kStraySeedBeam;
      const std::uint32_t* list = strays.data();
      for (std::size_t k = 0; k < strays.size(); k += kChunk) {
        if (interrupt::requested()) {
          progress.stopped();
          return;
        }
        const auto end = static_cast<std::uint32_t>(std::min(k + kChunk, strays.size()));
        tbb::parallel_for(
            tbb::blocked_range<std::uint32_t>(static_cast<std::uint32_t>(k), end, 1),
            [&](const tbb::blocked_range<std::uint32_t>& r) {
              BuildScratch& s = scratch.local();
              VZ_ISA_CALL(connect_range, w, (view, list, r.begin(), r.end(), false, s));
            },
            tbb::simple_partitioner());
      }
      if (!strays.empty()) {
        tbb::parallel_for(
            tbb::blocked_range<std::uint32_t>(0, static_cast<std::uint32_t>(rows), 256),
            [&](const tbb::blocked_range<std::uint32_t>& r) {
              BuildScratch& s = scratch.local();
              VZ_ISA_CALL(prune_range, w, (view, ord, r.begin(), r.end(), s));
            },
            tbb::simple_partitioner());
      }
    }
    if (layer == 0) {
      link_back(adj, n, m0_);
      if (top > 0) {
        if (interrupt::requested()) {
          progress.stopped();
          return;
        }
        view.seed_ef = kStraySeedBeam;
        link_cut_off(view, w, scratch);
      }
      link_unreachable(adj, n, m0_, entry_point_);
      const std::size_t wide = adj.stride();
      layer0_ = adj.take_cells();
      // Every row now holds at most m0 neighbours: the cells kept for the build's overfull rows go.
      layer0_stride_ = narrow_layer0_rows(layer0_, n, wide, m0_ + 1);
    } else {
      auto& lists = upper_layers_[layer - 1];
      std::vector<std::uint32_t> buf(adj.stride());
      for (std::size_t i = 0; i < rows; ++i) {
        const std::size_t c = adj.neighbors_raw_into(static_cast<std::uint32_t>(i), buf.data());
        lists[order[i]].assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(c));
      }
    }
  }

  // The exact walk ranks by dot products scaled by these instead of computing every vector's norm again.
  inv_norms_ = std::move(inv_norms);
  refresh_layer1();
  upper_bytes_.set(count_upper_bytes());
  const auto d = Clock::now() - t0;
  const double wall = d.count() < 0 ? 0.0 : std::chrono::duration<double>(d).count();
  profile.report(static_cast<std::size_t>(tbb::this_task_arena::max_concurrency()), wall);
  progress.finish();
}

}  // namespace vizodozav
