#include "database/database.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <limits>
#include <thread>
#include <vector>

#include "checked.hpp"
#include "database/node_writes.hpp"
#include "database/replay.hpp"
#include "io/fs.hpp"
#include "io/record_codec.hpp"
#include "interrupt.hpp"
#include "io/unique_fd.hpp"
#include "log.hpp"
#include "storage/manifest.hpp"
#include "storage/memtable_builder.hpp"
#include "storage/snapshot.hpp"
#include "storage/wal_registry.hpp"
#include "utf8.hpp"
#include "vector.hpp"

namespace vizodozav {

namespace {

constexpr std::string_view TARGET = "vizodozav::database";
constexpr std::uint64_t MAX_ID = std::numeric_limits<std::uint64_t>::max();

bool path_exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Whether the files of a saved image are all in place: P, and in the Mmap layout the flush marker and,
// once the store has slots, the vector file. A flush may skip rewriting an unchanged image only then;
// an image whose files were removed behind the handle is written again from the store.
bool image_files_present(const std::string& P, StorageMode mode, std::size_t slots) {
  if (!path_exists(P)) return false;
  if (mode != StorageMode::Mmap) return true;
  return path_exists(P + ".flush_ok") && (slots == 0 || path_exists(P + ".vec"));
}

// Cuts P.wal back to the end of its last record that counts and forces the cut to disk.
Result<void> truncate_log(const std::string& wal_path, std::uint64_t length) {
  const io::UniqueFd fd(fs::open_for_write(wal_path, O_WRONLY));
  if (!fd) return fail(UlvarenError::io_errno(errno, wal_path));
  int err = fs::truncate_fd(fd.get(), length);
  if (err == 0) err = fs::fsync_retry(fd.get());
  if (err != 0) return fail(UlvarenError::io_errno(err, wal_path));
  return {};
}

// Corrupted "missing main file" when P is absent but a file that only a save of P writes (the flush
// marker, the sidecars bound to P) is present.
Result<void> refuse_missing_main_file(const std::string& P) {
  for (const char* suffix : {".flush_ok", ".pidx", ".gidx", ".duroro.meta", ".text.meta"}) {
    const std::string witness = P + suffix;
    if (path_exists(witness))
      return fail(UlvarenError::corrupted(fmt::format(
          "主数据文件缺失 (missing main file): {}；{} 仍在，拒绝以空库打开 (refusing to open as an empty database)",
          P, witness)));
  }
  return {};
}

Result<void> validate_generation_manifest(const std::string& path, std::string_view dtype,
                                          std::uint64_t dim) {
  auto m = validate_manifest(path, dtype, dim);
  if (!m) return fail(std::move(m).error());
  return {};
}

// Every name the database derives from P: the files an open reads or a save writes, and the staged
// names a save writes first. The longest decides whether the file system can hold them all.
constexpr std::array<std::string_view, 23> DERIVED_SUFFIXES = {
    "",           ".wal",           ".lock",          ".vec",         ".flush_ok",       ".duroro",
    ".duroro.meta", ".text",        ".text.meta",     ".pidx",        ".gidx",           ".manifest.json",
    ".tmp",       ".vec.tmp",       ".flush_ok.tmp",  ".duroro.tmp",  ".duroro.meta.tmp", ".text.tmp",
    ".text.meta.tmp", ".pidx.tmp",  ".gidx.tmp",      ".manifest.json.tmp", ".wal.upgrade.tmp"};

// A name that fits the directory at open but not with the longest suffix would make every later
// flush, compaction and close fail while the writes pile up in the log: refuse it before the lock file
// or any other file of the database is created.
Result<void> check_derived_name_lengths(const std::string& P) {
  std::size_t longest = 0;
  for (const std::string_view s : DERIVED_SUFFIXES) longest = std::max(longest, s.size());
  const std::size_t slash = P.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : P.substr(0, slash));
  const std::size_t name_len = P.size() - (slash == std::string::npos ? 0 : slash + 1);
  long name_max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  if (name_max <= 0) name_max = NAME_MAX;
  long path_max = ::pathconf(dir.c_str(), _PC_PATH_MAX);
  if (path_max <= 0) path_max = PATH_MAX;
  // PATH_MAX counts the terminating NUL.
  if (name_len + longest > static_cast<std::size_t>(name_max) ||
      P.size() + longest >= static_cast<std::size_t>(path_max))
    return fail(UlvarenError::invalid_input(fmt::format(
        "数据库文件名过长，派生文件名超出文件系统限制 (Database file name too long: its derived file names, "
        "up to {} more bytes, exceed the file system's limit of {} bytes per name or {} per path): {}",
        longest, name_max, path_max - 1, P)));
  return {};
}

// A FIFO, device, socket or directory under one of the database's names would block the open (a FIFO
// opened for reading waits for a writer) or be misread: refuse it with a clear error, by stat alone.
// A writable handle refuses one at every staged name as well: a save replaces a stale staged file (or a
// link or FIFO) there, but cannot unlink a directory, so every flush, compaction and close would fail
// while the writes pile up in the log. A reader never saves, and only the staged names it reads matter.
Result<void> check_derived_file_types(const std::string& P, bool writable) {
  for (const std::string_view s : DERIVED_SUFFIXES) {
    // The staged marker, vector file and text metadata of an interrupted save are read by the open.
    const bool read_by_open =
        !s.ends_with(".tmp") || s == ".flush_ok.tmp" || s == ".vec.tmp" || s == ".text.meta.tmp";
    if (read_by_open || writable) VZ_TRY_VOID(fs::require_regular_or_absent(P + std::string(s)));
  }
  return {};
}

// What a reader sees of the files a writer's save replaces: per file whether it exists, its inode, size
// and modification time. Two equal fingerprints around a failed load mean nothing moved under it.
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
std::vector<FileStamp> image_fingerprint(const std::string& P) {
  std::vector<FileStamp> stamps;
  stamps.reserve(DERIVED_SUFFIXES.size());
  for (const std::string_view s : DERIVED_SUFFIXES) {
    if (s == ".wal" || s == ".lock") continue;
    struct stat st {};
    FileStamp f;
    if (::stat((P + std::string(s)).c_str(), &st) == 0)
      f = FileStamp{true, st.st_dev, st.st_ino, st.st_size,
                    std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
    stamps.push_back(f);
  }
  return stamps;
}

// A reader's open that fails while a writer's save is moving files under it is tried again this many
// times in all; an open whose files did not move returns its error at once.
constexpr int READER_OPEN_ATTEMPTS = 5;

}  // namespace

// ---------------------------------------------------------------- open

template <class T>
Result<std::unique_ptr<Database<T>>> Database<T>::open_with_config(const std::string& given,
                                                                   const DatabaseConfig& config) {
  // The file calls would cut the path at the NUL and act on another file.
  if (given.find('\0') != std::string::npos) return fail(UlvarenError::invalid_input(PATH_WITH_NUL));
  if (config.dim == 0) return fail(UlvarenError::invalid_input(DIMENSION_TOO_SMALL));
  if (config.dim > MAX_DIMENSION)
    return fail(UlvarenError::invalid_input(fmt::format(
        "Vector dimension {} exceeds maximum allowed {} (would require {}MB per vector pool page)",
        config.dim, MAX_DIMENSION, config.dim >> 18)));  // dim x 4 bytes in MiB, without overflowing
  const bool writable = config.access_mode == AccessMode::ReadWrite;

  if (writable) {
    const std::string_view parent = path_parent(given);
    if (!parent.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(std::filesystem::path(std::string(parent)), ec);
      if (ec) return fail(UlvarenError::io(ec));
    }
  }
  auto normalized = normalized_database_path(given);
  if (!normalized) return fail(std::move(normalized).error());
  const std::string P = std::move(*normalized);
  if (!utf8_valid(P)) return fail(UlvarenError::invalid_input(PATH_NOT_UTF8));
  VZ_TRY_VOID(check_derived_name_lengths(P));
  VZ_TRY_VOID(check_derived_file_types(P, writable));

  // The lock is released again by every failure below (the descriptor closes with `lock`).
  std::optional<LockFile> lock;
  switch (config.access_mode) {
    case AccessMode::ReadWrite: {
      auto l = LockFile::acquire_exclusive(P);
      if (!l) return fail(std::move(l).error());
      lock.emplace(std::move(*l));
      break;
    }
    case AccessMode::ReadOnly: {
      if (!path_exists(P))
        return fail(UlvarenError::invalid_input(fmt::format(fmt::runtime(READER_NEEDS_EXISTING_FILE), P)));
      auto l = LockFile::acquire_shared(P);
      if (!l) return fail(std::move(l).error());
      lock.emplace(std::move(*l));
      break;
    }
    case AccessMode::Immutable: {
      if (!path_exists(P))
        return fail(UlvarenError::invalid_input(fmt::format(fmt::runtime(READER_NEEDS_EXISTING_FILE), P)));
      break;
    }
  }

  std::optional<MemTable<T>> loaded;
  bool image_current = false;
  if (path_exists(P)) {
    // A reader does not stop a writer (an immutable handle takes no lock at all): a save of another
    // process may replace P, its marker and sidecars while this open reads them, and the mixture fails
    // the checks. The writer's save leaves a whole image again within moments, so a reader whose files
    // moved during a failed attempt tries again (a few times, after a short pause); a failure with
    // nothing moved is real and returned at once. A writable open holds the exclusive lock: no retry.
    StorageMode layout = StorageMode::Rom;
    for (int attempt = 1;; ++attempt) {
      const std::vector<FileStamp> before = writable ? std::vector<FileStamp>{} : image_fingerprint(P);
      auto s = [&]() -> Result<MemTable<T>> {
        if (config.access_mode == AccessMode::Immutable)
          VZ_TRY_VOID(validate_generation_manifest(P, VectorType<T>::name, config.dim));
        return file_format::load<T>(P, config.load_text_index, writable, config.missing_index_policy,
                                    !writable, &layout);
      }();
      if (s && !writable && image_fingerprint(P) != before) {
        // Loaded, but a save replaced files while they were read: the store may mix two images (the
        // payloads of one with the vectors of the next). Read it again from the files as they are now;
        // an immutable handle whose files keep moving no longer has the generation it validated.
        if (attempt >= READER_OPEN_ATTEMPTS) {
          // Still moving: the store read may be a mixture whatever the files now hold, so it is not kept.
          const std::string moving = fmt::format(
              "读取期间数据库文件被另一进程的保存反复替换 (Database files kept being replaced by saves while being "
              "read): {}",
              P);
          if (config.access_mode == AccessMode::Immutable) {
            VZ_TRY_VOID(validate_generation_manifest(P, VectorType<T>::name, config.dim));
            return fail(UlvarenError::immutable_generation_invalid(moving));
          }
          return fail(UlvarenError::io_text(moving));
        }
        log::info(TARGET, "读取期间数据库文件被另一进程的保存替换，重试打开 (Database files were replaced by a save while "
                          "being read; retrying the open): {}",
                  P);
        continue;
      }
      if (s) {
        loaded.emplace(std::move(*s));
        break;
      }
      if (writable) return fail(std::move(s).error());
      if (attempt >= READER_OPEN_ATTEMPTS) {
        // Still moving after the last attempt: for an immutable handle that means its generation was
        // replaced, which the manifest check names better than the mixture's own complaint.
        if (config.access_mode == AccessMode::Immutable && image_fingerprint(P) != before)
          VZ_TRY_VOID(validate_generation_manifest(P, VectorType<T>::name, config.dim));
        return fail(std::move(s).error());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10 << attempt));
      if (image_fingerprint(P) == before) return fail(std::move(s).error());
      log::info(TARGET, "读取期间数据库文件被另一进程的保存替换，重试打开 (Database files were replaced by a save while "
                        "being read; retrying the open): {}: {}",
                P, s.error().message());
    }
    image_current = layout == config.storage_mode;
  } else {
    // A reader's P vanished after the existence check (a save does not remove it; a user may).
    if (!writable)
      return fail(UlvarenError::invalid_input(fmt::format(fmt::runtime(READER_NEEDS_EXISTING_FILE), P)));
    // Files that a save writes only once P exists: P was lost, not never written. Opening an empty
    // store here would let the next save overwrite what is left of the image.
    VZ_TRY_VOID(refuse_missing_main_file(P));
    loaded.emplace(static_cast<std::size_t>(config.dim));
    // A text sidecar without a main file is still user data: the new store must not overwrite it.
    MemTableBuilder<T>(*loaded).set_text_index_owned(!path_exists(P + ".text"));
  }
  MemTable<T>& store = *loaded;

