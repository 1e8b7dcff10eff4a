#include "database/lock_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace vizodozav {

namespace {

constexpr int MAX_SYMLINK_HOPS = 40;  // as the kernel's own limit
constexpr const char* INCOMPATIBLE_ACCESS =
    "Database '{}' is already opened with an incompatible access mode";

std::string_view strip_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

Result<std::string> canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return fail(UlvarenError::io_errno(errno));
  return std::string(resolved.get());
}

}  // namespace

std::string_view path_parent(std::string_view path) {
  path = strip_trailing_slashes(path);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return path.substr(0, 1) == path ? std::string_view{} : path.substr(0, 1);
  std::string_view parent = path.substr(0, slash);
  return strip_trailing_slashes(parent);
}

Result<std::string> normalized_database_path(const std::string& given) {
  // A symbolic link whose target does not exist yet (a database that was never saved) is followed to
  // that target, so that the lock and every file name are the target's, as they are once it exists:
  // otherwise a second handle opened through the target would take another lock, and the first save
  // would replace the link by a separate database.
  std::string path = given;
  for (int hops = 0;; ++hops) {
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) break;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) break;  // resolves: canonicalised below
    if (hops >= MAX_SYMLINK_HOPS) return fail(UlvarenError::io_errno(ELOOP));
    std::string target(static_cast<std::size_t>(lst.st_size > 0 ? lst.st_size : PATH_MAX), '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return fail(UlvarenError::io_errno(errno));
    target.resize(static_cast<std::size_t>(n));
    if (target.empty()) return fail(UlvarenError::io_errno(ENOENT));
    if (target.front() != '/') {
      const std::string_view parent = path_parent(path);
      if (!parent.empty()) target = std::string(parent) + (parent == "/" ? "" : "/") + target;
    }
    path = std::move(target);
  }

  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // A directory usually has two links or more and is refused as one; some file systems give a
    // directory a single link, and it is refused for what it is.
    if (st.st_nlink >= 2)
      return fail(UlvarenError::invalid_input(fmt::format(fmt::runtime(HARD_LINKED_DATABASE), given)));
    if (S_ISDIR(st.st_mode))
      return fail(UlvarenError::invalid_input(fmt::format(fmt::runtime(DATABASE_PATH_IS_DIRECTORY), given)));
    return canonical(path);
  }
  const std::string_view trimmed = strip_trailing_slashes(path);
  const auto slash = trimmed.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || trimmed == "/")
    return fail(
        UlvarenError::invalid_input(fmt::format(fmt::runtime(DATABASE_PATH_WITHOUT_FILE_NAME), given)));
  const std::string_view parent = path_parent(trimmed);
  std::string dir;
  if (!parent.empty()) {
    auto c = canonical(std::string(parent));
    if (!c) return fail(std::move(c).error());
    dir = std::move(*c);
  } else {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) return fail(UlvarenError::io_errno(errno));
    dir = buf;
  }
  if (dir.empty() || dir.back() != '/') dir += '/';
  dir += name;
  return dir;
}

namespace {

Result<LockFile> lock_descriptor_impl(io::UniqueFd fd, int operation, const std::string& db_path, auto make) {
  int rc;
  do {
    rc = ::flock(fd.get(), operation | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0)
    return fail(UlvarenError::database_locked(fmt::format(fmt::runtime(INCOMPATIBLE_ACCESS), db_path)));
  return make(std::move(fd));
}

}  // namespace

LockFile::LockFile(io::UniqueFd fd) : fd_(std::move(fd)), owner_pid_(static_cast<long>(::getpid())) {}

void LockFile::release() {
  if (fd_ && owner_pid_ == static_cast<long>(::getpid())) (void)::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

Result<LockFile> LockFile::acquire_exclusive(const std::string& db_path) {
  const std::string lock_path = db_path + ".lock";
  io::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd) return fail(UlvarenError::io_errno(errno));
  return lock_descriptor_impl(std::move(fd), LOCK_EX, db_path,
                              [](io::UniqueFd f) { return LockFile(std::move(f)); });
}

Result<LockFile> LockFile::acquire_shared(const std::string& db_path) {
  const std::string lock_path = db_path + ".lock";
  io::UniqueFd fd(::open(lock_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(UlvarenError::io_errno(errno));
  return lock_descriptor_impl(std::move(fd), LOCK_SH, db_path,
                              [](io::UniqueFd f) { return LockFile(std::move(f)); });
}

}  // namespace vizodozav
