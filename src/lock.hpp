// Locks that survive a holder that unwound with an exception ("poisoned"), and the helpers that take
// them anyway with a warning.
//
// LOCK ORDER. This is the one place it is written down; every other description points here. A thread
// that holds a lock of a rank takes only locks of a later rank, never an earlier one:
//   1. the lifecycle mutex (`Lifecycle::mutex`): briefly, to count an operation in or out or to mark the
//      handle closing; it is never held while another engine lock is taken;
//   2. the search-state mutex (`Database::search_state`);
//   3. the store lock (`SharedStore::lock`): shared for reads, exclusive for every change; a flush or a
//      compaction cycle holds it exclusively until the log is cleared;
//   4. the log mutex (`SharedWal::lock`), nested inside the store lock on every write path.
// Leaf locks, held for one short step and never while taking another lock: the set of graph-index
// builds (`DuroroBuilds::mutex`) and the store's inner caches (graph statistics, cross-modal statistics,
// fatigue), each taken alone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>

namespace vizodozav {

// A mutex with a poisoned flag, set when a guard is released during stack unwinding.
class RecoveringMutex {
 public:
  void lock() { m_.lock(); }
  void unlock() { m_.unlock(); }
  bool try_lock() { return m_.try_lock(); }
  bool poisoned() const { return poisoned_.load(std::memory_order_relaxed); }
  void set_poisoned() { poisoned_.store(true, std::memory_order_relaxed); }
  void clear_poison() { poisoned_.store(false, std::memory_order_relaxed); }
  std::mutex& native() { return m_; }

 private:
  std::mutex m_;
  std::atomic<bool> poisoned_{false};
};

// A reader-preferring reader-writer lock: a thread may take it shared twice while a writer waits
// (a Python hook may read the database it serves), which std::shared_mutex leaves undefined.
//
// One atomic word holds the reader count and the writer bit. A reader that finds no writer takes and gives
// back its share with one atomic step each and never touches the mutex (searches on many threads share
// the word, not a mutex); the mutex and condition variable serve only those who must wait: a writer until
// the readers are gone, a reader while a writer holds the lock.
class RecoveringSharedMutex {
 public:
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();
  bool try_lock();
  bool try_lock_shared();
  bool poisoned() const { return poisoned_.load(std::memory_order_relaxed); }
  void set_poisoned() { poisoned_.store(true, std::memory_order_relaxed); }
  void clear_poison() { poisoned_.store(false, std::memory_order_relaxed); }

 private:
  static constexpr std::uint64_t WRITER = std::uint64_t{1} << 63;

  std::atomic<std::uint64_t> state_{0};      // WRITER | number of readers
  std::atomic<unsigned> writers_waiting_{0};  // writers blocked until the readers are gone
  std::mutex m_;
  std::condition_variable cv_;
  std::atomic<bool> poisoned_{false};
};

// Scoped guards that poison their lock when released while an exception unwinds through them.
class MutexGuard {
 public:
  explicit MutexGuard(RecoveringMutex& m) : m_(&m), unwinding_(std::uncaught_exceptions()) { m.lock(); }
  MutexGuard(RecoveringMutex& m, std::adopt_lock_t) : m_(&m), unwinding_(std::uncaught_exceptions()) {}
  MutexGuard(MutexGuard&& o) noexcept : m_(o.m_), unwinding_(o.unwinding_) { o.m_ = nullptr; }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  ~MutexGuard() { release(); }
  void release() {
    if (!m_) return;
    if (std::uncaught_exceptions() > unwinding_) m_->set_poisoned();
    m_->unlock();
    m_ = nullptr;
  }
  RecoveringMutex* mutex() const { return m_; }

 private:
  RecoveringMutex* m_;
  int unwinding_;
};

class ReadGuard {
 public:
  explicit ReadGuard(RecoveringSharedMutex& m) : m_(&m), unwinding_(std::uncaught_exceptions()) {
    m.lock_shared();
  }
  ReadGuard(RecoveringSharedMutex& m, std::adopt_lock_t) : m_(&m), unwinding_(std::uncaught_exceptions()) {}
  ReadGuard(ReadGuard&& o) noexcept : m_(o.m_), unwinding_(o.unwinding_) { o.m_ = nullptr; }
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
  ~ReadGuard() { release(); }
  void release() {
    if (!m_) return;
    if (std::uncaught_exceptions() > unwinding_) m_->set_poisoned();
    m_->unlock_shared();
    m_ = nullptr;
  }

 private:
  RecoveringSharedMutex* m_;
  int unwinding_;
};

class WriteGuard {
 public:
  explicit WriteGuard(RecoveringSharedMutex& m) : m_(&m), unwinding_(std::uncaught_exceptions()) { m.lock(); }
  WriteGuard(RecoveringSharedMutex& m, std::adopt_lock_t) : m_(&m), unwinding_(std::uncaught_exceptions()) {}
  WriteGuard(WriteGuard&& o) noexcept : m_(o.m_), unwinding_(o.unwinding_) { o.m_ = nullptr; }
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  ~WriteGuard() { release(); }
  void release() {
    if (!m_) return;
    if (std::uncaught_exceptions() > unwinding_) m_->set_poisoned();
    m_->unlock();
    m_ = nullptr;
  }

 private:
  RecoveringSharedMutex* m_;
  int unwinding_;
};

inline constexpr const char* MUTEX_POISONED_WARNING =
    "互斥锁中毒，正在恢复 (Mutex was poisoned, recovering...)";
inline constexpr const char* RWLOCK_READ_POISONED_WARNING =
    "读写锁中毒，正在恢复只读访问 (RwLock was poisoned, recovering read...)";
inline constexpr const char* RWLOCK_WRITE_POISONED_WARNING =
    "读写锁中毒，正在恢复写访问 (RwLock was poisoned, recovering write...)";

// How a thread waits for an engine lock that is not free at once. The helpers below first try the lock;
// only when it is held elsewhere do they block, and they block through the waiter installed on this thread,
// if any. The Python binding installs one while a method that holds the interpreter lock runs, so that the
// wait happens without the interpreter lock (another thread's search may need it to finish); the engine
// itself knows nothing of Python.
class LockWaiter {
 public:
  virtual ~LockWaiter() = default;
  // Runs `take`, which returns once the lock is held. Must run it exactly once, on this thread.
  virtual void wait(const std::function<void()>& take) = 0;
};

// Installs `w` (null: plain blocking) for the calling thread; returns the one it replaces.
LockWaiter* set_thread_lock_waiter(LockWaiter* w) noexcept;
LockWaiter* thread_lock_waiter() noexcept;

// Take the lock even when poisoned, logging the matching warning (at WARN, target "vizodozav::lock").
// A lock held elsewhere is waited for through this thread's LockWaiter.
MutexGuard lock_or_recover(RecoveringMutex& m);
ReadGuard read_or_recover(RecoveringSharedMutex& m);
WriteGuard write_or_recover(RecoveringSharedMutex& m);

// Take a poisoned lock silently (the statistics caches do this).
inline MutexGuard lock_quiet(RecoveringMutex& m) {
  return MutexGuard(m);
}

}  // namespace vizodozav
