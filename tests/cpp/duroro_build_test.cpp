#include "index/duroro_build.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "duroro_fixtures.hpp"
#include "error.hpp"
#include "index/bq_kernels.hpp"
#include "index/duroro.hpp"
#include "io/fs.hpp"
#include "log.hpp"
#include "log_capture.hpp"
#include "vector.hpp"

using namespace vizodozav;
using vizodozav::testing::clustered_vectors;

namespace {

std::vector<std::uint64_t> iota_ids(std::size_t n, std::uint64_t first) {
  std::vector<std::uint64_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = first + i;
  return v;
}

DuROro build_v2(std::span<const float> data, std::size_t dim) {
  const std::size_t n = data.size() / dim;
  DuROro index(dim, DuROroConfig{});
  index.batch_build_experimental_v2(data, iota_ids(n, 1), iota_ids(n, 0));
  return index;
}

// A plain single-threaded transcription of the build, positions in ascending order, for comparison.
std::vector<std::vector<std::uint32_t>> reference_build(const DuROro& idx) {
  const std::size_t n = idx.node_count(), dim = idx.dim(), m0 = 32, cap = 64;
  using Pair = std::pair<std::uint32_t, std::uint32_t>;  // (distance, position)
  std::vector<std::vector<std::uint32_t>> rows(n);
  auto sorted_unique = [](std::vector<Pair> pool) {
    std::sort(pool.begin(), pool.end());
    pool.erase(std::unique(pool.begin(), pool.end()), pool.end());
    return pool;
  };
  auto select = [&](std::uint32_t key, const std::vector<Pair>& pool) {
    return idx.vamana_select(key, pool, m0, dim, 1.2f);
  };
  for (std::uint32_t u = 1; u < n; ++u) {
    std::set<Pair> cand, res;
    std::vector<char> seen(n, 0);
    seen[0] = 1;
    cand.insert({idx.build_distance(0, u), 0});
    res = cand;
    while (!cand.empty()) {
      const Pair c = *cand.begin();
      cand.erase(cand.begin());
      if (res.size() >= 128 && c.first > res.rbegin()->first) break;
      for (std::uint32_t w : rows[c.second]) {
        if (seen[w]) continue;
        seen[w] = 1;
        const std::uint32_t s = idx.build_distance(w, u);
        if (res.size() >= 128 && s >= res.rbegin()->first) continue;
        cand.insert({s, w});
        res.insert({s, w});
        if (res.size() > 128) res.erase(std::prev(res.end()));
      }
    }
    std::vector<Pair> pool;
    for (const Pair& r : res) {
      if (r.second != u) pool.push_back({idx.build_distance(u, r.second), r.second});
    }
    std::uint64_t x = static_cast<std::uint64_t>(u) * 0x9e3779b97f4a7c15ULL + 0xbf58476d1ce4e5b9ULL;
    for (int i = 0; i < 128; ++i) {
      x ^= x >> 30;
      x *= 0xbf58476d1ce4e5b9ULL;
      x ^= x >> 27;
      x *= 0x94d049bb133111ebULL;
      x ^= x >> 31;
      const auto r = static_cast<std::uint32_t>(x % n);
      if (r != u) pool.push_back({idx.build_distance(u, r), r});
    }
    if (pool.size() > 1) pool = sorted_unique(pool);
    if (pool.empty()) pool.push_back({idx.build_distance(u, 0), 0});
    rows[u] = select(u, pool);
    for (std::uint32_t v : std::vector<std::uint32_t>(rows[u])) {
      auto& row = rows[v];
      if (std::find(row.begin(), row.end(), u) != row.end()) continue;
      if (row.size() < cap) {
        row.push_back(u);
        continue;
      }
      std::vector<Pair> p2;
      for (std::uint32_t w : row) {
        if (w != v) p2.push_back({idx.build_distance(v, w), w});
      }
      p2.push_back({idx.build_distance(v, u), u});
      row = select(v, sorted_unique(p2));
    }
  }
  for (std::uint32_t u = 0; u < n; ++u) {
    if (rows[u].size() <= m0) continue;
    std::vector<Pair> pool;
    for (std::uint32_t w : rows[u]) {
      if (w != u) pool.push_back({idx.build_distance(u, w), w});
    }
    rows[u] = select(u, sorted_unique(pool));
  }
  // Every position gets an in-edge from its nearest row neighbour: into a free cell of that row, or in
  // place of the row's last neighbour that keeps another in-edge and whose own nearest row neighbour is
  // not the row's position; failing both, from the next nearest row neighbour in the same way.
  auto links = [&](std::uint32_t v, std::uint32_t u) {
    return std::find(rows[v].begin(), rows[v].end(), u) != rows[v].end();
  };
  std::vector<char> alone(n, 0);
  for (std::uint32_t u = 0; u < n; ++u) alone[u] = !rows[u].empty() && !links(rows[u].front(), u);
  std::vector<std::uint32_t> indegree(n, 0);
  for (const auto& row : rows) {
    for (std::uint32_t w : row) ++indegree[w];
  }
  auto link_from = [&](std::uint32_t v, std::uint32_t u) {
    auto& row = rows[v];
    if (row.size() < m0) {
      row.push_back(u);
      ++indegree[u];
      return true;
    }
    for (std::size_t j = row.size(); j-- > 0;) {
      const std::uint32_t x = row[j];
      if (indegree[x] < 2 || (!rows[x].empty() && rows[x].front() == v)) continue;
      --indegree[x];
      row[j] = u;
      ++indegree[u];
      return true;
    }
    return false;
  };
  for (std::uint32_t u = 0; u < n; ++u) {
    if (!alone[u] || links(rows[u].front(), u)) continue;
    for (std::uint32_t v : std::vector<std::uint32_t>(rows[u])) {
      if (links(v, u) || link_from(v, u)) break;
    }
  }
  return rows;
}

std::vector<std::vector<std::uint32_t>> rows_of(const DuROro& idx) {
  std::vector<std::vector<std::uint32_t>> rows;
  for (std::uint32_t p = 0; p < idx.node_count(); ++p) {
    const auto nb = idx.layer0_neighbors(p);
    rows.emplace_back(nb.begin(), nb.end());
  }
  return rows;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

}  // namespace

TEST(DuROroBuild, SingleThreadedBuildMatchesAPlainTranscription) {
  const std::size_t dim = 96;  // two words per plane, the last one masked
  const auto data = clustered_vectors(1200, dim, 20, 31, 1.0f);
  tbb::task_arena one(1);
  DuROro a(dim, DuROroConfig{}), b(dim, DuROroConfig{});
  one.execute([&] {
    a.batch_build_experimental_v2(data, iota_ids(1200, 1), iota_ids(1200, 0));
    b.batch_build_experimental_v2(data, iota_ids(1200, 1), iota_ids(1200, 0));
  });
  EXPECT_EQ(a.layer0(), b.layer0());  // run to run
  EXPECT_EQ(rows_of(a), reference_build(a));
}

TEST(DuROroBuild, InvariantsAfterAParallelBuild) {
  const std::size_t dim = 64;
  const std::size_t n = 3000;
  const auto data = clustered_vectors(n, dim, 6, 41, 1.0f);
  tbb::task_arena four(4);
  DuROro idx(dim, DuROroConfig{});
  {
    ScopedEnv check("ULVAREN_BQ_VAMANA_VALIDATE", "1");  // the build checks itself too
    four.execute([&] { idx.batch_build_experimental_v2(data, iota_ids(n, 100), iota_ids(n, 7)); });
  }
  EXPECT_FALSE(duroro_layer0_self_check(idx).has_value());
  EXPECT_EQ(idx.node_count(), n);
  EXPECT_EQ(idx.max_level(), 0u);
  EXPECT_TRUE(idx.upper_layers().empty());
  EXPECT_EQ(idx.entry_point(), 0u);
  EXPECT_EQ(idx.dirty_count(), 0u);
  // Rows are built 65 cells wide and held as m0 + 1 = 33 once no row holds more than m0 neighbours.
  EXPECT_EQ(idx.layer0_stride(), 33u);
  EXPECT_EQ(idx.layer0().size(), n * 33u);
  EXPECT_EQ(idx.position_of(100 + 17), 17u);
  EXPECT_EQ(idx.slot_indices()[17], 7u + 17);
  for (std::uint32_t p = 0; p < n; ++p) EXPECT_LE(idx.layer0_neighbors(p).size(), 32u);
  EXPECT_GT(idx.stats().avg_layer0_degree, 16.0);
  // Levels are drawn from one generator started at 12345, although the graph has no upper layer.
  std::uint64_t state = 12345;
  for (std::size_t k = 0; k < n; ++k) {
    ASSERT_EQ(idx.node_max_layer()[k], DuROro::draw_level(state, idx.level_mult()));
  }
}

TEST(DuROroBuild, RecallAgainstExactSearch) {
  const std::size_t dim = 48, n = 4000, nq = 40;
  const auto all = clustered_vectors(n + nq, dim, 200, 5, 1.0f);
  const std::span<const float> data(all.data(), n * dim), queries(all.data() + n * dim, nq * dim);
  const auto idx = build_v2(data, dim);
  EXPECT_GE(vizodozav::testing::mean_recall(idx, data, queries, dim, 10, 320), 0.9);
}

TEST(DuROroBuild, SmallAndEmptyBuilds) {
  const std::size_t dim = 4;
  {  // one position: no neighbours
    DuROro idx(dim, DuROroConfig{});
    idx.batch_build_experimental_v2(std::vector<float>{1, 2, 3, 4}, iota_ids(1, 9), iota_ids(1, 0));
    EXPECT_EQ(idx.node_count(), 1u);
    EXPECT_EQ(idx.entry_point(), 0u);
    EXPECT_TRUE(idx.layer0_neighbors(0).empty());
  }
  {  // two positions: each row holds the other
    DuROro idx(dim, DuROroConfig{});
    idx.batch_build_experimental_v2(std::vector<float>{1, 2, 3, 4, -1, 2, -3, 4}, iota_ids(2, 9),
                                    iota_ids(2, 0));
    EXPECT_EQ(rows_of(idx), (std::vector<std::vector<std::uint32_t>>{{1}, {0}}));
  }
  {  // no ids: an empty index from the vector build
    DuROro idx(dim, DuROroConfig{});
    idx.batch_build_experimental_v2({}, {}, {});
    EXPECT_EQ(idx.node_count(), 0u);
    EXPECT_TRUE(idx.layer0().empty());
    EXPECT_TRUE(idx.ids().empty());
  }
  {  // no ids from the store: the index stays exactly as it was
    const auto data = clustered_vectors(50, dim, 2, 1);
    DuROro idx(dim, DuROroConfig{});
    for (std::uint64_t i = 0; i < 50; ++i) {
      std::uint64_t s = (i + 1) * 0x9E3779B97F4A7C15ULL;
      idx.insert(std::span<const float>(data).subspan(i * dim, dim), i + 1, i, s);
    }
    idx.soft_delete(3);
    const auto before_l0 = idx.layer0();
    const auto before_upper = idx.upper_layers();
    idx.batch_build_from_store({}, {}, Bq2Store(dim));
    EXPECT_EQ(idx.layer0(), before_l0);
    EXPECT_EQ(idx.upper_layers(), before_upper);
    EXPECT_EQ(idx.node_count(), 50u);
    EXPECT_EQ(idx.dirty_count(), 1u);
  }
}

TEST(DuROroBuild, BrokenPreconditionsAreFatal) {
  DuROro idx(8, DuROroConfig{});
  EXPECT_THROW(idx.batch_build_from_store(iota_ids(2, 1), iota_ids(1, 0), Bq2Store(8)), InternalFault);
  try {
    idx.batch_build_from_store(iota_ids(1, 1), iota_ids(1, 0), Bq2Store(8));
    ADD_FAILURE();
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(), "Bq2Store 长度必须与 ids 长度一致");
  }
  EXPECT_THROW(idx.batch_build_experimental_v2(std::vector<float>(7), iota_ids(1, 1), iota_ids(1, 0)),
               InternalFault);
  EXPECT_THROW(ConcurrentFlatAdj(std::size_t{1} << 62, 65), InternalFault);
}

