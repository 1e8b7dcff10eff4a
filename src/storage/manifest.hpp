// The generation manifest P.manifest.json: the files that make up one saved state of a database with
// their sizes and CRC-32s, plus the element type, dimension and node count of the store. An immutable
// open accepts a database only when it finds exactly that set of files, unchanged.
//
// Text form: pretty-printed JSON (two-space indent), keys in the declared order:
//   {"format_version": 2, "generation_id": ..., "dtype": "f32"|"f16"|"u64", "dim": ..., "node_count": ...,
//    "files": [{"suffix": ..., "size": ..., "crc32": ...}, ...], "complete": true}
// On reading, keys may come in any order and unknown keys are ignored; every declared key must be present
// exactly once with a value of its type.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

namespace vizodozav {

inline constexpr std::uint16_t MANIFEST_FORMAT_VERSION = 2;

// The candidate files of a generation, P + suffix, in manifest order. The log, the lock file and the
// manifest itself are not part of a generation.
inline constexpr std::array<std::string_view, 9> GENERATION_SUFFIXES = {
    "", ".vec", ".flush_ok", ".duroro", ".duroro.meta", ".text", ".text.meta", ".pidx", ".gidx"};

struct GenerationFile {
  std::string suffix;
  std::uint64_t size = 0;
  std::uint32_t crc32 = 0;
};

struct GenerationManifest {
  std::uint16_t format_version = MANIFEST_FORMAT_VERSION;
  std::string generation_id;
  std::string dtype;
  std::uint64_t dim = 0;
  std::uint64_t node_count = 0;
  std::vector<GenerationFile> files;
  bool complete = true;
};

// (size from the file's metadata, CRC-32 of its contents read in 1 MiB blocks), or the platform's Io error.
Result<std::pair<std::uint64_t, std::uint32_t>> checksum_file(const std::string& path);

// The suffixes whose file P + suffix exists, in manifest order.
std::vector<std::string_view> generation_suffixes(const std::string& main_path);

// The manifest as a JSON value with the declared key order (what the Python method hands back).
nlohmann::ordered_json manifest_to_json(const GenerationManifest& manifest);
// The pretty-printed text as written.
std::string manifest_text(const GenerationManifest& manifest);
// Parses a manifest text; the error is the reader's description (syntax, missing, repeated or mistyped key).
std::expected<GenerationManifest, std::string> parse_manifest(std::string_view text);

// Checksums the generation's files and writes P.manifest.json through P.manifest.json.tmp.
// InvalidInput "generation_id 不能为空" (empty or only white space); Io when a file cannot be checksummed
// or the write fails; ImmutableGenerationInvalid when P is missing or the text cannot be produced.
Result<GenerationManifest> write_manifest(const std::string& main_path, const std::string& generation_id,
                                          std::string_view dtype, std::uint64_t dim,
                                          std::uint64_t node_count);

// Checks P.manifest.json against the handle (dtype text, dimension) and the files on disk; the first failing
// check gives ImmutableGenerationInvalid with its text.
Result<GenerationManifest> validate_manifest(const std::string& main_path, std::string_view dtype,
                                             std::uint64_t dim);

}  // namespace vizodozav
