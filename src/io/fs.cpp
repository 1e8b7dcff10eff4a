/*
 * Wraps the POSIX file calls used for storage, each preceded by a fault point that a test hook can
 * turn into a chosen errno. The hook lives in a mutex-guarded FaultState, with a map from
 * descriptors to the paths they were opened under, so steps that only have a descriptor can still
 * name the file. Durable writes follow one order: create a staged file exclusively, write, fsync,
 * close, rename it over the target, then fsync the parent directory. Readers open only regular
 * files and retry reads interrupted by signals.
 */
#include "io/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <unordered_map>

#include "io/unique_fd.hpp"

namespace vizodozav::fs {

// ---- fault seam ------------------------------------------------------------------------------

namespace detail {
// Written only by set_fault_hook_for_testing, relaxed; open_for_write reads it to decide whether
// to record a descriptor's path.
std::atomic<bool> g_fault_armed{false};
}

namespace {

struct FaultState {
  std::mutex mutex;
  FaultHook hook;
  std::unordered_map<int, std::string> fd_paths;  // descriptors opened while armed
};

FaultState& fault_state() {
  static FaultState state;
  return state;
}

}  // namespace

const char* step_name(Step step) {
  switch (step) {
    case Step::Create:
      return "create";
    case Step::Write:
      return "write";
    case Step::Fsync:
      return "fsync";
    case Step::Rename:
      return "rename";
    case Step::DirSync:
      return "dirsync";
    case Step::Truncate:
      return "truncate";
    case Step::Remove:
      return "remove";
  }
  return "?";
}

// Copies the hook and the name under the lock and calls the hook after releasing it. A descriptor
// never recorded gets an empty name, and with no hook the step succeeds with 0.
int detail::fault_point_slow(Step step, const std::string* path, int fd) {
  FaultState& st = fault_state();
  FaultHook hook;
  std::string name;
  {
    std::lock_guard<std::mutex> g(st.mutex);
    hook = st.hook;
    if (path != nullptr) {
      name = *path;
    } else if (auto it = st.fd_paths.find(fd); it != st.fd_paths.end()) {
      name = it->second;
    }
  }
  return hook ? hook(step, name) : 0;
}

// Every install or removal clears the descriptor map, so descriptors opened earlier are then
// reported with an empty name.
void set_fault_hook_for_testing(FaultHook hook) {
  FaultState& st = fault_state();
  std::lock_guard<std::mutex> g(st.mutex);
  st.fd_paths.clear();
  const bool armed = static_cast<bool>(hook);
  st.hook = std::move(hook);
  detail::g_fault_armed.store(armed, std::memory_order_relaxed);
}

// ---- primitives ------------------------------------------------------------------------------

int open_for_write(const std::string& path, int flags, unsigned mode) {
  // An injected fault looks like a failed open: -1, with errno set to the hook's value.
  if (const int err = fault_point(Step::Create, path); err != 0) {
    errno = err;
    return -1;
  }
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  // Recorded only while armed, so an ordinary run never takes the mutex here.
  if (fd >= 0 && detail::g_fault_armed.load(std::memory_order_relaxed)) {
    FaultState& st = fault_state();
    std::lock_guard<std::mutex> g(st.mutex);
    st.fd_paths[fd] = path;
  }
  return fd;
}

int create_staged(const std::string& path, unsigned mode) {
  // O_EXCL with O_NOFOLLOW refuses any existing entry, a symlink included, so a returned
  // descriptor always refers to a file created by this call. The unlink first clears a stale
  // staged file.
  constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
  // Not a fault step of its own: removing the stale file changes nothing a crash could observe that
  // the create step after it would not.
  (void)::unlink(path.c_str());
  int fd = open_for_write(path, flags, mode);
  if (fd < 0 && errno == EEXIST) {
    // Something was put there again between the unlink and the create: one more try, then give up.
    (void)::unlink(path.c_str());
    fd = open_for_write(path, flags, mode);
  }
  return fd;
}

UlvarenError staged_create_error(const std::string& path, int err) {
  struct stat st {};
  // unlink cannot remove a directory, so a directory at the path leaves the create failing with
  // EEXIST. lstat then reports it as the not-regular refusal instead of a bare errno.
  if (err == EEXIST && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return not_regular_file_error(path);
  return UlvarenError::io_errno(err, path);
}

UlvarenError not_regular_file_error(const std::string& path) {
  return UlvarenError::io_text(
      fmt::format("{}: 不是普通文件，已拒绝 (not a regular file; refused)", path));
}

Result<io::UniqueFd> open_regular_for_read(const std::string& path) {
  // O_NONBLOCK keeps the open from blocking on a FIFO that has no writer; once fstat confirms a
  // regular file, the flag is cleared again.
  io::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(UlvarenError::io_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(UlvarenError::io_errno(errno));
  if (!S_ISREG(st.st_mode)) return fail(not_regular_file_error(path));
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

Result<void> require_regular_or_absent(const std::string& path) {
  struct stat st {};
  // Any stat failure counts as absent, not only ENOENT. stat follows symlinks, so a link to a
  // regular file passes.
  if (::stat(path.c_str(), &st) != 0) return {};
  if (!S_ISREG(st.st_mode)) return fail(not_regular_file_error(path));
  return {};
}

// Like fsync_retry and write_all, returns 0 or an errno value and retries calls interrupted by a
// signal.
int truncate_fd(int fd, std::uint64_t length) {
  if (const int err = fault_point_fd(Step::Truncate, fd); err != 0) return err;
  for (;;) {
    if (::ftruncate(fd, static_cast<off_t>(length)) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

int remove_file(const std::string& path) {
  if (const int err = fault_point(Step::Remove, path); err != 0) return err;
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int fsync_retry(int fd) {
  if (const int err = fault_point_fd(Step::Fsync, fd); err != 0) return err;
  for (;;) {
    if (::fsync(fd) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

int write_all(int fd, const void* data, std::size_t len) {
  // An empty write touches neither the fault hook nor the descriptor.
  if (len == 0) return 0;
  if (const int err = fault_point_fd(Step::Write, fd); err != 0) return err;
  auto* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that makes no progress would loop forever, so it is reported as EIO.
    if (n == 0) return EIO;
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return 0;
}

// "f" has no directory part and syncs nothing; "/f" syncs "/"; "/" itself syncs nothing; "d/f"
// syncs "d".
Result<void> sync_parent_directory(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  std::string dir = path.substr(0, slash);
  if (dir.empty()) {
    if (path.size() == 1) return {};  // the path "/" has no parent
    dir = "/";
  }
  if (const int err = fault_point(Step::DirSync, dir); err != 0)
    return fail(UlvarenError::io_errno(err, dir));
  const io::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(UlvarenError::io_errno(errno, dir));
  int err = 0;
  for (;;) {
    if (::fsync(fd.get()) == 0) break;
    if (errno != EINTR) {
      err = errno;
      break;
    }
  }
  if (err != 0) return fail(UlvarenError::io_errno(err, dir));
  return {};
}

// The fault hook is keyed on the target path. If the rename succeeds but the directory sync fails,
// an error is returned although the target already holds the new file.
Result<void> robust_rename_and_sync(const std::string& from, const std::string& to) {
  int err = fault_point(Step::Rename, to);
  if (err == 0 && ::rename(from.c_str(), to.c_str()) != 0) err = errno;
  if (err != 0) return fail(UlvarenError::io_errno(err, fmt::format("{} -> {}", from, to)));
  return sync_parent_directory(to);
}

// create_staged first unlinks whatever is at `path`. A close error counts like a write error, and
// on any failure the partial file is removed.
Result<void> write_file_synced(const std::string& path, std::span<const std::uint8_t> bytes) {
  io::UniqueFd fd(create_staged(path));
  if (!fd) return fail(staged_create_error(path, errno));
  int err = write_all(fd.get(), bytes.data(), bytes.size());
  if (err == 0) err = fsync_retry(fd.get());
  if (const int close_err = fd.close(); err == 0) err = close_err;
  if (err != 0) {
    (void)remove_file(path);
    return fail(UlvarenError::io_errno(err, path));
  }
  return {};
}

Result<void> write_file_atomically(const std::string& target, std::span<const std::uint8_t> bytes) {
  // The staging name is the target with ".tmp" appended: "a.meta" is written through "a.meta.tmp".
  const std::string tmp = target + ".tmp";
  VZ_TRY_VOID(write_file_synced(tmp, bytes));
  auto r = robust_rename_and_sync(tmp, target);
  if (!r) (void)remove_file(tmp);  // harmless when the rename already happened
  return r;
}

// Any open, stat or read failure answers false, which leads the caller to rewrite.
bool file_holds(const std::string& path, std::span<const std::uint8_t> bytes) {
  auto opened = open_regular_for_read(path);
  if (!opened) return false;
  const io::UniqueFd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != bytes.size()) return false;
  // Compared a piece at a time: the file may be large, and a copy of it is not needed.
  char buf[65536];
  std::size_t at = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    const std::size_t got = static_cast<std::size_t>(n);
    // The size check stops a file that grew after fstat from being compared past the end of
    // `bytes`.
    if (got > bytes.size() - at || std::memcmp(buf, bytes.data() + at, got) != 0) return false;
    at += got;
  }
  return at == bytes.size();
}

Result<bool> write_file_atomically_if_changed(const std::string& target,
                                              std::span<const std::uint8_t> bytes) {
  // False when the target already holds exactly these bytes; nothing is then written or renamed.
  if (file_holds(target, bytes)) return false;
  VZ_TRY_VOID(write_file_atomically(target, bytes));
  return true;
}

namespace {

// The reserve is capped by both the file size and `most`. Allocation failures surface as ENOMEM
// instead of escaping as exceptions.
Result<std::string> read_up_to(const std::string& path, std::size_t most) {
  auto opened = open_regular_for_read(path);
  if (!opened) return fail(std::move(opened).error());
  const io::UniqueFd fd = std::move(*opened);
  std::string out;
  struct stat st {};
  try {
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0)
      out.reserve(std::min(static_cast<std::size_t>(st.st_size), most));
    char buf[65536];
    while (out.size() < most) {
      ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, most - out.size()));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(UlvarenError::io_errno(errno));
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    return fail(UlvarenError::io_errno(ENOMEM));
  } catch (const std::length_error&) {
    return fail(UlvarenError::io_errno(ENOMEM));
  }
  return out;
}

}  // namespace

Result<std::string> read_file(const std::string& path) {
  return read_up_to(path, std::numeric_limits<std::size_t>::max());
}

// Reads one byte past the limit so the caller can spot an oversized file: with limit 100, a
// 101-byte result means the file is longer than 100. SIZE_MAX is kept as is, since adding 1 would
// wrap to 0.
Result<std::string> read_file_capped(const std::string& path, std::size_t limit) {
  return read_up_to(path, limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1);
}

// -1 for any stat failure; stat follows symlinks, so a link reports its target's size.
std::int64_t file_size_or_neg(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

}  // namespace vizodozav::fs
