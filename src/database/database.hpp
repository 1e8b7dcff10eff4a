// The engine's handle on one database: the main file P with its sidecars, the in-memory store, the
// write-ahead log, the current search hook and the bookkeeping every engine operation shares. One
// instantiation per element type (float, f16, std::uint64_t).
//
// Durability: every write reaches the log first (appended and synced by the sync mode) and only then
// the store; a write whose log append fails leaves both unchanged. A flush saves the store as a new
// image and then clears the log while still holding the store's write lock, so no write can fall
// between the saved image and the cleared log. An open replays whatever the log holds beyond the image.
//
// Locks are taken in the order written down in lock.hpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/config.hpp"
#include "database/duroro_builds.hpp"
#include "database/lifecycle.hpp"
#include "database/lock_file.hpp"
#include "database/transaction.hpp"
#include "error.hpp"
#include "hook.hpp"
#include "json.hpp"
#include "node.hpp"
#include "storage/compaction.hpp"
#include "storage/shared_state.hpp"

namespace vizodozav {

inline constexpr std::uint64_t MAX_DIMENSION = 65536;
inline constexpr const char* PATH_WITH_NUL =
    "数据库路径包含 NUL 字节 (Database path contains an embedded null byte)";
inline constexpr const char* DIMENSION_TOO_SMALL = "Vector dimension must be at least 1";
inline constexpr const char* READER_NEEDS_EXISTING_FILE = "只读模式要求数据库文件已存在: {}";
inline constexpr const char* PATH_NOT_UTF8 =
    "数据库规范路径不是有效 UTF-8 (Canonical database path is not valid UTF-8)";
inline constexpr const char* AUTO_COMPACTION_INTERVAL_ZERO = "自动压缩间隔必须大于 0 秒";

template <class T>
class Database {
 public:
  // Opens (or, read-write, creates) the database at `path`: dimension checks, parent directories,
  // path normalisation, the lock file, the image, log recovery and replay, capacity reservation and the
  // log for appending. Starts no thread. Every failure after the lock was taken releases it again.
  static Result<std::unique_ptr<Database>> open_with_config(const std::string& path,
                                                            const DatabaseConfig& config);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  // Release without close: stops the compaction thread and (read-write, log mutex not poisoned) pushes
  // the log's buffer to disk. Never saves the main file and never waits for operations.
  ~Database();

  // ---- life cycle ----
  // Counts an operation in (DatabaseClosed once close has begun).
  Result<OperationGuard> enter_operation() const { return vizodozav::enter_operation(lifecycle); }
  // Marks the handle closing, stops the compaction thread, waits for running operations, flushes
  // (read-write), releases the lock file. A failed flush returns the handle to Open and keeps the lock,
  // and restarts auto-compaction with its interval if it was running (a warning when it cannot start).
  // A second close does nothing. Refused from inside a hook.
  Result<void> close();
  // The flush a caller asks for: ReadOnly "flush" on reader handles, then counted in as an operation
  // (DatabaseClosed once close has begun), then flush_inner.
  Result<void> flush();
  // Saves the store as a new image and clears the log, holding the store's write lock throughout.
  // ReadOnly "flush" on reader handles; refused from inside a hook. Does not count itself in.
  Result<void> flush_inner();
  // Refreshes stale signatures, then saves and clears the log under one write lock (ReadOnly "compact";
  // refused from inside a hook and once close has begun).
  Result<void> compact();
  // Replaces the compaction thread by a new one with the interval (ReadOnly "enable_auto_compaction",
  // InvalidInput for 0 seconds, DatabaseClosed once close has begun).
  Result<void> enable_auto_compaction(std::uint64_t interval_secs);
  // Stops the compaction thread, if any.
  void disable_auto_compaction();
  void set_sync_mode(SyncMode mode);
  // The live memory budget in bytes (0 = none); QueryLimits keeps the value of the open.
  void set_memory_limit(std::uint64_t bytes) { memory_limit.store(bytes, std::memory_order_relaxed); }
  std::shared_ptr<SearchHook> current_hook() const { return hook.load(); }
  void set_hook(std::shared_ptr<SearchHook> h) { hook.store(std::move(h)); }
  bool is_read_write() const { return access_mode == AccessMode::ReadWrite; }

