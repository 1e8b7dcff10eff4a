// Publishing a generation for immutable readers: a flush (the image saved, the log emptied), then the
// generation manifest P.manifest.json naming the element type, dimension and node count and listing
// every file of the image with its size and CRC-32.
//
// Consistency: the files are measured under the store's read lock, held from reading the dimension
// until the manifest has been renamed into place. The compaction thread saves under the write lock, so
// it cannot rewrite a file between its checksum and the manifest that records it.
#pragma once

#include <string>

#include "database/database.hpp"
#include "error.hpp"
#include "json.hpp"
#include "storage/manifest.hpp"

namespace vizodozav {

// In order: ReadOnly "publish_generation_manifest"; DatabaseClosed (counted in for the flush);
// the flush's errors (InvalidInput HOOK_REENTRANT_WRITE, the save's, the log clear's); then, with the
// flush done, InvalidInput "generation_id 不能为空" for an empty or blank id (kept as given otherwise),
// ImmutableGenerationInvalid when the main file is missing, Io when a file cannot be read or the
// manifest cannot be written (an existing manifest is replaced only by the final rename).
template <class T>
Result<GenerationManifest> publish_generation_manifest(Database<T>& db, const std::string& generation_id);

// The manifest as a JSON object with keys in ascending byte order (the Python result), "files" in
// manifest order.
Json manifest_result_json(const GenerationManifest& manifest);

}  // namespace vizodozav
