#include "search/batch_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include "database/search_handle.hpp"
#include "engine_fixtures.hpp"
#include "pipeline_fixtures.hpp"

using namespace vizodozav;
using namespace vizodozav::testing;

namespace {

// Records which thread ran each query (keyed by the query's first component).
struct ThreadRecorder final : public SearchHook {
  std::mutex m;
  std::map<int, std::thread::id> by_query;
  std::optional<int> fail_query;
  void on_pre_search(std::vector<float>& q, SearchConfig&, HookContext& ctx) override {
    const int key = static_cast<int>(q[1]);
    std::lock_guard g(m);
    by_query[key] = std::this_thread::get_id();
    if (fail_query && *fail_query == key) ctx.abort_reason = "query " + std::to_string(key) + " failed";
  }
  std::optional<std::vector<SearchHit>> on_custom_recall(std::span<const float>, const SearchConfig&,
                                                         HookContext&) override {
    return std::nullopt;
  }
  void on_post_recall(std::vector<SearchHit>&, HookContext&) override {}
  void on_pre_graph_expand(std::vector<SearchHit>&, HookContext&) override {}
  std::optional<std::vector<SearchHit>> on_rerank(std::vector<SearchHit>&, HookContext&) override {
    return std::nullopt;
  }
  void on_post_search(std::vector<SearchHit>&, HookContext&) override {}
};

std::unique_ptr<Database<float>> db_with_nodes(const TempDir& d) {
  auto db = open_db(d.path("b.udb"), config_with_dim(2));
  for (std::uint64_t i = 1; i <= 20; ++i) {
    const float a = static_cast<float>(i) * 0.3f;
    EXPECT_TRUE(db->insert_with_id(i, std::vector<float>{std::cos(a), std::sin(a)}, Json::object()).has_value());
  }
  return db;
}

// Query i (1-based) is (1, i): its second component names it for the recorder.
std::vector<std::vector<float>> queries(int n) {
  std::vector<std::vector<float>> out;
  for (int i = 1; i <= n; ++i) out.push_back({1.0f, static_cast<float>(i)});
  return out;
}

SearchConfig batch_config() {
  SearchConfig c = SearchConfig::for_search_batch();
  c.top_k = 3;
  c.min_score = -1.0f;
  return c;
}

}  // namespace

