// A count that a structure's writers keep up to date as they change it, so that readers get it without
// walking the structure. A writer that changes the structure in a way it does not follow (a bulk rebuild,
// raw access for a repair) forgets the count instead; the next reader then counts once and remembers.
//
// Thread safety follows the structure's own lock: writers (add, sub, forget, set) hold it exclusively;
// readers (value_or) hold it shared and may fill a forgotten count concurrently, which is why the value is
// atomic. Every reader that counts stores the same number, so the race between them is benign.
#pragma once

#include <atomic>
#include <cstdint>

namespace vizodozav {

class MemoCount {
 public:
  MemoCount() = default;
  explicit MemoCount(std::uint64_t v) : v_(v) {}
  // Copies and moves carry the value (or its absence) along with the structure.
  MemoCount(const MemoCount& o) noexcept : v_(o.v_.load(std::memory_order_relaxed)) {}
  MemoCount& operator=(const MemoCount& o) noexcept {
    v_.store(o.v_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }

  bool known() const { return v_.load(std::memory_order_relaxed) != UNKNOWN; }
  // The remembered value, or count() remembered for the next reader.
  template <class F>
  std::uint64_t value_or(F&& count) const {
    std::uint64_t v = v_.load(std::memory_order_relaxed);
    if (v != UNKNOWN) return v;
    v = count();
    v_.store(v, std::memory_order_relaxed);
    return v;
  }
  // Writers' updates; a forgotten count stays forgotten until a reader counts again.
  void add(std::uint64_t d) {
    const std::uint64_t v = v_.load(std::memory_order_relaxed);
    if (v != UNKNOWN) v_.store(v + d, std::memory_order_relaxed);
  }
  void sub(std::uint64_t d) {
    const std::uint64_t v = v_.load(std::memory_order_relaxed);
    if (v != UNKNOWN) v_.store(v - d, std::memory_order_relaxed);
  }
  void set(std::uint64_t v) { v_.store(v, std::memory_order_relaxed); }
  void forget() { v_.store(UNKNOWN, std::memory_order_relaxed); }

 private:
  // A count that really reaches the largest u64 is simply recounted by every reader.
  static constexpr std::uint64_t UNKNOWN = ~std::uint64_t{0};
  mutable std::atomic<std::uint64_t> v_{UNKNOWN};
};

}  // namespace vizodozav
