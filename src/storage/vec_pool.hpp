// Per-slot vector storage: a private copy-on-write mapping of the vector file (the base) for vectors
// that were on disk at the last save or load, plus an in-memory delta for slots added since, plus an
// optional merged contiguous copy for flat scans.
//
// The delta and the merged copy are anonymous arrays that grow by remapping their pages: an insert that
// outgrows the delta never copies the vectors already stored, and both stay one contiguous block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "error.hpp"
#include "io/mapped_file.hpp"
#include "storage/anonymous_array.hpp"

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
  // push throws std::bad_alloc when the delta cannot grow (try_reserve_nodes first to get an error).
  void push(std::span<const T> vector);
  void update(std::size_t slot, std::span<const T> vector);
  void zero_slot(std::size_t slot);
  void rebuild_merged_cache();
  // CapacityAllocationFailed: "向量容量计算溢出" or "向量增量层预留失败: {}" ("capacity overflow" or
  // "memory allocation failed"); the pool is unchanged then.
  Result<void> try_reserve_nodes(std::size_t n);

  // A save of the vector file in two halves, so that the file the current flush marker vouches for
  // stays intact until the new main file and its marker are durable:
  // - prepare_save writes what the next image needs: nothing (Unchanged), the removal of the file when
  //   there are no slots (Removed), the delta appended behind the base, which leaves the vouched prefix
  //   untouched (Appended), or the whole file written to the staged path `vec_file + ".tmp"` and forced
  //   to disk (Staged, after vector updates and deletes, or when no file was mapped yet);
  // - finish_save, after the main file and the marker are in place, moves a staged file over `vec_file`
  //   and maps the new file as the base.
  // Io errors of either half leave every vector readable and the pool as it was (a later save writes
  // the same again).
  enum class SaveKind : std::uint8_t { Unchanged, Removed, Appended, Staged };
  struct SavePlan {
    SaveKind kind = SaveKind::Unchanged;
    std::size_t total = 0;  // slots the new file holds
  };
  static std::string staged_path(const std::string& vec_file) { return vec_file + ".tmp"; }
  Result<SavePlan> prepare_save(const std::string& vec_file);
  Result<void> finish_save(const SavePlan& plan, const std::string& vec_file);
  // Both halves at once, for callers that keep no flush marker.
  Result<void> flush(const std::string& vec_file);
  Result<void> flush_rewrite(const std::string& vec_file);

  // Set while staged files of an interrupted save may be the image on disk (a save failed after it
  // began replacing files, or the loader found the image under its staged names): the next save
  // settles them before it writes staged files again.
  bool disk_image_unsettled() const { return disk_image_unsettled_; }
  void set_disk_image_unsettled(bool v) { disk_image_unsettled_ = v; }
  // After the loader's staged vector file was moved to its final name.
  void set_vec_path(std::string path) { vec_path_ = std::move(path); }
  // After the vectors were embedded in the main file: keep every vector in memory, drop the file.
  void make_memory_only();
  // Cold-page advice over the base, skipped while private pages hold unsaved changes.
  void advise_dontneed() const;
  // Random-access advice over the base (after an index build); failures are ignored.
  void advise_random() const { base_map_.advise(MappedFile::Advice::Random); }

 private:
  void install_base(MappedFile map, std::size_t total, const std::string& vec_file);
  Result<void> stage_rewrite(const std::string& staged);
  Result<void> append_delta(const std::string& vec_file);
  Result<void> map_and_install(const std::string& vec_file, std::size_t total);
  T* base_ptr() const { return reinterpret_cast<T*>(base_map_.data()); }

  std::optional<std::string> vec_path_;
  MappedFile base_map_;
  AnonymousArray<T> delta_;
  AnonymousArray<T> merged_;
  std::size_t dim_;
  std::size_t base_count_ = 0;
  bool merged_valid_ = false;
  bool rewrite_needed_ = false;
  bool disk_image_unsettled_ = false;
};

}  // namespace vizodozav
