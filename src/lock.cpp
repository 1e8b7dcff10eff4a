#include "lock.hpp"

#include "log.hpp"

namespace vizodozav {

void RecoveringSharedMutex::lock() {
  std::unique_lock<std::mutex> g(m_);
  cv_.wait(g, [&] { return !writer_ && readers_ == 0; });
  writer_ = true;
}

void RecoveringSharedMutex::unlock() {
  {
    std::lock_guard<std::mutex> g(m_);
    writer_ = false;
  }
  cv_.notify_all();
}

void RecoveringSharedMutex::lock_shared() {
  std::unique_lock<std::mutex> g(m_);
  // Readers only wait for an active writer, never for waiting ones: a nested shared lock on a thread
  // that already reads cannot deadlock behind a queued writer.
  cv_.wait(g, [&] { return !writer_; });
  ++readers_;
}

void RecoveringSharedMutex::unlock_shared() {
  bool wake;
  {
    std::lock_guard<std::mutex> g(m_);
    wake = (--readers_ == 0);
  }
  if (wake) cv_.notify_all();
}

bool RecoveringSharedMutex::try_lock() {
  std::lock_guard<std::mutex> g(m_);
  if (writer_ || readers_ != 0) return false;
  writer_ = true;
  return true;
}

bool RecoveringSharedMutex::try_lock_shared() {
  std::lock_guard<std::mutex> g(m_);
  if (writer_) return false;
  ++readers_;
  return true;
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