  if (writable) {
    auto upgraded = Wal::upgrade_empty_legacy_wal(P);
    if (!upgraded) return fail(std::move(upgraded).error());
  }
  const bool needs_recovery = Wal::needs_recovery(P);
  if (!writable && needs_recovery) return fail(UlvarenError::recovery_required(Wal::wal_path(P)));
  // (records replayed, offset the log is cut back to): the cut waits until every check that can still
  // refuse the open has passed, so that a refused open leaves the log as it found it.
  std::optional<std::pair<std::size_t, std::uint64_t>> log_cut;
  if (needs_recovery) {
    auto recovered = Wal::read_entries<T>(P);
    if (!recovered) return fail(std::move(recovered).error());
    const std::size_t count = recovered->entries.size();
    const std::uint64_t offset = recovered->valid_offset;
    // Logged texts are added to the stored text index as the call did: make the store own it first.
    bool text_records = false;
    bool keyword_records = false;
    for (const WalEntry<T>& entry : recovered->entries) {
      text_records |= std::holds_alternative<WalIndexText>(entry) || std::holds_alternative<WalIndexKeyword>(entry);
      keyword_records |= std::holds_alternative<WalIndexKeyword>(entry);
    }
    if (text_records) VZ_TRY_VOID(file_format::ensure_text_index_loaded(store, P));
    // Replayed before the torn tail is cut: an open that fails leaves every file as it was.
    for (WalEntry<T>& entry : recovered->entries) VZ_TRY_VOID(replay_entry(store, std::move(entry)));
    // A loaded text index has its keyword matcher built; keywords replayed from the log join it, as
    // they would after a save and a reopen.
    if (keyword_records) store.rebuild_text_runtime();
    if (count != 0) image_current = false;  // the store now holds more than the image
    log_cut.emplace(count, offset);
  }

