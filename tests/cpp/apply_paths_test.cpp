// The three ways a logged change reaches the store (single writes, transaction commits, replay of the
// log at open) leave byte-identical saved images for the same sequence of writes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "database/node_writes.hpp"
#include "database/transaction.hpp"
#include "engine_fixtures.hpp"
#include "file_bytes.hpp"

using namespace vizodozav;
using namespace vizodozav::testing;

namespace {

using Ops = std::vector<TxOp<float>>;

// Mostly valid writes over a small id range, with some that each path refuses (missing nodes, taken ids,
// non-finite vectors) so that refusals are compared too.
Ops random_writes(unsigned seed, std::size_t n) {
  std::mt19937_64 rng(seed);
  auto pick = [&](std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
  };
  auto vector = [&] {
    std::vector<float> v{static_cast<float>(pick(0, 9)), static_cast<float>(pick(0, 9)) / 4.0f};
    if (pick(0, 40) == 0) v[1] = std::numeric_limits<float>::quiet_NaN();
    return v;
  };
  auto payload = [&] {
    Json p = Json::object();
    p["n"] = pick(0, 5);
    if (pick(0, 1)) p["tag"] = std::string(1, static_cast<char>('a' + pick(0, 3)));
    return p;
  };
  const std::string labels[] = {"a", "b", "related"};
  Ops ops;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t a = pick(1, 30), b = pick(1, 30);
    switch (pick(0, 8)) {
      case 0:
      case 1:
        ops.emplace_back(TxInsert<float>{vector(), payload()});
        break;
      case 2:
        ops.emplace_back(TxInsertWithId<float>{pick(1, 40), vector(), payload()});
        break;
      case 3:
      case 4: {
        Json meta = pick(0, 1) ? Json() : Json::object({{"w", pick(0, 3)}});
        ops.emplace_back(TxUpsertEdge{a, b, labels[pick(0, 2)], static_cast<float>(pick(1, 4)), meta});
        break;
      }
      case 5:
        ops.emplace_back(pick(0, 1) ? TxOp<float>{TxUnlink{a, b}} : TxOp<float>{TxUnlinkLabel{a, b, labels[pick(0, 2)]}});
        break;
      case 6:
        ops.emplace_back(TxDelete{a});
        break;
      case 7:
        ops.emplace_back(TxUpdatePayload{a, payload()});
        break;
      default:
        ops.emplace_back(TxUpdateVector<float>{a, vector()});
        break;
    }
  }
  return ops;
}

// One write through the single-write entry points (refusals ignored: every path refuses the same).
void write_single(Database<float>& db, const TxOp<float>& op) {
  std::visit(
      [&](const auto& o) {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, TxInsert<float>>) {
          (void)insert_node<float>(db, o.vector, o.payload);
        } else if constexpr (std::is_same_v<O, TxInsertWithId<float>>) {
          (void)db.insert_with_id(o.id, o.vector, o.payload);
        } else if constexpr (std::is_same_v<O, TxUpsertEdge>) {
          (void)db.upsert_edge(o.src, o.dst, o.label, o.metadata, o.weight);
        } else if constexpr (std::is_same_v<O, TxUnlink>) {
          (void)unlink_edges<float>(db, o.src, o.dst, nullptr);
        } else if constexpr (std::is_same_v<O, TxUnlinkLabel>) {
          (void)unlink_edges<float>(db, o.src, o.dst, &o.label);
        } else if constexpr (std::is_same_v<O, TxDelete>) {
          (void)delete_node<float>(db, o.id);
        } else if constexpr (std::is_same_v<O, TxUpdatePayload>) {
          (void)update_node_payload<float>(db, o.id, o.payload);
        } else {
          (void)update_node_vector<float>(db, o.id, o.vector);
        }
      },
      op);
}

test_support::Bytes saved_image(Database<float>& db, const std::string& path) {
  EXPECT_TRUE(db.flush_inner().has_value());
  return test_support::read_bytes(path);
}

}  // namespace

