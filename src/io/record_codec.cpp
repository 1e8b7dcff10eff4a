/*
 * Implements the buffered writer and reader that record files stream through. The writer keeps its
 * unwritten bytes between start_ and end_ and pushes them out on flush. It writes large pieces
 * straight through and adds each byte that reaches the file to file_len_. The reader refills its
 * buffer from the descriptor and hands out bytes from pos_ to len_. It also counts the bytes it
 * consumes, so remaining() can bound decoded lengths by the file size taken at construction.
 */
#include "io/record_codec.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "io/fs.hpp"

namespace vizodozav {

// ---------------------------------------------------------------------------------------------

BufferedFileWriter::BufferedFileWriter(io::UniqueFd fd, std::uint64_t file_len, std::size_t capacity)
    : fd_(std::move(fd)),
      file_len_(file_len),
      capacity_(capacity == 0 ? 1 : capacity),
      buf_(std::make_unique<std::uint8_t[]>(capacity_)),
      owner_pid_(static_cast<long>(::getpid())) {}

BufferedFileWriter::~BufferedFileWriter() {
  // After close() or abandon() the descriptor is gone and nothing is left to do.
  if (!fd_) return;
  if (inherited())
    abandon();
  else
    (void)close();
}

bool BufferedFileWriter::inherited() const {
  return owner_pid_ != static_cast<long>(::getpid());
}

int BufferedFileWriter::write_through(const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  // One fault point per call, before any byte is written, so a hook fails the whole piece.
  if (const int err = fs::fault_point_fd(fs::Step::Write, fd_.get()); err != 0) return err;
  while (n > 0) {
    const ssize_t w = faults_.write ? faults_.write(fd_.get(), p, n) : ::write(fd_.get(), p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      // A failed write that left errno at 0 is reported as EIO, so a failure never reads as
      // success.
      return errno == 0 ? EIO : errno;
    }
    // A write that makes no progress would loop forever, so it counts as an I/O error.
    if (w == 0) return EIO;
    p += w;
    n -= static_cast<std::size_t>(w);
    file_len_ += static_cast<std::uint64_t>(w);
  }
  return 0;
}

int BufferedFileWriter::flush() {
  if (start_ < end_) {
    // Only a flush with bytes to write reaches the fault hook.
    if (const int err = fs::fault_point_fd(fs::Step::Write, fd_.get()); err != 0) return err;
  }
  while (start_ < end_) {
    const std::size_t n = end_ - start_;
    const ssize_t w = faults_.write ? faults_.write(fd_.get(), buf_.get() + start_, n)
                                    : ::write(fd_.get(), buf_.get() + start_, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno == 0 ? EIO : errno;
    }
    if (w == 0) return EIO;
    start_ += static_cast<std::size_t>(w);
    file_len_ += static_cast<std::uint64_t>(w);
  }
  // Resetting both indexes gives the next write the full capacity.
  start_ = end_ = 0;
  return 0;
}

int BufferedFileWriter::write(const void* data, std::size_t n) {
  if (n == 0) return 0;
  // Example with capacity 8192, start_ 6000, end_ 8000: for n 1000, 2000 + 1000 bytes fit once
  // compacted, so the buffer is shifted; for n 7000 it is flushed.
  if (end_ + n > capacity_) {
    if (buffered() + n > capacity_) {
      if (int err = flush(); err != 0) return err;
    } else {
      // Enough room once the written prefix is discarded.
      std::memmove(buf_.get(), buf_.get() + start_, buffered());
      end_ -= start_;
      start_ = 0;
    }
  }
  // The buffer is always empty here, so writing through keeps the byte order.
  if (n >= capacity_) return write_through(data, n);
  std::memcpy(buf_.get() + end_, data, n);
  end_ += n;
  return 0;
}

int BufferedFileWriter::sync() {
  return faults_.fsync ? faults_.fsync(fd_.get()) : fs::fsync_retry(fd_.get());
}

int BufferedFileWriter::truncate(std::uint64_t len) {
  if (const int err = fs::truncate_fd(fd_.get(), len); err != 0) return err;
  file_len_ = len;
  return 0;
}

void BufferedFileWriter::drop_buffered_after(std::size_t keep) {
  // keep counts from start_: with 100 bytes buffered, keep 40 leaves the oldest 40, and a keep of
  // 100 or more changes nothing.
  if (keep < buffered()) end_ = start_ + keep;
}

int BufferedFileWriter::close() {
  if (!fd_) return 0;
  int err = flush();
  // The descriptor is closed even after a failed flush, and the flush error is reported before a
  // close error.
  if (const int close_err = fd_.close(); err == 0) err = close_err;
  return err;
}

void BufferedFileWriter::abandon() {
  drop_buffer();
  fd_.reset();
}

// ---------------------------------------------------------------------------------------------

BufferedFileReader::BufferedFileReader(io::UniqueFd fd, std::size_t capacity)
    : fd_(std::move(fd)),
      capacity_(capacity == 0 ? 1 : capacity),
      buf_(std::make_unique<std::uint8_t[]>(capacity_)) {
  struct stat st {};
  // An unknown size is stored as UINT64_MAX, which turns off the bound that remaining() gives
  // decoders.
  file_size_ =
      (::fstat(fd_.get(), &st) == 0 && st.st_size >= 0) ? static_cast<std::uint64_t>(st.st_size) : UINT64_MAX;
  // Account for a descriptor that is not at the start of the file.
  const off_t at = ::lseek(fd_.get(), 0, SEEK_CUR);
  // A 1000-byte file read from offset 300 leaves 700 bytes. An offset past the end leaves 0, and a
  // failed lseek (-1) changes nothing.
  if (at > 0 && file_size_ != UINT64_MAX) {
    file_size_ =
        static_cast<std::uint64_t>(at) < file_size_ ? file_size_ - static_cast<std::uint64_t>(at) : 0;
  }
}

BufferedFileReader::Status BufferedFileReader::read_exact(void* dst, std::size_t n) {
  auto* out = static_cast<std::uint8_t*>(dst);
  while (n > 0) {
    if (pos_ < len_) {
      const std::size_t k = std::min(n, len_ - pos_);
      std::memcpy(out, buf_.get() + pos_, k);
      pos_ += k;
      out += k;
      n -= k;
      consumed_ += k;
      continue;
    }
    // Large reads bypass the buffer.
    std::uint8_t* target = n >= capacity_ ? out : buf_.get();
    // A request of at least the capacity reads straight into dst. A smaller one refills the whole
    // buffer, and the surplus is served to later calls.
    const std::size_t want = n >= capacity_ ? n : capacity_;
    const ssize_t r = ::read(fd_.get(), target, want);
    if (r < 0) {
      if (errno == EINTR) continue;
      last_errno_ = errno;
      return last_ = Status::Error;
    }
    if (r == 0) return last_ = Status::Eof;
    if (target == out) {
      out += r;
      n -= static_cast<std::size_t>(r);
      consumed_ += static_cast<std::uint64_t>(r);
    } else {
      pos_ = 0;
      // consumed_ grows only as bytes are copied out, not as the buffer fills.
      len_ = static_cast<std::size_t>(r);
    }
  }
  return last_ = Status::Ok;
}

std::uint64_t BufferedFileReader::remaining() const {
  if (file_size_ == UINT64_MAX) return UINT64_MAX;
  return consumed_ < file_size_ ? file_size_ - consumed_ : 0;
}

std::string BufferedFileReader::failure() const {
  // Every status other than Error is described as an early end of input.
  if (last_ == Status::Error) return fmt::format("{} (os error {})", std::strerror(last_errno_), last_errno_);
  return "unexpected end of input";
}

}  // namespace vizodozav