TEST(DuROroBuild, FromStoreTakesTheSignaturesOfASourceSnapshot) {
  // A store view over a flat array where every third slot is free and slot 4 cannot be read.
  struct Source : DuROroBuildSource {
    std::vector<float> data;
    std::size_t d;
    std::size_t dim() const override { return d; }
    std::size_t slot_count() const override { return data.size() / d; }
    std::uint64_t live_id(std::size_t slot) const override { return slot % 3 == 2 ? 0 : 1000 + slot; }
    bool read_vector_f32(std::size_t slot, std::span<float> out) const override {
      if (slot == 4) return false;
      std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(slot * d), d, out.begin());
      return true;
    }
  };
  Source src;
  src.d = 24;
  src.data = clustered_vectors(600, src.d, 4, 9, 1.0f);
  auto snap = snapshot_build_signatures(src);
  auto vecs = snapshot_build_vectors(src);
  ASSERT_EQ(snap.ids, vecs.ids);
  ASSERT_EQ(snap.slots, vecs.slots);
  EXPECT_EQ(snap.slots[0], 0u);
  EXPECT_EQ(snap.slots[1], 1u);
  EXPECT_EQ(snap.slots[2], 3u);
  EXPECT_EQ(snap.slots[3], 6u);  // slot 4 unreadable, slot 5 free
  EXPECT_EQ(snap.ids[3], 1006u);
  EXPECT_EQ(vecs.vectors.size(), vecs.ids.size() * src.d);

  tbb::task_arena one(1);
  DuROro a(src.d, DuROroConfig{}), b(src.d, DuROroConfig{});
  one.execute([&] {
    a.batch_build_from_store(snap.ids, snap.slots, std::move(snap.signatures));
    b.batch_build_experimental_v2(vecs.vectors, vecs.ids, vecs.slots);
  });
  EXPECT_EQ(a.layer0(), b.layer0());
  EXPECT_EQ(a.bq(), b.bq());
  EXPECT_EQ(a.ids(), b.ids());
}

