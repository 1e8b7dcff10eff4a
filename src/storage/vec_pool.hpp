// Per-slot vector storage: a private copy-on-write mapping of the vector file (the base) for vectors
// that were on disk at the last save or load, plus an in-memory delta for slots added since, plus an
// optional merged contiguous copy for flat scans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"
#include "storage/mapped_file.hpp"

namespace vizodozav {

template <class T>
class VecPool {
 public:
  explicit VecPool(std::size_t dim);

  // Maps the first n*dim*sizeof(T) bytes of `path` (the loader has checked the file is long enough).
  static Result<VecPool> open_mapped(const std::string& path, std::size_t n, std::size_t dim);

  VecPool(VecPool&&) noexcept = default;
  VecPool& operator=(VecPool&&) noexcept = default;

  std::size_t dim() const { return dim_; }
  std::size_t base_count() const { return base_count_; }
  std::size_t slot_count() const { return base_count_ + delta_.size() / dim_; }
  std::size_t delta_count() const { return delta_.size() / dim_; }
  bool merged_valid() const { return merged_valid_; }
  bool rewrite_needed() const { return rewrite_needed_; }
  bool has_mapping() const { return !base_map_.empty(); }
  const std::optional<std::string>& vec_path() const { return vec_path_; }
  // Capacity of the delta in elements (for memory estimates).
  std::size_t delta_capacity() const { return delta_.capacity(); }
  std::size_t merged_capacity() const { return merged_.capacity(); }
  std::size_t merged_size() const { return merged_.size(); }

  // A view of the slot's dim elements, or none when unreadable. Never copies.
  std::optional<std::span<const T>> get(std::size_t slot) const;
  // Every slot's vector as one flat array: merged when a base exists, else delta.
  std::span<const T> contiguous() const;

  // Writes; the caller holds the store's write lock and has checked vector.size() == dim.
  void push(std::span<const T> vector);
  void update(std::size_t slot, std::span<const T> vector);
  void zero_slot(std::size_t slot);
  void rebuild_merged_cache();
  // CapacityAllocationFailed: "向量容量计算溢出" or "向量增量层预留失败: {}".
  Result<void> try_reserve_nodes(std::size_t n);

  // Save-time policy for the vector file `vec_file`: remove it (no slots), rewrite it, append the delta,
  // or do nothing. Io errors leave every vector readable.
  Result<void> flush(const std::string& vec_file);
  Result<void> flush_rewrite(const std::string& vec_file);
  Result<void> flush_append(const std::string& vec_file);
  // After the vectors were embedded in the main file: keep every vector in memory, drop the file.
  void make_memory_only();
  // Cold-page advice over the base, skipped while private pages hold unsaved changes.
  void advise_dontneed() const;
  // Random-access advice over the base (after an index build); failures are ignored.
  void advise_random() const { base_map_.advise(MappedFile::Advice::Random); }

 private:
  void install_base(MappedFile map, std::size_t total, const std::string& vec_file);
  T* base_ptr() const { return reinterpret_cast<T*>(base_map_.data()); }

  std::optional<std::string> vec_path_;
  MappedFile base_map_;
  std::vector<T> delta_;
  std::vector<T> merged_;
  std::size_t dim_;
  std::size_t base_count_ = 0;
  bool merged_valid_ = false;
  bool rewrite_needed_ = false;
};

}  // namespace vizodozav
