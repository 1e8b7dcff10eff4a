// The open options of a database and the enumerations they are made of.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "storage/snapshot.hpp"
#include "storage/wal.hpp"

namespace vizodozav {

// How a database is opened. read_write holds the lock file exclusively, read_only shares it, immutable
// takes no lock and trusts only a published generation manifest.
enum class AccessMode : std::uint8_t { ReadWrite = 0, ReadOnly = 1, Immutable = 2 };

// What a query does when it reaches its row cap.
enum class RowOverflowPolicy : std::uint8_t { Throw = 0, Break = 1 };

// "read_write", "read_only", "immutable".
std::string_view access_mode_name(AccessMode mode);
std::optional<AccessMode> parse_access_mode(std::string_view text);
// "fallback", "build_in_memory", "error".
std::string_view missing_index_policy_name(MissingIndexPolicy policy);
std::optional<MissingIndexPolicy> parse_missing_index_policy(std::string_view text);
// "throw", "break".
std::string_view row_overflow_name(RowOverflowPolicy policy);
std::optional<RowOverflowPolicy> parse_row_overflow(std::string_view text);
// "full", "normal", "off".
std::string_view sync_mode_name(SyncMode mode);
std::optional<SyncMode> parse_sync_mode(std::string_view text);
// "mmap", "rom".
std::string_view storage_mode_name(StorageMode mode);

// Option defaults that are not fields of DatabaseConfig: the element type of a new database, and the
// interval of auto-compaction when none is given.
inline constexpr std::string_view DEFAULT_ELEMENT_TYPE = "f32";
inline constexpr std::uint64_t DEFAULT_COMPACTION_INTERVAL_SECS = 7200;

// Options of an open, as the Python constructor fills them; the member initialisers are the defaults.
struct DatabaseConfig {
  std::optional<std::uint64_t> expected_nodes;  // reserve room for this many nodes at open
  std::optional<std::uint64_t> max_query_rows;  // row cap handed to the query executor
  std::uint64_t dim = 1536;                     // dimension of a new database (an existing one keeps its own)
  std::uint64_t memory_limit = 0;               // bytes; 0 = no budget
  StorageMode storage_mode = StorageMode::Mmap;  // where saves put the vectors
  bool auto_build_duroro = true;                 // the search pipeline may build the graph index in memory
  bool load_text_index = false;                  // load the text index sidecar at open
  RowOverflowPolicy row_overflow = RowOverflowPolicy::Throw;
  SyncMode sync_mode = SyncMode::Normal;
  AccessMode access_mode = AccessMode::ReadWrite;
  MissingIndexPolicy missing_index_policy = MissingIndexPolicy::Fallback;
};

// The query executor's limits, copied from the options at open (later budget changes do not reach them).
struct QueryLimits {
  std::optional<std::uint64_t> max_query_rows;
  std::uint64_t memory_limit = 0;
  RowOverflowPolicy row_overflow = RowOverflowPolicy::Throw;
};

}  // namespace vizodozav