TEST(BatchSearch, EmptyAndSingleBatchesBuildNoPool) {
  // Runs first in this binary's batch tests only when the pool does not exist yet; otherwise the
  // question cannot be asked any more.
  if (batch_search_pool_exists()) GTEST_SKIP() << "the pool was made by an earlier test";
  TempDir d;
  auto db = db_with_nodes(d);
  const auto handle = SearchHandle<float>::of(*db);
  auto none = handle.search_batch({}, batch_config(), std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto qs = queries(1);
  auto one = handle.search_batch(qs, batch_config(), 4);
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_FALSE(batch_search_pool_exists());
}

TEST(BatchSearch, TenQueriesAtParallelismThreeRunAsOnePlusThreeChunks) {
  TempDir d;
  auto db = db_with_nodes(d);
  auto rec = std::make_shared<ThreadRecorder>();
  db->set_hook(rec);
  const auto handle = SearchHandle<float>::of(*db);
  auto qs = queries(10);
  auto out = handle.search_batch(qs, batch_config(), 3);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_EQ(out->size(), 10u);
  EXPECT_EQ(rec->by_query.at(1), std::this_thread::get_id());
  for (int first : {2, 5, 8}) {
    EXPECT_NE(rec->by_query.at(first), std::this_thread::get_id());
    EXPECT_EQ(rec->by_query.at(first + 1), rec->by_query.at(first));
    EXPECT_EQ(rec->by_query.at(first + 2), rec->by_query.at(first));
  }
  // Each list equals the single search of its query.
  for (std::size_t i = 0; i < qs.size(); ++i) {
    auto single = db->search_hybrid(std::nullopt, qs[i], batch_config());
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(ids_of((*out)[i]), ids_of(*single)) << i;
  }
  EXPECT_TRUE(batch_search_pool_exists());
}

TEST(BatchSearch, ChecksRunBeforeAnyQueryInTheirOrder) {
  TempDir d;
  auto db = db_with_nodes(d);
  auto rec = std::make_shared<ThreadRecorder>();
  db->set_hook(rec);
  const auto handle = SearchHandle<float>::of(*db);
  struct Case {
    const char* name;
    std::vector<std::vector<float>> qs;
    SearchConfig config;
    std::optional<std::uint64_t> parallelism;
    std::string message;
  };
  SearchConfig fatigue = batch_config();
  fatigue.enable_refractory_fatigue = true;
  fatigue.top_k = 0;
  SearchConfig zero = batch_config();
  zero.top_k = 0;
  auto wrong_third = queries(5);
  wrong_third[2].push_back(1.0f);
  auto nan_first_and_fifth = queries(5);
  nan_first_and_fifth[0][0] = NAN;
  nan_first_and_fifth[4][0] = NAN;
  auto wrong_then_nan = queries(5);
  wrong_then_nan[1][0] = NAN;
  wrong_then_nan[3].pop_back();
  std::vector<Case> cases = {
      {"fatigue before top_k", queries(2), fatigue, 65, "无效输入 (Invalid input): 批量并行查询不支持 enable_refractory_fatigue"},
      {"top_k before parallelism", queries(2), zero, 65, "无效输入 (Invalid input): 批量查询 top_k 必须大于 0"},
      {"parallelism 65, also for no queries", {}, batch_config(), 65,
       "无效输入 (Invalid input): 批量查询 parallelism 不得超过 64"},
      {"a wrong length anywhere", wrong_third, batch_config(), 2,
       "向量维度不匹配 (Vector dimension mismatch): 期望 2，实际 3"},
      {"the first non-finite query", nan_first_and_fifth, batch_config(), 2,
       "非法向量 (Invalid vector): 查询向量包含 NaN 或 Infinity (Query vector contains NaN or Infinity)"},
      {"query order decides between length and finiteness", wrong_then_nan, batch_config(), 2,
       "非法向量 (Invalid vector): 查询向量包含 NaN 或 Infinity (Query vector contains NaN or Infinity)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec->by_query.clear();
    auto out = handle.search_batch(c.qs, c.config, c.parallelism);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), c.message);
    EXPECT_TRUE(rec->by_query.empty());  // no query ran
  }
  EXPECT_TRUE(handle.search_batch(queries(3), batch_config(), 64).has_value());
  EXPECT_TRUE(handle.search_batch(queries(3), batch_config(), 0).has_value());  // 0 = absent
}

TEST(BatchSearch, AFailingQueryFailsTheBatchWithTheFirstFailureInQueryOrder) {
  TempDir d;
  auto db = db_with_nodes(d);
  auto rec = std::make_shared<ThreadRecorder>();
  db->set_hook(rec);
  const auto handle = SearchHandle<float>::of(*db);
  rec->fail_query = 3;
  auto out = handle.search_batch(queries(5), batch_config(), 4);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().text(), "query 3 failed");
  // Several failures: the earliest query's error, whatever finished first.
  for (int round = 0; round < 5; ++round) {
    struct Two final : public SearchHook {
      void on_pre_search(std::vector<float>& q, SearchConfig&, HookContext& ctx) override {
        const int key = static_cast<int>(q[1]);
        if (key == 9) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (key == 4 || key == 9) ctx.abort_reason = "query " + std::to_string(key);
      }
      std::optional<std::vector<SearchHit>> on_custom_recall(std::span<const float>, const SearchConfig&,
                                                             HookContext&) override {
        return std::nullopt;
      }
      void on_post_recall(std::vector<SearchHit>&, HookContext&) override {}
      void on_pre_graph_expand(std::vector<SearchHit>&, HookContext&) override {}
      std::optional<std::vector<SearchHit>> on_rerank(std::vector<SearchHit>&, HookContext&) override {
        return std::nullopt;
      }
      void on_post_search(std::vector<SearchHit>&, HookContext&) override {}
    };
    db->set_hook(std::make_shared<Two>());
    auto h2 = SearchHandle<float>::of(*db);
    auto r = h2.search_batch(queries(10), batch_config(), 3);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "query 4");
  }
}

