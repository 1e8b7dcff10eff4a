/*
 * Checks validate_tx_ops and the database's commit_ops on lists of transaction operations. The
 * validation table runs every case against one read-only store from sample_store, whose live ids
 * and next id decide which inserts collide and which link ends are missing. The commit tests open
 * a real database in a temporary directory, call commit_ops, and compare the in-memory store with
 * what raw_records reads back from the write-ahead log. Those records should form a begin/commit
 * pair around the applied records, written with a single sync, and refused lists should leave
 * neither log records nor store changes. The last test reopens the file to check that replay
 * rebuilds the same payloads.
 */
#include "database/transaction.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "database/database.hpp"
#include "engine_fixtures.hpp"
#include "io/fs.hpp"
#include "memtable_test_access.hpp"

using namespace vizodozav;
using namespace vizodozav::testing;

namespace {

// Largest id. Validation refuses it as a caller id because the id space is exhausted. MAX_ID - 1
// is accepted as a caller id, but it leaves no id for a later chosen insert.
constexpr std::uint64_t MAX_ID = std::numeric_limits<std::uint64_t>::max();

// A store of dimension 2 whose live nodes are 3, 7 and 8 and whose next id is 5... raised to 9.
MemTable<float> sample_store() {
  // Dimension 2, so the two-component vectors built by ins and ins_id are valid and a
  // three-component one is a dimension mismatch.
  MemTable<float> s(2);
  // EXPECT rather than ASSERT, since gtest's fatal assertions can only be used in functions
  // returning void.
  for (std::uint64_t id : {3, 7, 8}) EXPECT_TRUE(s.insert_with_id(id, std::vector<float>{1, 0}, Json()));
  // Chosen ids in the cases therefore start at 9: {ins(), ins_id(9)} collides on 9, and {ins(),
  // ins()} takes 9 and 10.
  MemTableTestAccess::next_id(s) = 9;
  return s;
}

// An insert without an id; the id is chosen from the store's next id.
TxInsert<float> ins() {
  return {{1, 0}, Json()};
}
// The same insert with a caller-chosen id, used to hit reserved, live, deleted and just-chosen
// ids.
TxInsertWithId<float> ins_id(std::uint64_t id) {
  return {id, {1, 0}, Json()};
}

// Every raw record of a log file, frames included, in file order.
std::vector<WalEntry<float>> raw_records(const std::string& wal_path) {
  // Each frame is read as a 4-byte length in host byte order, then len bytes of encoded entry,
  // then 4 further bytes that are skipped unchecked, so pos advances by len + 8.
  std::vector<WalEntry<float>> out;
  auto bytes = fs::read_file(wal_path);
  EXPECT_TRUE(bytes.has_value());
  std::size_t pos = Wal::HEADER_LEN;
  // Stops when fewer than 8 bytes remain, so a trailing partial frame header is never read.
  while (pos + 8 <= bytes->size()) {
    std::uint32_t len;
    std::memcpy(&len, bytes->data() + pos, 4);
    auto e = wal_decode_entry<float>(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes->data()) + pos + 4, len));
    EXPECT_TRUE(e.has_value());
    out.push_back(std::move(*e));
    pos += len + 8;
  }
  return out;
}

}  // namespace

