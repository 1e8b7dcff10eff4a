// The binary record encoder shared by the write-ahead log entries, the text index file, the main file
// and the DuROro index file, plus the buffered file writer and reader they stream through.
//
// Encoding rules (they are part of the file formats):
// - integers are fixed-width little-endian (signed ones in two's complement); lengths and counts are
//   unsigned 64-bit;
// - f32 and f64 are their IEEE 754 bytes, little-endian; the half-precision element type is its 16
//   bits as an unsigned 16-bit integer;
// - a bool is one byte, 0 or 1;
// - a string is its UTF-8 byte length followed by the bytes, no terminator; a sequence is its element
//   count followed by the elements; a map is its entry count followed by key and value of each entry;
// - a structure is its fields in declaration order, nothing between them; an optional value is one
//   byte (0 absent, 1 present) followed by the value when present;
// - an enumeration is its variant index as an unsigned 32-bit integer followed by the variant's fields.
// Decoding checks that strings are valid UTF-8, fails on input that ends early (and on an unknown
// variant index, checked by the caller), and ignores bytes left over after the value.
#pragma once

#include <sys/types.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "f16.hpp"
#include "io/unique_fd.hpp"
#include "utf8.hpp"

namespace vizodozav {

static_assert(std::endian::native == std::endian::little, "the encoder assumes a little-endian host");

// Whether bytes form valid UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).


// At most this many bytes are reserved ahead for a container whose element count was read from
// input; the container grows as elements actually arrive.
inline constexpr std::size_t DECODE_RESERVE_LIMIT_BYTES = std::size_t{1} << 20;

// ---------------------------------------------------------------------------------------------
// Encoder

// A sink that appends to a string.
class StringSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  void put(const void* data, std::size_t n) { out_.append(static_cast<const char*>(data), n); }

 private:
  std::string& out_;
};

// Writes values by the encoding rules into a sink with `void put(const void*, std::size_t)`.
// Encoding itself cannot fail; a sink that can (a file) keeps its own first error.
template <class Sink>
class RecordEncoder {
 public:
  explicit RecordEncoder(Sink& sink) : sink_(sink) {}