TEST(BatchSearch, AThrowingHookBecomesTheBatchsFailureOnTheCaller) {
  TempDir d;
  auto db = db_with_nodes(d);
  auto hook = std::make_shared<LambdaHook>();
  hook->pre_search = [](std::vector<float>& q, auto&, auto&) {
    if (q[1] == 4.0f) throw std::runtime_error("hook threw");
  };
  db->set_hook(hook);
  EXPECT_THROW((void)SearchHandle<float>::of(*db).search_batch(queries(6), batch_config(), 2), std::runtime_error);
  EXPECT_EQ(hook_read_depth(), 0u);
  db->set_hook(std::make_shared<NoopHook>());
  EXPECT_TRUE(SearchHandle<float>::of(*db).search_batch(queries(6), batch_config(), 2).has_value());
}

TEST(BatchSearch, ClosedDatabaseAndStopRequests) {
  TempDir d;
  auto db = db_with_nodes(d);
  auto hook = std::make_shared<LambdaHook>();
  std::atomic<int> ran{0};
  hook->pre_search = [&](auto&, auto&, auto&) {
    ++ran;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  };
  db->set_hook(hook);
  const auto handle = SearchHandle<float>::of(*db);
  int polls = 0;
  const std::function<bool()> poll = [&] { return ++polls >= 1; };
  auto stopped = handle.search_batch(queries(40), batch_config(), 2, &poll);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().text(), "批量查询已中断 (Batch search interrupted)");
  EXPECT_LT(ran.load(), 40);
  // The database stays usable, and a close waits for nothing left behind.
  db->set_hook(std::make_shared<NoopHook>());
  EXPECT_TRUE(handle.search_batch(queries(4), batch_config(), 2).has_value());
  ASSERT_TRUE(db->close().has_value());
  auto closed = SearchHandle<float>::of(*db).search_batch(queries(2), batch_config(), 2);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind(), ErrorKind::DatabaseClosed);
}

TEST(BatchSearch, ChunkCounts) {
  EXPECT_EQ(batch_chunk_count(3, 9), 3u);
  EXPECT_EQ(batch_chunk_count(64, 9), 9u);
  EXPECT_EQ(batch_chunk_count(1, 9), 1u);
  EXPECT_EQ(batch_chunk_count(5, 1), 1u);
  EXPECT_EQ(batch_chunk_count(0, 1000), std::min<std::size_t>(available_cpus(), 1000) < 2
                                             ? 1u
                                             : std::min<std::size_t>(available_cpus(), 1000));
}

