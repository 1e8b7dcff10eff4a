// The storage information record: format versions this build writes and reads, the store's shape and
// memory estimate, and which of the database's files exist.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json.hpp"

namespace vizodozav {

// The release version of the module (kept in step with the Python package's version).
inline constexpr std::string_view PACKAGE_VERSION = "0.1.0";

// The files reported under "sidecars": P followed by each suffix. The main file and the lock file are
// not listed.
inline constexpr std::array<std::string_view, 10> STORAGE_INFO_SUFFIXES = {
    ".vec",  ".wal",       ".flush_ok", ".duroro", ".duroro.meta",
    ".text", ".text.meta", ".pidx",     ".gidx",   ".manifest.json"};

struct StorageInfo {
  std::string package_version{PACKAGE_VERSION};
  std::uint16_t database_format_current = 7;
  std::uint16_t database_format_minimum = 5;
  std::uint16_t wal_format = 3;
  std::uint16_t property_index_format = 4;
  std::uint16_t graph_index_format = 2;
  std::uint32_t duroro_format = 1;
  std::uint32_t text_index_format = 2;
  std::uint16_t manifest_format = 2;
  std::uint64_t dim = 0;
  std::uint64_t node_count = 0;
  std::string storage_mode;  // "mmap" or "rom"
  std::string access_mode;   // "read_write", "read_only" or "immutable"
  std::uint64_t estimated_memory_bytes = 0;
  std::vector<std::pair<std::string, bool>> sidecars;  // ordered by suffix

  // The JSON object; its keys (and those of "sidecars") come out in ascending byte order.
  Json to_json() const;
};

// Whether P + suffix exists for each suffix, ordered by suffix.
std::vector<std::pair<std::string, bool>> probe_sidecars(const std::string& main_path);

// Sorts property index statistics records (JSON objects with "kind" and "fields") stably by kind name
// (bitmap, composite, hash, ordered), then by field list element by element, a prefix first.
void sort_index_stats(Json& records);

template <class T>
class Database;

// The store's graph statistics as a JSON object (keys in byte order), taken under the store's read lock
// (answered from the store's cache while it is unchanged). Answers on every handle, also after close.
template <class T>
Json graph_stats_json(const Database<T>& db);

}  // namespace vizodozav
