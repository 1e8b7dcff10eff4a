/*
 * Tests the shared query thread pools and the thread-naming helpers. `query_pool(n)` hands back
 * one cached pool per requested count, so repeated and racing calls see the same object. A count
 * TBB cannot hold comes back as a `QueryExecution` error instead of a pool. `query_thread_count`
 * turns a requested count and a CPU count into the number of threads used. Workers are named with
 * a full prefix for logs and a name cut to the OS limit.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <tbb/parallel_for.h>

#include "query/ops/parallel.hpp"
#include "threads.hpp"

using namespace vizodozav;

TEST(QueryPool, SameCountGivesTheSamePool) {
  auto a = query_pool(3);
  auto b = query_pool(3);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*a)->threads(), 3u);
  auto c = query_pool(2);
  ASSERT_TRUE(c);
  EXPECT_NE(a->get(), c->get());
}

TEST(QueryPool, CountZeroBuildsOneThreadPoolStoredUnderZero) {
  auto a = query_pool(0);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->threads(), 1u);
  EXPECT_EQ((*a)->name_prefix(), "vizodozav-query-0-");
  auto b = query_pool(0);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->get(), b->get());
  // `execute` runs the callable inside the pool and hands back its return value.
  EXPECT_EQ((*a)->execute([] { return 7; }), 7);
}

TEST(QueryPool, ConcurrentFirstCallersGetOnePool) {
  constexpr int kCallers = 8;
  // Each caller writes only its own slot, so no lock is needed, and a slot left null marks a
  // caller whose call failed.
  std::vector<QueryPool*> got(kCallers, nullptr);
  std::vector<std::thread> threads;
  // Every thread spins on this flag until all are started, so their first calls to `query_pool(5)`
  // race against each other.
  std::atomic<bool> go{false};
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      auto p = query_pool(5);
      if (p) got[i] = p->get();
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCallers; ++i) {
    ASSERT_NE(got[i], nullptr);
    EXPECT_EQ(got[i], got[0]);
  }
}

TEST(QueryPool, CountsTbbCannotHoldFailWithThePoolCreationError) {
  // The smallest count past the limit and the largest `size_t` must both be refused with the same
  // error.
  for (std::size_t n : {NamedArena::kMaxThreads + 1, std::numeric_limits<std::size_t>::max()}) {
    auto p = query_pool(n);
    ASSERT_FALSE(p) << n;
    EXPECT_EQ(p.error().kind(), ErrorKind::QueryExecution);
    EXPECT_TRUE(p.error().text().starts_with("创建查询并行线程池失败：")) << p.error().text();
    EXPECT_NE(p.error().text().find("(Failed to create query parallel thread pool: "), std::string::npos);
  }
}

TEST(QueryPool, ThreadCountRule) {
  struct Case {
    std::size_t threads, cpus, expected;
  };
  // As the cases show, 0 threads takes every CPU (0,4→4), a request is capped by the CPU count
  // (8,4→4), zero CPUs still gives 1, and the result never exceeds 64 (0,128→64 and 100,128→64).
  const Case cases[] = {
      {0, 4, 4}, {1, 4, 1}, {8, 4, 4}, {2, 4, 2}, {0, 0, 1}, {3, 0, 1}, {0, 128, 64}, {100, 128, 64}, {64, 64, 64},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(query_thread_count(c.threads, c.cpus), c.expected) << c.threads << " threads, " << c.cpus << " cpus";
  }
  EXPECT_GE(query_thread_count(0), 1u);
  EXPECT_EQ(query_thread_count(1), 1u);
}

TEST(QueryPool, WorkersCarryTheFullNameAndAShortOsName) {
  auto pool = query_pool(4);
  ASSERT_TRUE(pool);
  std::mutex m;
  std::set<std::string> full, os;
  (*pool)->execute([&] {
    // Sixty-four short sleeping tasks give TBB time to spread the work over the pool's workers,
    // not just the calling thread.
    tbb::parallel_for(0, 64, [&](int) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      char buf[32] = {};
      // The 32-byte buffer is larger than the OS name limit, so any cut seen here is made by the
      // naming helper.
      pthread_getname_np(pthread_self(), buf, sizeof(buf));
      std::lock_guard lock(m);
      full.insert(current_thread_name());
      os.insert(buf);
    });
  });
  bool saw_worker = false;
  for (const auto& n : full) {
    if (n.empty()) continue;  // the calling thread keeps its own name
    saw_worker = true;
    EXPECT_TRUE(n.starts_with("vizodozav-query-4-")) << n;
  }
  if (online_cpus() > 1) {
    EXPECT_TRUE(saw_worker);
  }
  // pthread names are limited to 16 bytes including the terminator, so no OS name may exceed 15
  // bytes.
  for (const auto& n : os) EXPECT_LE(n.size(), 15u) << n;
}

TEST(QueryPool, ThreadNamesAreCutForTheOsAndKeptWholeForLogs) {
  std::thread t([] {
    set_current_thread_name("vizodozav-query-64-63");
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof(buf));
    // The full name is 21 bytes, and its first 15 are exactly "vizodozav-query".
    EXPECT_STREQ(buf, "vizodozav-query");
    EXPECT_EQ(current_thread_name(), "vizodozav-query-64-63");
    // A cut never splits a UTF-8 sequence: 14 ASCII bytes and a 3-byte character keep only the 14.
    set_current_thread_name("abcdefghijklmn\xe5\x9b\xbe");
    pthread_getname_np(pthread_self(), buf, sizeof(buf));
    EXPECT_STREQ(buf, "abcdefghijklmn");
  });
  t.join();
  EXPECT_GE(online_cpus(), 1u);
  EXPECT_GE(available_cpus(), 1u);
}