// As many chunks run at once as the pool has workers to run them (a batch cuts no more): each one-query
// chunk waits until all of them have started (the wait is bounded so that a fault fails instead of
// hanging). The caller only waits, so the pool has a worker for every processor the process may use,
// also when TBB's scheduler was started before the pool by other parallel work.
TEST(BatchSearch, EveryPoolWorkerRunsAChunkAtOnce) {
  tbb::parallel_for(0, 64, [](int) {});
  auto pool = batch_search_pool();
  ASSERT_TRUE(pool);
  const std::size_t p = batch_pool_workers(**pool);
  EXPECT_EQ(p, std::min({online_cpus(), available_cpus(), std::size_t{64}}));
  std::mutex m;
  std::condition_variable cv;
  std::size_t running = 0, most = 0;
  std::set<std::string> names;
  const std::function<bool(std::size_t)> run = [&](std::size_t) {
    std::unique_lock<std::mutex> g(m);
    most = std::max(most, ++running);
    names.insert(current_thread_name());
    cv.notify_all();
    cv.wait_for(g, std::chrono::seconds(20), [&] { return running >= p; });
    return true;
  };
  const ChunkRunOutcome out = run_in_chunks(**pool, 0, p, 1, 1, run, nullptr);
  EXPECT_FALSE(out.first_failed.has_value());
  EXPECT_EQ(most, p);
  // Workers are named by their slot, counted from 0: with every slot taken, all of the names.
  std::set<std::string> expected;
  for (std::size_t i = 0; i < (**pool).threads(); ++i) expected.insert("vizodozav-query-" + std::to_string(i));
  EXPECT_EQ(names.size(), p);
  for (const std::string& n : names) EXPECT_TRUE(expected.contains(n)) << n;
  if (p == (**pool).threads()) {
    EXPECT_EQ(names, expected);
  }
}

// With claims smaller than a chunk, a worker that is held up (descheduled, or on a slow query) delays only
// what it claimed: the others run the rest of the batch, also the rest of "its" chunk. Query 0 waits
// until every query outside its claim has run; with whole chunks owned by one worker it would wait for
// queries stuck behind it and time out. With claims of a whole chunk, each chunk runs on one thread.
TEST(BatchSearch, SmallClaimsLetOtherWorkersRunTheRestOfAHeldUpChunk) {
  auto pool = batch_search_pool();
  ASSERT_TRUE(pool);
  if (batch_pool_workers(**pool) < 2) GTEST_SKIP() << "needs two pool workers";
  const std::size_t n = 400, chunk = 200;
  const std::size_t claim = batch_claim_size(chunk);
  ASSERT_LT(claim, chunk);
  std::mutex m;
  std::condition_variable cv;
  std::size_t others_done = 0;
  bool timed_out = false;
  std::vector<int> runs(n, 0);
  std::map<std::thread::id, std::size_t> per_thread;
  const std::function<bool(std::size_t)> held_up = [&](std::size_t i) {
    std::unique_lock<std::mutex> g(m);
    ++runs[i];
    ++per_thread[std::this_thread::get_id()];
    if (i == 0) {
      timed_out = !cv.wait_for(g, std::chrono::seconds(20), [&] { return others_done >= n - claim; });
    } else if (i >= claim) {
      ++others_done;
      cv.notify_all();
    }
    return true;
  };
  ChunkRunOutcome out = run_in_chunks(**pool, 0, n, chunk, claim, held_up, nullptr);
  EXPECT_FALSE(out.first_failed.has_value());
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(std::count(runs.begin(), runs.end(), 1), static_cast<std::ptrdiff_t>(n));
  EXPECT_EQ(per_thread.size(), 2u);

  std::vector<std::thread::id> by_query(n);
  const std::function<bool(std::size_t)> record = [&](std::size_t i) {
    by_query[i] = std::this_thread::get_id();  // each index written by one task only
    return true;
  };
  out = run_in_chunks(**pool, 0, n, 100, 100, record, nullptr);
  EXPECT_FALSE(out.first_failed.has_value());
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(by_query[i], by_query[i - i % 100]) << i;
}

// A smaller limit set by the application wins for as long as it is in force: a batch then cuts no more
// chunks than the workers TBB lets run.
TEST(BatchSearch, PoolWorkersFollowASmallerParallelismLimit) {
  auto pool = batch_search_pool();
  ASSERT_TRUE(pool);
  const std::size_t all = batch_pool_workers(**pool);
  for (std::size_t limit : {1u, 2u, 3u}) {
    tbb::global_control smaller(tbb::global_control::max_allowed_parallelism, limit);
    EXPECT_EQ(batch_pool_workers(**pool), std::max<std::size_t>(1, std::min(all, limit - 1))) << limit;
  }
  EXPECT_EQ(batch_pool_workers(**pool), all);
}

