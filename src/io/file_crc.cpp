/*
 * Computes file CRC-32 values through crc_of. It reads 64 KiB blocks from a descriptor opened by
 * fs::open_regular_for_read and folds each block into a running value that starts at 0. The public
 * functions differ only in the byte limit, whether a short file is an error, and whether the size
 * is reported. crc32_trailer_matches checks bytes in memory instead.
 */
#include "io/file_crc.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "crc32.hpp"
#include "io/le_cursor.hpp"
#include "io/fs.hpp"
#include "io/unique_fd.hpp"

namespace vizodozav::io {

namespace {

constexpr std::size_t CRC_READ_BLOCK = 65536;

// CRC-32 of up to `limit` bytes from the start of the file; `exact` demands that many bytes. With
// `size`, also the file's size at open.
Result<std::uint32_t> crc_of(const std::string& path, std::uint64_t limit, bool exact,
                             std::uint64_t* size = nullptr) {
  auto opened = fs::open_regular_for_read(path);
  if (!opened) return fail(std::move(opened).error());
  const UniqueFd fd = std::move(*opened);
  // The size comes from the descriptor that is then read, so it describes the file actually opened
  // even if the path is replaced meanwhile.
  if (size != nullptr) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(UlvarenError::io_errno(errno));
    *size = static_cast<std::uint64_t>(st.st_size);
  }
  std::vector<std::uint8_t> buf(CRC_READ_BLOCK);
  std::uint32_t crc = 0;
  std::uint64_t remaining = limit;
  while (remaining > 0) {
    const std::size_t want =
        remaining < CRC_READ_BLOCK ? static_cast<std::size_t>(remaining) : CRC_READ_BLOCK;
    const ssize_t n = ::read(fd.get(), buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(UlvarenError::io_errno(errno));
    }
    // End of file stops the loop with bytes still owed; only `exact` turns that into an error.
    if (n == 0) break;
    crc = vizodozav::crc32(buf.data(), static_cast<std::size_t>(n), crc);
    remaining -= static_cast<std::uint64_t>(n);
  }
  if (exact && remaining > 0) return fail(UlvarenError::io_text("unexpected end of file"));
  return crc;
}

}  // namespace

Result<std::uint32_t> file_crc32(const std::string& path) {
  return crc_of(path, std::numeric_limits<std::uint64_t>::max(), false);
}

Result<std::uint32_t> file_crc32_or_empty(const std::string& path) {
  auto r = file_crc32(path);
  // Only a missing file maps to 0; permission and read errors pass through.
  if (!r && r.error().os_error() == ENOENT) return 0u;
  return r;
}

Result<std::uint32_t> file_crc32_prefix(const std::string& path, std::uint64_t length) {
  return crc_of(path, length, true);
}

Result<FileChecksum> file_checksum(const std::string& path) {
  FileChecksum sum;
  auto crc = crc_of(path, std::numeric_limits<std::uint64_t>::max(), false, &sum.size);
  if (!crc) return fail(std::move(crc).error());
  sum.crc32 = *crc;
  return sum;
}

// For 10 bytes, the CRC of bytes 0..5 is compared with the little-endian value in bytes 6..9.
bool crc32_trailer_matches(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return false;
  const std::size_t body = bytes.size() - 4;
  return vizodozav::crc32(bytes.data(), body) == load_le<std::uint32_t>(bytes.data() + body);
}

}  // namespace vizodozav::io
