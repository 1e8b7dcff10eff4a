// The store's memory estimate is kept up to date by its mutations instead of being counted on every read
// (every search records it). These tests hold the running figure against a full recount after every kind
// of change the store knows: writes, removals, payload and vector updates, edges, the text and property
// indexes, the graph index, first parses of loaded payloads, saves, reloads and compaction.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "database/index_methods.hpp"
#include "database/node_writes.hpp"
#include "engine_fixtures.hpp"
#include "memtable_test_access.hpp"
#include "storage/memtable.hpp"

using namespace vizodozav;
using namespace vizodozav::testing;

namespace {

constexpr std::size_t kDim = 8;

std::vector<float> random_vector(std::mt19937_64& rng) {
  std::normal_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> v(kDim);
  for (float& x : v) x = unit(rng);
  return v;
}

// Payloads of every shape the indexes and the estimate treat differently.
Json random_payload(std::mt19937_64& rng) {
  switch (rng() % 6) {
    case 0:
      return Json::object();
    case 1:
      return Json(static_cast<std::uint64_t>(rng() % 100));
    case 2:
      return Json{{"k", static_cast<std::uint64_t>(rng() % 7)}, {"tag", "t" + std::to_string(rng() % 5)}};
    case 3:
      return Json{{"k", "s" + std::to_string(rng() % 9)}, {"list", Json::array({1, 2, rng() % 3})}};
    case 4:
      return Json{{"tag", std::string(rng() % 40, 'x')}, {"nested", {{"a", rng() % 2 == 0}}}};
    default:
      return Json(nullptr);
  }
}

template <class T>
void expect_running_equals_recount(Database<T>& db, const std::string& after) {
  ReadGuard g = read_or_recover(db.memtable->lock);
  const MemTable<T>& s = db.memtable->store;
  ASSERT_EQ(s.estimated_memory_bytes(), s.recount_memory_bytes()) << "after " << after;
}

// One random change through the database's own write paths; returns its name for the failure message.
std::string random_change(Database<float>& db, std::mt19937_64& rng, std::uint64_t& next_id) {
  const std::uint64_t some = 1 + rng() % next_id;
  switch (rng() % 12) {
    case 0:
    case 1:
    case 2:
      (void)insert_node_with_id<float>(db, next_id++, random_vector(rng), random_payload(rng));
      return "insert";
    case 3:
      (void)delete_node(db, some);
      return "delete";
    case 4:
      (void)update_node_payload(db, some, random_payload(rng));
      return "payload update";
    case 5:
      (void)update_node_vector<float>(db, some, random_vector(rng));
      return "vector update";
    case 6:
      (void)link(db, some, 1 + rng() % next_id, rng() % 2 == 0 ? "a" : "b", 0.5f);
      return "link";
    case 7: {
      const std::string label = "a";
      (void)unlink_edges(db, some, 1 + rng() % next_id, rng() % 2 == 0 ? &label : nullptr);
      return "unlink";
    }
    case 8:
      (void)index_text(db, some, "alpha beta " + std::to_string(rng() % 20));
      return "text";
    case 9:
      (void)index_keyword(db, some, "kw" + std::to_string(rng() % 4));
      return "keyword";
    case 10: {
      // A transaction mixing kinds, applied as one batch.
      std::vector<TxOp<float>> ops;
      ops.emplace_back(TxInsertWithId<float>{next_id++, random_vector(rng), random_payload(rng)});
      ops.emplace_back(TxUpsertEdge{next_id - 1, some, "c", 1.0f, Json{{"w", 1}}});
      (void)db.commit_ops(std::move(ops));
      std::vector<TxOp<float>> more;
      more.emplace_back(TxDelete{next_id - 1});
      (void)db.commit_ops(std::move(more));
      return "transaction";
    }
    default: {
      // A reader's first look at a payload parses it (after a load, payloads are held as text).
      ReadGuard g = read_or_recover(db.memtable->lock);
      for (int i = 0; i < 5; ++i) (void)db.memtable->store.get_payload(1 + rng() % next_id);
      return "payload reads";
    }
  }
}

}  // namespace

