// UQL mutations through a database: CREATE, SET, DELETE, DETACH DELETE committed as one transaction,
// the refusals, and the mends (combined SET assignments, detached deletes of linked nodes, edge
// metadata); plus readers of the values entry racing committed transactions.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "database/database.hpp"
#include "engine_fixtures.hpp"
#include "query/exec/database_uql.hpp"
#include "storage/shared_state.hpp"

namespace vizodozav::exec {
namespace {

using testing::config_with_dim;
using testing::open_db;
using testing::TempDir;

Json payload_of(Database<float>& db, std::uint64_t id) {
  ReadGuard g = read_or_recover(db.memtable->lock);
  const Json* p = db.memtable->store.get_payload(id);
  return p ? *p : Json("<none>");
}

// Copies the edge list under the read guard, so the result stays usable after the lock is
// released.
std::vector<Edge> edges_of(Database<float>& db, std::uint64_t id) {
  ReadGuard g = read_or_recover(db.memtable->lock);
  auto e = db.memtable->store.get_edges(id);
  return {e.begin(), e.end()};
}

// Records a failure as a test failure and returns an empty UqlMutation, so the rest of the test
// still runs.
UqlMutation mut(Database<float>& db, const std::string& text) {
  auto r = database_uql_mut(db, text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message());
  return r ? std::move(*r) : UqlMutation{};
}

TEST(UqlMutation, CreateNodesEdgesAndMetadata) {
  TempDir d;
  auto db = open_db(d.path("db"), config_with_dim(3));
  // In a fresh database the first created node gets id 1. Its payload holds the literal's
  // properties.
  auto r = mut(*db, R"(CREATE (a {name: "Alice", age: 30}))");
  EXPECT_EQ(r.affected, 1u);
  EXPECT_EQ(r.created_ids, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(payload_of(*db, 1), Json::parse(R"({"age": 30, "name": "Alice"})"));
  // affected 4 is three nodes (x=2, y=3 and the anonymous 4) plus one edge. The edge's weight
  // property becomes Edge::weight and the rest becomes metadata.
  r = mut(*db, "CREATE (x)-[:knows {since: 2020, weight: 0.5}]->(y), ()");
  EXPECT_EQ(r.affected, 4u);
  EXPECT_EQ(r.created_ids, (std::vector<std::uint64_t>{2, 3, 4}));
  auto e = edges_of(*db, 2);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].target_id, 3u);
  EXPECT_EQ(e[0].label, "knows");
  EXPECT_EQ(e[0].weight, 0.5f);
  EXPECT_EQ(e[0].metadata, Json::parse(R"({"since": 2020})"));  // the edge's other properties
  // Nodes 5 and 6. An edge without a label or properties stores an empty label and null metadata.
  r = mut(*db, "CREATE (p)-[]->(q)");
  ASSERT_EQ(edges_of(*db, 5).size(), 1u);
  EXPECT_EQ(edges_of(*db, 5)[0].label, "");
  EXPECT_TRUE(edges_of(*db, 5)[0].metadata.is_null());
  // MATCH binds from its first row only; a MATCH without rows creates its variables.
  r = mut(*db, R"(MATCH (a {name: "Alice"}) CREATE (a)-[:likes]->(b {k: 1}))");
  EXPECT_EQ(r.affected, 2u);
  EXPECT_EQ(r.created_ids, (std::vector<std::uint64_t>{7}));
  EXPECT_EQ(edges_of(*db, 1)[0].target_id, 7u);
  // Without rows both a and b are created as 8 and 9 with empty payloads, plus the edge: affected
  // 3.
  r = mut(*db, R"(MATCH (a {name: "Nobody"}) CREATE (a)-[:likes]->(b))");
  EXPECT_EQ(r.affected, 3u);
  EXPECT_EQ(r.created_ids, (std::vector<std::uint64_t>{8, 9}));
  EXPECT_EQ(payload_of(*db, 8), Json::object());
  // Both ends are bound (a=2, b=3), so only the edge 3→2 is created and no ids are reported.
  r = mut(*db, "MATCH (a {id: 2})-[:knows]->(b) CREATE (b)-[:back]->(a)");
  EXPECT_EQ(r.affected, 1u);
  EXPECT_TRUE(r.created_ids.empty());
  EXPECT_EQ(edges_of(*db, 3)[0].target_id, 2u);
}

TEST(UqlMutation, SetCombinesAssignmentsPerNode) {
  TempDir d;
  auto db = open_db(d.path("db"), config_with_dim(2));
  // Gives A=1, B=2 and C=3. Node 10 is then inserted directly with the non-object payload 5.
  mut(*db, R"(CREATE (a {name: "A"})-[:r]->(b {name: "B"}), (c {name: "C"}))");
  ASSERT_TRUE(db->insert_with_id(10, std::vector<float>{0, 0}, Json(5)));
  // Two assignments to one variable, and one node reached through two variables of a row.
  auto r = mut(*db, R"(MATCH (a {name: "A"}) SET a.x == 1, a.y == "two")");
  EXPECT_EQ(r.affected, 2u);
  EXPECT_EQ(payload_of(*db, 1), Json::parse(R"({"name": "A", "x": 1, "y": "two"})"));
  // One row binds a=1 and b=2. The three assignments count 3, and node 1 gets p and s together.
  r = mut(*db, R"(MATCH (a)-[:r]->(b) SET a.p == 1, b.q == 2, a.s == 3)");
  EXPECT_EQ(r.affected, 3u);
  EXPECT_EQ(payload_of(*db, 1), Json::parse(R"({"name": "A", "p": 1, "s": 3, "x": 1, "y": "two"})"));
  EXPECT_EQ(payload_of(*db, 2), Json::parse(R"({"name": "B", "q": 2})"));
  // A payload that is not an object stays, the update still counts.
  r = mut(*db, "MATCH (n {id: 10}) SET n.k == 1");
  EXPECT_EQ(r.affected, 1u);
  EXPECT_EQ(payload_of(*db, 10), Json(5));
  // No match and an unbound variable z both give 0 affected and no error.
  r = mut(*db, "MATCH (n {id: 99}) SET n.k == 1");
  EXPECT_EQ(r.affected, 0u);
  r = mut(*db, "MATCH (n {id: 1}) SET z.k == 1");
  EXPECT_EQ(r.affected, 0u);
}

TEST(UqlMutation, DeleteAndDetachDeleteLinkedNodesInBothOrders) {
  TempDir d;
  const std::string path = d.path("db");
  {
    auto db = open_db(path, config_with_dim(2));
    // Ids a1, b2, c3, d4, e5 with edges 1→2 and 3→4. The direct commit then adds 1→4 and 5→1.
    mut(*db, "CREATE (a {k: 1})-[:r]->(b {k: 2}), (c {k: 1})-[:r]->(d {k: 3}), (e {k: 5})");
    std::vector<TxOp<float>> link;
    link.emplace_back(TxUpsertEdge{1, 4, "r", 1.0f, Json()});
    link.emplace_back(TxUpsertEdge{5, 1, "r", 1.0f, Json()});
    ASSERT_TRUE(db->commit_ops(std::move(link)));
    // Node 5 is bound in one row per neighbour of node 1 but deleted once; a delete takes its edges.
    auto r = database_uql_mut(*db, "MATCH (x {id: 5})-[]->(a)-[]->(b) DELETE x");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->affected, 1u);
    EXPECT_EQ(db->node_count(), 4u);
    // Linked nodes, source before target and target before source: both succeed (each delete takes
    // the node's edges; no unlink of an edge to an already deleted node is attempted).
    r = database_uql_mut(*db, "MATCH (a {id: 1})-[:r]->(b {id: 2}) DETACH DELETE a, b");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->affected, 2u);
    // Here b=4 is deleted before its source a=3, which empties the store.
    r = database_uql_mut(*db, "MATCH (a {id: 3})-[:r]->(b) DETACH DELETE b, a");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->affected, 2u);
    EXPECT_EQ(db->node_count(), 0u);
    mut(*db, "CREATE (z {k: 7})");
    // The same variable listed twice in one DELETE removes the node once: affected 1.
    r = database_uql_mut(*db, "MATCH (a) DELETE a, a");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->affected, 1u);
    ASSERT_TRUE(db->close());
  }
  // Reopening after close shows that the deletes were made durable: the count stays 0.
  auto db = open_db(path, config_with_dim(2));
  EXPECT_EQ(db->node_count(), 0u);
}

