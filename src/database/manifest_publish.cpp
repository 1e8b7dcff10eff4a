/*
 * Publishes a generation by flushing and then writing its manifest while holding the store's read
 * lock, and turns a manifest into a JSON object for the caller.
 */
#include "database/manifest_publish.hpp"

#include "lock.hpp"
#include "vector.hpp"

namespace vizodozav {

template <class T>
Result<GenerationManifest> publish_generation_manifest(Database<T>& db, const std::string& generation_id) {
  if (!db.is_read_write()) return fail(UlvarenError::read_only("publish_generation_manifest"));
  // The flush comes first, so the manifest describes the saved image with an emptied log.
  VZ_TRY_VOID(db.flush());
  // Held until write_manifest returns, so no save under the write lock can rewrite a file between
  // its checksum and the manifest.
  ReadGuard r = read_or_recover(db.memtable->lock);
  const MemTable<T>& store = db.memtable->store;
  return write_manifest(db.path, generation_id, VectorType<T>::name, store.dim(), store.node_count());
}

Json manifest_result_json(const GenerationManifest& m) {
  Json files = Json::array();
  for (const GenerationFile& f : m.files)
    files.push_back(Json{{"suffix", f.suffix}, {"size", f.size}, {"crc32", f.crc32}});
  Json out = Json::object();
  out["format_version"] = m.format_version;
  out["generation_id"] = m.generation_id;
  out["dtype"] = m.dtype;
  out["dim"] = m.dim;
  out["node_count"] = m.node_count;
  out["files"] = std::move(files);
  out["complete"] = m.complete;
  return out;
}

#define VZ_INSTANTIATE(T) \
  template Result<GenerationManifest> publish_generation_manifest<T>(Database<T>&, const std::string&);
// One instantiation for each element type in the list.
VZ_FOR_EACH_ELEMENT(VZ_INSTANTIATE)
#undef VZ_INSTANTIATE

}  // namespace vizodozav
