/*
 * Implements text recall, reciprocal-rank fusion and seed aggregation for the hybrid search. Text
 * recall merges keyword matches into the BM25 ranking and cuts it to R. Fusion combines that
 * ranking with the vector ranking into a score map. Aggregation filters the map, or on the
 * shortcut path a vector ranking, by min_score and payload filter, ranks the survivors, cuts them
 * to RR and attaches stored payloads. Both aggregation paths share rank_kept_into_seeds, so they
 * order and cut identically.
 */
#include "search/text_recall.hpp"

#include <algorithm>

#include "search/vector_recall.hpp"
#include "storage/memtable.hpp"
#include "vector.hpp"

namespace vizodozav {

template <class T>
void recall_text_ranked(const MemTable<T>& store, const SearchConfig& config, std::optional<std::string_view> text,
                        Ranking& ranking) {
  if (!text || !config.enable_text_hybrid_search) return;
  const TextIndex& index = store.text_index();
  // A mutable copy: matched entries are erased as they are merged, so what remains afterwards is
  // exactly the keyword-only nodes appended below.
  TextIndex::Scores keyword = index.search_ac(*text);
  // Only the entries appended from here on receive keyword scores.
  const std::size_t first = ranking.size();
  index.search_bm25_sorted(*text, config.bm25_k1, config.bm25_b, ranking);
  // Each node's score is 0, plus its keyword value, plus its BM25 value: a node found both ways scores their
  // plain sum, added in that order.
  for (auto it = ranking.begin() + static_cast<std::ptrdiff_t>(first); it != ranking.end(); ++it) {
    if (keyword.empty()) {  // the usual case: no keyword matched
      // Adding to +0 turns a BM25 score of −0.0 into +0.0, which matters because the ranking below
      // uses the IEEE total order, where the two differ.
      it->second = 0.0f + it->second;
      continue;
    }
    const auto k = keyword.find(it->first);
    if (k == keyword.end()) {
      it->second = 0.0f + it->second;
    } else {
      // Keyword 2.0 and BM25 1.5 give (0 + 2.0) + 1.5 = 3.5.
      it->second = (0.0f + k->second) + it->second;
      keyword.erase(k);
    }
  }
  // The map's iteration order does not affect the result, because the sort below breaks equal
  // scores by ascending id.
  for (const auto& [id, s] : keyword) ranking.emplace_back(id, 0.0f + s);
  rank_total_order_and_truncate(ranking, static_cast<std::size_t>(std::min<std::uint64_t>(
                                             effective_recall_k(config), ranking.size())));
}

void fuse_rankings_rrf(FusedScores& fused, const Ranking& vector_ranking, const Ranking& text_ranking,
                       float text_weight) {
  fused.clear();
  // A NaN weight fails the comparison and becomes 0, as does a negative one.
  const float w = text_weight > 0.0f ? text_weight : 0.0f;
  if (text_ranking.empty()) {
    fused.reserve(vector_ranking.size());
    // These are raw vector scores, not reciprocal ranks, so min_score in aggregation still
    // compares against them; a repeated id keeps its last score.
    for (const auto& [id, score] : vector_ranking) fused[id] = score;
    return;
  }
  fused.reserve(vector_ranking.size() + text_ranking.size());
  if (vector_ranking.empty()) {
    for (std::size_t i = 0; i < text_ranking.size(); ++i) {
      const float r = static_cast<float>(i);
      fused[text_ranking[i].first] = (60.0f * w) / ((r + 60.0f) + 1.0f);
    }
    return;
  }
  for (std::size_t i = 0; i < vector_ranking.size(); ++i) {
    const float r = static_cast<float>(i);
    // Rank 0 in both lists with w = 1.5 gives 60/61 + 90/61 ≈ 0.98 + 1.48 = 2.46; an id repeated
    // within one ranking accumulates both terms.
    fused[vector_ranking[i].first] += 60.0f / ((r + 60.0f) + 1.0f);
  }
  for (std::size_t i = 0; i < text_ranking.size(); ++i) {
    const float r = static_cast<float>(i);
    fused[text_ranking[i].first] += (60.0f * w) / ((r + 60.0f) + 1.0f);
  }
}

namespace {

// Ranks the kept (id, score) pairs, cuts them to RR and appends them with their payloads: payloads are
// copied only for the seeds that are kept.
template <class T>
void rank_kept_into_seeds(const MemTable<T>& store, const SearchConfig& config, std::vector<SearchHit>& kept,
                          std::vector<SearchHit>& seeds, bool payloads = true) {
  // Ranking before copying payloads means that, for 100 kept pairs and RR 32, only 32 payloads are
  // copied.
  rank_and_truncate(kept, static_cast<std::size_t>(std::min<std::uint64_t>(effective_rerank_k(config), kept.size())));
  seeds.reserve(seeds.size() + kept.size());
  if (store.payloads_all_null()) payloads = false;  // every hit's payload is the null it already holds
  for (SearchHit& h : kept) {
    if (payloads) {
      const Json* payload = store.get_payload(h.id);
      h.payload = payload != nullptr ? *payload : Json();
    }
    seeds.push_back(std::move(h));
  }
}

}  // namespace

template <class T>
void aggregate_seeds(const MemTable<T>& store, const SearchConfig& config, const FusedScores& fused,
                     std::vector<SearchHit>& seeds) {
  std::vector<SearchHit> kept;
  kept.reserve(fused.size());
  for (const auto& [id, score] : fused) {
    // The score test runs before the filter so that low-scoring ids cost no payload look-up.
    if (!(score >= config.min_score)) continue;  // NaN fails too
    if (!matches_payload_filter(store, config.payload_filter, id)) continue;
    kept.push_back(SearchHit{id, score, Json()});
  }
  rank_kept_into_seeds(store, config, kept, seeds);
}

template <class T>
bool aggregate_seeds_from_ranking(const MemTable<T>& store, const SearchConfig& config, const Ranking& ranking,
                                  std::vector<SearchHit>& seeds, bool eligible, bool payloads) {
  // The ranking's order does not matter: ranking the kept pairs orders them by (score, id), a total order
  // once every id is distinct, exactly as it orders the map's pairs.
  if (ranking.size() > 1) {
    // With the default R of 64, a vector ranking fits this stack buffer, so the duplicate check
    // usually needs no heap allocation.
    std::uint64_t small[64];
    std::vector<std::uint64_t> large;
    std::uint64_t* ids = small;
    if (ranking.size() > std::size(small)) {
      large.resize(ranking.size());
      ids = large.data();
    }
    for (std::size_t i = 0; i < ranking.size(); ++i) ids[i] = ranking[i].first;
    std::sort(ids, ids + ranking.size());
    // Returning before anything is appended leaves seeds untouched for the caller's fallback
    // through the map.
    if (std::adjacent_find(ids, ids + ranking.size()) != ids + ranking.size()) return false;
  }
  std::vector<SearchHit> kept;
  kept.reserve(ranking.size());
  for (const auto& [id, score] : ranking) {
    if (!(score >= config.min_score)) continue;  // NaN fails too
    if (!eligible && !matches_payload_filter(store, config.payload_filter, id)) continue;
    kept.push_back(SearchHit{id, score, Json()});
  }
  rank_kept_into_seeds(store, config, kept, seeds, payloads);
  return true;
}

// Explicit instantiations for each element type the macro lists; the templates are defined only
// here, so other types would not link.
#define VZ_INSTANTIATE(T)                                                                                   \
  template void recall_text_ranked<T>(const MemTable<T>&, const SearchConfig&, std::optional<std::string_view>, \
                                      Ranking&);                                                           \
  template void aggregate_seeds<T>(const MemTable<T>&, const SearchConfig&, const FusedScores&,            \
                                   std::vector<SearchHit>&);                                               \
  template bool aggregate_seeds_from_ranking<T>(const MemTable<T>&, const SearchConfig&, const Ranking&,   \
                                                std::vector<SearchHit>&, bool, bool);
VZ_FOR_EACH_ELEMENT(VZ_INSTANTIATE)
#undef VZ_INSTANTIATE

}  // namespace vizodozav
