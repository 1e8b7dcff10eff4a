#include "database/replay.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>

#include "database/database.hpp"
#include "database/index_methods.hpp"
#include "database/node_writes.hpp"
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

namespace {

// Every file of the database directory with its bytes, for "the failed open changed nothing".
std::map<std::string, std::string> directory_bytes(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out[e.path().filename().string()] = fs::read_file(e.path().string()).value_or("<unreadable>");
  return out;
}

}  // namespace

// Damage in the middle of the log with intact records after it fails the open with a Corrupted error
// saying where, and leaves every file as it was; a torn tail is still cut as before.
TEST(Recovery, DamageInTheMiddleOfTheLogFailsTheOpenAndKeepsEveryFile) {
  TempDir d;
  const std::string p = d.path("x.udb");
  std::vector<std::int64_t> ends;
  {
    auto db = open_db(p, config_with_dim(2));
    ASSERT_TRUE(db);
    for (std::uint64_t id = 1; id <= 10; ++id) {
      ASSERT_TRUE(db->insert_with_id(id, std::vector<float>{1, float(id)}, Json{{"n", id}}));
      ends.push_back(file_size(p + ".wal"));
    }
  }
  std::string wal = *fs::read_file(p + ".wal");
  wal[static_cast<std::size_t>(ends[1]) + 10] ^= 0x04;  // inside the third record
  write_bytes(p + ".wal", wal);
  const auto before = directory_bytes(d.path(""));
  auto db = Database<float>::open_with_config(p, config_with_dim(2));
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().kind(), ErrorKind::Corrupted);
  EXPECT_NE(db.error().text().find(fmt::format("WAL record 2 at offset {} is damaged", ends[1])), std::string::npos)
      << db.error().text();
  EXPECT_NE(db.error().text().find(p + ".wal"), std::string::npos);
  EXPECT_EQ(directory_bytes(d.path("")), before);

  // The same damage in the last record is a torn tail: the open cuts it and keeps the nine before it.
  wal = *fs::read_file(p + ".wal");
  wal[static_cast<std::size_t>(ends[1]) + 10] ^= 0x04;
  wal[static_cast<std::size_t>(ends[8]) + 10] ^= 0x04;
  write_bytes(p + ".wal", wal);
  auto reopened = open_db(p, config_with_dim(2));
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->node_count(), 9u);
  EXPECT_EQ(file_size(p + ".wal"), ends[8]);
}

// A record holding node id 2^64-1 with a valid checksum is refused like any record that does not decode.
TEST(Recovery, ReservedNodeIdInTheLogFailsTheOpen) {
  TempDir d;
  const std::string p = d.path("x.udb");
  std::string bytes(reinterpret_cast<const char*>(Wal::MAGIC), 4);
  bytes += std::string("\x03\x00", 2);
  wal_write_record<float>(insert(1, {1, 0}), bytes);
  wal_write_record<float>(insert(std::numeric_limits<std::uint64_t>::max(), {0, 1}), bytes);
  write_bytes(p + ".wal", bytes);
  auto db = Database<float>::open_with_config(p, config_with_dim(2));
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().kind(), ErrorKind::Corrupted);
  EXPECT_NE(db.error().text().find("node id 18446744073709551615 is reserved"), std::string::npos)
      << db.error().text();
  EXPECT_EQ(*fs::read_file(p + ".wal"), bytes);
}

