/*
 * Checks the graph statistics a MemTable<float> computes: node and edge counts, isolated nodes,
 * per-label figures, average and maximum degrees and two eight-bucket degree histograms, plus
 * their JSON form. It also checks that graph_stats and cross_modal_stats results are cached
 * against the table's change counter, with MemTableTestAccess reading and altering the caches and
 * their lock. The cross-modal tests call cross_modal_stats_with through test_sources. Its lookup
 * answers only for the field "tag" and counts its calls, and its density callback returns whatever
 * density_answer holds. These counters and density_answer live at file scope, so they carry over
 * from one test to the next.
 */
#include "storage/graph_stats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>

#include "memtable_test_access.hpp"
#include "storage/cross_modal_stats.hpp"
#include "storage/memtable.hpp"

using namespace vizodozav;

namespace {
using Table = MemTable<float>;

// Each node gets the vector (id, 1) and, unless one is given, an empty object payload. On failure
// the ASSERT ends only this helper.
void insert(Table& t, std::uint64_t id, Json payload = Json::object()) {
  std::vector<float> v = {float(id), 1};
  ASSERT_TRUE(t.insert_with_id(id, v, std::move(payload)).has_value()) << id;
}
// Upserts s→d with weight 1.0 and no properties. Linking the same source, target and label again
// updates the edge in place instead of adding one.
void link(Table& t, std::uint64_t s, std::uint64_t d, const std::string& label = "related") {
  ASSERT_TRUE(t.upsert_edge(s, d, label, Json(), 1.0f).has_value()) << s << "->" << d;
}

// Pairs the i-th count with the i-th entry of DEGREE_BUCKET_BOUNDS, so buckets({}) is the all-zero
// histogram.
std::vector<DegreeBucket> buckets(std::array<std::uint64_t, 8> counts) {
  std::vector<DegreeBucket> out;
  for (std::size_t i = 0; i < 8; ++i) out.push_back({DEGREE_BUCKET_BOUNDS[i], counts[i]});
  return out;
}
}  // namespace

TEST(GraphStats, EmptyStoreHasZerosAndEightEmptyBuckets) {
  Table t(2);
  const GraphStats s = t.graph_stats();
  EXPECT_EQ(s.node_count, 0u);
  EXPECT_EQ(s.edge_count, 0u);
  EXPECT_EQ(s.isolated_node_count, 0u);
  EXPECT_EQ(s.avg_out_degree, 0.0);
  EXPECT_EQ(s.avg_in_degree, 0.0);
  EXPECT_TRUE(s.label_stats.empty());
  EXPECT_EQ(s.out_degree_histogram, buckets({}));
  EXPECT_EQ(s.in_degree_histogram, buckets({}));

  const Json j = graph_stats_to_json(s);
  for (const char* key :
       {"node_count", "edge_count", "isolated_node_count", "label_count", "avg_out_degree", "avg_in_degree",
        "max_out_degree", "max_in_degree", "label_stats", "out_degree_histogram", "in_degree_histogram"})
    EXPECT_TRUE(j.contains(key)) << key;
  // The JSON holds exactly the eleven listed keys, even for an empty store.
  EXPECT_EQ(j.size(), 11u);
  EXPECT_TRUE(j["avg_out_degree"].is_number_float());
  EXPECT_TRUE(j["edge_count"].is_number_unsigned());
  EXPECT_TRUE(j["label_stats"].is_object());
  ASSERT_EQ(j["in_degree_histogram"].size(), 8u);
  // The last bucket's bound is the largest uint64 value and stays an unsigned JSON number.
  EXPECT_EQ(j["in_degree_histogram"][7]["upper_bound"].get<std::uint64_t>(), 18446744073709551615ull);
  // Bucket members print in key order, node_count before upper_bound; bucket 6 is bounded by 64.
  EXPECT_EQ(json_compact(j["out_degree_histogram"][6]), R"({"node_count":0,"upper_bound":64})");
}

TEST(GraphStats, DegreesFallInInclusiveBuckets) {
  struct Case {
    std::uint64_t degree;
    std::uint64_t bound;
  };
  // Bounds run 0, 1, 2, 4, 8, 16, 64 and max, and each is inclusive. So 4 lands in bucket 4 and 5
  // in bucket 8, 17 through 64 share bucket 64, and 65 falls into the last bucket.
  const Case cases[] = {
      {0, 0},  {1, 1},   {2, 2},   {3, 4},   {4, 4},   {5, 8},           {8, 8},
      {9, 16}, {16, 16}, {17, 64}, {32, 64}, {64, 64}, {65, UINT64_MAX}, {UINT64_MAX, UINT64_MAX}};
  for (const Case& c : cases) {
    const auto h = degree_histogram({c.degree});
    ASSERT_EQ(h.size(), 8u);
    // Only the bucket whose bound matches the case holds the single node.
    for (const DegreeBucket& b : h) EXPECT_EQ(b.node_count, b.upper_bound == c.bound ? 1u : 0u) << c.degree;
  }
}