  // ---- single writes and point reads ----
  // One insert outside a transaction frame, logged before it reaches the store. ReadOnly
  // "insert_with_id"; DatabaseClosed; InvalidInput from inside a hook; PayloadTooLarge; the memory
  // budget; the store's insert validation; InvalidInput "节点 ID 空间已耗尽" for the largest id; the
  // log append's errors (store unchanged).
  Result<void> insert_with_id(std::uint64_t id, std::span<const T> vector, Json payload);
  // Adds or replaces one edge through a one-operation transaction. ReadOnly "upsert_edge"; commit errors.
  Result<void> upsert_edge(std::uint64_t src, std::uint64_t dst, std::string label, Json metadata,
                           float weight);
  // Whether the id is a live node; answers on every handle, also after close.
  bool contains(std::uint64_t id) const;
  // The first stored edge src->dst with exactly this label; answers on every handle, also after close.
  std::optional<Edge> get_edge(std::uint64_t src, std::uint64_t dst, const std::string& label) const;

  // ---- search (database/search_entries.cpp) ----
  // One hybrid search through the staged pipeline, keeping the final hits. InvalidInput
  // "ReadOnly/Immutable Reader 禁止启用进程本地 refractory fatigue" on a reader handle with refractory
  // fatigue (before counting in); DatabaseClosed; with fatigue, waits for the search-state mutex (fatigue
  // searches of one database run one at a time); the pipeline's errors unchanged.
  Result<std::vector<SearchHit>> search_hybrid(std::optional<std::string_view> text, std::span<const T> query,
                                               const SearchConfig& config);

  // ---- transactions ----
  // Validates the whole list, checks the memory budget for its inserts, writes it to the log as one
  // transaction with one sync, then applies it. Returns the ids of the inserts in operation order.
  // DatabaseClosed; ReadOnly "transaction commit"; the validation errors (transaction.hpp);
  // CapacityAllocationFailed / CapacityReservationRejected; PayloadTooLarge; the log append's errors.
  // Nothing is logged or applied on any error. Unlinks towards id 2^64 - 1 are validated, then not
  // logged (they match nothing); a list left empty by that logs nothing.
  Result<std::vector<std::uint64_t>> commit_ops(std::vector<TxOp<T>> ops);

  // ---- memory budget ----
  // CapacityReservationRejected {1, extra, estimate, limit} when estimate + extra exceeds a non-zero
  // limit. Takes the store's read lock itself: call holding no store lock.
  static Result<void> ensure_incremental_memory_budget(SharedStore<T>& shared, std::uint64_t limit,
                                                       std::uint64_t extra);
  // Warns and advises the mapped vector pages away when the estimate exceeds a non-zero limit. Never
  // fails; takes the store's read lock itself.
  static void check_memory_pressure(SharedStore<T>& shared, std::uint64_t limit);

  // ---- information (no operation count; answer after close) ----
  // The storage information record as a JSON object (keys in byte order).
  Json storage_info() const;
  // The property index statistics as a JSON array, sorted by kind then field list.
  Json index_info() const;
  std::uint64_t dim() const;
  std::uint64_t node_count() const;
  std::uint64_t estimated_memory() const;

  // ---- fields, in release order ----
  QueryLimits limits;
  std::string path;  // the normalised main-file path P
  std::shared_ptr<SharedStore<T>> memtable;
  std::shared_ptr<SharedWal> wal;
  std::optional<CompactionThread> compaction;
  std::optional<LockFile> lock_file;
  std::atomic<std::shared_ptr<SearchHook>> hook;
  std::shared_ptr<RecoveringMutex> search_state;
  std::shared_ptr<DuroroBuilds> duroro_builds;
  std::shared_ptr<Lifecycle> lifecycle;
  std::atomic<std::uint64_t> memory_limit{0};
  StorageMode storage_mode = StorageMode::Mmap;
  AccessMode access_mode = AccessMode::ReadWrite;
  // The store's change counter when the main image on disk (P and, in the vector-file layout, P.vec
  // and its marker) last held exactly what the store holds: set by an open that replayed nothing from
  // an image of the handle's layout and by every successful save; none otherwise. Guarded by the
  // store's write lock. While the counter has not moved and the log holds no record, a flush need not
  // rewrite the image.
  std::optional<std::uint64_t> image_change_counter;

 private:
  Database() = default;
  // After a failed close: auto-compaction runs again as the user left it, or a warning says it cannot.
  void restart_compaction_after_failed_close(std::chrono::seconds interval);
  // The save and the log clear under one write lock; what flush and compact share.
  Result<void> save_and_clear_log(bool refresh_signatures_first);
};

}  // namespace vizodozav