// Each case gives an op list and the error kind it must fail with, and may add the exact message
// text and the offending id reported as the error's first number.
TEST(TransactionValidation, TableOfLists) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<TxOp<float>> ops;
    std::optional<ErrorKind> error;  // none: valid
    // Empty text skips the message check.
    std::string text = {};
    // 0 skips the id check. The id 0 case shows 0 is refused as a node id, so it never stands for
    // a real expected id.
    std::uint64_t error_id = 0;
  };
  std::vector<Case> cases;
  // The caller id 100 is above the next id 9, so the chosen ids follow it as 101 and 102 and
  // nothing collides.
  cases.push_back({"ids from the candidate and caller ids", {ins_id(100), ins(), ins()}, std::nullopt});
  // The first ins() takes 9, so the caller's 9 collides and the error names 9.
  cases.push_back(
      {"insert colliding with an assigned id", {ins(), ins_id(9)}, ErrorKind::NodeAlreadyExists, "", 9});
  cases.push_back({"live id", {ins_id(3)}, ErrorKind::NodeAlreadyExists, "", 3});
  // Deleting 7 first makes it a missing source, even though 7 is live in the store.
  cases.push_back({"edge from a deleted node",
                   {TxDelete{7}, TxUpsertEdge{7, 8, "r", 1.0f, Json()}},
                   ErrorKind::NodeNotFound,
                   "",
                   7});
  // The chosen id 9 counts as live for later operations in the same list.
  cases.push_back(
      {"edge to a node created earlier", {ins(), TxUpsertEdge{9, 3, "r", 1.0f, Json()}}, std::nullopt});
  // An end already linked in the list is checked again once a delete has taken it away.
  cases.push_back({"edge to a node linked, then deleted",
                   {TxUpsertEdge{3, 7, "r", 1.0f, Json()}, TxDelete{7}, TxUpsertEdge{3, 7, "s", 1.0f, Json()}},
                   ErrorKind::NodeNotFound,
                   "",
                   7});
  // Same as the case above, with the deleted node as the source of the second link.
  cases.push_back({"edge from a node linked, then deleted",
                   {TxUpsertEdge{7, 3, "r", 1.0f, Json()}, TxDelete{7}, TxUpsertEdge{7, 8, "r", 1.0f, Json()}},
                   ErrorKind::NodeNotFound,
                   "",
                   7});
  cases.push_back({"edge to a node linked, deleted and re-created",
                   {TxUpsertEdge{3, 7, "r", 1.0f, Json()}, TxDelete{7}, ins_id(7), TxUpsertEdge{3, 7, "r", 1.0f, Json()}},
                   std::nullopt});
  // Passes although the target never existed; the source 3 is live.
  cases.push_back({"unlink to an id that never existed", {TxUnlink{3, 12345}}, std::nullopt});
  cases.push_back({"unlink from a missing node", {TxUnlinkLabel{4, 3, "r"}}, ErrorKind::NodeNotFound, "", 4});
  cases.push_back({"id 0", {ins_id(0)}, ErrorKind::InvalidInput, "节点 ID 0 为内部保留值"});
  cases.push_back({"largest id", {ins_id(MAX_ID)}, ErrorKind::InvalidInput, "节点 ID 空间已耗尽"});
  // MAX_ID - 1 is accepted, but the following chosen insert would need MAX_ID, so the list fails
  // at the second op.
  cases.push_back({"insert after the largest id",
                   {ins_id(MAX_ID - 1), ins()},
                   ErrorKind::InvalidInput,
                   "节点 ID 空间已耗尽"});
  cases.push_back({"non-finite weight",
                   {TxUpsertEdge{3, 7, "r", inf, Json()}},
                   ErrorKind::InvalidInput,
                   "边权重必须是有限浮点数 (Edge weight must be finite)"});
  // The label limit is 65535 bytes: 65536 fails here and the 65535-byte case below passes.
  cases.push_back({"label over 65535 bytes",
                   {TxUpsertEdge{3, 7, std::string(65536, 'l'), 1.0f, Json()}},
                   ErrorKind::InvalidInput,
                   "边标签 UTF-8 长度不能超过 65535 字节"});
  cases.push_back(
      {"label of 65535 bytes", {TxUpsertEdge{3, 7, std::string(65535, 'l'), 1.0f, Json()}}, std::nullopt});
  cases.push_back({"wrong length", {TxInsert<float>{{1, 0, 0}, Json()}}, ErrorKind::DimensionMismatch});
  cases.push_back({"non-finite component",
                   {TxInsert<float>{{inf, 0}, Json()}},
                   ErrorKind::InvalidVector,
                   "向量包含 NaN 或 Infinity (Vector contains NaN or Infinity)"});
  cases.push_back(
      {"update of a missing node", {TxUpdateVector<float>{4, {1, 1}}}, ErrorKind::NodeNotFound, "", 4});
  // A one-component update of live node 3 fails on length, not on existence.
  cases.push_back({"update vector length", {TxUpdateVector<float>{3, {1}}}, ErrorKind::DimensionMismatch});
  // A deleted id may be created again once; afterwards it is live for the rest of the list.
  cases.push_back(
      {"re-create then update", {TxDelete{7}, ins_id(7), TxUpdatePayload{7, Json{{"a", 1}}}}, std::nullopt});
  cases.push_back(
      {"re-create twice", {TxDelete{7}, ins_id(7), ins_id(7)}, ErrorKind::NodeAlreadyExists, "", 7});
  // The second delete of 7 finds it already gone.
  cases.push_back({"delete twice", {TxDelete{7}, TxDelete{7}}, ErrorKind::NodeNotFound, "", 7});
  // ins() takes 9, which is then deleted and re-created by the caller. The self-link 9 to 9 is
  // valid.
  cases.push_back({"insert, delete, re-create",
                   {ins(), TxDelete{9}, ins_id(9), TxUpsertEdge{9, 9, "s", 1.0f, Json()}},
                   std::nullopt});
  // Ids chosen at commit in several runs, broken by a caller id further on: 9, 10, then 20, 21.
  cases.push_back({"edge between ids of two chosen runs",
                   {ins(), ins(), ins_id(20), ins(), TxUpsertEdge{10, 21, "r", 1.0f, Json()}},
                   std::nullopt});
  // 15 lies between the runs 9, 10 and 20, 21 and was never created.
  cases.push_back({"delete in the gap between chosen runs",
                   {ins(), ins(), ins_id(20), ins(), TxDelete{15}},
                   ErrorKind::NodeNotFound,
                   "",
                   15});
  // 10 was chosen by the second ins(), so the caller's 10 collides even though 20 broke the run.
  cases.push_back({"chosen id taken again by the caller",
                   {ins(), ins(), ins_id(20), ins(), ins_id(10)},
                   ErrorKind::NodeAlreadyExists,
                   "",
                   10});
  // 10 was chosen and then deleted, so the payload update finds it missing.
  cases.push_back({"chosen id deleted, then used",
                   {ins(), ins(), TxDelete{10}, TxUpdatePayload{10, Json()}},
                   ErrorKind::NodeNotFound,
                   "",
                   10});
  // As with live ids, a chosen id that was deleted can be re-created only once.
  cases.push_back({"chosen id deleted and re-created twice",
                   {ins(), ins(), TxDelete{10}, ins_id(10), ins_id(10)},
                   ErrorKind::NodeAlreadyExists,
                   "",
                   10});
  // Lists that create and remove no node have their ids checked all at once; the error must still be
  // the first failing operation's.
  cases.push_back({"links only: the first missing end in list order",
                   {TxUpsertEdge{3, 7, "r", 1.0f, Json()}, TxUpsertEdge{8, 6, "r", 1.0f, Json()},
                    TxUpsertEdge{5, 3, "r", 1.0f, Json()}},
                   ErrorKind::NodeNotFound,
                   "",
                   6});
  // List order decides the reported error: the bad weight in the first op wins over the missing
  // end 4 in the second.
  cases.push_back({"links only: a bad weight before a missing end",
                   {TxUpsertEdge{3, 7, "r", inf, Json()}, TxUpsertEdge{3, 4, "r", 1.0f, Json()}},
                   ErrorKind::InvalidInput,
                   "边权重必须是有限浮点数 (Edge weight must be finite)"});
  cases.push_back({"links only: a missing end before a bad weight",
                   {TxUpsertEdge{3, 4, "r", 1.0f, Json()}, TxUpsertEdge{3, 7, "r", inf, Json()}},
                   ErrorKind::NodeNotFound,
                   "",
                   4});
  // The id range here is nearly the whole id space, yet the missing end must still be reported
  // exactly as MAX_ID - 1.
  cases.push_back({"links only: a missing end far from the others",
                   {TxUpsertEdge{3, 7, "r", 1.0f, Json()}, TxUpsertEdge{8, MAX_ID - 1, "r", 1.0f, Json()}},
                   ErrorKind::NodeNotFound,
                   "",
                   MAX_ID - 1});
  // A mix that creates and deletes nothing, all on live ids 3, 7 and 8, passes.
  cases.push_back({"links, unlinks and updates of live nodes",
                   {TxUpsertEdge{3, 7, "r", 1.0f, Json()}, TxUnlink{8, 12345}, TxUpdatePayload{7, Json()},
                    TxUpdateVector<float>{8, {0, 1}}, TxUpsertEdge{8, 8, "s", 1.0f, Json()}},
                   std::nullopt});
  // In a links-only list, a wrong update length is still caught as DimensionMismatch.
  cases.push_back({"links and a wrong vector length",
                   {TxUpsertEdge{3, 7, "r", 1.0f, Json()}, TxUpdateVector<float>{8, {1}}},
                   ErrorKind::DimensionMismatch});

  // Validation only reads the store, so one const store serves every case.
  const MemTable<float> store = sample_store();
  for (const Case& c : cases) {
    auto r = validate_tx_ops<float>(store, c.ops);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      continue;
    }
    // ASSERT ends the whole test at the first case that passes when it should fail, since the
    // checks below read r.error().
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), *c.error) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text) << c.name;
    }
    if (c.error_id != 0) {
      EXPECT_EQ(r.error().number(0), c.error_id) << c.name;
    }
  }
}

