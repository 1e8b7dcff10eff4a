#include "storage/vec_pool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "f16.hpp"
#include "interrupt.hpp"
#include "io/fs.hpp"
#include "io/unique_fd.hpp"
#include "log.hpp"

namespace vizodozav {

namespace {
constexpr std::string_view TARGET = "vizodozav::storage::vec_pool";
}

template <class T>
VecPool<T>::VecPool(std::size_t dim) : dim_(dim) {}

template <class T>
Result<VecPool<T>> VecPool<T>::open_mapped(const std::string& path, std::size_t n, std::size_t dim) {
  VecPool<T> pool(dim);
  std::size_t bytes;
  if (__builtin_mul_overflow(n, dim, &bytes) || __builtin_mul_overflow(bytes, sizeof(T), &bytes))
    return fail(UlvarenError::io_text("memory map length overflows isize"));
  auto map = MappedFile::open(path, MappedFile::Mode::PrivateCopyOnWrite, bytes);
  if (!map) return fail(std::move(map).error());
  map->advise(MappedFile::Advice::Sequential);
  pool.base_map_ = std::move(*map);
  pool.base_count_ = n;
  pool.vec_path_ = path;
  return pool;
}

template <class T>
std::optional<std::span<const T>> VecPool<T>::get(std::size_t slot) const {
  if (slot < base_count_) {
    if (base_map_.empty()) return std::nullopt;
    std::size_t start, begin, end;
    if (__builtin_mul_overflow(slot, dim_, &start) || __builtin_mul_overflow(start, sizeof(T), &begin) ||
        __builtin_mul_overflow(start + dim_, sizeof(T), &end))
      return std::nullopt;
    if (end > base_map_.size()) return std::nullopt;
    if (reinterpret_cast<std::uintptr_t>(base_map_.data()) % alignof(T) != 0) return std::nullopt;
    return std::span<const T>(base_ptr() + start, dim_);
  }
  const std::size_t off = (slot - base_count_) * dim_;
  if (off + dim_ > delta_.size()) return std::nullopt;
  return delta_.span().subspan(off, dim_);
}

template <class T>
std::span<const T> VecPool<T>::contiguous() const {
  if (!base_map_.empty() && base_count_ > 0) return merged_.span();
  return delta_.span();
}

template <class T>
void VecPool<T>::push(std::span<const T> vector) {
  delta_.append(vector);
  merged_valid_ = false;
}

template <class T>
void VecPool<T>::update(std::size_t slot, std::span<const T> vector) {
  if (slot < base_count_) {
    if (!base_map_.empty() && (slot + 1) * dim_ * sizeof(T) <= base_map_.size())
      std::memcpy(base_ptr() + slot * dim_, vector.data(), dim_ * sizeof(T));
    rewrite_needed_ = true;
  } else {
    std::copy_n(vector.begin(), dim_, delta_.data() + (slot - base_count_) * dim_);
  }
  merged_valid_ = false;
}

template <class T>
void VecPool<T>::zero_slot(std::size_t slot) {
  if (slot < base_count_) {
    if (!base_map_.empty() && (slot + 1) * dim_ * sizeof(T) <= base_map_.size())
      std::memset(static_cast<void*>(base_ptr() + slot * dim_), 0, dim_ * sizeof(T));
    rewrite_needed_ = true;
  } else {
    const std::size_t off = (slot - base_count_) * dim_;
    if (off + dim_ <= delta_.size())
      std::fill_n(delta_.data() + off, dim_, T{});
  }
  merged_valid_ = false;
}

template <class T>
void VecPool<T>::rebuild_merged_cache() {
  merged_.clear();
  if (!merged_.try_reserve(dim_ * slot_count())) throw std::bad_alloc();
  // The mapping starts on a page boundary, so it is aligned for T.
  if (!base_map_.empty())
    merged_.append({base_ptr(), std::min(base_count_ * dim_, base_map_.size() / sizeof(T))});
  merged_.append(delta_.span());
  merged_valid_ = true;
}

template <class T>
Result<void> VecPool<T>::try_reserve_nodes(std::size_t n) {
  std::size_t elements;
  if (__builtin_mul_overflow(n, dim_, &elements))
    return fail(UlvarenError::capacity_allocation_failed("向量容量计算溢出"));
  if (delta_.capacity() - delta_.size() >= elements) return {};
  std::size_t want;
  if (__builtin_add_overflow(delta_.size(), elements, &want))
    return fail(UlvarenError::capacity_allocation_failed("向量增量层预留失败: capacity overflow"));
  want = std::max({want, delta_.capacity() * 2, std::size_t{4}});
  if (want > AnonymousArray<T>::max_size())
    return fail(UlvarenError::capacity_allocation_failed("向量增量层预留失败: capacity overflow"));
  if (!delta_.try_reserve(want))
    return fail(UlvarenError::capacity_allocation_failed("向量增量层预留失败: memory allocation failed"));
  return {};
}

template <class T>
void VecPool<T>::install_base(MappedFile map, std::size_t total, const std::string& vec_file) {
  map.advise(MappedFile::Advice::Sequential);
  base_map_ = std::move(map);  // the old mapping goes only now, once the new one is in hand
  base_count_ = total;
  delta_.release();
  vec_path_ = vec_file;
  merged_valid_ = false;
  rewrite_needed_ = false;
}

template <class T>
Result<typename VecPool<T>::SavePlan> VecPool<T>::prepare_save(const std::string& vec_file) {
  SavePlan plan;
  plan.total = slot_count();
  if (plan.total == 0) {
    // Slots are never given back, so a store without slots never had vectors: nothing to keep.
    if (const int err = fs::remove_file(vec_file); err != 0 && err != ENOENT)
      return fail(UlvarenError::io_errno(err, vec_file));
    plan.kind = SaveKind::Removed;
    return plan;
  }
  // A vector file removed behind the pool is written whole again from the mapped base, which still
  // holds every vector: appending a delta to it (or keeping it) would leave no base on disk.
  struct stat st {};
  const bool file_missing = !base_map_.empty() && ::stat(vec_file.c_str(), &st) != 0 && errno == ENOENT;
  if (rewrite_needed_ || base_map_.empty() || file_missing) {
    VZ_TRY_VOID(stage_rewrite(staged_path(vec_file)));
    plan.kind = SaveKind::Staged;
    return plan;
  }
  if (!delta_.empty()) {
    VZ_TRY_VOID(append_delta(vec_file));
    plan.kind = SaveKind::Appended;
  }
  return plan;
}

template <class T>
Result<void> VecPool<T>::finish_save(const SavePlan& plan, const std::string& vec_file) {
  switch (plan.kind) {
    case SaveKind::Unchanged:
      return {};
    case SaveKind::Removed:
      base_map_.reset();
      base_count_ = 0;
      delta_.clear();
      merged_valid_ = false;
      rewrite_needed_ = false;
      return {};
    case SaveKind::Appended: {
      const std::size_t added = delta_count();
      VZ_TRY_VOID(map_and_install(vec_file, plan.total));
      log::debug(TARGET,
                 "[VecPool] 追加写入：新增 {} 个向量，累计 {} 个向量 ([VecPool] append completed: {} vectors "
                 "added, {} vectors total)",
                 added, plan.total, added, plan.total);
      return {};
    }
    case SaveKind::Staged:
      // Renaming over a file that is still mapped is safe: the old mapping keeps the old inode alive,
      // so every vector stays readable until the new mapping is installed.
      VZ_TRY_VOID(fs::robust_rename_and_sync(staged_path(vec_file), vec_file));
      VZ_TRY_VOID(map_and_install(vec_file, plan.total));
      log::debug(TARGET, "[VecPool] 全量重写：{} 个向量 ([VecPool] full rewrite: {} vectors)", plan.total,
                 plan.total);
      return {};
  }
  return {};
}

template <class T>
Result<void> VecPool<T>::flush(const std::string& vec_file) {
  auto plan = prepare_save(vec_file);
  if (!plan) return fail(std::move(plan).error());
  return finish_save(*plan, vec_file);
}

template <class T>
Result<void> VecPool<T>::flush_rewrite(const std::string& vec_file) {
  VZ_TRY_VOID(stage_rewrite(staged_path(vec_file)));
  return finish_save(SavePlan{SaveKind::Staged, slot_count()}, vec_file);
}

template <class T>
Result<void> VecPool<T>::stage_rewrite(const std::string& staged) {
  io::UniqueFd fd(fs::create_staged(staged));
  if (!fd) return fail(fs::staged_create_error(staged, errno));
  // Written in pieces: the whole file of a large store takes seconds, and a compaction (an
  // interrupt::Region) may be given up between them. Elsewhere requested() is always false.
  constexpr std::size_t PIECE_BYTES = std::size_t{32} << 20;
  bool stopped = false;
  auto write_in_pieces = [&](const void* data, std::size_t bytes) {
    const auto* from = static_cast<const std::uint8_t*>(data);
    for (std::size_t done = 0; done < bytes;) {
      if (interrupt::requested()) {
        stopped = true;
        return 0;
      }
      const std::size_t n = std::min(PIECE_BYTES, bytes - done);
      if (const int e = fs::write_all(fd.get(), from + done, n); e != 0) return e;
      done += n;
    }
    return 0;
  };
  int err = 0;
  if (!base_map_.empty()) {
    const std::size_t base_bytes = std::min(base_count_ * dim_ * sizeof(T), base_map_.size());
    err = write_in_pieces(base_map_.data(), base_bytes);
  }
  if (err == 0 && !stopped) err = write_in_pieces(delta_.data(), delta_.size() * sizeof(T));
  if (err == 0 && !stopped) err = fs::fsync_retry(fd.get());
  if (const int close_err = fd.close(); err == 0) err = close_err;
  if (err != 0 || stopped) {
    // As large as the vector file: left behind it would take the room the next writes need.
    (void)fs::remove_file(staged);
    if (err == 0) return fail(interrupt::error());
    return fail(UlvarenError::io_errno(err, staged));
  }
  return {};
}

template <class T>
Result<void> VecPool<T>::append_delta(const std::string& vec_file) {
  io::UniqueFd fd(fs::open_for_write(vec_file, O_WRONLY));
  if (!fd) return fail(UlvarenError::io_errno(errno, vec_file));
  // Place the delta right after the base, even if an earlier failed append left bytes at the end. The
  // base is never shorter than what the flush marker vouches for, so the vouched prefix stays intact.
  const off_t base_bytes = static_cast<off_t>(base_count_ * dim_ * sizeof(T));
  int err = fs::truncate_fd(fd.get(), static_cast<std::uint64_t>(base_bytes));
  if (err == 0 && ::lseek(fd.get(), base_bytes, SEEK_SET) < 0) err = errno;
  if (err == 0) err = fs::write_all(fd.get(), delta_.data(), delta_.size() * sizeof(T));
  if (err == 0) err = fs::fsync_retry(fd.get());
  if (const int close_err = fd.close(); err == 0) err = close_err;
  if (err != 0) return fail(UlvarenError::io_errno(err, vec_file));
  return {};
}

template <class T>
Result<void> VecPool<T>::map_and_install(const std::string& vec_file, std::size_t total) {
  std::size_t bytes;
  if (__builtin_mul_overflow(total, dim_ * sizeof(T), &bytes) || bytes > static_cast<std::size_t>(SSIZE_MAX))
    return fail(UlvarenError::io_text("memory map length overflows isize"));
  auto map = MappedFile::open(vec_file, MappedFile::Mode::PrivateCopyOnWrite, bytes);
  if (!map) return fail(std::move(map).error());
  install_base(std::move(*map), total, vec_file);
  return {};
}

template <class T>
void VecPool<T>::make_memory_only() {
  if (!merged_valid_) rebuild_merged_cache();
  // The merged copy is exactly the vectors the pool keeps in memory: take it over instead of copying.
  delta_ = std::move(merged_);
  base_map_.reset();
  vec_path_.reset();
  base_count_ = 0;
  merged_valid_ = false;
  rewrite_needed_ = false;
}

template <class T>
void VecPool<T>::advise_dontneed() const {
  // Private pages with unsaved writes must never be discarded; cold advice only lets them be reclaimed
  // to swap, and we skip even that while the base differs from the file.
  if (rewrite_needed_) return;
  base_map_.advise(MappedFile::Advice::Cold);
}

template class VecPool<float>;
template class VecPool<f16>;
template class VecPool<std::uint64_t>;

}  // namespace vizodozav