  store.set_auto_build_duroro(config.auto_build_duroro &&
                            (writable || config.missing_index_policy == MissingIndexPolicy::BuildInMemory));

  if (config.expected_nodes) {
    const std::uint64_t live = store.node_count();
    const std::uint64_t additional = *config.expected_nodes > live ? *config.expected_nodes - live : 0;
    auto extra = store.estimate_reserve_bytes(additional);
    if (!extra) return fail(std::move(extra).error());
    const std::uint64_t estimate = store.estimated_memory_bytes();
    if (config.memory_limit != 0 && saturating_add(estimate, *extra) > config.memory_limit)
      return fail(
          UlvarenError::capacity_reservation_rejected(additional, *extra, estimate, config.memory_limit));
    VZ_TRY_VOID(store.try_reserve_for_insert(additional));
  }

  if (log_cut) {
    const auto [count, offset] = *log_cut;
    VZ_TRY_VOID(truncate_log(Wal::wal_path(P), offset));
    if (count == 0)
      log::info(
          TARGET,
          "已清除损坏/未提交的 WAL 数据，回退至偏移 {} (Cleared corrupt/uncommitted WAL, truncated to {})",
          offset, offset);
    else
      log::info(TARGET,
                "正在从 WAL 恢复 {} 条记录，安全截断至偏移 {} (Recovering {} entries from WAL, truncated at "
                "offset {})",
                count, offset, count, offset);
  }

