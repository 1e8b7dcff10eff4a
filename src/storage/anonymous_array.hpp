// A growable array of trivially copyable elements in anonymous memory pages of its own.
//
// Why not std::vector: when a vector outgrows its capacity it allocates a new block and copies every
// element into it, so one append in a few becomes as slow as copying the whole array (hundreds of
// milliseconds at a few hundred megabytes, under the store's write lock). Here growth asks the kernel to
// remap the pages (`mremap`, extending in place when the address range behind is free, else moving the
// page-table entries): no element is copied, and the elements stay one contiguous block.
//
// Memory: the mapping is private and anonymous; pages of the capacity that were never written are not
// resident, so a reservation costs address space, not memory. An array of 8 MiB or more asks for huge
// pages (huge_pages.hpp): the vectors are read at random by the search, and a write then makes resident
// the 2 MiB around it rather than 4 KiB. The start is page-aligned, which satisfies every element type's
// alignment.
//
// Errors: `try_reserve` reports a refusal of the kernel (or a size past `max_size`) as false and leaves
// the array as it was; `append` throws std::bad_alloc in that case, as a standard container would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

namespace vizodozav {

template <class T>
class AnonymousArray {
  static_assert(std::is_trivially_copyable_v<T>, "elements are moved by remapping their pages");

 public:
  AnonymousArray() noexcept = default;
  AnonymousArray(AnonymousArray&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        mapped_bytes_(std::exchange(o.mapped_bytes_, 0)) {}
  AnonymousArray& operator=(AnonymousArray&& o) noexcept;
  AnonymousArray(const AnonymousArray&) = delete;
  AnonymousArray& operator=(const AnonymousArray&) = delete;
  ~AnonymousArray() { release(); }

  // Largest element count a reservation may ask for: byte counts, page rounding included, stay below
  // PTRDIFF_MAX.
  static std::size_t max_size() noexcept;

  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  // Elements that fit without growing: the mapping's whole pages, so it can exceed what was reserved.
  std::size_t capacity() const noexcept { return mapped_bytes_ / sizeof(T); }
  bool empty() const noexcept { return size_ == 0; }
  std::span<T> span() noexcept { return {data_, size_}; }
  std::span<const T> span() const noexcept { return {data_, size_}; }

  // Makes the capacity at least n elements; never shrinks. Elements keep their values; their addresses
  // may change. False when n exceeds max_size() or the kernel refuses the memory: the array is unchanged.
  [[nodiscard]] bool try_reserve(std::size_t n) noexcept;

  // Appends the values, growing to at least twice the capacity when they do not fit (appends stay
  // amortised constant). std::bad_alloc when the memory is refused: the array is unchanged. The values
  // must not lie inside this array.
  void append(std::span<const T> values);

  // Size 0; the capacity (and its pages) stay for later appends.
  void clear() noexcept { size_ = 0; }
  // Size and capacity 0: the pages go back to the kernel.
  void release() noexcept;

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_bytes_ = 0;  // a multiple of the page size; 0 when nothing is mapped
};

}  // namespace vizodozav