// An unlink towards node id 2^64-1 matches nothing; the unlink calls used to log it, so a log holding
// such records (at either end, with or without a label, alone or in a transaction) opens with every
// write around them, and keeps working.
TEST(Recovery, UnlinksNamingTheReservedIdInTheLogReplayAsNothing) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  TempDir d;
  const std::string p = d.path("x.udb");
  std::string bytes(reinterpret_cast<const char*>(Wal::MAGIC), 4);
  bytes += std::string("\x03\x00", 2);
  for (const WalEntry<float>& e : std::vector<WalEntry<float>>{
           insert(1, {1, 0}), insert(2, {0, 1}), WalLink{1, 2, "r", 1.0f, "null"}, WalUnlink{1, max},
           WalUnlinkLabel{1, max, "r"}, WalUnlink{max, 1}, WalUnlinkLabel{max, 2, "r"}, WalTxBegin{5},
           WalUnlinkLabel{2, max, "r"}, insert(3, {1, 1}, R"({"after":3})"), WalTxCommit{5}})
    wal_write_record<float>(e, bytes);
  write_bytes(p + ".wal", bytes);
  StoreState expected = {
      {1, {{1, 0}, "null", {{2, "r", 1.0f, "null"}}}},
      {2, {{0, 1}, "null", {}}},
      {3, {{1, 1}, R"({"after":3})", {}}},
  };
  {
    auto db = open_db(p, config_with_dim(2));
    ASSERT_TRUE(db);
    EXPECT_EQ(store_state(*db), expected);
    EXPECT_EQ(*fs::read_file(p + ".wal"), bytes);  // nothing of it was cut
    ASSERT_TRUE(db->insert_with_id(4, std::vector<float>{2, 1}, Json{{"n", 4}}));
    ASSERT_TRUE(db->close());
  }
  expected.emplace(4, NodeState{{2, 1}, R"({"n":4})", {}});
  auto db = open_db(p, config_with_dim(2));
  ASSERT_TRUE(db);
  EXPECT_EQ(store_state(*db), expected);
}

// A main file that is gone while files only a save of it writes remain: the open refuses instead of
// starting an empty database whose first save would overwrite the vector file and the marker.
TEST(Recovery, MissingMainFileBesideItsImageIsRefused) {
  TempDir d;
  const std::string p = d.path("x.udb");
  {
    auto db = open_db(p, config_with_dim(2));
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->insert_with_id(1, std::vector<float>{1, 2}, Json{{"n", 1}}));
    ASSERT_TRUE(db->close());
  }
  ASSERT_EQ(fs::remove_file(p), 0);
  const auto before = directory_bytes(d.path(""));
  ASSERT_TRUE(before.contains("x.udb.vec"));
  auto db = Database<float>::open_with_config(p, config_with_dim(2));
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().kind(), ErrorKind::Corrupted);
  EXPECT_NE(db.error().text().find("missing main file"), std::string::npos) << db.error().text();
  EXPECT_NE(db.error().text().find(p + ".flush_ok"), std::string::npos) << db.error().text();
  EXPECT_EQ(directory_bytes(d.path("")), before);

  // A first save interrupted before P existed leaves no such witness: the open starts from the log.
  TempDir fresh;
  const std::string q = fresh.path("y.udb");
  {
    auto db2 = open_db(q, config_with_dim(2));
    ASSERT_TRUE(db2);
    ASSERT_TRUE(db2->insert_with_id(1, std::vector<float>{1, 2}, Json()));
  }
  write_bytes(q + ".vec", std::string(8, '\0'));
  auto again = open_db(q, config_with_dim(2));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->contains(1));
}