TEST(DuROroBuild, EagerPruningKeepsTheSameInvariants) {
  const std::size_t dim = 32;
  const auto data = clustered_vectors(1500, dim, 5, 77, 1.0f);
  ScopedEnv eager("ULVAREN_EAGER_PRUNE", "1");
  tbb::task_arena two(2);
  DuROro idx(dim, DuROroConfig{});
  two.execute([&] { idx.batch_build_experimental_v2(data, iota_ids(1500, 1), iota_ids(1500, 0)); });
  EXPECT_FALSE(duroro_layer0_self_check(idx).has_value());
}

TEST(DuROroBuild, ProfileIsLoggedOnlyForExactlyOne) {
  auto& sink = test_support::capture_log();
  std::size_t mark = sink.size();
  auto take = [&] {
    auto all = sink.lines();
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
    mark = all.size();
    return fresh;
  };
  const std::size_t dim = 8;
  const auto data = clustered_vectors(300, dim, 3, 3);
  for (const char* value : {"true", " 1", "01"}) {
    ScopedEnv env("ULVAREN_BUILD_PROFILE", value);
    build_v2(data, dim);
  }
  build_v2(data, dim);
  auto lines = take();
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.find("构图") != l.npos; }));

  ScopedEnv env("ULVAREN_BUILD_PROFILE", "1");
  build_v2(data, dim);
  lines = take();
  std::vector<std::string> profile;
  for (const auto& l : lines) {
    if (l.find("构图") != l.npos) profile.push_back(l);
  }
  ASSERT_EQ(profile.size(), 6u);
  EXPECT_EQ(profile[0].rfind("构图性能探针完成 (Graph build profiler completed) nodes=299 threads=", 0), 0u)
      << profile[0];
  EXPECT_NE(profile[1].find("stage=Bitset分配/allocate cpu_ms="), std::string::npos) << profile[1];
  EXPECT_NE(profile[5].find("stage=反向剪枝工作/reverse work"), std::string::npos);

  DuROro single(dim, DuROroConfig{});
  single.batch_build_experimental_v2(std::vector<float>(dim, 1.0f), iota_ids(1, 1), iota_ids(1, 0));
  lines = take();
  // The build's own start and end lines surround the profile.
  auto first = std::find_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("构图性能探针完成") != l.npos; });
  ASSERT_NE(first, lines.end());
  EXPECT_NE(first->find("nodes=1 "), std::string::npos) << *first;
}

