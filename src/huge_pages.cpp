#include "huge_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace vizodozav {

void advise_huge_pages(void* p, std::size_t bytes) noexcept {
  if (p == nullptr || bytes < HUGE_PAGE_MIN_BYTES) return;
  // The advice covers whole pages of the region only. A mapping of its own is advised as a whole, which
  // keeps it one mapping: advice on part of it would split it, and a later mremap of the whole, which
  // must lie in one mapping, would then fail.
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (start + page - 1) & ~(page - 1);
  const std::uintptr_t last = (start + bytes) & ~(page - 1);
  if (last <= first) return;
#ifdef MADV_HUGEPAGE
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

}  // namespace vizodozav