// Ends far apart (a range much wider than the list) are checked through sorting instead of a bit per id.
TEST(TransactionValidation, LinksBetweenFarApartIdsAreChecked) {
  // Live ids 3, 2^40 and MAX_ID - 1 spread over almost the whole id space while the lists hold
  // only two or three links.
  MemTable<float> s(2);
  const std::uint64_t far = std::uint64_t{1} << 40;
  for (std::uint64_t id : {std::uint64_t{3}, far, MAX_ID - 1})
    ASSERT_TRUE(s.insert_with_id(id, std::vector<float>{1, 0}, Json()));
  const std::vector<TxOp<float>> good = {TxUpsertEdge{3, far, "r", 1.0f, Json()},
                                         TxUpsertEdge{MAX_ID - 1, 3, "r", 1.0f, Json()},
                                         TxUpsertEdge{far, far, "r", 1.0f, Json()}};
  EXPECT_TRUE(validate_tx_ops<float>(s, good).has_value());
  // far + 1 is next to a live id but is not one, so it is the id reported.
  const std::vector<TxOp<float>> bad = {TxUpsertEdge{3, far, "r", 1.0f, Json()},
                                        TxUpsertEdge{far + 1, 3, "r", 1.0f, Json()}};
  auto r = validate_tx_ops<float>(s, bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::NodeNotFound);
  EXPECT_EQ(r.error().number(0), far + 1);
}

