#include "lock.hpp"

#include "log.hpp"

namespace vizodozav {

void RecoveringSharedMutex::lock() {
  if (try_lock()) return;
  std::unique_lock<std::mutex> g(m_);
  writers_waiting_.fetch_add(1, std::memory_order_seq_cst);
  // The last reader out, seeing a waiting writer, notifies under the mutex: this test and the wait cannot
  // miss it.
  for (;;) {
    std::uint64_t free = 0;
    if (state_.compare_exchange_strong(free, WRITER, std::memory_order_seq_cst)) break;
    cv_.wait(g);
  }
  writers_waiting_.fetch_sub(1, std::memory_order_relaxed);
}

void RecoveringSharedMutex::unlock() {
  state_.fetch_and(~WRITER, std::memory_order_release);
  {
    // Waiters test the state under the mutex before they sleep: taking it here orders this notify after
    // any such test.
    std::lock_guard<std::mutex> g(m_);
  }
  cv_.notify_all();
}

void RecoveringSharedMutex::lock_shared() {
  if (try_lock_shared()) return;
  // Readers only wait for an active writer, never for waiting ones: a nested shared lock on a thread
  // that already reads cannot deadlock behind a queued writer.
  std::unique_lock<std::mutex> g(m_);
  while (!try_lock_shared()) cv_.wait(g);
}

void RecoveringSharedMutex::unlock_shared() {
  const std::uint64_t before = state_.fetch_sub(1, std::memory_order_seq_cst);
  if (before == 1 && writers_waiting_.load(std::memory_order_seq_cst) != 0) {
    {
      std::lock_guard<std::mutex> g(m_);
    }
    cv_.notify_all();
  }
}

bool RecoveringSharedMutex::try_lock() {
  std::uint64_t free = 0;
  return state_.compare_exchange_strong(free, WRITER, std::memory_order_acquire, std::memory_order_relaxed);
}

bool RecoveringSharedMutex::try_lock_shared() {
  std::uint64_t s = state_.load(std::memory_order_relaxed);
  while ((s & WRITER) == 0) {
    if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
  }
  return false;
}

namespace {
constexpr std::string_view LOCK_TARGET = "vizodozav::lock";
thread_local LockWaiter* g_waiter = nullptr;

// Blocks in `take` through this thread's waiter, or directly when none is installed.
void wait_through_waiter(const std::function<void()>& take) {
  if (LockWaiter* w = g_waiter) {
    w->wait(take);
  } else {
    take();
  }
}
}  // namespace

LockWaiter* set_thread_lock_waiter(LockWaiter* w) noexcept {
  LockWaiter* previous = g_waiter;
  g_waiter = w;
  return previous;
}

LockWaiter* thread_lock_waiter() noexcept {
  return g_waiter;
}

MutexGuard lock_or_recover(RecoveringMutex& m) {
  if (!m.try_lock()) wait_through_waiter([&] { m.lock(); });
  MutexGuard g(m, std::adopt_lock);
  if (m.poisoned()) log::emit(log::Level::Warn, LOCK_TARGET, MUTEX_POISONED_WARNING);
  return g;
}

ReadGuard read_or_recover(RecoveringSharedMutex& m) {
  if (!m.try_lock_shared()) wait_through_waiter([&] { m.lock_shared(); });
  ReadGuard g(m, std::adopt_lock);
  if (m.poisoned()) log::emit(log::Level::Warn, LOCK_TARGET, RWLOCK_READ_POISONED_WARNING);
  return g;
}

WriteGuard write_or_recover(RecoveringSharedMutex& m) {
  if (!m.try_lock()) wait_through_waiter([&] { m.lock(); });
  WriteGuard g(m, std::adopt_lock);
  if (m.poisoned()) log::emit(log::Level::Warn, LOCK_TARGET, RWLOCK_WRITE_POISONED_WARNING);
  return g;
}

}  // namespace vizodozav
