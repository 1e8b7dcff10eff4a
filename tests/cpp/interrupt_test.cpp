#include "interrupt.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "database/database.hpp"
#include "engine_fixtures.hpp"
#include "graph/leiden.hpp"
#include "index/duroro_build.hpp"
#include "io/fs.hpp"

using namespace vizodozav;
using namespace vizodozav::testing;

TEST(Interrupt, AnswersOnlyInsideARegionOfAScopeAndStaysStopped) {
  int polls = 0;
  bool stop = false;
  const std::function<bool()> poll = [&] {
    ++polls;
    return stop;
  };
  EXPECT_FALSE(interrupt::requested());  // no poll installed
  {
    interrupt::PollScope scope(poll);
    EXPECT_FALSE(interrupt::requested());  // outside a region the poll is never asked
    EXPECT_EQ(polls, 0);
    {
      interrupt::Region region;
      EXPECT_FALSE(interrupt::requested());
      EXPECT_EQ(polls, 1);
      stop = true;
      EXPECT_FALSE(interrupt::requested());  // within 20 ms of the last poll: not asked again
      EXPECT_EQ(polls, 1);
    }
    {
      interrupt::PollScope inner(poll);  // a fresh scope polls at its first check
      interrupt::Region region;
      EXPECT_TRUE(interrupt::requested());
      EXPECT_TRUE(inner.stopped());
      stop = false;
      EXPECT_TRUE(interrupt::requested());  // stays stopped for the scope
      const Result<void> r = interrupt::check();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), interrupt::error().message());
    }
    EXPECT_FALSE(scope.stopped());  // the outer scope is restored
  }
  interrupt::Region region;
  EXPECT_FALSE(interrupt::requested());
}

TEST(Interrupt, StoppedCommitWritesNothingAndTheNextOneSucceeds) {
  TempDir d;
  const std::string p = d.path("t.udb");
  auto db = std::move(*Database<float>::open_with_config(p, config_with_dim(2)));
  const auto wal = fs::file_size_or_neg(p + ".wal");
  const std::function<bool()> stop = [] { return true; };
  {
    interrupt::PollScope scope(stop);
    TxBuilder<float> tx;
    tx.insert(std::vector<float>{1, 1}, Json());
    auto r = db->commit_ops(std::move(tx.ops));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(scope.stopped());
    EXPECT_EQ(db->memtable->store.node_count(), 0u);
    EXPECT_EQ(db->memtable->store.next_id(), 1u);
    EXPECT_EQ(fs::file_size_or_neg(p + ".wal"), wal);
    // A compaction stopped before its rename leaves the log and the image as they were.
    EXPECT_TRUE(db->insert_with_id(5, std::vector<float>{0, 1}, Json()).has_value());  // no safe point inside
    const auto wal_after_insert = fs::file_size_or_neg(p + ".wal");
    EXPECT_FALSE(db->compact().has_value());
    EXPECT_EQ(fs::file_size_or_neg(p + ".wal"), wal_after_insert);
  }
  TxBuilder<float> tx;
  tx.insert(std::vector<float>{1, 1}, Json());
  auto r = db->commit_ops(std::move(tx.ops));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::vector<std::uint64_t>{6});
  EXPECT_TRUE(db->compact().has_value());
  db.reset();
  auto reopened = std::move(*Database<float>::open_with_config(p, config_with_dim(2)));
  EXPECT_EQ(reopened->memtable->store.node_count(), 2u);
}

