// File-system helpers shared by every writer: forcing to disk and atomic replacement.
//
// Durability argument: a file is replaced only by writing a temporary file beside it, forcing the
// temporary to disk, closing it, renaming it over the target (atomic on POSIX file systems) and then
// forcing the parent directory, so that after a crash the target is either the old or the new file,
// never a mixture, and a completed replacement survives.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"
#include "io/unique_fd.hpp"

namespace vizodozav::fs {

// ---- fault seam ------------------------------------------------------------------------------
//
// Every step of the persistence code that changes the file system (creating or truncating a file,
// each write, fsync, rename, directory sync, truncation and removal) passes through fault_point first.
// Tests arm a hook that sees each step in order and may fail it with an errno (a full disk, an I/O
// error) or stop there and copy the directory as a crash at that instant would leave it. Unarmed, a
// step costs one relaxed atomic load. The seam is not reachable from Python.

enum class Step : std::uint8_t { Create, Write, Fsync, Rename, DirSync, Truncate, Remove };
const char* step_name(Step step);

// Called with the step and the path it acts on ("" when only a descriptor is known and it was not
// opened through open_for_write while the hook was armed). Returns 0 to let the step run, or an
// errno that the step then fails with.
using FaultHook = std::function<int(Step step, const std::string& path)>;

namespace detail {
extern std::atomic<bool> g_fault_armed;
int fault_point_slow(Step step, const std::string* path, int fd);
}  // namespace detail

// 0, or the errno the armed hook chose for this step.
inline int fault_point(Step step, const std::string& path) {
  if (!detail::g_fault_armed.load(std::memory_order_relaxed)) return 0;
  return detail::fault_point_slow(step, &path, -1);
}
inline int fault_point_fd(Step step, int fd) {
  if (!detail::g_fault_armed.load(std::memory_order_relaxed)) return 0;
  return detail::fault_point_slow(step, nullptr, fd);
}

// Installs (or, with an empty hook, removes) the test hook. Not thread-safe against running steps:
// tests arm it while no other thread writes files.
void set_fault_hook_for_testing(FaultHook hook);

// ---- primitives ------------------------------------------------------------------------------

// open(2) for writing (flags must include O_WRONLY or O_RDWR), a fault point of kind Create. Returns
// the descriptor, or -1 with errno set.
int open_for_write(const std::string& path, int flags, unsigned mode = 0666);

// Creates the staged file of a save (the temporary that is renamed over its target afterwards) fresh
// and exclusively: whatever lies at `path` first is unlinked (a stale staged file of an earlier, failed
// save, or a symbolic link planted there), then the file is created with O_EXCL | O_NOFOLLOW, so a save
// never writes database bytes through a link into a file outside the database. Callers make sure a
// staged file that an image on disk still needs has been moved into place before. A fault point of
// kind Create (the unlink is not a step of its own). Returns the descriptor, or -1 with errno set.
int create_staged(const std::string& path, unsigned mode = 0666);

// The error for a staged file that create_staged could not make (`err`: the errno it left), naming the
// path. A directory at the staged name, which the unlink before the create cannot remove, is refused as
// an open refuses it (see not_regular_file_error); any other failure carries the platform error.
UlvarenError staged_create_error(const std::string& path, int err);

// Opens an existing file for reading and refuses anything but a regular file (a FIFO, a device, a
// socket or a directory planted at a database path) without blocking on it: the open itself uses
// O_NONBLOCK, which is cleared again once fstat has shown a regular file. Io with the platform error
// (ENOENT for a missing file), or Io "{path}: not a regular file" (see not_regular_file_error).
Result<io::UniqueFd> open_regular_for_read(const std::string& path);

// The error for a database path that names something other than a regular file.
UlvarenError not_regular_file_error(const std::string& path);

// Success when `path` does not exist or is a regular file (symbolic links followed), else the
// not_regular_file_error. Only stat(2): nothing is opened, so a FIFO cannot block the caller.
Result<void> require_regular_or_absent(const std::string& path);

// ftruncate, retried while interrupted; a fault point. Returns 0 or the errno.
int truncate_fd(int fd, std::uint64_t length);

// unlink; a fault point. Returns 0 or the errno (ENOENT included).
int remove_file(const std::string& path);

// fsync, repeated while interrupted by a signal. Returns 0 or the errno.
int fsync_retry(int fd);

// Forces the directory holding `path` (taken from the path text: the part before the last '/'; a bare
// file name skips it): what makes a file just created, or renamed into place, survive a power loss.
// Io "{directory}: {platform error}".
Result<void> sync_parent_directory(const std::string& path);

// Renames `from` over `to`, then forces the parent directory of `to` (taken from the path text: the
// part before the last '/'; a bare file name skips the directory step). Precondition: `from` is
// complete, forced to disk and closed. After a failed directory sync the rename has happened. A failed
// rename is Io "{from} -> {to}: {platform error}".
Result<void> robust_rename_and_sync(const std::string& from, const std::string& to);

// Writes `bytes` to `target + ".tmp"` (created fresh by create_staged, mode 0666 before umask), forces
// it to disk, closes it and moves it over `target` with robust_rename_and_sync. On failure the temporary
// is removed and `target` is unchanged (unless only the directory sync failed). Every error names the
// file or directory it is about.
Result<void> write_file_atomically(const std::string& target, std::span<const std::uint8_t> bytes);
inline Result<void> write_file_atomically(const std::string& target, std::string_view bytes) {
  return write_file_atomically(
      target,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// write_file_atomically, unless `target` is already a regular file holding exactly `bytes`: then nothing
// is written, so that saving a file whose content did not change replaces nothing (a close after only
// reading leaves every file as it was). A target that cannot be read is written. Returns whether it was.
Result<bool> write_file_atomically_if_changed(const std::string& target,
                                              std::span<const std::uint8_t> bytes);
inline Result<bool> write_file_atomically_if_changed(const std::string& target, std::string_view bytes) {
  return write_file_atomically_if_changed(
      target,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Whether `path` is a regular file holding exactly `bytes`. False when it cannot be opened or read.
bool file_holds(const std::string& path, std::span<const std::uint8_t> bytes);

// Writes `bytes` to the staged file `path` (created fresh by create_staged, 0666 before umask), forces
// it to disk and closes it. On failure the file is removed; the error names `path`.
Result<void> write_file_synced(const std::string& path, std::span<const std::uint8_t> bytes);

// Writes the whole buffer to fd, retrying short writes and EINTR. Returns 0 or the errno.
int write_all(int fd, const void* data, std::size_t len);

// Reads a whole regular file (open_regular_for_read). Io error when it cannot be opened or read, or when
// memory for its contents cannot be had.
Result<std::string> read_file(const std::string& path);

// Reads a file that holds a record of at most `limit` bytes: no more than its first limit + 1 bytes, so
// that a longer file reads as one of a wrong length without being taken into memory whole.
Result<std::string> read_file_capped(const std::string& path, std::size_t limit);

// Size of a file, or nullopt-like: -1 when its metadata cannot be read.
std::int64_t file_size_or_neg(const std::string& path);

}  // namespace vizodozav::fs
