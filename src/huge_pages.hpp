// Asking the kernel to back a large, randomly read array with huge pages.
//
// The search walks read vectors and graph rows at random across tens or hundreds of megabytes. With 4 KiB
// pages nearly every such read also misses the address-translation cache, and the page walk costs about as
// much as the read. Where the kernel hands out transparent huge pages only on request (the "madvise"
// setting, common on servers), a region asks for them with MADV_HUGEPAGE before its pages are first
// written. Contents and addresses are unaffected; the advice is only a hint, and a kernel that refuses it
// changes nothing but speed.
#pragma once

#include <cstddef>

namespace vizodozav {

// Regions smaller than this are left alone: they gain little, and a huge page would make resident up to
// 2 MiB that the array never touches.
inline constexpr std::size_t HUGE_PAGE_MIN_BYTES = std::size_t{8} << 20;

// Advises huge pages for the whole pages of [p, p + bytes) when `bytes` is at least HUGE_PAGE_MIN_BYTES
// (the kernel uses them for the 2 MiB-aligned stretches inside). Pages already written stay as they are;
// call it before filling the region. A region that is a mapping of its own must be passed whole.
void advise_huge_pages(void* p, std::size_t bytes) noexcept;

}  // namespace vizodozav