// Index definitions (all four kinds, a drop), texts and keywords are logged: a handle dropped without a
// save (a crash) finds them again at the next open, whether that open loads the text index or not.
TEST(Recovery, IndexDefinitionsTextsAndKeywordsSurviveWithoutASave) {
  for (const bool load_text : {true, false}) {
    SCOPED_TRACE(load_text ? "load_text_index" : "text index not loaded");
    TempDir d;
    const std::string p = d.path("x.udb");
    {
      auto db = open_db(p, config_with_dim(2));
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->insert_with_id(1, std::vector<float>{1, 0}, Json{{"a", 1}, {"b", "x"}}));
      ASSERT_TRUE(db->insert_with_id(2, std::vector<float>{0, 1}, Json{{"a", 2}, {"b", "y"}}));
      ASSERT_TRUE(index_text(*db, 1, "stored before"));
      ASSERT_TRUE(db->close());  // P.text holds node 1's text
    }
    {
      auto db = open_db(p, config_with_dim(2));
      ASSERT_TRUE(db);
      const std::vector<std::string> a{"a"}, b{"b"}, ab{"a", "b"};
      ASSERT_TRUE(create_property_index(*db, PropertyIndexKind::Hash, a));
      ASSERT_TRUE(create_property_index(*db, PropertyIndexKind::Ordered, a));
      ASSERT_TRUE(create_property_index(*db, PropertyIndexKind::Composite, ab));
      ASSERT_TRUE(create_property_index(*db, PropertyIndexKind::Bitmap, b));
      ASSERT_TRUE(create_property_index(*db, PropertyIndexKind::Hash, b));
      ASSERT_TRUE(drop_property_index(*db, PropertyIndexKind::Hash, b));
      ASSERT_TRUE(index_text(*db, 2, "gamma delta"));
      ASSERT_TRUE(index_keyword(*db, 2, "KeyWord"));
      ASSERT_TRUE(index_text(*db, 99, "dead id adds nothing"));
      // Inserted after the index exists: replay keeps it up to date like the live store did.
      ASSERT_TRUE(db->insert_with_id(3, std::vector<float>{1, 1}, Json{{"a", 3}, {"b", "x"}}));
    }  // dropped without close: nothing saved since the first close
    DatabaseConfig config = config_with_dim(2);
    config.load_text_index = load_text;
    auto db = open_db(p, config);
    ASSERT_TRUE(db);
    const MemTable<float>& s = db->memtable->store;
    using Def = std::pair<PropertyIndexKind, std::vector<std::string>>;
    EXPECT_EQ(s.property_indexes().index_definitions(),
              (std::vector<Def>{{PropertyIndexKind::Hash, {"a"}},
                                {PropertyIndexKind::Ordered, {"a"}},
                                {PropertyIndexKind::Composite, {"a", "b"}},
                                {PropertyIndexKind::Bitmap, {"b"}}}));
    EXPECT_EQ(s.property_indexes().lookup("a", Json(3)), (IdList{3}));
    const TextIndex& t = s.text_index();
    EXPECT_TRUE(t.postings().contains("gamma"));
    EXPECT_TRUE(t.postings().contains("stored"));  // the stored index was merged in, not replaced
    EXPECT_FALSE(t.doc_lengths().contains(99));
    EXPECT_EQ(t.keyword_ids().at("keyword"), (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(t.search_ac("a keyword here").at(2), 1.0f);  // the matcher was rebuilt
  }
}

// One bit flipped anywhere in the main file's header after the version: in the vector-file layout the
// flush marker vouches for P (and the sections imply every offset), so the open fails as Corrupted and
// changes no file; the embedded layout has no marker, but every offset and size field is still implied
// by the sections (next_id alone is not).
TEST(Recovery, EveryHeaderBitFlipFailsTheOpenAndChangesNothing) {
  for (const StorageMode mode : {StorageMode::Mmap, StorageMode::Rom}) {
    SCOPED_TRACE(mode == StorageMode::Mmap ? "vector file" : "embedded vectors");
    TempDir d;
    const std::string p = d.path("x.udb");
    DatabaseConfig config = config_with_dim(3);
    config.storage_mode = mode;
    {
      auto db = open_db(p, config);
      ASSERT_TRUE(db);
      for (std::uint64_t id = 1; id <= 5; ++id)
        ASSERT_TRUE(db->insert_with_id(id, std::vector<float>{1, float(id), 2}, Json{{"n", id}}));
      ASSERT_TRUE(db->upsert_edge(1, 2, "l", Json{{"m", 1}}, 0.5f));
      ASSERT_TRUE(db->close());
    }
    const std::string original = *fs::read_file(p);
    ASSERT_EQ(file_format::read_main_file_image(p, 4).value().header.vector_offset == 0, mode == StorageMode::Mmap);
    // dim 6..9, next_id 10..17, node_count 18..25, payload_offset 26..33, vector_offset 34..41,
    // edge_offset 42..49, bq_offset 50..57.
    for (std::size_t byte = 6; byte < 58; ++byte) {
      if (mode == StorageMode::Rom && byte >= 10 && byte < 18) continue;
      for (int bit = 0; bit < 8; ++bit) {
        SCOPED_TRACE(fmt::format("byte {} bit {}", byte, bit));
        std::string flipped = original;
        flipped[byte] = static_cast<char>(flipped[byte] ^ (1 << bit));
        write_bytes(p, flipped);
        const auto before = directory_bytes(d.path(""));
        auto db = Database<float>::open_with_config(p, config);
        ASSERT_FALSE(db.has_value());
        EXPECT_EQ(db.error().kind(), ErrorKind::Corrupted) << db.error().message();
        EXPECT_EQ(directory_bytes(d.path("")), before);
      }
    }
    write_bytes(p, original);
    auto db = open_db(p, config);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->node_count(), 5u);
  }
}

