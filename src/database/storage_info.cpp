/*
 * Builds the storage and index reports of a database as JSON. Database::storage_info and
 * index_info, like graph_stats_json, copy what they need from the store under its read lock, then
 * finish the JSON after releasing it. Sidecar presence comes from a stat call on the main path
 * plus each listed suffix, sorted by suffix. Index statistics records get a stable order by kind,
 * then by field list.
 */
#include "database/storage_info.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "database/database.hpp"

namespace vizodozav {

Json StorageInfo::to_json() const {
  Json o = Json::object();
  o["package_version"] = package_version;
  o["database_format_current"] = database_format_current;
  o["database_format_minimum"] = database_format_minimum;
  o["wal_format"] = wal_format;
  o["property_index_format"] = property_index_format;
  o["graph_index_format"] = graph_index_format;
  o["duroro_format"] = duroro_format;
  o["text_index_format"] = text_index_format;
  o["manifest_format"] = manifest_format;
  o["dim"] = dim;
  o["node_count"] = node_count;
  o["storage_mode"] = storage_mode;
  o["access_mode"] = access_mode;
  o["estimated_memory_bytes"] = estimated_memory_bytes;
  Json s = Json::object();
  for (const auto& [suffix, present] : sidecars) s[suffix] = present;
  o["sidecars"] = std::move(s);
  return o;
}

std::vector<std::pair<std::string, bool>> probe_sidecars(const std::string& main_path) {
  std::vector<std::pair<std::string, bool>> out;
  out.reserve(STORAGE_INFO_SUFFIXES.size());
  for (std::string_view suffix : STORAGE_INFO_SUFFIXES) {
    struct stat st {};
    const std::string file = main_path + std::string(suffix);
    // Any stat failure, not only a missing file, reports the sidecar as absent.
    out.emplace_back(std::string(suffix), ::stat(file.c_str(), &st) == 0);
  }
  // Suffixes are distinct, so pairs order by suffix alone, a prefix first: ".duroro" comes before
  // ".duroro.meta".
  std::sort(out.begin(), out.end());
  return out;
}

void sort_index_stats(Json& records) {
  // Anything but an array is left as it is.
  if (!records.is_array()) return;
  auto kind = [](const Json& r) -> std::string {
    auto it = r.find("kind");
    // A missing or non-string kind becomes the empty name, which sorts before every named kind.
    return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto fields = [](const Json& r) -> std::vector<std::string> {
    std::vector<std::string> out;
    auto it = r.find("fields");
    // Missing or non-array fields give an empty list and non-string elements are skipped, so such
    // records lead their kind.
    if (it == r.end() || !it->is_array()) return out;
    for (const Json& f : *it)
      if (f.is_string()) out.push_back(f.get<std::string>());
    return out;
  };
  auto& arr = records.get_ref<Json::array_t&>();
  std::stable_sort(arr.begin(), arr.end(), [&](const Json& a, const Json& b) {
    // Kind names compare case-insensitively by their first letter order: bitmap, composite, hash, ordered.
    std::string ka = kind(a), kb = kind(b);
    for (auto& c : ka) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : kb) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ka != kb) return ka < kb;
    // Vector comparison goes element by element: ["a"] < ["a","b"] < ["b"]; records equal in both
    // keys keep their input order.
    return fields(a) < fields(b);
  });
}

template <class T>
Json Database<T>::storage_info() const {
  StorageInfo info;
  {
    ReadGuard r = read_or_recover(memtable->lock);
    info.sidecars = probe_sidecars(path);
    info.dim = memtable->store.dim();
    info.node_count = memtable->store.node_count();
    info.estimated_memory_bytes = memtable->store.estimated_memory_bytes();
  }
  // The mode names come from the handle's own fields and need no lock.
  info.storage_mode = std::string(storage_mode_name(storage_mode));
  info.access_mode = std::string(access_mode_name(access_mode));
  return info.to_json();
}

template <class T>
Json Database<T>::index_info() const {
  Json records;
  {
    ReadGuard r = read_or_recover(memtable->lock);
    records = property_index_stats_to_json(memtable->store.property_indexes().stats());
  }
  // Sorting runs after the lock is released; only converting the statistics needs the store.
  sort_index_stats(records);
  return records;
}

template <class T>
Json graph_stats_json(const Database<T>& db) {
  GraphStats stats;
  {
    ReadGuard r = read_or_recover(db.memtable->lock);
    stats = db.memtable->store.graph_stats();
  }
  return graph_stats_to_json(stats);
}

// Explicit instantiations for the three element types, so callers in other files link against
// these definitions.
template Json graph_stats_json(const Database<float>&);
template Json graph_stats_json(const Database<f16>&);
template Json graph_stats_json(const Database<std::uint64_t>&);
template Json Database<float>::storage_info() const;
template Json Database<f16>::storage_info() const;
template Json Database<std::uint64_t>::storage_info() const;
template Json Database<float>::index_info() const;
template Json Database<f16>::index_info() const;
template Json Database<std::uint64_t>::index_info() const;

}  // namespace vizodozav