TEST(TransactionValidation, ElementTypesTestFinitenessTheirOwnWay) {
  // A uint64 value is always finite, so a MAX_ID component is accepted.
  MemTable<std::uint64_t> words(2);
  std::vector<TxOp<std::uint64_t>> any{TxInsert<std::uint64_t>{{MAX_ID, 0}, Json()}};
  EXPECT_TRUE(validate_tx_ops<std::uint64_t>(words, any).has_value());
  // An f16 built from float infinity holds infinity and is refused as InvalidVector.
  MemTable<f16> halves(2);
  std::vector<TxOp<f16>> inf{TxInsert<f16>{{f16(std::numeric_limits<float>::infinity()), f16(0.0f)}, Json()}};
  auto r = validate_tx_ops<f16>(halves, inf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidVector);
}

TEST(TransactionCommit, AssignsIdsLogsOneFramedTransactionWithOneSync) {
  TempDir d;
  const std::string p = d.path("x.udb");
  DatabaseConfig c = config_with_dim(2);
  // Full sync mode, so the commit syncs; the hook below counts each sync.
  c.sync_mode = SyncMode::Full;
  auto db = open_db(p, c);
  ASSERT_TRUE(db);
  // Next id 5 is below the caller's 100, yet the chosen ids come after 100, as 101 and 102, and
  // the next id ends at 103.
  MemTableTestAccess::next_id(db->memtable->store) = 5;
  int syncs = 0;
  // The second hook replaces each fsync with a counted fsync_retry; the first hook is null.
  db->wal->wal.set_faults_for_testing({nullptr, [&](int fd) {
                                         ++syncs;
                                         return fs::fsync_retry(fd);
                                       }});
  std::vector<TxOp<float>> ops{ins_id(100), ins(), ins()};
  auto ids = db->commit_ops(std::move(ops));
  ASSERT_TRUE(ids.has_value()) << ids.error().message();
  EXPECT_EQ(*ids, (std::vector<std::uint64_t>{100, 101, 102}));
  // Three inserts are made durable with one sync, not one per record.
  EXPECT_EQ(syncs, 1);
  EXPECT_EQ(db->memtable->store.next_id(), 103u);
  EXPECT_FALSE(db->memtable->store.in_transaction());

  const auto records = raw_records(p + ".wal");
  // Begin, three inserts and commit give five framed records.
  ASSERT_EQ(records.size(), 5u);
  ASSERT_TRUE(std::holds_alternative<WalTxBegin>(records[0]));
  ASSERT_TRUE(std::holds_alternative<WalTxCommit>(records[4]));
  // Begin and commit carry the same transaction id.
  EXPECT_EQ(std::get<WalTxBegin>(records[0]).tx_id, std::get<WalTxCommit>(records[4]).tx_id);
  // The inserts are logged with their final ids: the caller's 100 first, then the chosen 102 last.
  EXPECT_EQ(std::get<WalInsert<float>>(records[1]).id, 100u);
  EXPECT_EQ(std::get<WalInsert<float>>(records[3]).id, 102u);

  // An empty list writes nothing and returns no ids.
  auto none = db->commit_ops({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // Still five records and one sync, so the empty commit wrote nothing and synced nothing.
  EXPECT_EQ(raw_records(p + ".wal").size(), 5u);
  EXPECT_EQ(syncs, 1);
}

TEST(TransactionCommit, RecreatedIdAndRefusedListsChangeNothing) {
  TempDir d;
  const std::string p = d.path("x.udb");
  auto db = open_db(p, config_with_dim(2));
  ASSERT_TRUE(db);
  // 7 and 8 are live with an edge from 7 to 8, so the delete in the list has an edge to remove.
  for (std::uint64_t id : {7, 8}) ASSERT_TRUE(db->insert_with_id(id, std::vector<float>{1, 0}, Json()));
  ASSERT_TRUE(db->upsert_edge(7, 8, "r", Json(), 1.0f));

  // Delete 7, create it again with a new vector and payload, then change it: all in one list.
  std::vector<TxOp<float>> ops{TxDelete{7}, TxInsertWithId<float>{7, {0, 1}, Json{{"v", 2}}},
                               TxUpdatePayload{7, Json{{"v", 3}}}};
  // Only inserts return ids; the delete and update add none, so the result is just 7.
  auto ids = db->commit_ops(std::move(ops));
  ASSERT_TRUE(ids.has_value()) << ids.error().message();
  EXPECT_EQ(*ids, std::vector<std::uint64_t>{7});
  StoreState state = store_state(*db);
  EXPECT_EQ(state[7].vector, (std::vector<float>{0, 1}));
  // The update after the re-creation wins over the inserted payload.
  EXPECT_EQ(state[7].payload, R"({"v":3})");
  EXPECT_TRUE(state[7].edges.empty());  // the delete removed the old edge

  // A second insert of the re-created id is refused: nothing logged, nothing applied.
  const auto records = raw_records(p + ".wal").size();
  // 8 is deleted, re-created, then inserted again; validation stops at the third op.
  std::vector<TxOp<float>> twice{TxDelete{8}, TxInsertWithId<float>{8, {0, 1}, Json()},
                                 TxInsertWithId<float>{8, {1, 1}, Json()}};
  auto r = db->commit_ops(std::move(twice));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::NodeAlreadyExists);
  EXPECT_EQ(r.error().number(0), 8u);
  // The refusal leaves the delete of 8 unapplied too, so the store equals the snapshot.
  EXPECT_EQ(store_state(*db), state);
  EXPECT_EQ(raw_records(p + ".wal").size(), records);

  // A payload over 8 MiB is refused after validation, before anything is logged.
  std::vector<TxOp<float>> big{TxUpdatePayload{7, Json(std::string(8388607, 'x'))}};
  // As serialized JSON, the 8388607 characters plus their two quotes make 8388609 bytes, one over
  // 8 MiB.
  r = db->commit_ops(std::move(big));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::PayloadTooLarge);
  EXPECT_EQ(store_state(*db), state);
}

