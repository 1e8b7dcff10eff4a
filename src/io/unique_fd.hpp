// An owned file descriptor: closed exactly once, when its owner goes away, is reset or closes it.
//
// Error paths return early from many places in the file code; owning the descriptor means none of them
// can leak it, and moving or closing leaves -1 behind, so no path can close a number twice (which, once
// the number is reused by another open, would close someone else's file).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vizodozav::io {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  // Takes ownership of `fd`; a negative value (a failed open) owns nothing.
  explicit UniqueFd(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives up ownership without closing.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the owned descriptor (its error ignored) and owns `fd` instead. errno is kept, so a caller
  // may read the error of the call that failed after an early reset or destruction.
  void reset(int fd = -1) noexcept {
    const int old = std::exchange(fd_, fd < 0 ? -1 : fd);
    if (old >= 0 && old != fd_) {
      const int saved = errno;
      ::close(old);
      errno = saved;
    }
  }

  // Closes now and reports how: 0, or close(2)'s errno (a write-back failure on some file systems).
  // The descriptor is released either way; close is not retried, since on Linux the number is freed
  // even when close reports EINTR.
  int close() noexcept {
    const int old = std::exchange(fd_, -1);
    if (old < 0) return 0;
    return ::close(old) == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

}  // namespace vizodozav::io