// A save that wrote P.text but ended before the log was cleared leaves records the image already holds.
// Replaying them again is harmless for every kind but a keyword, which may be listed for a node more
// than once: its record says how long the list was, so the listing is not doubled.
TEST(Recovery, KeywordsAlreadySavedAreNotListedTwiceByReplay) {
  TempDir d;
  const std::string p = d.path("x.udb");
  std::string log_before_close;
  {
    auto db = open_db(p, config_with_dim(2));
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->insert_with_id(1, std::vector<float>{1, 0}, Json()));
    ASSERT_TRUE(index_keyword(*db, 1, "Twice"));
    ASSERT_TRUE(index_keyword(*db, 1, "twice"));  // a real repeat: listed twice
    ASSERT_TRUE(index_text(*db, 1, "alpha beta"));
    log_before_close = *fs::read_file(p + ".wal");
    ASSERT_TRUE(db->close());
  }
  write_bytes(p + ".wal", log_before_close);  // as if the close had crashed before clearing the log
  DatabaseConfig config = config_with_dim(2);
  config.load_text_index = true;
  {
    auto db = open_db(p, config);
    ASSERT_TRUE(db);
    const TextIndex& t = db->memtable->store.text_index();
    EXPECT_EQ(t.keyword_ids().at("twice"), (std::vector<std::uint64_t>{1, 1}));
    EXPECT_EQ(t.doc_lengths().at(1), 2u);
    ASSERT_TRUE(db->close());
  }
  // Without the saved image the same log lists it twice, as the calls did.
  ASSERT_EQ(fs::remove_file(p + ".text"), 0);
  ASSERT_EQ(fs::remove_file(p + ".text.meta"), 0);
  write_bytes(p + ".wal", log_before_close);
  auto db = open_db(p, config);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->memtable->store.text_index().keyword_ids().at("twice"), (std::vector<std::uint64_t>{1, 1}));
}

// A save that ended after the image was written but before the log was emptied: the log's inserts
// name ids the loaded image holds. They are skipped, so no slot stays claimed by a stale copy: one hit
// per node, the right count, and the next save's image holds each node once with its latest state.
TEST(Recovery, LogInsertsOfIdsTheImageHoldsLeaveOneSlotPerNode) {
  TempDir d;
  const std::string p = d.path("x.udb");
  std::string log;
  {
    auto db = open_db(p, config_with_dim(2));
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->insert_with_id(1, std::vector<float>{1, 0}, Json{{"n", 1}}));
    ASSERT_TRUE(db->insert_with_id(2, std::vector<float>{0, 1}, Json{{"n", 2}}));
    ASSERT_TRUE(upsert_node_with_id(*db, 1, std::vector<float>{0.6f, 0.8f}, Json{{"n", 10}}));
    log = *fs::read_file(p + ".wal");
    ASSERT_TRUE(db->close());
  }
  write_bytes(p + ".wal", log);  // the log as it was before the save emptied it
  SearchConfig all = SearchConfig::for_search();
  all.top_k = 10;
  all.min_score = -1.0f;
  auto check = [&](Database<float>& db) {
    EXPECT_EQ(db.node_count(), 2u);
    const MemTable<float>& s = db.memtable->store;
    EXPECT_EQ(s.slot_count() - s.free_slots().size(), 2u);
    std::vector<std::uint64_t> live;
    for (std::uint64_t id : s.slot_ids())
      if (id != 0) live.push_back(id);
    std::sort(live.begin(), live.end());
    EXPECT_EQ(live, (std::vector<std::uint64_t>{1, 2}));
    auto hits = db.search_hybrid(std::nullopt, std::vector<float>{0.6f, 0.8f}, all);
    ASSERT_TRUE(hits.has_value());
    ASSERT_EQ(hits->size(), 2u);
    EXPECT_EQ((*hits)[0].id, 1u);
    EXPECT_EQ(json_compact((*hits)[0].payload), R"({"n":10})");
    EXPECT_EQ((*hits)[1].id, 2u);
  };
  {
    auto db = open_db(p, config_with_dim(2));
    ASSERT_TRUE(db);
    check(*db);
    ASSERT_TRUE(db->close());
  }
  auto db = open_db(p, config_with_dim(2));
  ASSERT_TRUE(db);
  check(*db);
}