TEST(UqlMutation, RefusalsLeaveEverythingUntouched) {
  TempDir d;
  const std::string path = d.path("db");
  {
    auto db = open_db(path, config_with_dim(2));
    mut(*db, "CREATE (a {k: 1})");
    struct Case {
      const char* text;
      ErrorKind kind;
      const char* needle;
    };
    // A read query is refused as ApiRemoved. The other cases are a parse error, SET without MATCH,
    // and a weight of 1e39, which is beyond float's range. An empty needle always matches, so
    // those cases check only the kind.
    const std::vector<Case> cases = {
        {"MATCH (a) RETURN a", ErrorKind::ApiRemoved, "uql_mut(read query)"},
        {"CREATE (a", ErrorKind::QueryParse, ""},
        {"SET a.x == 1", ErrorKind::QueryParse, "SET/DELETE requires a preceding MATCH clause"},
        {"CREATE (p)-[:r {weight: 1000000000000000000000000000000000000000.0}]->(q)", ErrorKind::InvalidInput, ""},
    };
    for (const auto& c : cases) {
      auto r = database_uql_mut(*db, c.text);
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().kind(), c.kind) << c.text << ": " << r.error().message();
      EXPECT_NE(r.error().message().find(c.needle), std::string::npos) << r.error().message();
    }
    // None of the refusals wrote anything, so only the first node remains.
    EXPECT_EQ(db->node_count(), 1u);
    ASSERT_TRUE(db->close());
    auto closed = database_uql_mut(*db, "CREATE (b)");
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind(), ErrorKind::DatabaseClosed);
  }
  // Read-only mode refuses uql_mut before parsing, yet ordinary queries still run.
  auto ro = open_db(path, config_with_dim(2, AccessMode::ReadOnly));
  auto r = database_uql_mut(*ro, "not even parsed");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::ReadOnly);
  EXPECT_NE(r.error().message().find("uql_mut"), std::string::npos);
  auto q = database_uql(*ro, "MATCH (a {k: 1}) RETURN a.k");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->size(), 1u);
}

