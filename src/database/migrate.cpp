#include "database/migrate.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <tuple>

#include "database/lock_file.hpp"
#include "io/fs.hpp"
#include "io/unique_fd.hpp"
#include "lock.hpp"
#include "log.hpp"
#include "progress.hpp"
#include "vector.hpp"

namespace vizodozav {

namespace {

constexpr std::string_view TARGET = "vizodozav::database";
// The text a second handle gets from the lock file; the own-path refusal must read the same.
constexpr const char* INCOMPATIBLE_ACCESS = "Database '{}' is already opened with an incompatible access mode";

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The path the target's open will settle on. A path whose folder does not exist yet cannot be
// normalised before the open creates that folder; then its existing leading part is canonicalised and
// the rest normalised lexically, as the folders the open creates are plain directories ("new/../t.db"
// names the existing t.db). Absent when even that fails.
std::optional<std::string> target_path_before_open(const std::string& given) {
  if (auto normalized = normalized_database_path(given)) return std::move(*normalized);
  const std::string_view parent = path_parent(given);
  const std::filesystem::path file = std::filesystem::path(given).filename();
  if (file.empty()) return std::nullopt;
  std::error_code ec;
  const std::string folder = parent.empty() ? "." : std::string(parent);
  const std::filesystem::path start = std::filesystem::absolute(folder, ec);
  if (ec) return std::nullopt;
  const std::filesystem::path dir = std::filesystem::weakly_canonical(start, ec);
  if (ec) return std::nullopt;
  return (dir / file).lexically_normal().string();
}

// Whether `given` names the main file at `source_path`: the same file (hard or symbolic links
// included), or, while that file does not exist yet, the same normalised path.
bool names_main_file(const std::string& source_path, const std::string& given) {
  struct stat a {}, b {};
  if (::stat(source_path.c_str(), &a) == 0 && ::stat(given.c_str(), &b) == 0)
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  auto resolved = target_path_before_open(given);
  return resolved && *resolved == source_path;
}

std::pair<std::string, std::string> split_path(const std::string& p) {
  const auto slash = p.rfind('/');
  if (slash == std::string::npos) return {".", p};
  return {slash == 0 ? std::string("/") : p.substr(0, slash), p.substr(slash + 1)};
}

// Names in `dir` that belong to the database whose file is named `base`: the main file and every
// file named after it (sidecars, log, temporaries), but not the lock file.
std::set<std::string> database_files(const std::string& dir, const std::string& base) {
  std::set<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  const std::string prefix = base + ".";
  const std::string lock = base + ".lock";
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == lock) continue;
    if (name == base || name.starts_with(prefix)) out.insert(name);
  }
  ::closedir(d);
  return out;
}

void sync_directory(const std::string& dir) {
  const io::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return;
  (void)fs::fsync_retry(fd.get());
}

// The files of a migration target that did not exist before its open.
struct CreatedFiles {
  bool fresh = false;  // the path held no database: neither P nor P.wal existed
  std::string dir;
  std::string base;
  std::set<std::string> before;

  // Removes what the call created (only for a fresh path) and makes the removal durable.
  void remove_created() const {
    if (!fresh) return;
    bool removed = false;
    for (const std::string& name : database_files(dir, base)) {
      if (before.contains(name)) continue;
      const std::string file = dir + "/" + name;
      if (::unlink(file.c_str()) == 0) {
        removed = true;
      } else if (errno != ENOENT) {
        log::warn(TARGET, "迁移失败后无法删除目标文件 (Could not remove a migration target file): {}: {}", file,
                  std::strerror(errno));
      }
    }
    if (removed) sync_directory(dir);
  }
};

// Records the state of the target path before its open. A path whose state cannot be told is not
// taken as fresh, so a failure removes nothing there.
CreatedFiles files_before_open(const std::string& given) {
  CreatedFiles c;
  auto normalized = target_path_before_open(given);
  if (!normalized) return c;
  auto [dir, base] = split_path(*normalized);
  c.dir = std::move(dir);
  c.base = std::move(base);
  c.fresh = !exists(*normalized) && !exists(*normalized + ".wal");
  c.before = database_files(c.dir, c.base);
  return c;
}

