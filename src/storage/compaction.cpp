#include "storage/compaction.hpp"

#include <system_error>

#include "log.hpp"
#include "vector.hpp"

namespace vizodozav {

namespace {

constexpr std::string_view TARGET = "vizodozav::storage::compaction";

// Waits `interval` in 200 ms steps, testing the flag before each step and once after; true to go on.
bool wait_interval(const std::atomic<bool>& stop, std::chrono::seconds interval) {
  std::chrono::milliseconds elapsed{0};
  while (elapsed < interval) {
    if (stop.load(std::memory_order_relaxed)) return false;
    std::this_thread::sleep_for(CompactionThread::STEP);  // resumes after signals
    elapsed += CompactionThread::STEP;
  }
  return !stop.load(std::memory_order_relaxed);
}

}  // namespace

CompactionThread& CompactionThread::operator=(CompactionThread&& o) noexcept {
  if (this != &o) {
    stop();
    stop_ = std::move(o.stop_);
    handle_ = std::move(o.handle_);
    interval_ = o.interval_;
  }
  return *this;
}

void CompactionThread::stop() {
  if (stop_) stop_->store(true, std::memory_order_relaxed);
  if (handle_.joinable()) {
    try {
      handle_.join();
    } catch (const std::system_error&) {
      handle_.detach();
    }
  }
}

namespace compaction {

template <class T>
void run_cycle(const std::string& path, SharedStore<T>& shared, SharedWal& wal, StorageMode mode) {
  {
    WriteGuard g(shared.lock);
    if (shared.lock.poisoned())
      log::warn(TARGET,
                "Compaction 线程: MemTable 互斥锁中毒，正在恢复 (MemTable Mutex poisoned, recovering)");
    shared.store.refresh_bq_signatures();
  }
  WriteGuard g(shared.lock);
  if (shared.lock.poisoned())
    log::warn(TARGET,
              "Compaction 线程：MemTable 互斥锁中毒，正在恢复 (Compaction thread: MemTable mutex poisoned, "
              "recovering)");
  log::info(TARGET, "Compaction I/O 开始，前台查询将被阻塞 (Compaction I/O started, foreground blocked): {}",
            path);
  {
    // As a flush does: records still in the log's buffer (sync mode "off") reach the disk before the
    // image is replaced, so a crash between the image and its sidecars finds them in the log.
    MutexGuard lg(wal.lock);
    // A worker started in a forked child must not save the child's copy over the parent's files.
    if (wal.wal.inherited()) {
      log::warn(TARGET, "自动压实跳过：句柄继承自父进程 (Auto-compaction skipped: handle inherited through fork): {}",
                path);
      return;
    }
    wal.wal.flush_writer();
  }
  auto saved = file_format::save(shared.store, path, mode);
  if (!saved) {
    log::error(TARGET, "自动压实失败 (Auto-compaction failed): {}: {}", path, saved.error().message());
    return;
  }
  {
    MutexGuard lg(wal.lock);
    if (wal.lock.poisoned())
      log::warn(TARGET, "Compaction 线程: WAL 互斥锁中毒，正在恢复 (WAL Mutex poisoned, recovering)");
    auto cleared = wal.wal.clear();
    if (!cleared) {
      // The image is saved, but the log is now closed: every later write fails until a flush, a
      // manual compaction or the next cycle clears it again, or the database is reopened.
      log::error(
          TARGET,
          "自动压实后清空 WAL 失败，WAL 已关闭，后续写入将失败直至下次成功清空或重新打开 (Auto-compaction "
          "saved the image but failed to clear the WAL; the WAL is closed and writes will fail until a "
          "later clear succeeds or the database is reopened): {}: {}",
          path, cleared.error().message());
      return;
    }
  }
  g.release();
  log::debug(TARGET, "自动压实完成 (Auto-compaction completed): {}", path);
}

}  // namespace compaction

template <class T>
Result<CompactionThread> CompactionThread::spawn(std::string path, std::chrono::seconds interval,
                                                 std::shared_ptr<SharedStore<T>> store,
                                                 std::shared_ptr<SharedWal> wal, StorageMode mode) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // Keep the interval countable in milliseconds (about 292 million years is still enough).
  constexpr std::chrono::seconds longest{std::chrono::milliseconds::max().count() / 1000};
  if (interval > longest || interval.count() < 0) interval = longest;
  try {
    std::thread t([path = std::move(path), interval, store = std::move(store), wal = std::move(wal), mode,
                   flag]() noexcept {
      try {
        while (wait_interval(*flag, interval)) compaction::run_cycle(path, *store, *wal, mode);
      } catch (const std::exception& e) {
        // An unrecoverable failure ends only this thread; the stopper joins it as usual.
        log::error(TARGET, "自动压实线程异常终止 (Auto-compaction thread ended abnormally): {}: {}", path,
                   e.what());
      } catch (...) {
        log::error(TARGET, "自动压实线程异常终止 (Auto-compaction thread ended abnormally): {}", path);
      }
    });
    return CompactionThread(std::move(flag), std::move(t), interval);
  } catch (const std::system_error& e) {
    return fail(UlvarenError::io(e.code(), "spawn compaction thread"));
  }
}

#define VZ_INSTANTIATE(T)                                                                                \
  template Result<CompactionThread> CompactionThread::spawn<T>(std::string, std::chrono::seconds,        \
                                                               std::shared_ptr<SharedStore<T>>,          \
                                                               std::shared_ptr<SharedWal>, StorageMode); \
  template void compaction::run_cycle<T>(const std::string&, SharedStore<T>&, SharedWal&, StorageMode);
VZ_FOR_EACH_ELEMENT(VZ_INSTANTIATE)
#undef VZ_INSTANTIATE

}  // namespace vizodozav
