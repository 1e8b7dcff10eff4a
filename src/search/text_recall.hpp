// Text recall, rank fusion and seed aggregation: the stages between the two recalls and the graph
// expansion of the hybrid search.
//
// Text recall ranks nodes by the query text (keyword matches plus BM25); rank fusion merges the vector
// and text rankings by reciprocal rank (constant 60); seed aggregation turns the fused scores into the
// seeds the expansion starts from. All run under the store's read lock held by the caller and never fail.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "node.hpp"
#include "search/ranking.hpp"
#include "search/search_config.hpp"

namespace vizodozav {

template <class T>
class MemTable;

// Runs only when a query text is given (an empty one too) and `enable_text_hybrid_search` is set: every
// node's keyword hits plus its BM25 score (k1 = bm25_k1, b = bm25_b), best first under the IEEE total
// order, equal scores by ascending id, at most R entries. Otherwise the ranking stays empty.
template <class T>
void recall_text_ranked(const MemTable<T>& store, const SearchConfig& config, std::optional<std::string_view> text,
                        Ranking& ranking);

// Replaces `fused` by the fusion of the rankings, w = max(text_weight, 0) (NaN counts as 0), r the 0-based
// rank as a float: no text ranking → the vector scores as they are; no vector ranking → 60w / (r + 61)
// per text node; both → 60 / (r + 61) per vector node plus 60w / (r + 61) per text node.
void fuse_rankings_rrf(FusedScores& fused, const Ranking& vector_ranking, const Ranking& text_ranking,
                       float text_weight);

// Fills the caller's empty seed list: the fused nodes whose score is at least `min_score`, that are live
// and pass `payload_filter`, each with a copy of its stored payload, best first (equal scores by
// ascending id; NaN never passes), cut to RR (effective_rerank_k).
template <class T>
void aggregate_seeds(const MemTable<T>& store, const SearchConfig& config, const FusedScores& fused,
                     std::vector<SearchHit>& seeds);

// The seeds of a search whose fusion would be the vector ranking alone (no text ranking, no residual
// stage): the same list aggregate_seeds gives for fuse_rankings_rrf's map of that ranking, built from the
// ranking directly. False, with `seeds` untouched, when the ranking repeats an id (the map would keep only
// the last score): the caller then goes through the map. `eligible`: every id of the ranking is known to
// be a live node passing `payload_filter` (what vector recall returns, under the same read lock and
// configuration), so that test is not made again. `payloads` false: the seeds are left with null payloads
// (for a caller that attaches the stored ones later, to the hits it keeps).
template <class T>
bool aggregate_seeds_from_ranking(const MemTable<T>& store, const SearchConfig& config, const Ranking& ranking,
                                  std::vector<SearchHit>& seeds, bool eligible = false, bool payloads = true);

}  // namespace vizodozav