DatabaseConfig target_config(std::uint64_t new_dim) {
  DatabaseConfig c;
  c.dim = new_dim;
  c.expected_nodes = std::nullopt;
  c.max_query_rows = std::nullopt;
  c.memory_limit = 0;
  c.storage_mode = StorageMode::Mmap;
  c.auto_build_duroro = true;
  c.load_text_index = false;
  c.row_overflow = RowOverflowPolicy::Throw;
  c.sync_mode = SyncMode::Normal;
  c.access_mode = AccessMode::ReadWrite;
  c.missing_index_policy = MissingIndexPolicy::Fallback;
  return c;
}

// The copy into an open target; the source's read lock is held by the caller.
template <class T>
Result<void> copy_into(const MemTable<T>& store, Database<T>& target, std::span<const std::uint64_t> ids,
                       std::uint64_t new_dim, const MigrationCheck& check) {
  {
    // Nothing is written before every id is known to be free in the target.
    ReadGuard r = read_or_recover(target.memtable->lock);
    for (std::uint64_t id : ids)
      if (target.memtable->store.contains(id)) return fail(UlvarenError::node_already_exists(id));
  }
  std::uint64_t edges = 0;
  for (std::uint64_t id : ids) edges += store.get_edges(id).size();
  ProgressLog progress(TARGET, "维度迁移", "Dimension migration", ids.size() + edges, "nodes and edges");
  auto copy = [&]() -> Result<void> {
    const std::vector<T> zero(static_cast<std::size_t>(new_dim), T{});
    for (std::uint64_t id : ids) {
      if (check) VZ_TRY_VOID(check());
      progress.advance(1);
      const Json* payload = store.get_payload(id);
      if (payload == nullptr) continue;
      VZ_TRY_VOID(target.insert_with_id(id, zero, *payload));
    }
    for (std::uint64_t id : ids) {
      for (const Edge& e : store.get_edges(id)) {
        progress.advance(1);
        if (!store.contains(e.target_id)) continue;
        if (check) VZ_TRY_VOID(check());
        VZ_TRY_VOID(target.upsert_edge(id, e.target_id, e.label, e.metadata, e.weight));
      }
    }
    if (check) VZ_TRY_VOID(check());
    return target.flush();
  }();
  if (copy)
    progress.finish();
  else
    progress.stopped();
  return copy;
}

}  // namespace

template <class T>
Result<std::vector<std::uint64_t>> migrate_to(const Database<T>& source, const std::string& new_path,
                                              std::uint64_t new_dim, const MigrationCheck& check) {
  if (names_main_file(source.path, new_path))
    return fail(UlvarenError::database_locked(fmt::format(fmt::runtime(INCOMPATIBLE_ACCESS), source.path)));

  ReadGuard r = read_or_recover(source.memtable->lock);
  const MemTable<T>& store = source.memtable->store;
  std::vector<std::uint64_t> ids = store.all_node_ids();

  const CreatedFiles created = files_before_open(new_path);
  auto opened = Database<T>::open_with_config(new_path, target_config(new_dim));
  if (!opened) return fail(std::move(opened).error());
  std::unique_ptr<Database<T>> target = std::move(*opened);
  CreatedFiles after_open = created;
  // Only the files named after the path the open settled on may be removed.
  const std::string recorded = (after_open.dir == "/" ? "" : after_open.dir) + "/" + after_open.base;
  if (after_open.dir.empty() || recorded != target->path) after_open.fresh = false;

  auto copied = copy_into(store, *target, ids, new_dim, check);
  if (!copied) {
    // Removed while the target still holds its lock, so no other opener can see the files meanwhile.
    after_open.remove_created();
    return fail(std::move(copied).error());
  }
  log::info(TARGET,
            "维度迁移完成: {} → {}，共迁移 {} 个节点 (Dimension migration done: {} → {}, {} nodes migrated)",
            store.dim(), new_dim, ids.size(), store.dim(), new_dim, ids.size());
  return ids;
}

#define VZ_INSTANTIATE(T)                                                                                 \
  template Result<std::vector<std::uint64_t>> migrate_to<T>(const Database<T>&, const std::string&, \
                                                            std::uint64_t, const MigrationCheck&);
VZ_FOR_EACH_ELEMENT(VZ_INSTANTIATE)
#undef VZ_INSTANTIATE

}  // namespace vizodozav
