/*
 * Claims a build key in a shared set under its mutex; the returned guard releases that key when
 * destroyed, so another claim for it fails meanwhile.
 */
#include "database/duroro_builds.hpp"

namespace vizodozav {

DuroroBuildGuard::~DuroroBuildGuard() {
  if (!builds_) return;  // moved from
  {
    MutexGuard g = lock_or_recover(builds_->mutex);
    builds_->keys.erase(key_);
  }
  builds_.reset();
}

std::optional<DuroroBuildGuard> try_start_duroro_build(const std::shared_ptr<DuroroBuilds>& builds,
                                                       std::uint64_t key) {
  {
    MutexGuard g = lock_or_recover(builds->mutex);
    // A false second from insert means the key is already claimed.
    if (!builds->keys.insert(key).second) return std::nullopt;
  }
  return DuroroBuildGuard(builds, key);
}

}  // namespace vizodozav
