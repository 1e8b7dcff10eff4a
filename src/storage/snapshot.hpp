// Loading and saving a whole database image: the main data file P with its vector file, flush marker
// and sidecar indexes. The loader builds a complete store; the saver is the only writer of an image.
#pragma once

#include <cstdint>
#include <string>

#include "error.hpp"
#include "storage/memtable.hpp"

#if __has_include("storage/file_format.hpp")
#include "storage/file_format.hpp"
#else
namespace vizodozav {
// Where a save puts the vectors: in the separate vector file P.vec (Mmap) or inside P (Rom).
enum class StorageMode : std::uint8_t { Mmap = 0, Rom = 1 };
}  // namespace vizodozav
#endif

namespace vizodozav {

// What the loader does when a sidecar index is missing or rejected.
enum class MissingIndexPolicy : std::uint8_t {
  Fallback = 0,       // skip it (warn where the sidecar was rejected)
  BuildInMemory = 1,  // as Fallback here; reader handles may then build the graph index in memory
  Error = 2,          // fail the open
};

namespace file_format {

// Builds the store of the image at P. `writable`: the handle was opened read-write (only such a handle
// removes sidecars it rejects); `use_mapped_graph`: attach the graph block sidecar instead of holding
// the edges in memory (reader handles of the vector-file layout). Errors: Io, Corrupted,
// UnsupportedDatabaseVersion and those of the sidecar loaders.
template <class T>
Result<MemTable<T>> load(const std::string& path, bool load_text_index, bool writable,
                         MissingIndexPolicy policy, bool use_mapped_graph);

// Writes the store as a new image at P; the caller holds the store's write lock. A failure of the
// vector file, the main file, the flush marker, the property sidecar or the graph block sidecar fails
// the save; the other sidecars only warn.
template <class T>
Result<void> save(MemTable<T>& store, const std::string& path, StorageMode mode);

}  // namespace file_format
}  // namespace vizodozav