  void u8(std::uint8_t v) { sink_.put(&v, 1); }
  void u16(std::uint16_t v) { sink_.put(&v, 2); }
  void u32(std::uint32_t v) { sink_.put(&v, 4); }
  void u64(std::uint64_t v) { sink_.put(&v, 8); }
  void i64(std::int64_t v) { sink_.put(&v, 8); }
  void f32(float v) { sink_.put(&v, 4); }
  void f64(double v) { sink_.put(&v, 8); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void len(std::uint64_t n) { u64(n); }
  void str(std::string_view s) {
    len(s.size());
    sink_.put(s.data(), s.size());
  }
  void variant(std::uint32_t index) { u32(index); }

  // One vector element of an element type: float, f16 (its bits) or std::uint64_t.
  template <class T>
  void element(T v) {
    if constexpr (std::is_same_v<T, f16>) {
      u16(f16_bits(v));
    } else {
      sink_.put(&v, sizeof(T));
    }
  }
  // A sequence of elements: count, then the elements (their bytes are already little-endian).
  template <class T>
  void sequence(std::span<const T> values) {
    len(values.size());
    elements(values);
  }
  // The elements alone, without a count, for formats that store the count elsewhere.
  template <class T>
  void elements(std::span<const T> values) {
    static_assert(sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
    sink_.put(values.data(), values.size_bytes());
  }

 private:
  Sink& sink_;
};

// ---------------------------------------------------------------------------------------------
// Decoder

// A source over bytes in memory.
class SpanSource {
 public:
  explicit SpanSource(std::span<const std::uint8_t> bytes) : data_(bytes.data()), size_(bytes.size()) {}
  bool read(void* dst, std::size_t n) {
    if (n > size_ - pos_) {
      pos_ = size_;
      return false;
    }
    if (n != 0) std::memcpy(dst, data_ + pos_, n);
    pos_ += n;
    return true;
  }
  std::uint64_t remaining() const { return size_ - pos_; }
  std::string failure() const { return "unexpected end of input"; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Reads values by the encoding rules from a source with `bool read(void*, std::size_t)`,
// `std::uint64_t remaining()` (an upper bound of the bytes left) and `std::string failure()` (why the
// last read failed). Errors are sticky: after the first failure every read returns zero values and
// ok() is false; error() is the decoder's description of the failure.
template <class Source>
class RecordDecoder {
 public:
  explicit RecordDecoder(Source& source) : src_(source) {}

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  void fail(std::string description) {
    if (ok_) {
      ok_ = false;
      error_ = std::move(description);
    }
  }

  std::uint8_t u8() { return raw<std::uint8_t>(); }
  std::uint16_t u16() { return raw<std::uint16_t>(); }
  std::uint32_t u32() { return raw<std::uint32_t>(); }
  std::uint64_t u64() { return raw<std::uint64_t>(); }
  std::int64_t i64() { return raw<std::int64_t>(); }
  float f32() { return raw<float>(); }
  double f64() { return raw<double>(); }
  std::uint64_t len() { return u64(); }
  std::uint32_t variant() { return u32(); }
  bool boolean() {
    const std::uint8_t b = u8();
    if (ok_ && b > 1) fail("invalid bool value " + std::to_string(b));
    return b == 1;
  }

  // A string: its length is checked against the bytes left before anything is allocated.
  std::string str() {
    std::string out;
    const std::uint64_t n = len();
    if (!ok_) return out;
    if (n > src_.remaining()) {
      fail("unexpected end of input");
      return out;
    }
    out.resize(static_cast<std::size_t>(n));
    if (!src_.read(out.data(), out.size())) {
      fail(src_.failure());
      out.clear();
      return out;
    }
    if (!utf8_valid(out)) {
      fail("invalid UTF-8 in string");
      out.clear();
    }
    return out;
  }

  template <class T>
  T element() {
    if constexpr (std::is_same_v<T, f16>) {
      return f16_from_bits(u16());
    } else {
      return raw<T>();
    }
  }

  template <class T>
  std::vector<T> sequence() {
    std::vector<T> out;
    const std::uint64_t n = len();
    if (!ok_) return out;
    if (n > src_.remaining() / sizeof(T)) {
      fail("unexpected end of input");
      return out;
    }
    out.resize(static_cast<std::size_t>(n));
    if (!src_.read(out.data(), out.size() * sizeof(T))) {
      fail(src_.failure());
      out.clear();
    }
    return out;
  }

  // How many elements of `elem_bytes` each to reserve for a container of `count` read from input.
  static std::size_t reserve_hint(std::uint64_t count, std::size_t elem_bytes) {
    const std::uint64_t cap = DECODE_RESERVE_LIMIT_BYTES / (elem_bytes == 0 ? 1 : elem_bytes);
    return static_cast<std::size_t>(count < cap ? count : cap);
  }

 private:
  template <class V>
  V raw() {
    V v{};
    if (!ok_) return v;
    if (!src_.read(&v, sizeof(V))) {
      fail(src_.failure());
      return V{};
    }
    return v;
  }

  Source& src_;
  bool ok_ = true;
  std::string error_;
};

// ---------------------------------------------------------------------------------------------
// Buffered file writer

// Replaceable system calls, so tests can inject write and sync failures. Empty members mean the
// real calls.
struct FileFaults {
  std::function<ssize_t(int fd, const void* data, std::size_t n)> write;
  std::function<int(int fd)> fsync;  // returns 0 or an errno
};

// A buffered writer over a file descriptor it owns. Bytes go into the buffer when they fit; a piece
// at least as large as the buffer is written through after the buffer is pushed out. The buffer is
// drained as bytes reach the file, so after a failed push it holds exactly the bytes not yet
// written, and file_len() counts exactly the bytes that were.
class BufferedFileWriter {
 public:
  static constexpr std::size_t DEFAULT_CAPACITY = 8192;

  // `file_len` is the file's current length (the writer is used on files opened for appending).
  BufferedFileWriter(io::UniqueFd fd, std::uint64_t file_len, std::size_t capacity = DEFAULT_CAPACITY);
  // Pushes out the buffer (errors ignored) and closes the file, unless close() or abandon() ran. In a
  // process forked after the writer was made, only closes the file: the buffer is a copy of what the
  // process that made it still holds and writes itself, and pushing it again would put those bytes
  // into the file a second time, after whatever was written since.
  ~BufferedFileWriter();
  BufferedFileWriter(const BufferedFileWriter&) = delete;
  BufferedFileWriter& operator=(const BufferedFileWriter&) = delete;

  // Returns 0 or an errno.
  int write(const void* data, std::size_t n);
  int flush();
  int sync();  // fsync, retried while interrupted
  int truncate(std::uint64_t len);
  // Closes the file after pushing out the buffer; returns the first error.
  int close();
  // Closes the file without writing the buffer.
  void abandon();

  // Keeps only the first `keep` buffered bytes (the older ones).
  void drop_buffered_after(std::size_t keep);
  void drop_buffer() { start_ = end_ = 0; }

  // Encoder sink: remembers the first error and ignores later writes.
  void put(const void* data, std::size_t n) {
    if (sticky_error_ == 0) sticky_error_ = write(data, n);
  }
  int sticky_error() const { return sticky_error_; }

  std::uint64_t file_len() const { return file_len_; }
  std::size_t buffered() const { return end_ - start_; }
  std::uint64_t logical_len() const { return file_len_ + buffered(); }
  int fd() const { return fd_.get(); }
  void set_faults(FileFaults faults) { faults_ = std::move(faults); }
  // Whether this process is not the one that made the writer (a copy inherited through fork).
  bool inherited() const;

 private:
  int write_through(const void* data, std::size_t n);

  io::UniqueFd fd_;
  std::uint64_t file_len_;
  std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t start_ = 0;  // first unwritten buffered byte
  std::size_t end_ = 0;
  int sticky_error_ = 0;
  FileFaults faults_;
  long owner_pid_;  // the process that made the writer
};

// ---------------------------------------------------------------------------------------------
// Buffered file reader

// A buffered reader over a file descriptor it owns; also a decoder source.
class BufferedFileReader {
 public:
  static constexpr std::size_t DEFAULT_CAPACITY = 8192;
  enum class Status { Ok, Eof, Error };

  explicit BufferedFileReader(io::UniqueFd fd, std::size_t capacity = DEFAULT_CAPACITY);
  BufferedFileReader(const BufferedFileReader&) = delete;
  BufferedFileReader& operator=(const BufferedFileReader&) = delete;

  // Reads exactly n bytes. Eof when the file ends first (the bytes that were there are consumed),
  // Error on any other failure (errno in last_errno()). Interrupted reads are retried.
  Status read_exact(void* dst, std::size_t n);
  int last_errno() const { return last_errno_; }

  // Decoder source interface.
  bool read(void* dst, std::size_t n) { return read_exact(dst, n) == Status::Ok; }
  std::uint64_t remaining() const;
  std::string failure() const;

 private:
  io::UniqueFd fd_;
  std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::uint64_t consumed_ = 0;  // bytes handed out so far
  std::uint64_t file_size_;     // at open; UINT64_MAX when unknown
  Status last_ = Status::Ok;
  int last_errno_ = 0;
};

}  // namespace vizodozav
