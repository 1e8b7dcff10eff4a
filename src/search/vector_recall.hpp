// Vector recall, the dense stage of the hybrid search: the query's nearest nodes through the DuROro graph
// index (rescored exactly) or through an exact scan of every slot, and the two eligibility tests every
// search stage uses, by slot and by node id.
//
// Everything here runs under the store's read lock held by the caller and changes nothing in the store
// (a payload's parsed form may be filled in on first use). Nothing fails: unreadable vectors, ineligible
// slots and nodes only shorten the result. The query has the store's dimension (the pipeline checks it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "filter.hpp"
#include "index/duroro.hpp"
#include "node.hpp"
#include "search/ranking.hpp"
#include "search/search_config.hpp"

namespace vizodozav {

template <class T>
class MemTable;

// The log target of the search stages' events.
inline constexpr const char* PIPELINE_LOG_TARGET = "vizodozav::database::pipeline";

// The id of the live node at `slot` when it passes the must-have mask (skipped for a slot past the
// fast-tag table) and the filter; none for a free slot, a slot past the table, a dead node or a miss.
template <class T>
std::optional<std::uint64_t> eligible_node_id(const MemTable<T>& store, const std::optional<Filter>& filter,
                                              std::uint64_t must_have, std::size_t slot);

// Whether the id is a live node (id 0 never is) whose stored payload passes the filter, when one is given.
template <class T>
bool matches_payload_filter(const MemTable<T>& store, const std::optional<Filter>& filter, std::uint64_t id);

// Whether vector recall takes the exact scan: `force_brute_force` is set, the store has no graph index, or
// the store holds u64 words. The graph index scores u64 words as cosines of 32-bit floats, which neither
// rank by equal bits as the scan does nor survive words in the upper half of the range (their squared
// norms overflow), so a store that grew past the automatic build's size would answer another question.
template <class T>
bool vector_recall_scans(const MemTable<T>& store, const SearchConfig& config);

// Fills the caller's empty ranking with (id, score) of the recalled nodes, best first, at most R of
// them (R = effective_recall_k). No query: the ranking stays empty. Route: the exact scan when
// vector_recall_scans, otherwise the DuROro route.
template <class T>
void recall_vector_ranked(const MemTable<T>& store, const SearchConfig& config,
                          std::optional<std::span<const T>> query, Ranking& ranking);

// The DuROro route: up to 2R candidates from a beam of 8R (both clamped to the index's node count, which
// changes nothing; f32 and f16 stores walk layer 0 by exact cosines, u64 stores by signatures), rescored
// by the cosine of the vectors as 32-bit floats, kept at score >= min_score
// and passing the filter, best first (equal scores by ascending node id), cut to R. With a payload filter and fewer than `top_k` hits left,
// logs the fallback at debug level and returns the exact scan's hits instead. Hits carry no payload:
// only ids and scores leave the stage.
template <class T>
std::vector<SearchHit> duroro_pipeline(const MemTable<T>& store, const SearchConfig& config,
                                       std::span<const T> query);

// The exact scan over `flat` (slot i at elements [i*dim, (i+1)*dim)), on the data-parallel pool of the
// calling thread (the caller's arena when called from a pool worker): every eligible slot scored by the
// element type's similarity, kept at score >= min_score, best first (equal scores in slot order), cut
// to R. Null payloads. Each piece of the scan keeps only its best min(R, piece) hits, so memory does not
// grow with the store, and the payload tests run only for slots whose score would be kept.
template <class T>
std::vector<SearchHit> brute_force_pipeline(const MemTable<T>& store, const SearchConfig& config,
                                            std::span<const T> query, std::span<const T> flat, std::size_t dim);

// The vector as 32-bit floats: f32 as is, f16 widened exactly, u64 each word to the nearest float of its
// unsigned value. `out` is resized to the vector's length.
template <class T>
void widen_to_f32(std::span<const T> vector, std::vector<float>& out);

}  // namespace vizodozav
