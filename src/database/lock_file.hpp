// The database path as every handle names it, and the lock file `P.lock` that keeps handles with
// incompatible access apart.
//
// The lock is an advisory whole-file lock (flock) on the descriptor a handle opened, so it conflicts
// between descriptors of one process as well as between processes: any number of shared holders
// (read-only handles) or one exclusive holder (a read-write handle). It is taken without waiting,
// held for the life of the handle and released when the descriptor is closed. The file itself stays
// empty and is never deleted.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"
#include "io/unique_fd.hpp"

namespace vizodozav {

inline constexpr const char* HARD_LINKED_DATABASE =
    "数据库主文件不能是硬链接 (Database file must not have hard links): {}";
inline constexpr const char* DATABASE_PATH_IS_DIRECTORY =
    "数据库路径是目录 (Database path is a directory): {}";
inline constexpr const char* DATABASE_PATH_WITHOUT_FILE_NAME =
    "数据库路径缺少文件名 (Database path has no file name): {}";

// The path every file of the database is named after. A symbolic link whose target is missing is
// followed to its target first. An existing path must not be a directory nor have two or more hard
// links and becomes its canonical absolute form; a missing path must end in a normal file name and
// becomes its canonicalised parent (or the current directory) joined with that name. InvalidInput
// with the texts above (naming the caller's path); Io for metadata, link, canonicalisation and
// current-directory failures.
Result<std::string> normalized_database_path(const std::string& path);

// The parent part of a path as given ("" when it has none): what a read-write open creates.
std::string_view path_parent(std::string_view path);

class LockFile {
 public:
  // Opens (creating, mode 0666 before the umask) P.lock and takes the exclusive lock without waiting.
  // Io when the file cannot be opened; DatabaseLocked when the lock is held elsewhere.
  static Result<LockFile> acquire_exclusive(const std::string& db_path);
  // Opens the existing P.lock read-only and takes the shared lock without waiting. Io when the file
  // cannot be opened (also when it is missing); DatabaseLocked when it is held exclusively.
  static Result<LockFile> acquire_shared(const std::string& db_path);

  LockFile(LockFile&&) noexcept = default;
  LockFile& operator=(LockFile&&) noexcept = default;
  ~LockFile() { release(); }

  // Releases the lock and closes the descriptor. A process forked from the one that took the lock
  // shares the lock through its copy of the descriptor: the taker unlocks explicitly, so that its
  // close frees the database even while such a child lives; the child only closes its copy, which
  // leaves the taker's lock in place.
  void release();

 private:
  explicit LockFile(io::UniqueFd fd);
  io::UniqueFd fd_;
  long owner_pid_ = 0;
};

}  // namespace vizodozav
