#include "query/ops/exact_vector_search.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "f16.hpp"
#include "index/scan_kernel.hpp"
#include "query/ops/query_vector.hpp"
#include "storage/memtable.hpp"
#include "total_order.hpp"
#include "wide_cosine.hpp"

namespace vizodozav {

namespace {

struct Scored {
  std::uint64_t id;
  float score;
};

// Score descending in the IEEE total order, then id ascending: a strict total order on distinct ids.
bool better(const Scored& a, const Scored& b) {
  const std::int32_t ka = total_order_key(a.score), kb = total_order_key(b.score);
  return ka != kb ? ka > kb : a.id < b.id;
}

#if defined(__x86_64__)
// g++ 12 reports its own intrinsics' deliberately undefined upper lanes as maybe uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// Cosines of four f32 vectors against one query, bit-identical to `cosine_f32`: each vector keeps four
// lane accumulators of fused multiply-adds over its groups of four elements, in element order. One
// 512-bit register holds the lanes of all four vectors; every 16 elements the four loaded blocks are
// transposed so that one instruction performs the next group's lane FMAs of all four vectors. The order
// of every lane's operations is that of the single-vector kernel, so every bit is the same.
__attribute__((target("avx512f"))) void cosine4_avx512(const float* q, float q_norm_sq, const float* const v[4],
                                                      std::size_t n, float out[4]) {
  __m512 dot = _mm512_setzero_ps(), nb = _mm512_setzero_ps();
  const std::size_t blocks = n / 16 * 16;
  std::size_t i = 0;
  for (; i < blocks; i += 16) {
    const __m512 a = _mm512_loadu_ps(v[0] + i), b = _mm512_loadu_ps(v[1] + i);
    const __m512 c = _mm512_loadu_ps(v[2] + i), e = _mm512_loadu_ps(v[3] + i);
    const __m512 t0 = _mm512_shuffle_f32x4(a, b, _MM_SHUFFLE(1, 0, 1, 0));  // a0 a1 b0 b1
    const __m512 t1 = _mm512_shuffle_f32x4(a, b, _MM_SHUFFLE(3, 2, 3, 2));  // a2 a3 b2 b3
    const __m512 t2 = _mm512_shuffle_f32x4(c, e, _MM_SHUFFLE(1, 0, 1, 0));  // c0 c1 e0 e1
    const __m512 t3 = _mm512_shuffle_f32x4(c, e, _MM_SHUFFLE(3, 2, 3, 2));  // c2 c3 e2 e3
    const __m512 y[4] = {_mm512_shuffle_f32x4(t0, t2, _MM_SHUFFLE(2, 0, 2, 0)),   // a0 b0 c0 e0
                         _mm512_shuffle_f32x4(t0, t2, _MM_SHUFFLE(3, 1, 3, 1)),   // a1 b1 c1 e1
                         _mm512_shuffle_f32x4(t1, t3, _MM_SHUFFLE(2, 0, 2, 0)),   // a2 b2 c2 e2
                         _mm512_shuffle_f32x4(t1, t3, _MM_SHUFFLE(3, 1, 3, 1))};  // a3 b3 c3 e3
    for (std::size_t k = 0; k < 4; ++k) {
      const __m512 x = _mm512_broadcast_f32x4(_mm_loadu_ps(q + i + 4 * k));
      dot = _mm512_fmadd_ps(x, y[k], dot);
      nb = _mm512_fmadd_ps(y[k], y[k], nb);
    }
  }
  alignas(64) float dl[16], nl[16];
  _mm512_store_ps(dl, dot);
  _mm512_store_ps(nl, nb);
  const std::size_t groups = n / 4 * 4;
  for (std::size_t j = 0; j < 4; ++j) {
    float* dj = dl + 4 * j;
    float* nj = nl + 4 * j;
    for (std::size_t g = i; g < groups; g += 4) {
      for (std::size_t l = 0; l < 4; ++l) {
        dj[l] = std::fma(q[g + l], v[j][g + l], dj[l]);
        nj[l] = std::fma(v[j][g + l], v[j][g + l], nj[l]);
      }
    }
    float d = (dj[0] + dj[1]) + (dj[2] + dj[3]);
    float sb = (nj[0] + nj[1]) + (nj[2] + nj[3]);
    for (std::size_t t = groups; t < n; ++t) {
      const float p = q[t] * v[j][t];
      d += p;
      const float py = v[j][t] * v[j][t];
      sb += py;
    }
    out[j] = cosine_norms_out_of_range(q_norm_sq, sb) ? wide_cosine(q, v[j], n)
                                                      : d / (std::sqrt(q_norm_sq) * std::sqrt(sb));
  }
}

#pragma GCC diagnostic pop

bool cpu_has_avx512() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0;
  }();
  return yes;
}
#else
bool cpu_has_avx512() { return false; }
void cosine4_avx512(const float*, float, const float* const*, std::size_t, float*) {}
#endif

// The query's squared norm as the cosine kernel forms it: four lanes of fused multiply-adds, lanes
// summed (l0 + l1) + (l2 + l3), then the tail's rounded squares in order.
float lane_norm_sq(std::span<const float> a) {
  float na[4] = {0, 0, 0, 0};
  const std::size_t groups = a.size() / 4 * 4;
  for (std::size_t i = 0; i < groups; i += 4)
    for (std::size_t l = 0; l < 4; ++l) na[l] = std::fma(a[i + l], a[i + l], na[l]);
  float s = (na[0] + na[1]) + (na[2] + na[3]);
  for (std::size_t i = groups; i < a.size(); ++i) {
    const float p = a[i] * a[i];
    s += p;
  }
  return s;
}