TEST(ApplyPaths, SingleWritesCommitsAndReplayLeaveTheSameImage) {
  for (unsigned seed : {1u, 2u, 3u}) {
    const Ops ops = random_writes(seed, 400);
    TempDir d;
    const std::string single = d.path("single.udb"), committed = d.path("tx.udb"), replayed = d.path("replay.udb");

    auto a = open_db(single, config_with_dim(2));
    ASSERT_TRUE(a);
    for (const auto& op : ops) write_single(*a, op);

    auto b = open_db(committed, config_with_dim(2));
    ASSERT_TRUE(b);
    for (const auto& op : ops) (void)b->commit_ops(Ops{op});

    {
      auto c = open_db(replayed, config_with_dim(2));
      ASSERT_TRUE(c);
      for (const auto& op : ops) write_single(*c, op);
    }  // dropped without close: the log keeps every write
    auto c = open_db(replayed, config_with_dim(2));
    ASSERT_TRUE(c);

    EXPECT_EQ(store_state(*a), store_state(*b)) << "seed " << seed;
    EXPECT_EQ(store_state(*a), store_state(*c)) << "seed " << seed;
    const auto image = saved_image(*a, single);
    ASSERT_FALSE(image.empty());
    EXPECT_TRUE(image == saved_image(*b, committed)) << "seed " << seed;
    EXPECT_TRUE(image == saved_image(*c, replayed)) << "seed " << seed;
  }
}

// A batch long enough to have its payload texts made on the data-parallel pool and its log records
// encoded in pieces leaves the same store and image as single inserts and as the replay of its log, and
// every stored payload text is the compact text of the stored value.
TEST(ApplyPaths, LongBatchLeavesTheSameImageAsSingleInsertsAndReplay) {
  const std::size_t n = 5000;
  auto payload = [](std::size_t i) -> Json {
    switch (i % 6) {
      case 0:
        return Json{{"title", "document " + std::to_string(i)}, {"tags", Json::array({"a", "b"})}};
      case 1:
        return Json(-static_cast<std::int64_t>(i));
      case 2:
        return Json{{"x", std::numeric_limits<double>::quiet_NaN()}, {"y", 0.1 * static_cast<double>(i)}};
      case 3:
        return Json();
      case 4:
        return Json{{"ü", Json{{"deep", Json::array({1u, 2u, Json::object()})}}}};
      default:
        return Json(std::string(300 + i % 50, 'p'));
    }
  };
  auto vector = [](std::size_t i) { return std::vector<float>{static_cast<float>(i), 0.25f}; };
  TempDir d;
  const std::string single = d.path("single.udb"), batch = d.path("batch.udb");

  auto a = open_db(single, config_with_dim(2));
  ASSERT_TRUE(a);
  for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(insert_node<float>(*a, vector(i), payload(i)));

  std::vector<std::vector<float>> vectors;
  for (std::size_t i = 0; i < n; ++i) vectors.push_back(vector(i));
  {
    auto b = open_db(batch, config_with_dim(2));
    ASSERT_TRUE(b);
    Ops ops;
    for (std::size_t i = 0; i < n; ++i)
      ops.emplace_back(TxInsert<float>{LogVector<float>::view_of(vectors[i]), payload(i)});
    auto ids = b->commit_ops(std::move(ops));
    ASSERT_TRUE(ids);
    ASSERT_EQ(ids->size(), n);
    EXPECT_EQ(store_state(*a), store_state(*b));
    {
      ReadGuard r(b->memtable->lock);
      for (const auto& [id, entry] : b->memtable->store.payloads())
        ASSERT_EQ(entry.raw_json(), json_compact(entry.get())) << id;
    }
  }  // dropped without close: reopening replays the batch from the log
  auto c = open_db(batch, config_with_dim(2));
  ASSERT_TRUE(c);
  EXPECT_EQ(store_state(*a), store_state(*c));
  const auto image = saved_image(*a, single);
  ASSERT_FALSE(image.empty());
  EXPECT_TRUE(image == saved_image(*c, batch));
}
