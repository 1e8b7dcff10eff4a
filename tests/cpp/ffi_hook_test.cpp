/*
 * Tests loading hook plug-ins built as shared libraries and calling them through FfiHook. The
 * loader table checks which entry points each test library exposes and the exact refusal texts,
 * and one test checks that a refused or released library is closed again. The v2 tests call
 * invoke_v2 directly and then run a search through PipelineRig; the legacy tests call
 * on_custom_recall and on_rerank; a library exporting nothing must match NoopHook; and malformed
 * files must be refused before the dynamic loader sees them. PluginControl opens a second handle
 * on the same loaded module, so setting the plug-in's mode before each call changes how the
 * instance used by FfiHook behaves, and its counters report what that instance saw.
 */
#include "ffi_hook.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pipeline_fixtures.hpp"
#include "temp_dir.hpp"

using namespace vizodozav;
using namespace vizodozav::testing;

namespace {

// Builds VZ_TEST_HOOK_DIR + "/test_hook_<name>.so", the path of one of the test plug-ins.
std::string plugin(const char* name) {
  return std::string(VZ_TEST_HOOK_DIR) + "/test_hook_" + name + ".so";
}

// The plug-in's own test controls, reached through a second handle on the same loaded module.
class PluginControl {
 public:
  // A second dlopen of a path that is already loaded returns a handle on the same module rather
  // than a fresh copy, so these calls reach the plug-in FfiHook loaded.
  explicit PluginControl(const std::string& path) : handle_(::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL)) {
    EXPECT_NE(handle_, nullptr) << ::dlerror();
  }
  // Releases only this handle's reference; the module stays loaded while FfiHook keeps its own.
  ~PluginControl() {
    if (handle_ != nullptr) ::dlclose(handle_);
  }
  // Looks up test_hook_set_mode on each call and passes it the mode number.
  void mode(int m) { reinterpret_cast<void (*)(int)>(::dlsym(handle_, "test_hook_set_mode"))(m); }
  // Reads the plug-in's counter number i through test_hook_seen.
  std::size_t seen(int i) { return reinterpret_cast<std::size_t (*)(int)>(::dlsym(handle_, "test_hook_seen"))(i); }

 private:
  void* handle_;
};

// Five nodes with vectors (1, i/10) and payload {"i": i}; against the query (1, 0) the cosine
// falls as i grows, so id 1 ranks first.
MemTable<float> line_store() {
  MemTable<float> s(2);
  for (std::uint64_t i = 1; i <= 5; ++i) {
    Json p = Json::object();
    p["i"] = i;
    add_node(s, i, {1.0f, static_cast<float>(i) / 10.0f}, p);
  }
  return s;
}

// A minimum score of -1, the lowest cosine, so no hit is filtered out by score.
SearchConfig loose(std::uint64_t top_k = 5) {
  SearchConfig c = SearchConfig::for_search();
  c.top_k = top_k;
  c.min_score = -1.0f;
  return c;
}

}  // namespace

