/*
 * Applies a graph-first RANK to MATCH binding rows. Rows are grouped by the node they bind to the
 * ranked variable, and one row is kept per such anchor. Each anchor's stored vector is scored
 * exactly against the converted query vector, and the kept rows of the top_k anchors are returned.
 * row_key gives the deterministic choice among rows that share an anchor. Input rows are taken by
 * value and moved into the result.
 */
#include "query/exec/rank.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "query/ops/query_vector.hpp"
#include "f16.hpp"
#include "storage/memtable.hpp"
#include "total_order.hpp"
#include "vector.hpp"

namespace vizodozav::exec {

namespace {

// The ids of a row's bindings in ascending byte order of their names.
template <class T>
std::vector<std::uint64_t> row_key(const BindingRow<T>& row) {
  std::vector<std::pair<std::string_view, std::uint64_t>> named;
  named.reserve(row.size());
  // An unset binding contributes id 0 to the key.
  for (const auto& [name, ref] : row) named.emplace_back(name, ref ? ref->id : 0);
  std::sort(named.begin(), named.end());
  std::vector<std::uint64_t> key;
  key.reserve(named.size());
  for (const auto& [n, id] : named) key.push_back(id);
  return key;
}

}  // namespace

template <class T>
Result<std::vector<BindingRow<T>>> apply_graph_first_rank(std::vector<BindingRow<T>> rows, const uql::RankClause& rank,
                                                          const MemTable<T>& store) {
  const std::vector<T> query = convert_query_vector<T>(rank.vector, rank.exact_ints);
  if (auto ok = check_query_vector<T>(query, store.dim()); !ok) return std::unexpected(std::move(ok.error()));

  struct Kept {
    std::vector<std::uint64_t> key;
    std::size_t row = 0;
  };
  std::map<std::uint64_t, Kept> anchors;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto it = rows[i].find(rank.var);
    if (it == rows[i].end() || !it->second)
      return std::unexpected(UlvarenError::query_execution(fmt::format("RANK 变量 {} 未在 MATCH 中绑定", rank.var)));
    std::vector<std::uint64_t> key = row_key(rows[i]);
    // The first row for an anchor is kept, and a later one replaces it only with a
    // lexicographically smaller key: with keys [5, 2] then [5, 1], the second wins.
    auto [slot, fresh] = anchors.try_emplace(it->second->id, Kept{key, i});
    if (!fresh && key < slot->second.key) slot->second = Kept{std::move(key), i};
  }
  // The budget is checked after all rows are grouped and counts distinct anchors, not rows.
  if (anchors.size() > RANK_ANCHOR_BUDGET)
    return std::unexpected(
        UlvarenError::query_execution(fmt::format("GraphFirst anchor 数量超过预算 {}", RANK_ANCHOR_BUDGET)));

  struct Scored {
    float score;
    std::uint64_t id;
    std::size_t row;
  };
  std::vector<Scored> scored;
  scored.reserve(anchors.size());
  // The map yields anchors in ascending id order, so scored starts out sorted by id.
  for (const auto& [id, kept] : anchors) {
    auto vec = store.get_vector(id);
    if (!vec) return std::unexpected(UlvarenError::query_execution(fmt::format("RANK anchor {} 缺少向量", id)));
    const float s = VectorType<T>::similarity(std::span<const T>(query), *vec);
    if (!std::isfinite(s)) continue;
    scored.push_back(Scored{s, id, kept.row});
  }
  std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    const auto ka = total_order_key(a.score), kb = total_order_key(b.score);
    // Higher score comes first; total_order_key gives a strict order on floats, and equal keys
    // fall back to ascending id.
    if (ka != kb) return ka > kb;
    return a.id < b.id;
  });
  // When top_k is at least the number of scored anchors, all of them are kept.
  if (rank.top_k < scored.size()) scored.resize(static_cast<std::size_t>(rank.top_k));
  std::vector<BindingRow<T>> out;
  out.reserve(scored.size());
  // Each kept row index belongs to exactly one anchor, so no row is moved from twice.
  for (const auto& s : scored) out.push_back(std::move(rows[s.row]));
  return out;
}

#define VZ_INSTANTIATE(T)                                                                                   \
  template Result<std::vector<BindingRow<T>>> apply_graph_first_rank<T>(std::vector<BindingRow<T>>,         \
                                                                        const uql::RankClause&, const MemTable<T>&);
VZ_INSTANTIATE(float)
VZ_INSTANTIATE(f16)
VZ_INSTANTIATE(std::uint64_t)
#undef VZ_INSTANTIATE

}  // namespace vizodozav::exec
