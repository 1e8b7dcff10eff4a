// Loading and saving a whole database image: the main data file P with its vector file, flush marker and
// sidecar indexes. The loader builds a complete store; the saver is the only writer of an image.
//
// Order of the files a save writes: P.vec (vector-file layout), P, P.flush_ok, then the sidecars P.duroro
// with P.duroro.meta, P.text with P.text.meta, P.pidx and P.gidx. Every file but an appended P.vec is
// replaced atomically. Callers clear the log only after a save succeeded, so a failed or interrupted save
// loses nothing the log does not still hold; a flush marker that does not match P and P.vec makes the
// loader refuse the pair instead of mixing generations.
//
// The text index is user data that cannot be rebuilt: a save never overwrites or deletes a P.text the
// store does not own (MemTable::text_index_owned), and an open never deletes a P.text it rejects.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"
#include "index/text.hpp"
#include "storage/file_format.hpp"
#include "storage/memtable.hpp"

namespace vizodozav {

// What the loader does when a sidecar index is missing or rejected.
enum class MissingIndexPolicy : std::uint8_t {
  Fallback = 0,       // skip it (warn where the sidecar was rejected)
  BuildInMemory = 1,  // as Fallback here; reader handles may then build the graph index in memory
  Error = 2,          // fail the open
};

namespace file_format {

// Builds the store of the image at P. `writable`: the handle was opened read-write; `use_mapped_graph`:
// attach the graph block sidecar instead of holding the edges in memory (reader handles of the
// vector-file layout). Errors: Io, Corrupted, UnsupportedDatabaseVersion, CapacityAllocationFailed and
// those of the sidecar loaders under the policy.
// `layout`, when given, receives the layout the image was read in.
template <class T>
Result<MemTable<T>> load(const std::string& path, bool load_text_index, bool writable,
                         MissingIndexPolicy policy, bool use_mapped_graph, StorageMode* layout = nullptr);

// Writes the store as a new image at P; the caller holds the store's write lock. A failure of the vector
// file, the main file, the flush marker, the property sidecar or the graph block sidecar fails the save;
// the graph index and text sidecars only warn.
template <class T>
Result<void> save(MemTable<T>& store, const std::string& path, StorageMode mode);

// The sidecar steps of a save alone (DuROro index, text index, property indexes, graph blocks), for a
// flush that finds the main image on disk already equal to the store (`image_rewritten` false), and as the
// last steps of save() (true). Failures as in save().
template <class T>
Result<void> save_sidecars(MemTable<T>& store, const std::string& path, bool image_rewritten = false);

// Moves the staged files of an interrupted save that make the image on disk (a staged flush marker,
// a staged vector file) to their final names, when the store's pool says the image may be unsettled;
// a read-write open calls it once it has succeeded, and every save in the vector-file layout before it
// writes staged files again. Io on a failed rename.
template <class T>
Result<void> settle_disk_image(MemTable<T>& store, const std::string& path);

// ---- steps of the loader, callable on their own --------------------------------------------------

// Attaches P.pidx. Absent: nothing. A sidecar of an older key encoding, or one that is sound but belongs
// to another generation of P (a crash between writing P and P.pidx), keeps its definitions: they are
// registered again from the payloads. Any other invalid sidecar: the error under the policy Error; for a
// writable handle (whose next save would remove the file and its definitions) Corrupted naming the file;
// for a reader a warning and no property indexes.
template <class T>
Result<void> load_property_indexes(MemTable<T>& store, const std::string& path, MissingIndexPolicy policy,
                                   bool allow_mapped_postings, bool writable = false);

// Attaches P.text. A file that fails its checksum (the size and CRC-32 in P.text.meta, or in the staged
// P.text.meta.tmp of an interrupted save) or does not decode is damaged: Corrupted naming the file, which
// is left as it is (ImmutableGenerationInvalid under the policy Error). A sound file whose metadata binds
// it to another generation of P is loaded by a writable handle (warning) and skipped by a reader.
template <class T>
Result<void> load_text_index(MemTable<T>& store, const std::string& path, bool writable,
                             MissingIndexPolicy policy);

// Makes the store own P.text before a text write: when it does not, loads P.text and merges the store's
// in-memory texts over it (the in-memory entries win). Corrupted naming the file when P.text exists but
// fails its checksum or cannot be read; the store is then unchanged.
template <class T>
Result<void> ensure_text_index_loaded(MemTable<T>& store, const std::string& path);

// The stored index with `newer` indexed over it: newer term frequencies and document lengths replace the
// stored ones of the same node, keywords are appended. The result's runtime state is rebuilt.
TextIndex merge_text_indexes(const TextIndex& stored, const TextIndex& newer);

}  // namespace file_format
}  // namespace vizodozav
