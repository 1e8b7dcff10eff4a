#include "database/replay.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "database/database.hpp"
#include "engine_fixtures.hpp"
#include "file_bytes.hpp"
#include "io/fs.hpp"
#include "memtable_test_access.hpp"

using namespace vizodozav;
using namespace vizodozav::testing;

namespace {

std::int64_t file_size(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

using test_support::write_bytes;

WalEntry<float> insert(std::uint64_t id, std::vector<float> v, std::string payload = "null") {
  return WalInsert<float>{id, std::move(v), std::move(payload)};
}

}  // namespace

TEST(Replay, AppliesEveryKindAndSkipsWhatCannotApply) {
  MemTable<float> s(2);
  ASSERT_TRUE(replay_entry(s, insert(1, {1, 0}, R"({"a":1})")));
  ASSERT_TRUE(replay_entry(s, insert(2, {0, 1})));
  ASSERT_TRUE(replay_entry(s, WalEntry<float>(WalTxBegin{9})));
  ASSERT_TRUE(replay_entry(s, WalEntry<float>(WalLink{1, 2, "r", 0.5f, R"({"m":true})"})));
  ASSERT_TRUE(replay_entry(s, WalEntry<float>(WalLink{1, 77, "r", 0.5f, "null"})));  // dst not live: skipped
  ASSERT_TRUE(replay_entry(s, WalEntry<float>(WalLink{2, 1, "q", 1.0f, "not json"})));  // metadata -> null
  ASSERT_TRUE(replay_entry(s, WalEntry<float>(WalUpdatePayload{2, R"({"b":2})"})));
  ASSERT_TRUE(replay_entry(s, WalEntry<float>(WalUpdatePayload{55, R"({"b":2})"})));  // not live: skipped
  ASSERT_TRUE(replay_entry(s, WalEntry<float>(WalUpdateVector<float>{2, {0.5f, 0.5f}})));
  ASSERT_TRUE(replay_entry(s, WalEntry<float>(WalUnlink{2, 12345})));  // dst never existed: nothing removed
  ASSERT_TRUE(replay_entry(s, WalEntry<float>(WalTxCommit{9})));
  EXPECT_EQ(s.node_count(), 2u);
  EXPECT_EQ(json_compact(*s.get_payload(2)), R"({"b":2})");
  EXPECT_EQ((*s.get_vector(2))[0], 0.5f);
  ASSERT_EQ(s.get_edges(1).size(), 1u);
  EXPECT_EQ(s.get_edges(1)[0].metadata, (Json{{"m", true}}));
  ASSERT_EQ(s.get_edges(2).size(), 1u);
  EXPECT_TRUE(s.get_edges(2)[0].metadata.is_null());

  ASSERT_TRUE(replay_entry(s, WalEntry<float>(WalUnlinkLabel{2, 1, "q"})));
  EXPECT_TRUE(s.get_edges(2).empty());
  // A delete frees the slot; the next replayed insert takes it.
  const std::size_t slot = s.id_to_slot().at(1);
  ASSERT_TRUE(replay_entry(s, WalEntry<float>(WalDelete{1})));
  ASSERT_TRUE(replay_entry(s, WalEntry<float>(WalDelete{1})));  // not live any more: skipped
  ASSERT_TRUE(replay_entry(s, insert(3, {1, 1})));
  EXPECT_EQ(s.id_to_slot().at(3), slot);
  EXPECT_EQ(s.get_edges(1).size(), 0u);
}

TEST(Replay, InsertsRaiseNextIdAlsoWhenSkipped) {
  auto& logs = EngineLogCapture::get();
  MemTable<float> s(2);
  ASSERT_TRUE(s.insert_with_id(4, std::vector<float>{1, 0}, Json{{"keep", 1}}));
  MemTableTestAccess::next_id(s) = 5;
  logs.take();
  ASSERT_TRUE(replay_entry(s, insert(4, {0, 1}, R"({"new":1})")));  // existing id: stored node unchanged
  EXPECT_EQ(json_compact(*s.get_payload(4)), R"({"keep":1})");
  if (EngineLogCapture::active()) {
    EXPECT_TRUE(logs.saw(log::Level::Debug, "WAL 回放跳过已存在的节点 (WAL replay skipped existing node) 4"));
  }
  ASSERT_TRUE(replay_entry(s, insert(0, {0, 1})));  // id 0: skipped
  EXPECT_EQ(s.node_count(), 1u);
  ASSERT_TRUE(replay_entry(s, insert(1000, {0, 1})));
  EXPECT_EQ(s.next_id(), 1001u);
  ASSERT_TRUE(replay_entry(s, insert(std::numeric_limits<std::uint64_t>::max(), {0, 1})));
  EXPECT_EQ(s.next_id(), 1001u);  // the largest id leaves next_id alone
}

TEST(Replay, WrongVectorLengthFailsInsteadOfDroppingTheWrite) {
  MemTable<float> s(2);
  auto r = replay_entry(s, insert(1000, {1, 2, 3}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::DimensionMismatch);
  EXPECT_EQ(r.error().number(0), 2u);
  EXPECT_EQ(r.error().number(1), 3u);
  EXPECT_EQ(s.node_count(), 0u);
  ASSERT_TRUE(replay_entry(s, insert(1, {1, 2})));
  r = replay_entry(s, WalEntry<float>(WalUpdateVector<float>{1, {1}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::DimensionMismatch);
  // An update of a node that is not live is skipped whatever its length.
  EXPECT_TRUE(replay_entry(s, WalEntry<float>(WalUpdateVector<float>{9, {1}})));
}

TEST(Replay, DimensionMismatchFailsTheOpenAndKeepsTheLog) {
  TempDir d;
  const std::string p = d.path("x.udb");
  {
    auto db = open_db(p, config_with_dim(2));
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->insert_with_id(1, std::vector<float>{1, 2}, Json()));
  }
  const auto size = file_size(p + ".wal");
  auto db =
      Database<float>::open_with_config(p, config_with_dim(3));  // no image: the option's dimension governs
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().kind(), ErrorKind::DimensionMismatch);
  EXPECT_EQ(file_size(p + ".wal"), size);
  auto again = open_db(p, config_with_dim(2));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->contains(1));
}

TEST(Replay, UncommittedTransactionIsCutBackWithAMessage) {
  auto& logs = EngineLogCapture::get();
  TempDir d;
  const std::string p = d.path("x.udb");
  // A header, then a transaction without its commit record.
  std::string bytes(reinterpret_cast<const char*>(Wal::MAGIC), 4);
  bytes += std::string("\x03\x00", 2);
  wal_write_record<float>(WalEntry<float>(WalTxBegin{1}), bytes);
  wal_write_record<float>(insert(1, {1, 0}), bytes);
  write_bytes(p + ".wal", bytes);
  logs.take();
  auto db = open_db(p, config_with_dim(2));
  ASSERT_TRUE(db);
  EXPECT_EQ(db->node_count(), 0u);
  EXPECT_EQ(file_size(p + ".wal"), 6);
  if (EngineLogCapture::active()) {
    EXPECT_TRUE(logs.saw(
        log::Level::Info,
        "已清除损坏/未提交的 WAL 数据，回退至偏移 6 (Cleared corrupt/uncommitted WAL, truncated to 6)"));
  }
}

// Writes through the engine, drops the handle without close, cuts the log at every record boundary and
// at random offsets inside records, and reopens: every committed write is there, nothing half-applied.
TEST(CrashRecovery, TruncatedLogReopensToTheLastCommittedWrite) {
  TempDir d;
  const std::string p = d.path("src.udb");
  std::vector<std::pair<std::int64_t, StoreState>> checkpoints;  // log size after each write, state then
  {
    auto db = open_db(p, config_with_dim(3));
    ASSERT_TRUE(db);
    auto mark = [&] { checkpoints.emplace_back(file_size(p + ".wal"), store_state(*db)); };
    mark();
    auto v = [](float a) { return std::vector<float>{a, 1.0f, -a}; };
    for (std::uint64_t id = 1; id <= 4; ++id) {
      ASSERT_TRUE(db->insert_with_id(id, v(static_cast<float>(id)), Json{{"n", id}}));
      mark();
    }
    auto commit = [&](std::vector<TxOp<float>> ops) {
      auto r = db->commit_ops(std::move(ops));
      ASSERT_TRUE(r.has_value()) << r.error().message();
      mark();
    };
    commit({TxInsert<float>{v(5), Json{{"t", "a"}}}, TxInsert<float>{v(6), Json()},
            TxUpsertEdge{5, 6, "next", 0.25f, Json{{"w", 1}}}, TxUpsertEdge{1, 5, "r", 1.0f, Json()}});
    commit({TxUpdatePayload{2, Json{{"n", "two"}}}, TxUpdateVector<float>{3, v(30)}});
    commit({TxDelete{4}, TxInsertWithId<float>{40, v(40), Json{{"moved", true}}},
            TxUpsertEdge{40, 1, "r", 2.0f, Json()}});
    commit({TxUnlink{1, 5}, TxUnlinkLabel{5, 6, "next"}, TxUpsertEdge{6, 5, "back", 1.0f, Json()}});
    ASSERT_TRUE(db->upsert_edge(2, 3, "x", Json{{"deep", {1, 2, 3}}}, 0.5f));
    mark();
    commit({TxDelete{40}, TxDelete{1}, TxInsertWithId<float>{1, v(100), Json{{"again", 1}}}});
    ASSERT_TRUE(db->insert_with_id(7, v(7), Json()));
    mark();
  }  // released without close
  auto full = fs::read_file(p + ".wal");
  ASSERT_TRUE(full.has_value());
  ASSERT_EQ(static_cast<std::int64_t>(full->size()), checkpoints.back().first);

  std::vector<std::int64_t> cuts;
  for (const auto& [size, state] : checkpoints) cuts.push_back(size);
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 40; ++i) cuts.push_back(static_cast<std::int64_t>(rng() % full->size()));
  cuts.push_back(3);  // a cut inside the header

  for (std::int64_t cut : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    TempDir c;
    const std::string q = c.path("copy.udb");
    write_bytes(q + ".wal", std::string_view(*full).substr(0, static_cast<std::size_t>(cut)));
    // The last write whose records lie wholly before the cut.
    std::size_t k = 0;
    for (std::size_t i = 0; i < checkpoints.size(); ++i)
      if (checkpoints[i].first <= cut) k = i;
    auto db = open_db(q, config_with_dim(3));
    ASSERT_TRUE(db);
    EXPECT_EQ(store_state(*db), checkpoints[k].second);
    if (cut >= 6) {
      EXPECT_EQ(file_size(q + ".wal"), checkpoints[k].first);
    }
    // The recovered log takes new writes, and both survive the next crash.
    ASSERT_TRUE(db->insert_with_id(999, std::vector<float>{9, 9, 9}, Json()));
    StoreState expected = store_state(*db);
    db.reset();
    auto again = open_db(q, config_with_dim(3));
    ASSERT_TRUE(again);
    EXPECT_EQ(store_state(*again), expected);
  }
}