TEST(DuROroBuild, SelfCheckNamesTheFirstBrokenRow) {
  // Rows broken through a saved and patched image (the reader already refuses a degree or a neighbour out of
  // range): self-loop, repeats, a filled cell after the list.
  const std::size_t dim = 8;
  const auto data = clustered_vectors(10, dim, 2, 4);
  const auto idx = build_v2(data, dim);
  ASSERT_FALSE(duroro_layer0_self_check(idx).has_value());
  const std::string path = ::testing::TempDir() + "selfcheck-" + std::to_string(::getpid()) + ".duroro";
  ASSERT_TRUE(idx.save_to_file(path).has_value());
  auto bytes = *vizodozav::fs::read_file(path);
  const std::size_t l0 = 52 + 16 * 10 * 1;  // header, then both signature planes
  auto cell = [&](std::size_t row, std::size_t i) { return l0 + 4 * (row * 65 + i); };
  auto put = [&](std::string& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
  struct Case {
    std::size_t row, i;
    std::uint32_t value;
    std::string message;
  };
  std::uint32_t d3;
  std::memcpy(&d3, bytes.data() + cell(3, 0), 4);
  ASSERT_GE(d3, 2u);
  const Case cases[] = {
      {3, 1, 3, "L0 节点 3 出现自环"},
      {3, d3 + 1, 5, "L0 节点 3 无效邻居区出现非空槽"},
  };
  for (const auto& c : cases) {
    std::string b = bytes;
    put(b, cell(c.row, c.i), c.value);
    auto loaded = DuROro::load_from_bytes({reinterpret_cast<const std::uint8_t*>(b.data()), b.size()});
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(duroro_layer0_self_check(*loaded), c.message);
  }
  std::string b = bytes;
  std::uint32_t first;
  std::memcpy(&first, b.data() + cell(3, 1), 4);
  put(b, cell(3, 2), first);
  auto loaded = DuROro::load_from_bytes({reinterpret_cast<const std::uint8_t*>(b.data()), b.size()});
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(duroro_layer0_self_check(*loaded), "L0 节点 3 出现重复邻居 " + std::to_string(first));
}

// A large batch-built index is searched through its compact copy of layer 1; inserts that join layer 1
// retire that copy. Searches before and after such inserts find each inserted or built vector itself, and
// the copy a load rebuilds gives the same answers as the built one.
TEST(DuROroBuild, LayerOneCopyFollowsInsertsAndLoads) {
  const std::size_t dim = 8, n = 20000, extra = 300;
  const auto all = clustered_vectors(n + extra, dim, 50, 11, 1.0f);
  const std::span<const float> data(all.data(), all.size());
  auto idx = build_v2(std::span<const float>(all.data(), n * dim), dim);
  ASSERT_GE(idx.max_level(), 1u);
  auto finds_itself = [&](const DuROro& index, std::size_t slot) {
    const auto q = data.subspan(slot * dim, dim);
    vizodozav::testing::FlatCosine scorer{data, dim, q};
    const auto hits = index.search_with_scorer(q, 10, 64, scorer);
    return std::any_of(hits.begin(), hits.end(), [&](const auto& h) { return h.first == slot + 1; });
  };
  auto count_found = [&](const DuROro& index, std::size_t from, std::size_t to, std::size_t step) {
    std::size_t found = 0;
    for (std::size_t slot = from; slot < to; slot += step) found += finds_itself(index, slot) ? 1 : 0;
    return found;
  };
  const std::size_t before = count_found(idx, 0, n, 100);
  EXPECT_GE(before, 180u);

  const auto path = ::testing::TempDir() + "layer1_copy.duroro";
  ASSERT_TRUE(idx.save_to_file(path).has_value());
  auto loaded = DuROro::load_from_file(path);
  ASSERT_TRUE(loaded.has_value());
  for (std::size_t slot = 0; slot < n; slot += 500) {
    const auto q = data.subspan(slot * dim, dim);
    vizodozav::testing::FlatCosine scorer{data, dim, q};
    EXPECT_EQ(loaded->search_with_scorer(q, 10, 64, scorer), idx.search_with_scorer(q, 10, 64, scorer));
  }
  ::unlink(path.c_str());

  std::size_t joined = 0;
  for (std::size_t slot = n; slot < n + extra; ++slot) {
    std::uint64_t state = (slot + 1) * 0x9E3779B97F4A7C15ULL;
    idx.insert(data.subspan(slot * dim, dim), slot + 1, slot, state);
    joined += idx.node_max_layer().back() >= 1 ? 1 : 0;
  }
  ASSERT_GE(joined, 1u);
  EXPECT_GE(count_found(idx, n, n + extra, 1), extra * 9 / 10);
  EXPECT_GE(count_found(idx, 0, n, 100), before - 10);
}

// A source whose vectors searches compare by cosine hands them to the build with the signatures: the build
// then chooses neighbours by exact cosines, the same graph as the vector build asked for exact neighbours
// (one thread, so both are deterministic), and not the graph the signatures alone give. The copy is gone
// once the build returns, and the index file reads the exact graph back row for row. Checked on a flat
// graph and on one with upper layers.
TEST(DuROroBuild, CosineSourceBuildsByExactDistancesAndTheFileKeepsTheRows) {
  struct Source : DuROroBuildSource {
    std::vector<float> data;
    std::size_t d = 0;
    bool cosine = true;
    std::size_t dim() const override { return d; }
    std::size_t slot_count() const override { return data.size() / d; }
    std::uint64_t live_id(std::size_t slot) const override { return slot % 5 == 3 ? 0 : 1 + slot; }
    bool read_vector_f32(std::size_t slot, std::span<float> out) const override {
      std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(slot * d), d, out.begin());
      return true;
    }
    bool cosine_vectors() const override { return cosine; }
  };
  struct Case {
    std::size_t n, dim, clusters;
  };
  const Case cases[] = {{1500, 48, 6}, {25000, 16, 40}};
#if defined(__SANITIZE_ADDRESS__)
  // Three one-thread builds of 25,000 positions take minutes under the sanitizers; the small case runs the
  // same code there, and the unsanitised build checks the layered one.
  const std::span<const Case> run(cases, 1);
#else
  const std::span<const Case> run(cases);
#endif
  for (const auto& c : run) {
    SCOPED_TRACE("n " + std::to_string(c.n));
    Source src;
    src.d = c.dim;
    src.data = clustered_vectors(c.n, c.dim, c.clusters, 31, 1.0f);
    auto snap = snapshot_build_signatures(src);
    const auto vecs = snapshot_build_vectors(src);
    ASSERT_EQ(snap.ids, vecs.ids);
    EXPECT_EQ(snap.signatures.vectors, vecs.vectors);
    src.cosine = false;
    auto plain = snapshot_build_signatures(src);
    EXPECT_TRUE(plain.signatures.vectors.empty());

    tbb::task_arena one(1);
    DuROro exact(c.dim, DuROroConfig{}), from_vectors(c.dim, DuROroConfig{}), by_signatures(c.dim, DuROroConfig{});
    one.execute([&] {
      exact.batch_build_from_store(snap.ids, snap.slots, std::move(snap.signatures));
      from_vectors.batch_build_experimental_v2(vecs.vectors, vecs.ids, vecs.slots, true);
      by_signatures.batch_build_from_store(plain.ids, plain.slots, std::move(plain.signatures));
    });
    EXPECT_TRUE(snap.signatures.vectors.empty());
    EXPECT_EQ(exact.layer0(), from_vectors.layer0());
    EXPECT_EQ(exact.upper_layers(), from_vectors.upper_layers());
    EXPECT_EQ(exact.bq(), by_signatures.bq());
    EXPECT_NE(exact.layer0(), by_signatures.layer0());
    EXPECT_FALSE(duroro_layer0_self_check(exact).has_value());
    EXPECT_EQ(exact.max_level() > 0, c.n >= 20000);

    const std::string path = ::testing::TempDir() + "exact-" + std::to_string(::getpid()) + ".duroro";
    ASSERT_TRUE(exact.save_to_file(path).has_value());
    auto loaded = DuROro::load_from_file(path);
    ::unlink(path.c_str());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    for (std::uint32_t p = 0; p < exact.node_count(); ++p) {
      const auto a = exact.layer0_neighbors(p), b = loaded->layer0_neighbors(p);
      ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << "position " << p;
    }
    EXPECT_EQ(loaded->upper_layers(), exact.upper_layers());
    EXPECT_EQ(loaded->ids(), exact.ids());
    EXPECT_EQ(loaded->slot_indices(), exact.slot_indices());
    EXPECT_EQ(loaded->entry_point(), exact.entry_point());
  }
}