TEST(ValuesEntry, ReadersSeeCommittedTransactionsWhole) {
  TempDir d;
  auto db = open_db(d.path("db"), config_with_dim(2));
  // Every committed state keeps the two v values summing to 100. Readers check that sum, so a
  // half-applied transaction would show up as a different total.
  mut(*db, "CREATE (a {v: 40}), (b {v: 60})");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto r = database_uql(*db, "MATCH (n) RETURN sum(n.v) AS s");
        if (!r || r->size() != 1 || std::get<double>(*(*r)[0].find("s")) != 100.0) ++bad;
        ++reads;
      }
    });
  // Commit i writes i%100 and 100 - i%100, for example 37 and 63. The loop runs at least 200
  // commits and goes on until readers have made 50 reads, stopping at 100000.
  for (int i = 0; i < 100000 && (i < 200 || reads.load() < 50); ++i) {
    std::vector<TxOp<float>> ops;
    ops.emplace_back(TxUpdatePayload{1, Json{{"v", i % 100}}});
    ops.emplace_back(TxUpdatePayload{2, Json{{"v", 100 - i % 100}}});
    ASSERT_TRUE(db->commit_ops(std::move(ops)));
  }
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

TEST(ValuesEntry, ConcurrentReadersOfAReopenedStoreAgree) {
  // Reopened, the payloads are text until first read: the readers race on their first parse.
  TempDir d;
  const std::string path = d.path("db");
  {
    auto db = open_db(path, config_with_dim(2));
    std::vector<TxOp<float>> ops;
    // 300 nodes with k = i % 5 and w = i, joined in a ring by r edges i→i%300+1.
    for (std::uint64_t i = 1; i <= 300; ++i)
      ops.emplace_back(TxInsertWithId<float>{i, {0.5f, 0.5f}, Json{{"k", i % 5}, {"w", i}}});
    for (std::uint64_t i = 1; i <= 300; ++i) ops.emplace_back(TxUpsertEdge{i, i % 300 + 1, "r", 1.0f, Json()});
    ASSERT_TRUE(db->commit_ops(std::move(ops)));
    ASSERT_TRUE(db->close());
  }
  auto db = open_db(path, config_with_dim(2));
  // Of 300 nodes, 60 have k == 2, and each has one incoming r edge, so the first query gives 60
  // rows. The FIND on k == 3 also gives 60.
  const std::vector<std::string> queries = {"MATCH (a)-[:r]->(b) WHERE b.k == 2 RETURN a.w, b.w",
                                            "FIND {k: 3} RETURN _.w", "MATCH (a {k: 1}) RETURN a.w, count(*) AS c"};
  std::vector<std::vector<std::vector<std::string>>> got(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (const auto& q : queries) {
        auto r = database_uql(*db, q);
        std::vector<std::string> rows;
        if (r)
          for (const auto& row : *r) {
            std::string text;
            // Every column is read as std::int64_t, and std::get throws if a value has another
            // type.
            for (const auto& [name, v] : row.columns) text += name + "=" + std::to_string(std::get<std::int64_t>(v)) + ";";
            rows.push_back(text);
          }
        got[t].push_back(rows);
      }
    });
  for (auto& th : threads) th.join();
  ASSERT_EQ(got[0].size(), 3u);
  EXPECT_EQ(got[0][0].size(), 60u);
  EXPECT_EQ(got[0][1].size(), 60u);
  // Thread 0's rows are the reference, and the other threads must match them row for row.
  for (int t = 1; t < 4; ++t) EXPECT_EQ(got[t], got[0]);
}

}  // namespace
}  // namespace vizodozav::exec