  std::optional<Wal> log_handle;
  if (writable) {
    // A save interrupted between its renames left the image under staged names: move them into place
    // now that the open has succeeded, before any save could write staged files again.
    VZ_TRY_VOID(file_format::settle_disk_image(store, P));
    auto w = Wal::open_with_sync(P, config.sync_mode);
    if (!w) return fail(std::move(w).error());
    log_handle.emplace(std::move(*w));
  } else {
    log_handle.emplace(Wal::closed_handle(P, config.sync_mode));
  }

  const std::uint64_t store_counter = store.change_counter();
  std::unique_ptr<Database> db(new Database());
  db->limits = QueryLimits{config.max_query_rows, config.memory_limit, config.row_overflow};
  db->path = P;
  db->memtable = std::make_shared<SharedStore<T>>(std::move(store));
  db->wal = std::make_shared<SharedWal>(std::move(*log_handle));
  if (writable) wal_registry::add(db->wal);
  db->lock_file = std::move(lock);
  db->hook.store(std::make_shared<NoopHook>());
  db->search_state = std::make_shared<RecoveringMutex>();
  db->duroro_builds = std::make_shared<DuroroBuilds>();
  db->lifecycle = std::make_shared<Lifecycle>();
  db->memory_limit.store(config.memory_limit);
  db->storage_mode = config.storage_mode;
  db->access_mode = config.access_mode;
  if (image_current) db->image_change_counter = store_counter;
  return db;
}