TEST(GraphStats, CountsLabelsIsolationAndDegrees) {
  Table t(2);
  for (std::uint64_t id = 1; id <= 6; ++id) insert(t, id);
  link(t, 1, 2, "a");
  link(t, 1, 3, "a");
  link(t, 2, 3, "a");
  link(t, 5, 4, "b");
  link(t, 5, 6, "b");
  ASSERT_TRUE(t.unlink(5, 6).has_value());  // node 6 keeps an in-degree entry holding 0
  ASSERT_EQ(t.edges().in_degrees().at(6), 0u);

  const GraphStats s = t.graph_stats();
  EXPECT_EQ(s.node_count, 6u);
  EXPECT_EQ(s.edge_count, 4u);
  // 4 has only incoming edges, 3 too: not isolated. 6 has neither (its in-degree entry holds 0).
  EXPECT_EQ(s.isolated_node_count, 1u);
  EXPECT_EQ(s.label_count, 2u);
  // Label "a" has three edges, from sources 1 and 2 into targets 2 and 3. Label "b" keeps only 5→4
  // once 5→6 is unlinked.
  EXPECT_EQ(s.label_stats.at("a"), (LabelStats{3, 2, 2}));
  EXPECT_EQ(s.label_stats.at("b"), (LabelStats{1, 1, 1}));
  // This is 4 edges over 6 nodes. Each edge adds one to an out-degree and one to an in-degree, so
  // the two averages are equal.
  EXPECT_DOUBLE_EQ(s.avg_out_degree, 4.0 / 6.0);
  EXPECT_EQ(s.avg_in_degree, s.avg_out_degree);
  EXPECT_EQ(s.max_out_degree, 2u);
  EXPECT_EQ(s.max_in_degree, 2u);
  // out-degrees 2,1,0,0,1,0; in-degrees 0,1,2,1,0,0
  EXPECT_EQ(s.out_degree_histogram, buckets({3, 2, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(s.in_degree_histogram, buckets({3, 2, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(graph_stats_to_json(s)["label_stats"]["a"]["distinct_source_count"], 2u);
}

TEST(GraphStats, CachedUntilTheChangeCounterMoves) {
  Table t(2);
  for (std::uint64_t id = 1; id <= 3; ++id) insert(t, id);
  link(t, 1, 2);
  const GraphStats first = t.graph_stats();
  // The cache holds the change counter it was computed at, paired with the stats.
  ASSERT_TRUE(MemTableTestAccess::graph_stats_cache(t).has_value());
  EXPECT_EQ(MemTableTestAccess::graph_stats_cache(t)->first, t.change_counter());
  EXPECT_EQ(t.graph_stats(), first);

  // A repeated call is served from the cache, not recomputed.
  MemTableTestAccess::graph_stats_cache(t)->second.node_count = 999;
  // The planted 999 comes back, which only a cache hit can produce.
  EXPECT_EQ(t.graph_stats().node_count, 999u);

  // The in-place edge update moves the counter without clearing the cache: the stale entry is ignored.
  ASSERT_TRUE(t.upsert_edge(1, 2, "related", Json(), 3.0f).has_value());
  ASSERT_TRUE(MemTableTestAccess::graph_stats_cache(t).has_value());
  // The recomputation replaces the planted 999 with the real count of 3.
  EXPECT_EQ(t.graph_stats().node_count, 3u);

  // Every other change empties the cache.
  link(t, 2, 3);
  // A new edge clears the entry outright instead of leaving it stale.
  EXPECT_FALSE(MemTableTestAccess::graph_stats_cache(t).has_value());
  EXPECT_EQ(t.graph_stats().edge_count, 2u);

  // A poisoned cache lock is used like a healthy one.
  MemTableTestAccess::graph_stats_lock(t).set_poisoned();
  link(t, 3, 1);
  EXPECT_EQ(t.graph_stats().edge_count, 3u);
  // Even through the poisoned lock, the stats are recomputed with the new edge 3→1 and stored
  // again.
  EXPECT_TRUE(MemTableTestAccess::graph_stats_cache(t).has_value());
}

// ---------------------------------------------------------------- cross-modal statistics

namespace {
// Counts calls to the lookup source across the whole file, so tests compare differences, never
// absolute values.
std::atomic<int> lookups{0};
std::atomic<int> density_calls{0};
// Records the size of the id span last passed to the density source.
std::size_t density_ids_seen = 0;
// The density source returns this unchanged. Tests reset it because it persists between tests.
std::optional<std::pair<double, std::uint64_t>> density_answer;

// Stands in for a hash index on "tag" (the only indexed field); arrays and objects are not indexable.
CrossModalSources<float> test_sources() {
  CrossModalSources<float> s;
  // Reports no index (nullopt) for any field but "tag" and for array or object values. Otherwise
  // it returns the matching ids sorted ascending, which may be empty.
  s.lookup = [](const Table& t, const std::string& field,
                const Json& value) -> std::optional<std::vector<std::uint64_t>> {
    ++lookups;
    if (field != "tag" || value.is_array() || value.is_object()) return std::nullopt;
    auto ids = t.find_nodes_by_field(field, value);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  s.density = [](const Table&, std::span<const std::uint64_t> ids) {
    ++density_calls;
    density_ids_seen = ids.size();
    return density_answer;
  };
  return s;
}

std::optional<CrossModalStats> stats(const Table& t, const std::string& field, const Json& value) {
  // Built once and shared by every call in the file.
  static const auto sources = test_sources();
  return cross_modal_stats_with(t, field, value, sources);
}

Json tag(const char* v) {
  return Json{{"tag", v}};
}
}  // namespace

// Covers an unindexed field, array and object values, and a value with no matches. Each result is
// absent, is looked up again on the second call, and leaves the cache empty.
TEST(CrossModalStats, AbsentWithoutAnIndexOrAMatchAndNeverCached) {
  Table t(2);
  insert(t, 1, tag("x"));
  for (const auto& [field, value] : std::vector<std::pair<std::string, Json>>{{"other", Json("x")},
                                                                              {"tag", Json::array({"x"})},
                                                                              {"tag", Json::object()},
                                                                              {"tag", Json("nobody")}}) {
    const int before = lookups;
    EXPECT_FALSE(stats(t, field, value).has_value()) << field << value.dump();
    EXPECT_FALSE(stats(t, field, value).has_value());
    EXPECT_EQ(lookups - before, 2) << "an absent result is computed again";
  }
  EXPECT_TRUE(MemTableTestAccess::cross_modal_cache(t).empty());
}

TEST(CrossModalStats, StoreAnswersThroughItsHashPropertyIndex) {
  Table t(2);
  insert(t, 1, tag("x"));
  insert(t, 2, tag("x"));
  insert(t, 3, tag("y"));
  link(t, 1, 3);
  // The store's own sources find no hash index on "tag" until one is registered below.
  EXPECT_FALSE(t.cross_modal_stats("tag", Json("x")).has_value()) << "no hash index on the field";
  ASSERT_TRUE(MemTableTestAccess::property_indexes(t).register_hash("tag", t.payload_source()).has_value());
  auto r = t.cross_modal_stats("tag", Json("x"));
  ASSERT_TRUE(r.has_value());
  // Both nodes tagged "x" are sampled.
  EXPECT_EQ(r->sampled, 2u);
  EXPECT_DOUBLE_EQ(r->degree_skew, 0.5 / (1.0 / 3.0));  // sample mean 1/2 against the graph's 1/3
  EXPECT_FALSE(r->vector_density_skew.has_value());     // no DuROro index
  EXPECT_FALSE(t.cross_modal_stats("tag", Json("nobody")).has_value());
  EXPECT_FALSE(t.cross_modal_stats("tag", Json::array({"x"})).has_value());
}

TEST(CrossModalStats, SkewFigures) {
  density_answer.reset();
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;  // over nodes 1..4; nodes 1 and 3 tagged "x"
    double degree_skew;
    double fanout_skew;
  };
  // Each skew divides the sample figure by the graph figure. With no edges at all, both skews are
  // 1.0. When the tagged nodes have no out-edges but other nodes do, both skews fall to 0.
  const Case cases[] = {
      {"no edges", {}, 1.0, 1.0},
      {"matches without out-edges", {{2, 1}, {4, 1}}, 0.0, 0.0},
      {"every node out-degree 2", {{1, 2}, {1, 3}, {2, 3}, {2, 4}, {3, 4}, {3, 1}, {4, 1}, {4, 2}}, 1.0, 1.0},
      // degrees 1:3, 2:1, 3:0, 4:0. Global mean 1, global fan-out (9+1)/4 = 2.5; sample {1,3}: mean 1.5,
      // fan-out 9/3 = 3.
      {"skewed", {{1, 2}, {1, 3}, {1, 4}, {2, 1}}, 1.5, 1.2},
  };
  for (const Case& c : cases) {
    Table t(2);
    insert(t, 1, tag("x"));
    insert(t, 2, tag("y"));
    insert(t, 3, tag("x"));
    insert(t, 4, tag("y"));
    for (auto [s, d] : c.edges) link(t, s, d);
    auto r = stats(t, "tag", Json("x"));
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_DOUBLE_EQ(r->degree_skew, c.degree_skew) << c.name;
    EXPECT_DOUBLE_EQ(r->fanout_skew, c.fanout_skew) << c.name;
    EXPECT_EQ(r->sampled, 2u) << c.name;
    // generation records the change counter at which the figures were computed.
    EXPECT_EQ(r->generation, t.change_counter()) << c.name;
    EXPECT_FALSE(r->vector_density_skew.has_value());
    // With no density figure, the JSON carries an explicit null for vector_density_skew.
    const Json j = graph_stats_to_json(*r);
    EXPECT_TRUE(j["vector_density_skew"].is_null());
    EXPECT_TRUE(j["degree_skew"].is_number_float());
    EXPECT_EQ(j["sampled"], 2u);
  }
}

TEST(CrossModalStats, DegreesFromTheFirst1024MatchesWhileDensitySeesAll) {
  Table t(2);
  // The lookup sorts ids ascending, so the first 1024 matches are ids 1..1024, and none of them
  // has an out-edge.
  for (std::uint64_t id = 1; id <= 5000; ++id) insert(t, id, tag("x"));
  insert(t, 5001, tag("y"));
  // Only nodes after the first 1024 matches have out-edges.
  for (std::uint64_t id = 1025; id <= 5000; ++id) link(t, id, 5001);
  density_answer = std::pair{0.75, 900};
  auto r = stats(t, "tag", Json("x"));
  ASSERT_TRUE(r.has_value());
  // The density source is handed all 5000 matched ids, not just the 1024-id sample.
  EXPECT_EQ(density_ids_seen, 5000u);
  // A sample mean out-degree of 0 against a positive graph mean gives 0 for both skews.
  EXPECT_EQ(r->degree_skew, 0.0);
  EXPECT_EQ(r->fanout_skew, 0.0);
  EXPECT_EQ(r->sampled, 900u);  // min(1024, positions the density measure sampled)
  EXPECT_EQ(r->vector_density_skew, 0.75);

  density_answer.reset();
  // Node 1 gains out-degree 1. With the density answer gone, sampled falls back to the full
  // 1024-node degree sample.
  link(t, 1, 2);  // a change: recomputed
  r = stats(t, "tag", Json("x"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->sampled, 1024u);
  EXPECT_GT(r->degree_skew, 0.0);
}

TEST(CrossModalStats, CachedPerFieldAndValueTextUntilAChange) {
  density_answer.reset();
  Table t(2);
  insert(t, 1, Json{{"tag", 1}});
  insert(t, 2, Json{{"tag", 1.0}});
  link(t, 1, 2);
  const int before = lookups;
  // The cache key is the field together with the value's compact JSON text.
  auto a = stats(t, "tag", Json(1));
  auto b = stats(t, "tag", Json(1));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(lookups - before, 1) << "second call served from the cache";
  // 1 and 1.0 have different JSON texts: separate entries.
  ASSERT_TRUE(stats(t, "tag", Json(1.0)).has_value());
  EXPECT_EQ(MemTableTestAccess::cross_modal_cache(t).size(), 2u);
  // Keys order as strings, and "1" sorts before "1.0".
  EXPECT_EQ(MemTableTestAccess::cross_modal_cache(t).begin()->first, (std::pair<std::string, std::string>{"tag", "1"}));

  // An in-place update moves the counter only: the entry is stale and recomputed with the new counter.
  ASSERT_TRUE(t.upsert_edge(1, 2, "related", Json(), 2.0f).has_value());
  auto c = stats(t, "tag", Json(1));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->generation, t.change_counter());
  EXPECT_NE(c->generation, a->generation);
  // Any other change empties the cache.
  link(t, 2, 1);
  EXPECT_TRUE(MemTableTestAccess::cross_modal_cache(t).empty());
}
