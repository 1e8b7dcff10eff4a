#include "query/ops/parallel.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "lock.hpp"

namespace vizodozav {

namespace {

struct PoolMap {
  RecoveringMutex mutex;
  std::map<std::size_t, std::shared_ptr<QueryPool>> pools;
};

PoolMap& pool_map() {
  static PoolMap* map = new PoolMap();  // lives until exit: pools are never shut down before then
  return *map;
}

}  // namespace

Result<std::shared_ptr<QueryPool>> query_pool(std::size_t requested) {
  PoolMap& m = pool_map();
  // A holder that unwound leaves the map whole (entries are only added after a successful build), so a
  // poisoned lock is used as is, without a message.
  MutexGuard guard(m.mutex);
  if (auto it = m.pools.find(requested); it != m.pools.end()) return it->second;
  auto built = NamedArena::create(fmt::format("vizodozav-query-{}-", requested), requested);
  if (!built) {
    return fail(UlvarenError::query_execution(fmt::format(
        "创建查询并行线程池失败：{} (Failed to create query parallel thread pool: {})", built.error(), built.error())));
  }
  m.pools[requested] = *built;
  return std::move(*built);
}

std::size_t query_thread_count(std::size_t context_threads, std::size_t cpus) {
  if (cpus == 0) cpus = 1;
  std::size_t t = context_threads == 0 ? cpus : std::min(context_threads, cpus);
  return std::min(t, kMaxQueryThreads);
}

std::size_t query_thread_count(std::size_t context_threads) {
  return query_thread_count(context_threads, online_cpus());
}

}  // namespace vizodozav
