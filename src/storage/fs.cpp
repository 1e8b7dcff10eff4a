/*
 * POSIX helpers for durable file writes: complete writes, fsync retried on EINTR, a rename
 * followed by a sync of the parent directory, and an atomic replace built from the two. A failing
 * call returns the errno value (or an Io error) instead of throwing.
 */
#include "storage/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vizodozav::fs {

int fsync_retry(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return 0;
    // Returns 0 or the errno value of the failure; EINTR retries the call.
    if (errno != EINTR) return errno;
  }
}

int write_all(int fd, const void* data, std::size_t len) {
  auto* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that makes no progress is reported as EIO, so the loop cannot spin forever.
    if (n == 0) return EIO;
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return 0;
}

Result<void> robust_rename_and_sync(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(UlvarenError::io_errno(errno));
  const auto slash = to.rfind('/');
  // A relative name without a slash skips the directory sync.
  if (slash == std::string::npos) return {};
  std::string dir = to.substr(0, slash);
  if (dir.empty()) {
    if (to.size() == 1) return {};  // the path "/" has no parent
    // For "/x" the parent is the root directory.
    dir = "/";
  }
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(UlvarenError::io_errno(errno));
  const int err = fsync_retry(fd);
  ::close(fd);
  if (err != 0) return fail(UlvarenError::io_errno(err));
  return {};
}

Result<void> write_file_synced(const std::string& path, std::span<const std::uint8_t> bytes) {
  // The file is created or truncated with mode 0666, which the process umask can narrow.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(UlvarenError::io_errno(errno));
  int err = write_all(fd, bytes.data(), bytes.size());
  if (err == 0) err = fsync_retry(fd);
  // A close failure counts only when nothing failed before it.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(path.c_str());
    return fail(UlvarenError::io_errno(err));
  }
  return {};
}

Result<void> write_file_atomically(const std::string& target, std::span<const std::uint8_t> bytes) {
  const std::string tmp = target + ".tmp";
  VZ_TRY_VOID(write_file_synced(tmp, bytes));
  auto r = robust_rename_and_sync(tmp, target);
  // Removes the temp file when the rename or the directory sync fails.
  if (!r) ::unlink(tmp.c_str());  // harmless when the rename already happened
  return r;
}

Result<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(UlvarenError::io_errno(errno));
  std::string out;
  struct stat st {};
  // The size is only a capacity hint; reading continues until end of file.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return fail(UlvarenError::io_errno(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::int64_t file_size_or_neg(const std::string& path) {
  struct stat st {};
  // Any stat failure, a missing file included, gives -1.
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

}  // namespace vizodozav::fs