TEST(MemoryEstimate, RunningFigureEqualsRecountThroughWritesLoadsAndCompaction) {
  TempDir d;
  const std::string p = d.path("m.udb");
  DatabaseConfig config = config_with_dim(kDim);
  config.load_text_index = true;
  std::mt19937_64 rng(7);
  std::uint64_t next_id = 1;
  auto db = open_db(p, config);
  ASSERT_TRUE(db);
  while (next_id <= 40)
    (void)insert_node_with_id<float>(*db, next_id++, random_vector(rng), random_payload(rng));
  expect_running_equals_recount(*db, "the first inserts");

  const std::string k = "k", tag = "tag";
  for (int round = 0; round < 6; ++round) {
    for (int step = 0; step < 60; ++step) {
      const std::string what = random_change(*db, rng, next_id);
      expect_running_equals_recount(*db, what + " in round " + std::to_string(round));
      if (::testing::Test::HasFatalFailure()) return;
    }
    switch (round) {
      case 0:
        ASSERT_TRUE(create_property_index(*db, PropertyIndexKind::Hash, std::span(&k, 1)).has_value());
        ASSERT_TRUE(create_property_index(*db, PropertyIndexKind::Bitmap, std::span(&tag, 1)).has_value());
        break;
      case 1: {
        ASSERT_TRUE(create_property_index(*db, PropertyIndexKind::Ordered, std::span(&tag, 1)).has_value());
        const std::string both[] = {"k", "tag"};
        ASSERT_TRUE(create_property_index(*db, PropertyIndexKind::Composite, both).has_value());
        // The graph index: inserts and updates from now on also change it.
        WriteGuard w = write_or_recover(db->memtable->lock);
        db->memtable->store.build_duroro_impl();
        ASSERT_TRUE(db->memtable->store.duroro().has_value());
        break;
      }
      case 2:
        ASSERT_TRUE(db->compact().has_value());
        break;
      case 3:
        ASSERT_TRUE(drop_property_index(*db, PropertyIndexKind::Bitmap, std::span(&tag, 1)).has_value());
        ASSERT_TRUE(db->flush().has_value());
        break;
      default:
        break;
    }
    expect_running_equals_recount(*db, "the end of round " + std::to_string(round));
    // Reload: payloads come back as text, the indexes from their files.
    ASSERT_TRUE(db->close().has_value());
    db.reset();
    db = open_db(p, config);
    ASSERT_TRUE(db);
    expect_running_equals_recount(*db, "reopening after round " + std::to_string(round));
  }
}

TEST(MemoryEstimate, GraphIndexUpperLayersAreFollowedByInserts) {
  // Levels above 0 are drawn per inserted id; enough inserts after a flat build grow the upper layers.
  MemTable<float> t(kDim);
  std::mt19937_64 rng(3);
  for (std::uint64_t id = 1; id <= 2000; ++id)
    ASSERT_TRUE(t.insert_with_id(id, random_vector(rng), Json()).has_value());
  t.build_duroro_impl();
  ASSERT_TRUE(t.duroro().has_value());
  EXPECT_EQ(t.duroro()->memory_bytes(), t.duroro()->recount_memory_bytes());
  // A quarter of dirty positions would discard the index: stay well below.
  for (std::uint64_t id = 2001; id <= 2400; ++id) {
    ASSERT_TRUE(t.insert_with_id(id, random_vector(rng), Json{{"i", id}}).has_value());
    if (id % 5 == 0) {
      ASSERT_TRUE(t.update_vector(id - 1, random_vector(rng)).has_value());
    }
    ASSERT_TRUE(t.duroro().has_value());
    ASSERT_EQ(t.duroro()->memory_bytes(), t.duroro()->recount_memory_bytes()) << id;
    ASSERT_EQ(t.estimated_memory_bytes(), t.recount_memory_bytes()) << id;
  }
  // The index file's reader leaves the figure to be counted on first use.
  ASSERT_TRUE(t.duroro().has_value());
  ASSERT_FALSE(t.duroro()->upper_layers().empty()) << "the inserts reached layer 1";
  TempDir d;
  ASSERT_TRUE(t.duroro()->save_to_file(d.path("i.duroro")).has_value());
  auto loaded = DuROro::load_from_file(d.path("i.duroro"));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->memory_bytes(), t.duroro()->memory_bytes());
}

// Texts and keywords, one at a time as a stream of index calls each followed by a search would add them:
// the store follows the text index's figure through each one (it stays known, so no reader recounts the
// whole index) and the figure equals a recount. Keywords that differ only in case share one listing.
TEST(MemoryEstimate, TextsAndKeywordsKeepTheTextIndexFigure) {
  MemTable<float> t(kDim);
  std::mt19937_64 rng(11);
  for (std::uint64_t id = 1; id <= 30; ++id)
    ASSERT_TRUE(t.insert_with_id(id, random_vector(rng), Json()).has_value());
  ASSERT_EQ(t.estimated_memory_bytes(), t.recount_memory_bytes());
  const std::string keywords[] = {"Alpha", "alpha", "ÄRGER", "ärger", "beta gamma", "x", ""};
  for (int step = 0; step < 200; ++step) {
    const std::uint64_t id = 1 + rng() % 35;  // ids past 30 are not live: nothing changes
    std::string what;
    if (rng() % 2 == 0) {
      what = "text";
      t.index_text(id, "term" + std::to_string(rng() % 15) + " Term" + std::to_string(rng() % 40));
    } else {
      what = "keyword";
      t.index_keyword(id, keywords[rng() % std::size(keywords)] + (rng() % 3 == 0 ? std::to_string(step) : ""));
    }
    ASSERT_TRUE(MemTableTestAccess::text_index_bytes_known(t)) << what << " at step " << step;
    ASSERT_EQ(t.estimated_memory_bytes(), t.recount_memory_bytes()) << what << " at step " << step;
  }
  EXPECT_EQ(t.text_index().keyword_ids().count("alpha"), 1u);
  EXPECT_EQ(t.text_index().keyword_ids().count("Alpha"), 0u);
}