// The waiting thread hands on the queries that have ended while the others still run: one query (the last,
// or the one before a failing query) waits until every query before it has been reported, which can only
// happen while it runs. Reports grow, never pass a query that has not succeeded, nor a failed query.
TEST(BatchSearch, ReadyReportsFollowTheLeadingQueriesThatEndedWhileTheRunGoesOn) {
  auto pool = batch_search_pool();
  ASSERT_TRUE(pool);
  const std::size_t begin = 10, end = 210, chunk = 100;
  for (const std::optional<std::size_t> failing : {std::optional<std::size_t>{}, std::optional<std::size_t>{150}}) {
    std::vector<std::atomic<int>> ran(end);
    std::mutex m;
    std::condition_variable cv;
    std::size_t reported = begin;
    std::vector<std::size_t> reports;
    bool timed_out = false, ran_unfinished = false;
    const std::size_t held = failing ? *failing - 1 : end - 1;
    const std::function<bool(std::size_t)> run = [&](std::size_t i) {
      if (i == held) {
        std::unique_lock<std::mutex> g(m);
        timed_out = !cv.wait_for(g, std::chrono::seconds(20), [&] { return reported == held; });
      }
      if (failing && i == *failing) return false;
      ran[i].store(1);
      return true;
    };
    const std::function<void(std::size_t)> ready = [&](std::size_t r) {
      for (std::size_t i = begin; i < r; ++i) ran_unfinished |= ran[i].load() == 0;
      std::lock_guard<std::mutex> g(m);
      reports.push_back(r);
      reported = r;
      cv.notify_all();
    };
    const ChunkRunOutcome out =
        run_in_chunks(**pool, begin, end, chunk, batch_claim_size(chunk), run, nullptr, &ready);
    EXPECT_EQ(out.first_failed, failing);
    EXPECT_FALSE(ran_unfinished);
    EXPECT_FALSE(timed_out);
    ASSERT_FALSE(reports.empty());
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    EXPECT_EQ(std::adjacent_find(reports.begin(), reports.end()), reports.end());  // each report grows
    EXPECT_LE(reports.back(), failing ? *failing : end);
  }
}

// Lists taken out by the caller while the batch runs, and what it gets back, make the batch's result.
TEST(BatchSearch, ResultsTakenWhileTheBatchRunsAndTheRestMakeTheWholeBatch) {
  TempDir d;
  auto db = db_with_nodes(d);
  const auto handle = SearchHandle<float>::of(*db);
  const auto qs = queries(300);
  auto whole = handle.search_batch(qs, batch_config(), 4);
  ASSERT_TRUE(whole.has_value());
  std::vector<std::vector<SearchHit>> taken;
  const SearchHandle<float>::ReadyResults ready = [&](std::span<std::vector<SearchHit>> done) {
    EXPECT_GT(done.size(), taken.size());
    for (std::size_t i = taken.size(); i < done.size(); ++i) taken.push_back(std::move(done[i]));
  };
  auto rest = handle.search_batch(qs, batch_config(), 4, nullptr, &ready);
  ASSERT_TRUE(rest.has_value());
  ASSERT_EQ(rest->size(), qs.size());
  for (std::size_t i = taken.size(); i < qs.size(); ++i) taken.push_back(std::move((*rest)[i]));
  ASSERT_EQ(taken.size(), whole->size());
  for (std::size_t i = 0; i < taken.size(); ++i) {
    ASSERT_EQ(taken[i].size(), (*whole)[i].size()) << i;
    for (std::size_t j = 0; j < taken[i].size(); ++j) {
      EXPECT_EQ(taken[i][j].id, (*whole)[i][j].id);
      EXPECT_EQ(taken[i][j].score, (*whole)[i][j].score);
    }
  }
}

