/*
 * Checks the per-thread hook depth. call_hook raises it for the duration of the call, nests, and
 * restores it even when the hook throws, and ensure_not_in_hook fails while the depth is nonzero.
 * It also checks that NoopHook leaves the hits and the context untouched.
 */
#include "hook.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

using namespace vizodozav;

TEST(HookDepth, RaisedDuringTheCallAndRestoredOnEveryPath) {
  EXPECT_EQ(hook_read_depth(), 0u);
  EXPECT_TRUE(ensure_not_in_hook().has_value());
  const int got = call_hook([] {
    EXPECT_EQ(hook_read_depth(), 1u);
    auto r = ensure_not_in_hook();
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "Hook 在检索读锁内禁止重入同一线程的数据库写操作");
    return call_hook([] { return static_cast<int>(hook_read_depth()); });
  });
  EXPECT_EQ(got, 2);
  EXPECT_EQ(hook_read_depth(), 0u);
  EXPECT_THROW(call_hook([]() -> void { throw std::runtime_error("hook failed"); }), std::runtime_error);
  EXPECT_EQ(hook_read_depth(), 0u);
}

TEST(HookDepth, IsPerThread) {
  HookDepthGuard here;
  std::size_t there = 99;
  // A fresh thread starts at depth 0, while the guard here keeps this thread at 1.
  std::thread([&] { there = hook_read_depth(); }).join();
  EXPECT_EQ(there, 0u);
  EXPECT_EQ(hook_read_depth(), 1u);
}

TEST(NoopHook, ChangesNothing) {
  NoopHook hook;
  HookContext ctx;
  std::vector<SearchHit> hits{{1, 0.5f, Json()}};
  EXPECT_FALSE(hook.on_rerank(hits, ctx).has_value());
  hook.on_post_search(hits, ctx);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_FALSE(ctx.abort_reason.has_value());
  ctx.record_count("n", 3);
  // record_count keeps each call as its own entry instead of merging by name.
  ctx.record_count("n", 4);
  EXPECT_EQ(ctx.counts.size(), 2u);
}
