// The compaction thread: once per interval it does what a flush does (save the whole store as a new
// image, then clear the log), after refreshing stale binary signatures. It is started only when the
// user enables auto-compaction; dropping its handle stops it and waits for it.
//
// The thread wakes every 200 ms to test its stop flag, so a stop request is seen within one step
// while it waits; a cycle that has started always runs to its end (save and log clear), and the stopper
// waits for it. During the save the store's write lock is held until the log is cleared, the log mutex
// nested inside (in the order lock.hpp gives), so no write can fall between the image and the cleared log.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "error.hpp"
#include "storage/shared_state.hpp"
#include "storage/snapshot.hpp"

namespace vizodozav {

class CompactionThread {
 public:
  static constexpr std::chrono::milliseconds STEP{200};

  // Starts the thread with a new stop flag. The first cycle runs after ceil(interval / 200 ms) steps.
  // Io when the platform refuses to start a thread.
  template <class T>
  static Result<CompactionThread> spawn(std::string path, std::chrono::seconds interval,
                                        std::shared_ptr<SharedStore<T>> store, std::shared_ptr<SharedWal> wal,
                                        StorageMode mode);

  CompactionThread(CompactionThread&&) noexcept = default;
  CompactionThread& operator=(CompactionThread&& o) noexcept;
  CompactionThread(const CompactionThread&) = delete;
  CompactionThread& operator=(const CompactionThread&) = delete;
  // Sets the stop flag and joins the thread; a thread that ended abnormally is joined the same way.
  ~CompactionThread() { stop(); }

  void stop();
  // The interval between cycles, as the thread runs it.
  std::chrono::seconds interval() const { return interval_; }

 private:
  CompactionThread(std::shared_ptr<std::atomic<bool>> flag, std::thread t, std::chrono::seconds interval)
      : stop_(std::move(flag)), handle_(std::move(t)), interval_(interval) {}
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread handle_;
  std::chrono::seconds interval_;
};

namespace compaction {
// One cycle's work after the wait: signature refresh under one write lock, then save and log clear
// under a second one. Failures are logged, never returned. Exposed for tests.
template <class T>
void run_cycle(const std::string& path, SharedStore<T>& shared, SharedWal& wal, StorageMode mode);
}  // namespace compaction

}  // namespace vizodozav
