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
}

MutexGuard lock_or_recover(RecoveringMutex& m) {
  MutexGuard g(m);
  if (m.poisoned()) log::emit(log::Level::Warn, LOCK_TARGET, MUTEX_POISONED_WARNING);
  return g;
}

ReadGuard read_or_recover(RecoveringSharedMutex& m) {
  ReadGuard g(m);
  if (m.poisoned()) log::emit(log::Level::Warn, LOCK_TARGET, RWLOCK_READ_POISONED_WARNING);
  return g;
}

WriteGuard write_or_recover(RecoveringSharedMutex& m) {
  WriteGuard g(m);
  if (m.poisoned()) log::emit(log::Level::Warn, LOCK_TARGET, RWLOCK_WRITE_POISONED_WARNING);
  return g;
}

}  // namespace vizodozav
