#include "query/ops/exact_vector_search.hpp"

#include <algorithm>

#include "f16.hpp"
#include "index/scan_kernel.hpp"
#include "query/ops/query_vector.hpp"
#include "storage/memtable.hpp"
#include "total_order.hpp"

namespace vizodozav {

namespace {

struct Scored {
  std::int32_t key;  // total-order key of the score
  std::uint32_t pad = 0;
  std::uint64_t id;
  float score;
};

bool better(const Scored& a, const Scored& b) { return a.key != b.key ? a.key > b.key : a.id < b.id; }

// Every live node's score, read slot by slot from the vector pool. A slot holds a node id exactly while
// the node lives there; the count check below catches a store where that does not hold and falls back to
// the node's own slot lookup, so the candidates are always those of reading each live id's vector.
template <class T>
std::vector<Scored> score_live(const MemTable<T>& store, std::span<const T> query) {
  std::vector<Scored> out;
  const std::size_t slots = store.slot_ids.size();
  out.reserve(std::min(slots, store.node_count()));
  const QueryScorer<T> scorer(query, store.dim);
  const T* rows[4];
  std::size_t held_slots[4];
  float scores[4];
  std::size_t held = 0;
  const auto flush = [&] {
    for (std::size_t j = held; j < 4; ++j) rows[j] = rows[0];
    scorer.score4(rows, scores);
    for (std::size_t j = 0; j < held; ++j) {
      const std::uint64_t id = store.slot_ids[held_slots[j]];
      out.push_back(Scored{total_order_key(scores[j]), 0, id, scores[j]});
    }
    held = 0;
  };
  for (std::size_t slot = 0; slot < slots; ++slot) {
    if (store.slot_ids[slot] == 0) continue;
    const auto v = store.vectors.get(slot);
    if (!v) continue;
    rows[held] = v->data();
    held_slots[held] = slot;
    if (++held == 4) flush();
  }
  if (held > 0) flush();

  if (out.size() != store.node_count()) {
    // Some live node has no readable vector, or the slot table disagrees with the node set: keep exactly
    // the candidates whose id is live and whose own slot is the one scored.
    std::erase_if(out, [&](const Scored& s) {
      const auto it = store.id_to_slot.find(s.id);
      if (it == store.id_to_slot.end() || !store.contains(s.id)) return true;
      return store.slot_ids.size() <= it->second || store.slot_ids[it->second] != s.id;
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
  VZ_TRY_VOID(check_query_vector<T>(query, store.dim));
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
