#include "query/ops/duroro_vector_search.hpp"

#include <algorithm>
#include <optional>
#include <type_traits>

#include "f16.hpp"
#include "query/ops/exact_vector_search.hpp"
#include "query/ops/query_vector.hpp"
#include "storage/memtable.hpp"
#include "vector.hpp"

namespace vizodozav {

template <class T>
Result<NodeSet> DuroroVectorSearch<T>::apply(NodeSet input, PipelineContext<T>& ctx) {
  input = NodeSet{};  // a source: the input is dropped unread
  const MemTable<T>& store = ctx.store;
  VZ_TRY_VOID(check_query_vector<T>(std::span<const T>(query), store.dim()));
  // A u64 store scores by equal bits, which the index cannot steer by (it walks float cosines of the
  // words, whose squared norms overflow): it is scanned, as the search's vector recall scans it, so that a
  // stage answers the same whether or not a search has built the index.
  if constexpr (std::is_same_v<T, std::uint64_t>) return exact_vector_search<T>(query, top_k, ctx);
  const DuROro* index = store.duroro() ? &*store.duroro() : nullptr;
  if (index == nullptr || index->dim() != store.dim()) return exact_vector_search<T>(query, top_k, ctx);

  NodeSet out;
  const std::size_t positions = index->node_count();
  if (positions == 0 || top_k == 0) return out;
  const std::size_t ef = std::max(ef_search, top_k);

  // The index works on 32-bit floats: an f32 query is used in place, others are widened once.
  std::vector<float> widened;
  std::span<const float> q;
  if constexpr (std::is_same_v<T, float>) {
    q = query;
  } else {
    widened.resize(query.size());
    VectorType<T>::widen(query, widened.data());
    q = widened;
  }
  // A candidate's slot holds a live node exactly while its id is in the slot table (a delete clears the
  // slot), so the live check is one read of that table; the vector comes straight from the pool.
  const std::span<const std::uint64_t> slot_ids = store.slot_ids();
  std::vector<float> scratch;
  auto scorer = [&](std::uint64_t slot) -> std::optional<float> {
    if (slot >= slot_ids.size() || slot_ids[slot] == 0) return std::nullopt;
    const auto v = store.vectors().get(static_cast<std::size_t>(slot));
    if (!v || v->size() != q.size()) return std::nullopt;
    if constexpr (std::is_same_v<T, float>) {
      return cosine_f32(q.data(), v->data(), q.size());
    } else {
      scratch.resize(q.size());
      VectorType<T>::widen(*v, scratch.data());
      return cosine_f32(q.data(), scratch.data(), q.size());
    }
  };
  const auto hits = index->search_with_scorer(q, std::min(top_k, positions), std::min(ef, positions), scorer);

  VZ_TRY_VOID(charge_vectors(ctx, hits.size()));
  out.rows.reserve(hits.size());
  for (const auto& [id, score] : hits) {
    NodeRow row(id);
    row.similarity = ScoreSlot::of(score, 1);
    out.rows.push_back(std::move(row));
  }
  out.normalize();
  return out;
}

template class DuroroVectorSearch<float>;
template class DuroroVectorSearch<f16>;
template class DuroroVectorSearch<std::uint64_t>;

}  // namespace vizodozav