TEST(Interrupt, LeidenIsGivenUpOnlyInsideARegion) {
  leiden::AdjacencySnapshot s;
  for (std::uint64_t id = 1; id <= 40; ++id) {
    s.node_ids.push_back(id);
    s.adjacency[id].emplace_back(id % 40 + 1, 1.0f);
  }
  const leiden::LeidenResult whole = leiden::run_leiden(s, 1, 15);
  const std::function<bool()> stop = [] { return true; };
  interrupt::PollScope scope(stop);
  std::uint64_t levels = 0;
  const leiden::LevelReport count = [&](std::uint64_t, std::size_t, std::uint64_t) { ++levels; };
  // Without a region (the query language's operator) the clustering runs to its end.
  EXPECT_EQ(leiden::run_leiden(s, 1, 15, count).node_communities, whole.node_communities);
  EXPECT_GT(levels, 0u);
  interrupt::Region region;
  levels = 0;
  EXPECT_TRUE(leiden::run_leiden(s, 1, 15, count).node_communities.empty());
  EXPECT_EQ(levels, 0u);
}

TEST(Interrupt, AStoppedCompactionGivesUpBeforeWritingTheVectorFile) {
  TempDir d;
  const std::string p = d.path("t.udb");
  auto db = std::move(*Database<float>::open_with_config(p, config_with_dim(2)));
  for (std::uint64_t id = 1; id <= 3; ++id)
    ASSERT_TRUE(db->insert_with_id(id, std::vector<float>{1, float(id)}, Json()).has_value());
  // Something that cannot be replaced stands at the staged vector file's name: reaching that write
  // fails the compaction with an I/O error, so the stop must come first.
  const std::string staged_vec = p + ".vec.tmp";
  std::filesystem::create_directories(staged_vec + "/inside");
  const auto wal = fs::file_size_or_neg(p + ".wal");
  const std::function<bool()> stop = [] { return true; };
  {
    interrupt::PollScope scope(stop);
    auto r = db->compact();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), interrupt::error().message());
  }
  EXPECT_TRUE(std::filesystem::is_directory(staged_vec + "/inside"));
  EXPECT_FALSE(std::filesystem::exists(p + ".tmp"));
  EXPECT_EQ(fs::file_size_or_neg(p + ".wal"), wal);
  EXPECT_EQ(db->memtable->store.node_count(), 3u);
}

TEST(Interrupt, GatheringALargeGraphForLeidenIsGivenUpInsideARegion) {
  // Enough sources for the gathering to ask for a stop before the first sweep does.
  leiden::AdjacencySnapshot s;
  constexpr std::uint64_t n = 10000;
  for (std::uint64_t id = 1; id <= n; ++id) {
    s.node_ids.push_back(id);
    s.adjacency[id].emplace_back(id % n + 1, 1.0f);
  }
  const std::vector<std::uint64_t> sorted = s.node_ids;
  const std::function<bool()> stop = [] { return true; };
  interrupt::PollScope scope(stop);
  EXPECT_EQ(leiden::WeightedGraph::from_snapshot(s, sorted).node_count(), n);  // no region: the whole graph
  interrupt::Region region;
  EXPECT_EQ(leiden::WeightedGraph::from_snapshot(s, sorted).node_count(), 0u);
  EXPECT_TRUE(scope.stopped());
  EXPECT_TRUE(leiden::run_leiden(s, 1, 15).node_communities.empty());
}

TEST(Interrupt, TheSignatureSnapshotOfAnIndexBuildIsGivenUpInsideARegion) {
  TempDir d;
  auto db = std::move(*Database<float>::open_with_config(d.path("t.udb"), config_with_dim(2)));
  constexpr std::size_t n = 10000;
  TxBuilder<float> tx;
  for (std::size_t i = 0; i < n; ++i) tx.insert(std::vector<float>{1, float(i)}, Json());
  ASSERT_TRUE(db->commit_ops(std::move(tx.ops)).has_value());
  const auto source = db->memtable->store.duroro_build_source();
  const std::function<bool()> stop = [] { return true; };
  interrupt::PollScope scope(stop);
  EXPECT_EQ(snapshot_build_signatures(*source).ids.size(), n);  // no region: every vector
  interrupt::Region region;
  EXPECT_LT(snapshot_build_signatures(*source).ids.size(), n);
  EXPECT_TRUE(scope.stopped());
}
