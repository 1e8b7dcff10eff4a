#include "storage/anonymous_array.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "f16.hpp"
#include "huge_pages.hpp"

namespace vizodozav {

namespace {

std::size_t page_size() noexcept {
  static const std::size_t size = [] {
    const long s = ::sysconf(_SC_PAGESIZE);
    return s > 0 ? static_cast<std::size_t>(s) : std::size_t{4096};
  }();
  return size;
}

}  // namespace

template <class T>
std::size_t AnonymousArray<T>::max_size() noexcept {
  // Leave a page of headroom so that rounding the byte count up to whole pages cannot overflow.
  return (static_cast<std::size_t>(PTRDIFF_MAX) - page_size()) / sizeof(T);
}

template <class T>
AnonymousArray<T>& AnonymousArray<T>::operator=(AnonymousArray&& o) noexcept {
  if (this != &o) {
    release();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    mapped_bytes_ = std::exchange(o.mapped_bytes_, 0);
  }
  return *this;
}

template <class T>
bool AnonymousArray<T>::try_reserve(std::size_t n) noexcept {
  if (n <= capacity()) return true;
  if (n > max_size()) return false;
  const std::size_t page = page_size();
  const std::size_t bytes = (n * sizeof(T) + page - 1) / page * page;
  void* p;
  if (data_ == nullptr) {
    // No MAP_NORESERVE: the kernel's commit accounting judges the whole reservation now, so a refusal
    // shows here as an error rather than later as a fault on first touch.
    p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  } else {
    // Extends in place when the addresses behind are free, else moves the page-table entries; the
    // contents go along either way. On failure the old mapping stays untouched.
    p = ::mremap(data_, mapped_bytes_, bytes, MREMAP_MAYMOVE);
  }
  if (p == MAP_FAILED) return false;
  // The pages past the old end are not written yet: the vectors appended there get huge pages.
  advise_huge_pages(p, bytes);
  data_ = static_cast<T*>(p);
  mapped_bytes_ = bytes;
  return true;
}

template <class T>
void AnonymousArray<T>::append(std::span<const T> values) {
  if (values.empty()) return;
  if (values.size() > capacity() - size_) {
    if (values.size() > max_size() - size_) throw std::bad_alloc();
    const std::size_t doubled = capacity() > max_size() / 2 ? max_size() : 2 * capacity();
    if (!try_reserve(std::max(size_ + values.size(), doubled)) && !try_reserve(size_ + values.size()))
      throw std::bad_alloc();
  }
  std::memcpy(static_cast<void*>(data_ + size_), values.data(), values.size() * sizeof(T));
  size_ += values.size();
}

template <class T>
void AnonymousArray<T>::release() noexcept {
  if (data_ != nullptr) ::munmap(data_, mapped_bytes_);
  data_ = nullptr;
  size_ = 0;
  mapped_bytes_ = 0;
}

template class AnonymousArray<float>;
template class AnonymousArray<f16>;
template class AnonymousArray<std::uint64_t>;

}  // namespace vizodozav