TEST(FfiHook, LoaderTable) {
  struct Row {
    const char* name;
    bool loads;
    const char* message;  // the whole error text when refused
    bool v2, recall, rerank;
  } rows[] = {
      {"v2", true, "", true, false, false},
      {"v2_noversion", false, "FFI Hook ABI 版本不匹配：期望 2，实际 None", false, false, false},
      {"v2_version1", false, "FFI Hook ABI 版本不匹配：期望 2，实际 Some(1)", false, false, false},
      {"version3", true, "", false, false, false},
      {"recall", true, "", false, true, false},
      {"rerank", true, "", false, false, true},
      {"nothing", true, "", false, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Captures log output so the load message can be counted, once for each successful load.
    LogWatch log;
    auto h = FfiHook::load(plugin(r.name));
    ASSERT_EQ(h.has_value(), r.loads);
    if (!r.loads) {
      EXPECT_EQ(h.error().kind(), ErrorKind::HookLoad);
      EXPECT_EQ(h.error().text(), r.message);
      // message() puts a fixed prefix before the same text that text() returns.
      EXPECT_EQ(h.error().message(), std::string("Hook 加载失败 (Hook load error): ") + r.message);
      continue;
    }
    EXPECT_EQ((*h)->has_v2(), r.v2);
    EXPECT_EQ((*h)->has_recall(), r.recall);
    EXPECT_EQ((*h)->has_rerank(), r.rerank);
    EXPECT_EQ(log.count(fmt::format("已加载外置 Hook 模块 (FFI Hook loaded): {} (recall={}, rerank={})",
                                    plugin(r.name), r.recall, r.rerank)),
              1u);
  }
  auto missing = FfiHook::load("/nonexistent/hook.so");
  ASSERT_FALSE(missing.has_value());
  // rfind(..., 0) == 0 checks only that the text starts with the prefix and quoted path; the
  // loader's own reason after it varies.
  EXPECT_EQ(missing.error().text().rfind("无法加载外置 Hook 动态库 (Failed to load FFI Hook library) '/nonexistent/hook.so': ", 0),
            0u);
}

TEST(FfiHook, RefusedLibraryIsClosedAgain) {
  ASSERT_FALSE(FfiHook::load(plugin("v2_version1")).has_value());
  // RTLD_NOLOAD finds the module only while some handle keeps it open.
  void* still = ::dlopen(plugin("v2_version1").c_str(), RTLD_LAZY | RTLD_NOLOAD);
  EXPECT_EQ(still, nullptr);
  if (still != nullptr) ::dlclose(still);
  {
    // While h is alive a no-load lookup finds the module; once h is destroyed at the end of this
    // scope, nothing holds it open.
    auto h = FfiHook::load(plugin("v2"));
    ASSERT_TRUE(h.has_value());
    void* open = ::dlopen(plugin("v2").c_str(), RTLD_LAZY | RTLD_NOLOAD);
    EXPECT_NE(open, nullptr);
    if (open != nullptr) ::dlclose(open);
  }
  void* closed = ::dlopen(plugin("v2").c_str(), RTLD_LAZY | RTLD_NOLOAD);
  EXPECT_EQ(closed, nullptr);
  if (closed != nullptr) ::dlclose(closed);
}

TEST(FfiHook, V2CallsTable) {
  auto loaded = FfiHook::load(plugin("v2"));
  ASSERT_TRUE(loaded.has_value());
  std::shared_ptr<FfiHook> hook = *loaded;
  PluginControl ctl(plugin("v2"));
  {
    SCOPED_TRACE("capacity, length and zeroed padding seen by the plug-in");
    ctl.mode(0);
    HookContext ctx;
    std::vector<SearchHit> hits(3, SearchHit{7, 0.5f, Json("p")});
    hook->invoke_v2(HookStage::PostRecall, {}, hits, 3, ctx);
    EXPECT_EQ(ctl.seen(0), 3u);
    EXPECT_EQ(ctl.seen(1), 3u);
    EXPECT_EQ(ctl.seen(2), 3u);
    EXPECT_EQ(ctl.seen(3), 0u);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_TRUE(hits[0].payload.is_null());  // the plug-in's list carries no payloads
  }
  {
    SCOPED_TRACE("stage 3 reporting more than its capacity");
    ctl.mode(2);
    HookContext ctx;
    std::vector<SearchHit> seeds(5, SearchHit{1, 1.0f, Json()});
    // Mode 2 makes the plug-in report 6 entries against a capacity of 5; invoke_v2 records an
    // abort reason and leaves the input unchanged.
    hook->invoke_v2(HookStage::PostRecall, {}, seeds, seeds.size(), ctx);
    ASSERT_TRUE(ctx.abort_reason.has_value());
    EXPECT_EQ(*ctx.abort_reason, "FFI Hook v2 阶段 3 返回数量 6 超过容量 5");
    EXPECT_EQ(seeds.size(), 5u);  // unchanged
  }
  {
    SCOPED_TRACE("2,000,000 hits at stage 5");
    ctl.mode(0);
    HookContext ctx;
    // Two million hits: the plug-in sees one million and the vector is cut to one million, so the
    // call is capped at that count.
    std::vector<SearchHit> many(2000000, SearchHit{3, 0.25f, Json()});
    hook->invoke_v2(HookStage::Rerank, {}, many, many.size(), ctx);
    EXPECT_EQ(ctl.seen(1), 1000000u);
    EXPECT_EQ(ctl.seen(2), 1000000u);
    EXPECT_EQ(many.size(), 1000000u);
  }
  {
    SCOPED_TRACE("id 0 and NaN dropped at stage 6");
    // Mode 4 writes back entries with id 0 and with a NaN score for two of the hits; both are
    // dropped and only id 3 remains.
    ctl.mode(4);
    HookContext ctx;
    std::vector<SearchHit> hits{{1, 0.9f, Json(1)}, {2, 0.8f, Json(2)}, {3, 0.7f, Json(3)}};
    hook->invoke_v2(HookStage::PostSearch, {}, hits, hits.size(), ctx);
    ASSERT_EQ(ids_of(hits), std::vector<std::uint64_t>{3});
    EXPECT_TRUE(hits[0].payload.is_null());
  }
}

TEST(FfiHook, V2PluginInTheSearch) {
  auto loaded = FfiHook::load(plugin("v2"));
  ASSERT_TRUE(loaded.has_value());
  PluginControl ctl(plugin("v2"));
  struct Row {
    const char* name;
    int mode;
    const char* error;  // empty: success
    std::vector<std::uint64_t> ids;
  } rows[] = {
      {"stage 2 recall replaces built-in recall", 1, "", {1, 2, 3, 4, 5}},
      {"stage 2 with nothing gives no seeds", 0, "", {}},
      {"stage 3 over capacity fails after the rerank stage", 2, "FFI Hook v2 阶段 3 返回数量 6 超过容量 5", {}},
      {"stage 1 error code", 3, "FFI Hook v2 阶段 1 返回错误码 -5", {}},
      {"stage 2 error code fails even though its seeds were used", 5, "FFI Hook v2 阶段 2 返回错误码 9", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ctl.mode(r.mode);
    PipelineRig<float> rig(line_store());
    HookContext ctx;
    auto out = rig.run(**loaded, {1.0f, 0.0f}, loose(), ctx);
    // An empty error string marks a row expected to succeed.
    if (*r.error != '\0') {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().kind(), ErrorKind::HookExecution);
      EXPECT_EQ(out.error().text(), r.error);
      continue;
    }
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(ids_of(out->hits), r.ids);
    for (const SearchHit& h : out->hits) EXPECT_TRUE(h.payload.is_null());  // stages 5 and 6 replace them
    // In the successful rows the built-in recall's timing key never appears, even when stage 2
    // gave no seeds.
    for (const auto& [k, v] : ctx.timings) EXPECT_NE(k, "vector_recall");
  }
}

TEST(FfiHook, LegacyRecallReplacesBuiltInRecallOrFallsBack) {
  auto loaded = FfiHook::load(plugin("recall"));
  ASSERT_TRUE(loaded.has_value());
  PluginControl ctl(plugin("recall"));
  ctl.mode(0);
  PipelineRig<float> rig(line_store());
  HookContext ctx;
  auto out = rig.run(**loaded, {1.0f, 0.0f}, loose(), ctx);
  ASSERT_TRUE(out.has_value());
  // Entries with id 0 or a NaN score are dropped, and the kept ids get their stored payloads back
  // from the table.
  EXPECT_EQ(ids_of(out->hits), (std::vector<std::uint64_t>{2, 3}));  // id 0 and NaN dropped
  EXPECT_EQ(out->hits[0].payload["i"], 2u);                          // stored payloads reattached
  EXPECT_EQ(ctl.seen(4), 5u);                                         // told top_k

  // Mode 1 makes the recall entry return error code 3; the hook logs it once and the built-in
  // recall supplies all five hits.
  ctl.mode(1);
  LogWatch log;
  HookContext ctx2;
  auto fallback = rig.run(**loaded, {1.0f, 0.0f}, loose(), ctx2);
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->hits.size(), 5u);  // built-in recall ran
  EXPECT_EQ(log.count("FFI recall 函数返回错误码 (FFI recall returned error code): 3"), 1u);
}

