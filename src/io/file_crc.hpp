// Whole-file CRC-32 (IEEE 802.3, the one in crc32.hpp): of a file on disk, read in 64 KiB pieces, and of
// a file's bytes in memory whose last four bytes are the CRC-32 of everything before them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "crc32.hpp"
#include "error.hpp"
#include "io/le_cursor.hpp"

namespace vizodozav::io {

// CRC-32 of the whole file. Io when it cannot be opened or read.
Result<std::uint32_t> file_crc32(const std::string& path);
// As file_crc32, but 0 when the file does not exist; other errors are returned.
Result<std::uint32_t> file_crc32_or_empty(const std::string& path);
// CRC-32 of the first `length` bytes. Io when the file cannot be read or is shorter.
Result<std::uint32_t> file_crc32_prefix(const std::string& path, std::uint64_t length);

// The file's size when it was opened and the CRC-32 of its whole content.
struct FileChecksum {
  std::uint64_t size = 0;
  std::uint32_t crc32 = 0;
};
Result<FileChecksum> file_checksum(const std::string& path);

// Appends the little-endian CRC-32 of all of `out` (a byte vector or a string) so far: the trailer of a
// file checked whole.
template <class Out>
void append_crc32_trailer(Out& out) {
  put_le<std::uint32_t>(out, vizodozav::crc32(out.data(), out.size()));
}
// Whether `bytes` ends with the little-endian CRC-32 of the bytes before its last four (false when it
// holds fewer than four).
bool crc32_trailer_matches(std::span<const std::uint8_t> bytes);

}  // namespace vizodozav::io