TEST(TransactionCommit, ClosedLogRefusesAndChangesNothing) {
  TempDir d;
  auto db = open_db(d.path("x.udb"), config_with_dim(2));
  ASSERT_TRUE(db);
  // A log whose clear failed is closed: commits fail loudly and change nothing.
  db->wal->wal = Wal::closed_handle(db->path, SyncMode::Normal);
  std::vector<TxOp<float>> ops{ins()};
  auto r = db->commit_ops(std::move(ops));
  ASSERT_FALSE(r.has_value());
  // The commit fails with WalClosed instead of being applied in memory only.
  EXPECT_EQ(r.error().kind(), ErrorKind::WalClosed);
  // No node is added, and the next id is still 1, so the chosen id was not used up.
  EXPECT_EQ(db->node_count(), 0u);
  EXPECT_EQ(db->memtable->store.next_id(), 1u);
}

TEST(TransactionCommit, TheStoreHoldsWhatRecoveryWouldRebuild) {
  TempDir d;
  const std::string p = d.path("x.udb");
  // Compact payload text per committed id, captured before the database is dropped.
  std::map<std::uint64_t, std::string> committed;
  {
    auto db = open_db(p, config_with_dim(2));
    ASSERT_TRUE(db);
    // TxBuilder only collects ops; its ops vector is moved into commit_ops.
    TxBuilder<float> tx;
    const std::vector<float> v{1, 0};
    tx.insert(v, Json{{"n", 1}, {"x", 2.5}, {"s", "é"}});       // kept as it is
    tx.insert(v, Json{{"bad", std::nan("")}});                  // logged as null
    tx.insert(v, Json{{"neg", static_cast<std::int64_t>(7)}});  // logged as an unsigned 7
    auto ids = db->commit_ops(std::move(tx.ops));
    ASSERT_TRUE(ids.has_value());
    TxBuilder<float> link;
    // Infinity in edge metadata is turned into null as well, as NaN in a payload is.
    link.upsert_edge((*ids)[0], (*ids)[1], "r", Json{{"w", std::numeric_limits<double>::infinity()}}, 1.0f);
    ASSERT_TRUE(db->commit_ops(std::move(link.ops)).has_value());
    // Holds the memtable read lock while the store is read directly.
    ReadGuard r = read_or_recover(db->memtable->lock);
    const auto& store = db->memtable->store;
    EXPECT_TRUE(store.get_payload((*ids)[1])->at("bad").is_null());
    EXPECT_TRUE(store.get_payload((*ids)[2])->at("neg").is_number_unsigned());
    EXPECT_TRUE(store.get_edges((*ids)[0])[0].metadata.at("w").is_null());
    for (std::uint64_t id : *ids) committed[id] = json_compact(*store.get_payload(id));
  }  // dropped without close: the reopen replays the log
  // The reopen replays the log, so its payloads must match the texts captured in memory exactly.
  auto db = open_db(p, config_with_dim(2));
  ASSERT_TRUE(db);
  ReadGuard r = read_or_recover(db->memtable->lock);
  for (const auto& [id, text] : committed)
    EXPECT_EQ(json_compact(*db->memtable->store.get_payload(id)), text);
}
