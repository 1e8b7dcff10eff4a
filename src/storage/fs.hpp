// File-system helpers shared by every writer: forcing to disk and atomic replacement.
//
// Durability argument: a file is replaced only by writing a temporary file beside it, forcing the
// temporary to disk, closing it, renaming it over the target (atomic on POSIX file systems) and then
// forcing the parent directory, so that after a crash the target is either the old or the new file,
// never a mixture, and a completed replacement survives.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"

namespace vizodozav::fs {

// fsync, repeated while interrupted by a signal. Returns 0 or the errno.
int fsync_retry(int fd);

// Renames `from` over `to`, then forces the parent directory of `to` (taken from the path text: the
// part before the last '/'; a bare file name skips the directory step). Precondition: `from` is
// complete, forced to disk and closed. After a failed directory sync the rename has happened.
Result<void> robust_rename_and_sync(const std::string& from, const std::string& to);

// Writes `bytes` to `target + ".tmp"` (created or truncated, mode 0666 before umask), forces it to
// disk, closes it and moves it over `target` with robust_rename_and_sync. On failure the temporary is
// removed and `target` is unchanged (unless only the directory sync failed).
Result<void> write_file_atomically(const std::string& target, std::span<const std::uint8_t> bytes);
inline Result<void> write_file_atomically(const std::string& target, std::string_view bytes) {
  return write_file_atomically(
      target,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Writes `bytes` to `path` (created or truncated, 0666 before umask), forces it to disk and closes it.
// On failure the file is removed.
Result<void> write_file_synced(const std::string& path, std::span<const std::uint8_t> bytes);

// Writes the whole buffer to fd, retrying short writes and EINTR. Returns 0 or the errno.
int write_all(int fd, const void* data, std::size_t len);

// Reads a whole file. Io error when it cannot be opened or read.
Result<std::string> read_file(const std::string& path);

// Size of a file, or nullopt-like: -1 when its metadata cannot be read.
std::int64_t file_size_or_neg(const std::string& path);

}  // namespace vizodozav::fs
