/*
 * Strict UTF-8 checking plus buffered writing and reading over raw POSIX descriptors. The writer
 * keeps unwritten bytes in the window [start_, end_) of its buffer and sends them, or large writes
 * directly, through the injectable write and fsync hooks or the plain system calls. file_len_
 * grows only by bytes the kernel accepted, so after a failed write it still matches the file.
 * Writer methods return 0 or an errno value. The reader refills its buffer, or reads large
 * requests straight into the caller's memory, and counts delivered bytes in consumed_ so that
 * remaining() can be measured against the size taken at construction.
 */
#include "storage/record_codec.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "storage/fs.hpp"

namespace vizodozav {

// Accepts only well-formed UTF-8 and returns false on a sequence cut off at the end. Example: E0
// 80 80 fails because 0x80 is below the 0xA0 floor that E0 sets for its second byte (an overlong
// form).
bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII fast path, eight bytes at a time.
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char b0 = s[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    // 0xC0 and 0xC1 could only start overlong two-byte forms, and 0xF5 and above would exceed
    // U+10FFFF, so both fall to the reject branch.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
    } else {
      return false;
    }
    // Checked before s[i + 1] is read, so a truncated tail never reads past the end.
    if (i + len > n) return false;
    const unsigned char b1 = s[i + 1];
    // Second-byte ranges exclude overlong forms, surrogates and code points above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
    if (b1 < lo || b1 > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------

BufferedFileWriter::BufferedFileWriter(int fd, std::uint64_t file_len, std::size_t capacity)
    : fd_(fd),
      file_len_(file_len),
      capacity_(capacity == 0 ? 1 : capacity),
      buf_(std::make_unique<std::uint8_t[]>(capacity_)) {}

BufferedFileWriter::~BufferedFileWriter() {
  if (fd_ >= 0) (void)close();
}

// Loops over partial writes and retries EINTR. A write of zero bytes counts as EIO so the loop
// cannot spin forever.
int BufferedFileWriter::write_through(const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  if (const int err = fs::fault_point_fd(fs::Step::Write, fd_); err != 0) return err;
  while (n > 0) {
    const ssize_t w = faults_.write ? faults_.write(fd_, p, n) : ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno == 0 ? EIO : errno;
    }
    if (w == 0) return EIO;
    p += w;
    n -= static_cast<std::size_t>(w);
    file_len_ += static_cast<std::uint64_t>(w);
  }
  return 0;
}

// start_ advances after each partial write, so a retry after an error resumes at the first
// unwritten byte. The window resets only once everything is out.
int BufferedFileWriter::flush() {
  if (start_ < end_) {
    if (const int err = fs::fault_point_fd(fs::Step::Write, fd_); err != 0) return err;
  }
  while (start_ < end_) {
    const std::size_t n = end_ - start_;
    const ssize_t w =
        faults_.write ? faults_.write(fd_, buf_.get() + start_, n) : ::write(fd_, buf_.get() + start_, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno == 0 ? EIO : errno;
    }
    if (w == 0) return EIO;
    start_ += static_cast<std::size_t>(w);
    file_len_ += static_cast<std::uint64_t>(w);
  }
  start_ = end_ = 0;
  return 0;
}

int BufferedFileWriter::write(const void* data, std::size_t n) {
  if (n == 0) return 0;
  // Example: capacity 8, start_ 5, end_ 7, n 4. Then end_ + n is 11, but 2 + 4 fits in 8, so the
  // two pending bytes move to the front and the new four follow (end_ becomes 6).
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
  // When n >= capacity_, the branches above always leave the buffer empty, so bytes reach the file
  // in order.
  if (n >= capacity_) return write_through(data, n);
  std::memcpy(buf_.get() + end_, data, n);
  end_ += n;
  return 0;
}

int BufferedFileWriter::sync() {
  return faults_.fsync ? faults_.fsync(fd_) : fs::fsync_retry(fd_);
}

int BufferedFileWriter::truncate(std::uint64_t len) {
  if (const int err = fs::truncate_fd(fd_, len); err != 0) return err;
  file_len_ = len;
  return 0;
}

// Discards pending bytes past the first `keep`; it does nothing when `keep` covers them all.
void BufferedFileWriter::drop_buffered_after(std::size_t keep) {
  if (keep < buffered()) end_ = start_ + keep;
}

// A flush error takes precedence over a close error. fd_ becomes -1 either way, so the destructor
// does not close again.
int BufferedFileWriter::close() {
  if (fd_ < 0) return 0;
  int err = flush();
  if (::close(fd_) != 0 && err == 0) err = errno;
  fd_ = -1;
  return err;
}

// Pending bytes are dropped unwritten and the close result is ignored.
void BufferedFileWriter::abandon() {
  drop_buffer();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// ---------------------------------------------------------------------------------------------

BufferedFileReader::BufferedFileReader(int fd, std::size_t capacity)
    : fd_(fd), capacity_(capacity == 0 ? 1 : capacity), buf_(std::make_unique<std::uint8_t[]>(capacity_)) {
  // file_size_ UINT64_MAX means the size is unknown. Example: size 100 at offset 30 gives 70.
  struct stat st {};
  file_size_ =
      (::fstat(fd_, &st) == 0 && st.st_size >= 0) ? static_cast<std::uint64_t>(st.st_size) : UINT64_MAX;
  // Account for a descriptor that is not at the start of the file.
  const off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at > 0 && file_size_ != UINT64_MAX) {
    file_size_ =
        static_cast<std::uint64_t>(at) < file_size_ ? file_size_ - static_cast<std::uint64_t>(at) : 0;
  }
}

BufferedFileReader::~BufferedFileReader() {
  if (fd_ >= 0) ::close(fd_);
}

// On Eof or Error, the bytes already copied stay in dst and are counted in consumed_. The status
// is kept in last_ for failure().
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
    const std::size_t want = n >= capacity_ ? n : capacity_;
    const ssize_t r = ::read(fd_, target, want);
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
  if (last_ == Status::Error) return fmt::format("{} (os error {})", std::strerror(last_errno_), last_errno_);
  return "unexpected end of input";
}

}  // namespace vizodozav
