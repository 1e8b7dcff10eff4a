// The database's search entries: the hybrid search through the staged pipeline (the final hits, or all
// three lists with the context), the exact top-k scan and the ranking of a given anchor set.
//
// Every entry counts itself in as an operation (DatabaseClosed once close has begun) and takes the
// store's read lock itself; none takes the interpreter lock or knows Python.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "database/database.hpp"
#include "error.hpp"
#include "hook.hpp"
#include "node.hpp"
#include "search/pipeline.hpp"
#include "search/search_config.hpp"

namespace vizodozav {

inline constexpr const char* READER_NO_FATIGUE = "ReadOnly/Immutable Reader 禁止启用进程本地 refractory fatigue";
inline constexpr const char* EXACT_TOP_K_ZERO = "search_exact 的 top_k 必须大于 0";
inline constexpr const char* GRAPH_FIRST_ZERO = "GraphFirst top_k 和 max_anchor_nodes 必须大于 0";

// The steps of Database::search_hybrid with the caller's context kept (and every list, unless `lists`
// says the caller reads the final hits only): InvalidInput
// READER_NO_FATIGUE on a reader handle with refractory fatigue (before counting in); count in; with
// fatigue the database's search-state mutex for the whole run (such searches run one at a time per
// database); then the pipeline with the hook installed now. Used by grouped search and search with its
// context.
template <class T>
Result<pipeline::PipelineOutput> run_search(Database<T>& db, std::optional<std::string_view> text,
                                            std::span<const T> query, const SearchConfig& config, HookContext& ctx,
                                            pipeline::PipelineLists lists = pipeline::PipelineLists::All);

// Exact top-k: count in; read lock; DimensionMismatch; InvalidVector for a non-finite f32/f16 query
// (every other search refuses it too); InvalidInput EXACT_TOP_K_ZERO; then exact::search with
// k = min(top_k, slot count). An empty store gives no hits.
template <class T>
Result<std::vector<SearchHit>> search_exact(const Database<T>& db, std::span<const T> query, std::uint64_t top_k);

// Graph-first ranking: count in; read lock; DimensionMismatch; InvalidVector for a non-finite f32/f16
// query; InvalidInput GRAPH_FIRST_ZERO; no anchors → no hits; then constrained::rank_within.
template <class T>
Result<std::vector<SearchHit>> search_graph_first(const Database<T>& db, std::span<const T> query,
                                                  std::span<const std::uint64_t> anchors, std::uint64_t top_k,
                                                  std::uint64_t max_anchor_nodes);

// Empties the store's fatigue map. Takes the search-state mutex, the store's read lock and the fatigue
// lock in that order (fatigue searches hold the first for their whole run, so a reset never interleaves
// with one; called from a hook of a fatigue search on the same thread, it runs under that search's hold);
// a poisoned fatigue lock leaves the map as it is, silently. No access-mode check, no
// operation count: it works on every handle, closed ones included. Never fails.
template <class T>
void clear_search_state(Database<T>& db);

// Whether this thread holds a search-state mutex (a fatigue search's, while its hooks run). A batch started
// from such a hook runs its queries on this thread (SearchHandle::search_batch), so that their hooks' resets
// and fatigue searches run under the hold instead of waiting for it forever.
bool holds_search_state_here();

}  // namespace vizodozav
