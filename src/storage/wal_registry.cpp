#include "storage/wal_registry.hpp"

#include <mutex>
#include <vector>

namespace vizodozav::wal_registry {

namespace {

struct Registry {
  std::mutex mu;
  std::vector<std::weak_ptr<SharedWal>> logs;
};

Registry& registry() {
  // Leaked on purpose: used while the process ends, after static destructors may have run.
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

void add(const std::shared_ptr<SharedWal>& wal) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  std::erase_if(r.logs, [](const std::weak_ptr<SharedWal>& w) { return w.expired(); });
  r.logs.push_back(wal);
}

void push_all() noexcept {
  try {
    std::vector<std::shared_ptr<SharedWal>> alive;
    {
      Registry& r = registry();
      std::lock_guard<std::mutex> g(r.mu);
      for (const auto& w : r.logs)
        if (auto s = w.lock()) alive.push_back(std::move(s));
    }
    for (const auto& s : alive) {
      if (!s->lock.try_lock()) continue;
      if (!s->lock.poisoned()) s->wal.flush_writer();
      s->lock.unlock();
    }
  } catch (...) {
    // Only the list's allocation can throw; the logs then stay as their release leaves them.
  }
}

}  // namespace vizodozav::wal_registry