// ---------------------------------------------------------------- life cycle

template <class T>
Database<T>::~Database() {
  compaction.reset();
  if (access_mode == AccessMode::ReadWrite && wal) {
    // Taken directly: a poisoned log mutex skips the push silently.
    wal->lock.lock();
    if (!wal->lock.poisoned()) wal->wal.flush_writer();
    wal->lock.unlock();
  }
  path.clear();
  memtable.reset();
  wal.reset();
  lock_file.reset();
  hook.store(nullptr);
  search_state.reset();
  duroro_builds.reset();
  lifecycle.reset();
}

template <class T>
Result<void> Database<T>::close() {
  VZ_TRY_VOID(ensure_not_in_hook());
  {
    MutexGuard g = lock_or_recover(lifecycle->mutex);
    if (lifecycle->state.status != LifecycleStatus::Open) return {};
    lifecycle->state.status = LifecycleStatus::Closing;
  }
  // Stopped before the final flush, so that no cycle saves concurrently with it; remembered so that a
  // close that fails, and leaves the handle open, does not leave auto-compaction silently off.
  std::optional<std::chrono::seconds> compaction_interval;
  if (compaction) compaction_interval = compaction->interval();
  compaction.reset();
  {
    MutexGuard g = lock_or_recover(lifecycle->mutex);
    lifecycle->changed.wait(lifecycle->mutex, [&] { return lifecycle->state.active == 0; });
  }
  bool inherited = false;
  {
    MutexGuard l = lock_or_recover(wal->lock);
    inherited = wal->wal.inherited();
  }
  // A handle inherited through fork has nothing of its own to save (its writes are refused): closing it
  // in the child only releases the child's copies, and the parent's files and log stay untouched.
  if (is_read_write() && !inherited) {
    auto flushed = flush_inner();
    if (!flushed) {
      {
        MutexGuard g = lock_or_recover(lifecycle->mutex);
        lifecycle->state.status = LifecycleStatus::Open;
        lifecycle->changed.notify_all();
      }
      if (compaction_interval) restart_compaction_after_failed_close(*compaction_interval);
      return flushed;
    }
    // The flush left the log empty and nothing appends to it once closed: give its descriptor back now,
    // as the lock file's, rather than when the object goes (a caller may keep closed handles for long).
    MutexGuard l = lock_or_recover(wal->lock);
    wal->wal = Wal::closed_handle(path, wal->wal.sync_mode());
  }
  lock_file.reset();
  MutexGuard g = lock_or_recover(lifecycle->mutex);
  lifecycle->state.status = LifecycleStatus::Closed;
  lifecycle->changed.notify_all();
  return {};
}