// An index read back from its file gets the very reciprocal norms the build kept, bit for bit, from the
// vectors of its positions' slots: f32 and f16, a zero vector, slots in the second part of the store, and
// a position whose slot holds no vector (norm 0). Its walk then gives the built index's hits.
TEST(DuROroBuild, NormsRestoredAfterALoadAreTheBuildsNorms) {
  const std::size_t dim = 37, n = 1200, split = 700;
  for (const bool is_half : {false, true}) {
    SCOPED_TRACE(is_half ? "f16" : "f32");
    auto all = clustered_vectors(n + 4, dim, 9, 31);
    std::fill(all.begin() + 7 * dim, all.begin() + 8 * dim, 0.0f);  // position 7: a zero vector
    std::vector<_Float16> half(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      half[i] = static_cast<_Float16>(all[i]);
      if (is_half) all[i] = static_cast<float>(half[i]);
    }
    DuROro built(dim, DuROroConfig{});
    built.batch_build_experimental_v2(std::span<const float>(all.data(), n * dim), iota_ids(n, 1), iota_ids(n, 0),
                                      true);
    ASSERT_EQ(built.inv_norms().size(), n);
    const std::string path = ::testing::TempDir() + "restore-" + std::to_string(::getpid()) + ".duroro";
    ASSERT_TRUE(built.save_to_file(path).has_value());
    auto loaded = DuROro::load_from_file(path);
    std::remove(path.c_str());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(loaded->inv_norms().empty());

    // The store in two parts, as a pool with a mapped base and a delta holds it.
    const std::size_t width = is_half ? sizeof(_Float16) : sizeof(float);
    const auto* bytes = is_half ? reinterpret_cast<const char*>(half.data()) : reinterpret_cast<const char*>(all.data());
    SlotVectors sv;
    sv.half = is_half;
    sv.first = bytes;
    sv.first_count = split;
    sv.second = bytes + split * dim * width;
    sv.second_from = split;
    sv.second_count = n - split;
    loaded->restore_inv_norms(sv);
    ASSERT_EQ(loaded->inv_norms().size(), n);
    EXPECT_EQ(loaded->inv_norms()[7], 0.0f);
    for (std::size_t p = 0; p < n; ++p)
      ASSERT_EQ(std::bit_cast<std::uint32_t>(loaded->inv_norms()[p]), std::bit_cast<std::uint32_t>(built.inv_norms()[p]))
          << p;

    const std::span<const float> q(all.data() + n * dim, dim);
    auto scorer = [&](std::span<const std::uint64_t> slots, std::span<std::optional<float>> out) {
      for (std::size_t j = 0; j < slots.size(); ++j) out[j] = 0.5f;  // every candidate alike: the walk's set shows
    };
    for (const std::size_t ef : {24, 80}) EXPECT_EQ(built.search_exact_walk(q, 30, ef, sv, scorer),
                                                   loaded->search_exact_walk(q, 30, ef, sv, scorer));

    // Without the second part, its slots hold no vector.
    SlotVectors first_only = sv;
    first_only.second = nullptr;
    first_only.second_count = 0;
    loaded->restore_inv_norms(first_only);
    for (std::size_t p = split; p < n; ++p) ASSERT_EQ(loaded->inv_norms()[p], 0.0f) << p;
  }
}