// The caller's own work runs once the tasks are enqueued: it waits until a worker has begun a query. Its
// false stops the run, and what it throws reaches the caller once every task has ended (the tasks still
// use the run's state); either way only the queries already begun complete. The begun queries are let go
// by the poll, which the waiting thread calls only after the caller's work has returned.
TEST(BatchSearch, CallersOwnWorkRunsBesideTheTasksAndCanStopTheRun) {
  auto pool = batch_search_pool();
  ASSERT_TRUE(pool);
  const std::size_t n = 2000, workers = batch_pool_workers(**pool);
  for (const bool throws : {false, true}) {
    std::mutex m;
    std::condition_variable cv;
    bool started = false, released = false, timed_out = false;
    std::atomic<std::size_t> ran{0};
    const std::function<bool(std::size_t)> run = [&](std::size_t) {
      std::unique_lock<std::mutex> g(m);
      started = true;
      cv.notify_all();
      timed_out |= !cv.wait_for(g, std::chrono::seconds(20), [&] { return released; });
      ++ran;
      return true;
    };
    const std::function<bool()> caller = [&] {
      std::unique_lock<std::mutex> g(m);
      timed_out |= !cv.wait_for(g, std::chrono::seconds(20), [&] { return started; });
      if (throws) throw std::runtime_error("caller failed");
      return false;
    };
    const std::function<bool()> poll = [&] {
      std::lock_guard<std::mutex> g(m);
      released = true;
      cv.notify_all();
      return false;
    };
    ChunkRunOutcome out;
    if (throws) {
      EXPECT_THROW(out = run_in_chunks(**pool, 0, n, n, 1, run, &poll, nullptr, &caller), std::runtime_error);
    } else {
      out = run_in_chunks(**pool, 0, n, n / workers + 1, 1, run, &poll, nullptr, &caller);
      EXPECT_FALSE(out.first_failed.has_value());
    }
    EXPECT_FALSE(timed_out);
    EXPECT_GE(ran.load(), 1u);
    EXPECT_LE(ran.load(), workers);  // one claim of one query per worker at most began before the stop
  }
}

// A calling thread that claims queries takes the place of one task: a run of one chunk stays on the
// calling thread, and a run of three chunks uses at most three threads (whether the calling thread gets a
// claim before the two workers take them all depends on timing). Each query runs once, and a stop by the
// poll also reaches a calling thread that runs alone.
TEST(BatchSearch, ACallerThatClaimsTakesThePlaceOfOneTask) {
  auto pool = batch_search_pool();
  ASSERT_TRUE(pool);
  const std::size_t n = 300;
  for (const std::size_t chunks : {1u, 3u}) {
    std::mutex m;
    std::vector<int> runs(n, 0);
    std::set<std::thread::id> threads;
    const std::function<bool(std::size_t)> run = [&](std::size_t i) {
      std::lock_guard<std::mutex> g(m);
      ++runs[i];
      threads.insert(std::this_thread::get_id());
      return true;
    };
    const ChunkRunOutcome out = run_in_chunks(**pool, 0, n, n / chunks, 4, run, nullptr, nullptr, nullptr, true);
    EXPECT_FALSE(out.first_failed.has_value());
    EXPECT_EQ(std::count(runs.begin(), runs.end(), 1), static_cast<std::ptrdiff_t>(n)) << chunks;
    if (chunks == 1) {
      EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
    }
    EXPECT_LE(threads.size(), chunks);
  }
  std::atomic<std::size_t> ran{0};
  const std::function<bool(std::size_t)> slow = [&](std::size_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++ran;
    return true;
  };
  const std::function<bool()> stop = [] { return true; };
  const ChunkRunOutcome out = run_in_chunks(**pool, 0, 100000, 100000, 4, slow, &stop, nullptr, nullptr, true);
  EXPECT_TRUE(out.interrupted);
  EXPECT_LT(ran.load(), 100000u);
}