// Scores four stored vectors: the wide f32 kernel where the processor has it, else the shared scorer.
template <class T>
struct Scorer4 {
  Scorer4(std::span<const T> query, std::size_t dim) : shared(query, dim), n(std::min(query.size(), dim)) {
    if constexpr (std::is_same_v<T, float>) {
      wide = cpu_has_avx512();
      q = query.data();
      q_norm_sq = lane_norm_sq(query.first(n));
    }
  }
  void operator()(const T* const v[4], float out[4]) const {
    if constexpr (std::is_same_v<T, float>) {
      if (wide) {
        cosine4_avx512(q, q_norm_sq, v, n, out);
        return;
      }
    }
    shared.score4(v, out);
  }
  QueryScorer<T> shared;
  std::size_t n;
  bool wide = false;
  const float* q = nullptr;
  float q_norm_sq = 0.0f;
};

// Every live node's score, read slot by slot from the vector pool. A slot holds a node id exactly while
// the node lives there; the count check below catches a store where that does not hold and falls back to
// the node's own slot lookup, so the candidates are always those of reading each live id's vector.
template <class T>
std::vector<Scored> score_live(const MemTable<T>& store, std::span<const T> query) {
  std::vector<Scored> out;
  const std::size_t slots = store.slot_ids().size();
  out.reserve(std::min(slots, store.node_count()));
  const Scorer4<T> scorer(query, store.dim());
  const T* rows[4];
  std::size_t held_slots[4];
  float scores[4];
  std::size_t held = 0;
  const auto flush = [&] {
    for (std::size_t j = held; j < 4; ++j) rows[j] = rows[0];
    scorer(rows, scores);
    for (std::size_t j = 0; j < held; ++j) {
      const std::uint64_t id = store.slot_ids()[held_slots[j]];
      out.push_back(Scored{id, scores[j]});
    }
    held = 0;
  };
  for (std::size_t slot = 0; slot < slots; ++slot) {
    if (store.slot_ids()[slot] == 0) continue;
    const auto v = store.vectors().get(slot);
    if (!v) continue;
#if defined(__x86_64__)
    // The kernel reads four vectors side by side, which the hardware's stream detection follows poorly:
    // fetch the vector eight slots ahead (slots are laid out in order) while this group is scored.
    if (slot + 8 < slots) {
      if (const auto ahead = store.vectors().get(slot + 8)) {
        const char* p = reinterpret_cast<const char*>(ahead->data());
        for (std::size_t off = 0; off < ahead->size_bytes(); off += 64) _mm_prefetch(p + off, _MM_HINT_T0);
      }
    }
#endif
    rows[held] = v->data();
    held_slots[held] = slot;
    if (++held == 4) flush();
  }
  if (held > 0) flush();

  if (out.size() != store.node_count()) {
    // Some live node has no readable vector, or the slot table disagrees with the node set: keep exactly
    // the candidates whose id is live and whose own slot is the one scored.
    std::erase_if(out, [&](const Scored& s) {
      const auto it = store.id_to_slot().find(s.id);
      if (it == store.id_to_slot().end() || !store.contains(s.id)) return true;
      return store.slot_ids().size() <= it->second || store.slot_ids()[it->second] != s.id;
    });
    std::sort(out.begin(), out.end(), [](const Scored& a, const Scored& b) { return a.id < b.id; });
    out.erase(std::unique(out.begin(), out.end(), [](const Scored& a, const Scored& b) { return a.id == b.id; }),
              out.end());
  }
  return out;
}

}  // namespace

template <class T>
Result<NodeSet> exact_vector_search(std::span<const T> query, std::size_t top_k, PipelineContext<T>& ctx) {
  const MemTable<T>& store = ctx.store;
  VZ_TRY_VOID(check_query_vector<T>(query, store.dim()));
  VZ_TRY_VOID(charge_vectors(ctx, store.node_count()));
  NodeSet out;
  if (store.node_count() == 0) return out;
  std::vector<Scored> cands = score_live(store, query);
  if (top_k == 0) return out;
  const std::size_t kept = std::min(top_k, cands.size());
  if (kept < cands.size()) {
    std::nth_element(cands.begin(), cands.begin() + static_cast<std::ptrdiff_t>(kept), cands.end(), better);
    cands.resize(kept);
  }
  std::sort(cands.begin(), cands.end(), better);
  out.rows.reserve(kept);
  for (const Scored& c : cands) {
    NodeRow row(c.id);
    row.similarity = ScoreSlot::of(c.score, 1);
    out.rows.push_back(std::move(row));
  }
  return out;
}

template <class T>
Result<NodeSet> ExactVectorSearch<T>::apply(NodeSet input, PipelineContext<T>& ctx) {
  input = NodeSet{};  // a source: the input is dropped unread
  return exact_vector_search<T>(query, top_k, ctx);
}

template class ExactVectorSearch<float>;
template class ExactVectorSearch<f16>;
template class ExactVectorSearch<std::uint64_t>;
template Result<NodeSet> exact_vector_search<float>(std::span<const float>, std::size_t, PipelineContext<float>&);
template Result<NodeSet> exact_vector_search<f16>(std::span<const f16>, std::size_t, PipelineContext<f16>&);
template Result<NodeSet> exact_vector_search<std::uint64_t>(std::span<const std::uint64_t>, std::size_t,
                                                            PipelineContext<std::uint64_t>&);

}  // namespace vizodozav