#if !defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator stops the process on a refused allocation instead of returning null.
TEST(FfiHook, LegacyRecallBufferThatCannotBeMadeSkipsThePlugIn) {
  // top_k values of 2^63 and 2^58 ask for buffers of 2 × top_k entries; 2 × 2^63 already exceeds
  // 64 bits, and 2^59 entries cannot be allocated, so on_custom_recall returns no result and logs
  // the size it tried.
  auto loaded = FfiHook::load(plugin("recall"));
  ASSERT_TRUE(loaded.has_value());
  PluginControl ctl(plugin("recall"));
  ctl.mode(0);
  for (std::uint64_t top_k : {std::uint64_t{1} << 63, std::uint64_t{1} << 58}) {
    SCOPED_TRACE(top_k);
    SearchConfig c = loose();
    c.top_k = top_k;
    HookContext ctx;
    LogWatch log;
    EXPECT_FALSE((*loaded)->on_custom_recall(std::vector<float>{1, 0}, c, ctx).has_value());
    EXPECT_EQ(log.count(fmt::format("2 x {} entries", top_k)), 1u);
  }
}
#endif

TEST(FfiHook, LegacyRerankRescoresPositions) {
  auto loaded = FfiHook::load(plugin("rerank"));
  ASSERT_TRUE(loaded.has_value());
  PluginControl ctl(plugin("rerank"));
  HookContext ctx;
  const std::vector<SearchHit> hits{{1, 0.1f, Json("a")}, {2, 0.2f, Json("b")}, {3, 0.3f, Json("c")}};

  // Mode 0 makes the rerank entry return an empty list, which comes back as an empty success.
  ctl.mode(0);
  std::vector<SearchHit> h0 = hits;
  auto zeroed = (*loaded)->on_rerank(h0, ctx);
  ASSERT_TRUE(zeroed.has_value());
  EXPECT_TRUE(zeroed->empty());

  ctl.mode(1);  // swaps the first two ids and scores positions 10, 9, 8
  std::vector<SearchHit> h1 = hits;
  auto swapped = (*loaded)->on_rerank(h1, ctx);
  ASSERT_TRUE(swapped.has_value());
  ASSERT_EQ(ids_of(*swapped), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ((*swapped)[0].score, 10.0f);
  EXPECT_EQ((*swapped)[0].payload, Json("a"));

  // Mode 2 yields no result while leaving abort_reason unset.
  ctl.mode(2);
  std::vector<SearchHit> h2 = hits;
  EXPECT_FALSE((*loaded)->on_rerank(h2, ctx).has_value());
  EXPECT_FALSE(ctx.abort_reason.has_value());
}

// A plug-in with none of the entry points must rank exactly as NoopHook does.
TEST(FfiHook, NothingExportedChangesNothing) {
  auto loaded = FfiHook::load(plugin("nothing"));
  ASSERT_TRUE(loaded.has_value());
  PipelineRig<float> rig(line_store());
  HookContext a, b;
  NoopHook noop;
  auto with = rig.run(**loaded, {1.0f, 0.0f}, loose(), a);
  auto without = rig.run(noop, {1.0f, 0.0f}, loose(), b);
  ASSERT_TRUE(with.has_value() && without.has_value());
  EXPECT_EQ(ids_of(with->hits), ids_of(without->hits));
}

// Files the dynamic loader must never be handed: the main program (an empty path), a FIFO (the open
// would block), a library cut short (mapping its segments ends the process with SIGBUS), and ELF files
// of another kind or machine. Each is refused with the load-failure text naming the path.
TEST(FfiHook, FilesThatAreNotLoadableLibrariesAreRefusedBeforeTheLoader) {
  test_support::TempDir d;
  std::string good;
  {
    std::ifstream in(plugin("v2"), std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The copy must be longer than 64 bytes so the header-sized cut and the header patches below fit
  // inside it.
  ASSERT_GT(good.size(), 64u);
  const auto write_file = [](const std::string& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  };
  // Returns a copy of the good library with the given bytes written over it at offset.
  const auto patched = [&](std::size_t offset, std::string bytes) {
    std::string b = good;
    b.replace(offset, bytes.size(), bytes);
    return b;
  };
  struct Case {
    const char* name;
    std::string path;
    const char* reason;  // a part of the refusal's text
  };
  std::vector<Case> cases;
  cases.push_back({"empty path", "", "empty path"});
  const std::string fifo = d.path("hook.fifo");
  // A FIFO at a real path; as the comment above says, opening it would block, so it must be
  // refused first.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  cases.push_back({"fifo", fifo, "not a regular file"});
  std::filesystem::create_directory(d.path("hook.dir"));
  cases.push_back({"directory", d.path("hook.dir"), "not a regular file"});
  // Each bad file is written into the temp directory and paired with reasons[i] by index, so this
  // list and reasons must keep the same order and length.
  const std::pair<const char*, std::string> files[] = {
      {"truncated", good.substr(0, good.size() / 2)},
      {"header only", good.substr(0, 64)},
      {"text file", "not a library at all, just some text long enough to hold an ELF header......"},
      {"other class", patched(EI_CLASS, std::string(1, static_cast<char>(ELFCLASS32)))},
      {"other byte order", patched(EI_DATA, std::string(1, static_cast<char>(ELFDATA2MSB)))},
      {"executable", patched(16, std::string("\x02\x00", 2))},
      {"other machine", patched(18, std::string("\xb7\x00", 2) == good.substr(18, 2) ? std::string("\x3e\x00", 2)
                                                                                    : std::string("\xb7\x00", 2))},
  };
  // Expected fragments of the refusal text, one for each entry of files in the same order.
  const char* reasons[] = {"truncated", "past the end of the file", "not an ELF file", "byte order",
                           "byte order", "not an ELF shared object", "another architecture"};
  for (std::size_t i = 0; i < std::size(files); ++i) {
    const std::string p = d.path(std::string("hook") + std::to_string(i) + ".so");
    write_file(p, files[i].second);
    cases.push_back({files[i].first, p, reasons[i]});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = FfiHook::load(c.path);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().kind(), ErrorKind::HookLoad);
    const std::string text = h.error().text();
    // Every refusal begins with the fixed load-failure text and the quoted path, followed by a
    // reason.
    EXPECT_TRUE(text.starts_with("无法加载外置 Hook 动态库 (Failed to load FFI Hook library) '" + c.path + "': "))
        << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
  }
  // The untouched copy still loads.
  write_file(d.path("copy.so"), good);
  // An unmodified copy at another path loads, so the refusals above come from the file contents,
  // not from where the files are.
  EXPECT_TRUE(FfiHook::load(d.path("copy.so")).has_value());
}