template <class T>
void Database<T>::restart_compaction_after_failed_close(std::chrono::seconds interval) {
  auto t = CompactionThread::spawn<T>(path, interval, memtable, wal, storage_mode);
  if (t) {
    compaction.emplace(std::move(*t));
    return;
  }
  log::warn(TARGET,
            "关闭失败后未能重新启动自动压实 (Auto-compaction could not be restarted after a failed close): {}: {}",
            path, t.error().message());
}

template <class T>
Result<void> Database<T>::save_and_clear_log(bool refresh_signatures_first) {
  {
    // The store of a forked child is a copy: saving it would replace the parent's image and empty the
    // parent's log of writes that only the parent holds.
    MutexGuard l = lock_or_recover(wal->lock);
    if (wal->wal.inherited()) return fail(UlvarenError::wal_closed());
  }
  // Only a compaction refreshes first; its steps are reported as they end.
  const auto started = std::chrono::steady_clock::now();
  auto step_done = [&](std::string_view step) {
    if (!refresh_signatures_first) return;
    log::info(TARGET, "压实进度 (Compaction progress): {} done, {:.2f}s", step,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  };
  if (refresh_signatures_first) {
    WriteGuard w = write_or_recover(memtable->lock);
    memtable->store.refresh_bq_signatures();
  }
  step_done("signature refresh");
  // A compaction (an interrupt::Region) may be given up here, before anything is written.
  VZ_TRY_VOID(interrupt::check());
  WriteGuard w = write_or_recover(memtable->lock);
  MemTable<T>& store = memtable->store;
  if (!refresh_signatures_first && image_change_counter == store.change_counter() &&
      image_files_present(path, storage_mode, store.slot_count())) {
    bool log_empty;
    {
      MutexGuard l = lock_or_recover(wal->lock);
      log_empty = wal->wal.holds_no_records();
    }
    // Nothing written since the image was saved or loaded: rewriting it would produce the same files
    // (and open a window for a crash on every close). The sidecars are saved as always.
    if (log_empty) return file_format::save_sidecars(store, path);
  }
  image_change_counter.reset();
  {
    // The save replaces the image, then the sidecars one by one; a crash in between recovers from the
    // new image, the older sidecars and the log. With sync mode "off" the last records may still wait
    // in the log's buffer, so they go to disk first: the log then holds all that the image holds.
    MutexGuard l = lock_or_recover(wal->lock);
    wal->wal.flush_writer();
  }
  VZ_TRY_VOID(file_format::save(store, path, storage_mode));
  step_done("image and sidecars");
  // Still holding the write lock: no write can reach the log between the saved image and the clear.
  MutexGuard l = lock_or_recover(wal->lock);
  VZ_TRY_VOID(wal->wal.clear());
  image_change_counter = store.change_counter();
  return {};
}

template <class T>
Result<void> Database<T>::flush() {
  if (!is_read_write()) return fail(UlvarenError::read_only("flush"));
  auto guard = enter_operation();
  if (!guard) return fail(std::move(guard).error());
  return flush_inner();
}

template <class T>
Result<void> Database<T>::flush_inner() {
  if (!is_read_write()) return fail(UlvarenError::read_only("flush"));
  VZ_TRY_VOID(ensure_not_in_hook());
  VZ_TRY_VOID(save_and_clear_log(false));
  ReadGuard r = read_or_recover(memtable->lock);
  memtable->store.advise_cold_vectors_dontneed();
  return {};
}

template <class T>
Result<void> Database<T>::compact() {
  if (!is_read_write()) return fail(UlvarenError::read_only("compact"));
  VZ_TRY_VOID(ensure_not_in_hook());
  {
    // Once close has begun the lock file may be released; writing the files then could race another handle.
    MutexGuard g = lock_or_recover(lifecycle->mutex);
    if (lifecycle->state.status != LifecycleStatus::Open) return fail(UlvarenError::database_closed());
  }
  log::info(TARGET, "手动压实开始 (Manual compaction started): {}", path);
  const auto started = std::chrono::steady_clock::now();
  {
    // Until the new image is renamed into place the compaction may be given up (Ctrl-C): the files and
    // the log stay as they were.
    interrupt::Region region;
    VZ_TRY_VOID(save_and_clear_log(true));
  }
  std::uint64_t nodes = 0;
  {
    ReadGuard r = read_or_recover(memtable->lock);
    memtable->store.advise_cold_vectors_dontneed();
    nodes = memtable->store.node_count();
  }
  log::info(TARGET, "手动压实完成 (Manual compaction completed): {}", path);
  log::info(TARGET, "压实统计 (Compaction summary): {} nodes written, {:.2f}s", nodes,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  return {};
}

template <class T>
Result<void> Database<T>::enable_auto_compaction(std::uint64_t interval_secs) {
  if (!is_read_write()) return fail(UlvarenError::read_only("enable_auto_compaction"));
  if (interval_secs == 0) return fail(UlvarenError::invalid_input(AUTO_COMPACTION_INTERVAL_ZERO));
  {
    MutexGuard g = lock_or_recover(lifecycle->mutex);
    if (lifecycle->state.status != LifecycleStatus::Open) return fail(UlvarenError::database_closed());
  }
  compaction.reset();
  constexpr std::uint64_t longest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::chrono::seconds interval(static_cast<std::int64_t>(std::min(interval_secs, longest)));
  auto t = CompactionThread::spawn<T>(path, interval, memtable, wal, storage_mode);
  if (!t) return fail(std::move(t).error());
  compaction.emplace(std::move(*t));
  return {};
}

template <class T>
void Database<T>::disable_auto_compaction() {
  compaction.reset();
}

template <class T>
void Database<T>::set_sync_mode(SyncMode mode) {
  MutexGuard l = lock_or_recover(wal->lock);
  wal->wal.set_sync_mode(mode);
}

// ---------------------------------------------------------------- writes and point reads

template <class T>
Result<void> Database<T>::insert_with_id(std::uint64_t id, std::span<const T> vector, Json payload) {
  return insert_node_with_id(*this, id, vector, std::move(payload));
}

template <class T>
Result<void> Database<T>::upsert_edge(std::uint64_t src, std::uint64_t dst, std::string label, Json metadata,
                                      float weight) {
  if (!is_read_write()) return fail(UlvarenError::read_only("upsert_edge"));
  TxBuilder<T> tx;
  tx.upsert_edge(src, dst, std::move(label), std::move(metadata), weight);
  auto ids = commit_ops(std::move(tx.ops));
  if (!ids) return fail(std::move(ids).error());
  return {};
}

template <class T>
bool Database<T>::contains(std::uint64_t id) const {
  ReadGuard r = read_or_recover(memtable->lock);
  return memtable->store.contains(id);
}

template <class T>
std::optional<Edge> Database<T>::get_edge(std::uint64_t src, std::uint64_t dst,
                                          const std::string& label) const {
  ReadGuard r = read_or_recover(memtable->lock);
  if (const Edge* e = memtable->store.edges().find_edge(src, dst, label)) return *e;
  return std::nullopt;
}

// ---------------------------------------------------------------- transactions

template <class T>
Result<std::vector<std::uint64_t>> Database<T>::commit_ops(std::vector<TxOp<T>> ops) {
  auto guard = enter_operation();
  if (!guard) return fail(std::move(guard).error());
  if (!is_read_write()) return fail(UlvarenError::read_only("transaction commit"));
  if (ops.empty()) return std::vector<std::uint64_t>{};

  WriteGuard w = write_or_recover(memtable->lock);
  MemTable<T>& store = memtable->store;
  auto inserts = validate_tx_ops<T>(store, ops);
  if (!inserts) return fail(std::move(inserts).error());
  // Validated like every unlink (the source must be live), then left out: nothing to log for them.
  drop_unlinks_matching_nothing<T>(ops);
  if (ops.empty()) return std::vector<std::uint64_t>{};

  auto reserve = store.estimate_reserve_bytes(*inserts);
  if (!reserve) return fail(std::move(reserve).error());
  const std::uint64_t limit = memory_limit.load(std::memory_order_relaxed);
  // The whole-store estimate walks every payload and edge list: compute it only when a budget is set.
  if (limit != 0) {
    const std::uint64_t current = store.estimated_memory_bytes();
    if (saturating_add(*reserve, current) > limit)
      return fail(UlvarenError::capacity_reservation_rejected(*inserts, *reserve, current, limit));
  }
  VZ_TRY_VOID(store.try_reserve_for_insert(*inserts));

  std::vector<std::uint64_t> ids;
  ids.reserve(*inserts);
  std::vector<std::optional<Json>> values;
  auto entries = lower_tx_ops<T>(store, std::move(ops), ids, &values);
  if (!entries) return fail(std::move(entries).error());
  // The entries took over what the operations held (vectors, texts, kept values): release the list.
  std::vector<TxOp<T>>().swap(ops);
  {
    // The last point where the batch can be given up with nothing written (Ctrl-C); once appended it is
    // committed and its ids are returned.
    interrupt::Region region;
    VZ_TRY_VOID(interrupt::check());
  }
  {
    MutexGuard l = lock_or_recover(wal->lock);
    VZ_TRY_VOID(wal->wal.append_batch_chunks<T>(transaction_timestamp(), *entries));
  }
  apply_committed_entries<T>(store, *entries, values);
  return ids;
}

// ---------------------------------------------------------------- memory budget

template <class T>
Result<void> Database<T>::ensure_incremental_memory_budget(SharedStore<T>& shared, std::uint64_t limit,
                                                           std::uint64_t extra) {
  if (limit == 0) return {};
  std::uint64_t estimate;
  {
    ReadGuard r = read_or_recover(shared.lock);
    estimate = shared.store.estimated_memory_bytes();
  }
  if (saturating_add(estimate, extra) > limit)
    return fail(UlvarenError::capacity_reservation_rejected(1, extra, estimate, limit));
  return {};
}

template <class T>
void Database<T>::check_memory_pressure(SharedStore<T>& shared, std::uint64_t limit) {
  if (limit == 0) return;
  std::uint64_t estimate;
  {
    ReadGuard r = read_or_recover(shared.lock);
    estimate = shared.store.estimated_memory_bytes();
  }
  if (estimate <= limit) return;
  log::warn(
      TARGET,
      "内存压力超过预算，已释放冷 mmap 页且后续新增负载将被拒绝；不会自动全量重写 (Memory budget exceeded; "
      "cold "
      "mmap pages were released and subsequent growth will be rejected; automatic full rewrite is disabled): "
      "{}MB > {}MB",
      estimate / 1048576, limit / 1048576);
  ReadGuard r = read_or_recover(shared.lock);
  shared.store.advise_cold_vectors_dontneed();
}

template <class T>
std::uint64_t Database<T>::dim() const {
  ReadGuard r = read_or_recover(memtable->lock);
  return memtable->store.dim();
}

template <class T>
std::uint64_t Database<T>::node_count() const {
  ReadGuard r = read_or_recover(memtable->lock);
  return memtable->store.node_count();
}

template <class T>
std::uint64_t Database<T>::estimated_memory() const {
  ReadGuard r = read_or_recover(memtable->lock);
  return memtable->store.estimated_memory_bytes();
}

template class Database<float>;
template class Database<f16>;
template class Database<std::uint64_t>;

}  // namespace vizodozav
