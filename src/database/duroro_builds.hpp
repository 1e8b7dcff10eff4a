// The set of in-memory graph-index builds in progress, one key per build (the store's vector
// generation), so that at most one build per key runs at a time. Shared with every search handle.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>

#include "lock.hpp"

namespace vizodozav {

struct DuroroBuilds {
  RecoveringMutex mutex;  // a leaf lock, held only to insert or remove one key
  std::unordered_set<std::uint64_t> keys;
};

// While it exists its key is in the set; its end removes the key on every path.
class DuroroBuildGuard {
 public:
  DuroroBuildGuard(std::shared_ptr<DuroroBuilds> builds, std::uint64_t key)
      : builds_(std::move(builds)), key_(key) {}
  DuroroBuildGuard(DuroroBuildGuard&&) noexcept = default;
  DuroroBuildGuard& operator=(DuroroBuildGuard&&) = delete;
  DuroroBuildGuard(const DuroroBuildGuard&) = delete;
  DuroroBuildGuard& operator=(const DuroroBuildGuard&) = delete;
  ~DuroroBuildGuard();

  std::uint64_t key() const { return key_; }

 private:
  std::shared_ptr<DuroroBuilds> builds_;
  std::uint64_t key_;
};

// A guard for `key`, or none when a build with that key is already running (the caller skips its build).
std::optional<DuroroBuildGuard> try_start_duroro_build(const std::shared_ptr<DuroroBuilds>& builds,
                                                       std::uint64_t key);

}  // namespace vizodozav