TEST(DuROroBuild, VectorsFarFromUnitLengthAreBuiltAndWalkedByTheirDirections) {
  // The build and the walk by exact cosines take float dot products and scale them by reciprocal norms; for
  // a store whose components all lie near 1e-25 (or 1e25) every such product underflowed to 0 (or
  // overflowed), and an index read back from its file without its norms squared them into 0 (or infinity)
  // as well: the graph was linked and walked at random. Both must find what they find at unit length.
  const std::size_t dim = 37, n = 1500, queries = 8;
  const auto unit = clustered_vectors(n + queries, dim, 12, 91);
  for (const float scale : {1e-25f, 1e25f}) {
    SCOPED_TRACE(scale);
    std::vector<float> all(unit.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = unit[i] * scale;
    DuROro built(dim, DuROroConfig{});
    built.batch_build_experimental_v2(std::span<const float>(all.data(), n * dim), iota_ids(n, 1),
                                      iota_ids(n, 0), true);
    const std::string path = ::testing::TempDir() + "scaled-" + std::to_string(::getpid()) + ".duroro";
    ASSERT_TRUE(built.save_to_file(path).has_value());
    auto loaded = DuROro::load_from_file(path);
    std::remove(path.c_str());
    ASSERT_TRUE(loaded.has_value());
    ASSERT_TRUE(loaded->inv_norms().empty());
    SlotVectors sv;
    sv.first = all.data();
    sv.first_count = n;
    std::size_t found = 0;
    for (std::size_t qi = 0; qi < queries; ++qi) {
      const std::span<const float> q(all.data() + (n + qi) * dim, dim);
      auto scorer = [&](std::span<const std::uint64_t> slots, std::span<std::optional<float>> out) {
        for (std::size_t j = 0; j < slots.size(); ++j)
          out[j] = cosine_f32(q.data(), all.data() + slots[j] * dim, dim);
      };
      std::vector<std::pair<float, std::uint64_t>> truth;
      for (std::size_t p = 0; p < n; ++p)
        truth.emplace_back(-cosine_f32(q.data(), all.data() + p * dim, dim), p + 1);
      std::sort(truth.begin(), truth.end());
      const auto a = built.search_exact_walk(q, 10, 40, sv, scorer);
      const auto b = loaded->search_exact_walk(q, 10, 40, sv, scorer);
      ASSERT_EQ(a.size(), 10u);
      EXPECT_EQ(a, b) << "query " << qi;
      for (const auto& [id, score] : a)
        for (std::size_t t = 0; t < 10; ++t) found += truth[t].second == id ? 1 : 0;
    }
    EXPECT_GE(found, 9 * 10 * queries / 10);
  }
}

TEST(DuROroBuild, ExactWalkRanksAlikeWithTheBuildsNormsAndWithout) {
  // A build by exact vectors keeps each position's reciprocal norm (inserts after it extend them) and the
  // walk by exact cosines then scales dot products instead of computing every norm again; an index read
  // back from its file has none and computes them. Both must walk to the same hits at every instruction
  // level, over f32 and f16 vectors, a zero vector among the points and positions inserted after the build
  // included. 37 components leave a tail after every vector width.
  const std::size_t dim = 37, n = 1500, extra = 40;
  for (const bool is_half : {false, true}) {
    auto all = clustered_vectors(n + extra + 8, dim, 12, 77);
    std::fill(all.begin() + 5 * dim, all.begin() + 6 * dim, 0.0f);  // position 5: a zero vector
    // An f16 store builds from its vectors widened, which the walk reads back from the 16-bit copy.
    std::vector<_Float16> half(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      half[i] = static_cast<_Float16>(all[i]);
      if (is_half) all[i] = static_cast<float>(half[i]);
    }
    const std::span<const float> built(all.data(), n * dim);
    DuROro exact(dim, DuROroConfig{});
    exact.batch_build_experimental_v2(built, iota_ids(n, 1), iota_ids(n, 0), true);
    const std::string path = ::testing::TempDir() + "norms-" + std::to_string(::getpid()) + ".duroro";
    ASSERT_TRUE(exact.save_to_file(path).has_value());
    auto loaded = DuROro::load_from_file(path);
    std::remove(path.c_str());
    ASSERT_TRUE(loaded.has_value());
    const std::span<const float> queries(all.data() + (n + extra) * dim, 8 * dim);
    SlotVectors sv;
    sv.half = is_half;
    sv.first = is_half ? static_cast<const void*>(half.data()) : all.data();
    sv.first_count = n + extra;
    auto compare = [&](const char* when) {
      const bqk::Isa top = bqk::override_isa(bqk::Isa::Avx512);
      for (std::size_t qi = 0; qi < 8; ++qi) {
        const auto q = queries.subspan(qi * dim, dim);
        auto scorer = [&](std::span<const std::uint64_t> slots, std::span<std::optional<float>> out) {
          for (std::size_t j = 0; j < slots.size(); ++j)
            out[j] = cosine_f32(q.data(), all.data() + slots[j] * dim, dim);
        };
        for (int level = 0; level <= static_cast<int>(top); ++level) {
          bqk::override_isa(static_cast<bqk::Isa>(level));
          for (const std::size_t ef : {24, 80, 320}) {
            const auto a = exact.search_exact_walk(q, 10, ef, sv, scorer);
            const auto b = loaded->search_exact_walk(q, 10, ef, sv, scorer);
            ASSERT_EQ(a.size(), 10u) << when;
            EXPECT_EQ(a, b) << when << ": f16 " << is_half << ", query " << qi << ", level " << level
                            << ", ef " << ef;
          }
        }
      }
      bqk::override_isa(top);
    };
    compare("after the build");
    for (std::size_t i = n; i < n + extra; ++i) {
      const auto v = std::span<const float>(all).subspan(i * dim, dim);
      std::uint64_t state = (i + 1) * 0x9E3779B97F4A7C15ULL;
      exact.insert(v, i + 1, i, state);
      state = (i + 1) * 0x9E3779B97F4A7C15ULL;
      loaded->insert(v, i + 1, i, state);
    }
    compare("after inserts");
  }
}
