// An owned memory mapping of a file's first bytes: read-only, or private copy-on-write (writes stay in
// private pages and never reach the file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "error.hpp"

namespace vizodozav {

class MappedFile {
 public:
  enum class Mode { ReadOnly, PrivateCopyOnWrite };
  enum class Advice { Sequential, Random, Cold };

  MappedFile() = default;
  MappedFile(MappedFile&& o) noexcept;
  MappedFile& operator=(MappedFile&& o) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // Maps the first `length` bytes of `path` (the whole file when length is SIZE_MAX). A zero length gives
  // an empty mapping (no OS mapping, data() null). Io error when the file cannot be opened, is shorter
  // than `length`, or cannot be mapped.
  static Result<MappedFile> open(const std::string& path, Mode mode, std::size_t length = SIZE_MAX);

  std::uint8_t* data() const { return static_cast<std::uint8_t*>(addr_); }
  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  // Access advice; failures are ignored.
  void advise(Advice a) const;
  void reset();

 private:
  void* addr_ = nullptr;
  std::size_t len_ = 0;
};

}  // namespace vizodozav
