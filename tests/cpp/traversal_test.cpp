/*
 * Tests spreading activation from search hits over a MemTable's graph, calling
 * expand_graph_with_labels through the expand wrapper with options gathered in Opts. Stores come
 * from line_store plus small edge lists. Expected scores are written as the same float expressions
 * the engine computes, so most checks compare exact values or bits. The expansion also reads and
 * writes per-node fatigue in the store, which the tests set and read through MemTableTestAccess.
 * Later tests check repeat_additions, which settles many rounds of float additions at once. Others
 * check that the level-skipping expansion gives the same bits as expand_walking_every_level and as
 * a plain ordered-map walk.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <random>

#include "graph/traversal.hpp"
#include "memtable_test_access.hpp"
#include "search_fixtures.hpp"

using namespace vizodozav;
using namespace vizodozav::testing;
using traversal::expand_graph_with_labels;

namespace {

struct Opts {
  // Number of levels to spread; 0 returns the seeds exactly as given.
  std::uint64_t depth = 1;
  bool degree = false;
  // Frontier cap: 0 keeps every node, otherwise only the cap best nodes of a level spread further.
  std::uint64_t cap = 0;
  bool fatigue = false;
  // When set, each target's gain is scaled by a sigmoid of the dot product of its vector with this
  // bias.
  std::optional<std::vector<float>> bias;
  // Share of each spreading node's activation sent back to the seeds at each level.
  float alpha = 0.0f;
  // Edges whose absolute weight is below this are ignored; a NaN minimum admits no edge.
  float min_w = 0.0f;
  // Unset follows every label; an empty list follows no edge at all.
  std::optional<std::vector<std::string>> labels;
  // Per-node limit on followed edges, keeping the strongest by absolute weight; 0 means no limit.
  std::uint64_t max_edges = 0;
  EdgeDirection dir = EdgeDirection::Out;
};

template <class T>
std::vector<SearchHit> expand(const MemTable<T>& s, std::vector<SearchHit> seeds, const Opts& o) {
  // Passes the options in the engine's parameter order, so each test sets only what it changes.
  return expand_graph_with_labels(s, std::move(seeds), o.depth, o.degree, o.cap, o.fatigue, o.bias, o.alpha, o.min_w,
                                  o.labels, o.max_edges, o.dir);
}

std::map<std::uint64_t, float> scores(const std::vector<SearchHit>& hits) {
  // Keyed by id so that checks do not depend on result order.
  std::map<std::uint64_t, float> m;
  for (const SearchHit& h : hits) m[h.id] = h.score;
  return m;
}

// Nodes 1..n with a 2-d vector each and payload {"n": id}.
MemTable<float> line_store(std::uint64_t n) {
  // Vectors are {1, id}; no edges are added here.
  MemTable<float> s(2);
  for (std::uint64_t id = 1; id <= n; ++id) {
    Json p = Json::object();
    p["n"] = id;
    add_node<float>(s, id, {1.0f, static_cast<float>(id)}, p);
  }
  return s;
}

// A payload different from the stored one, to tell whether a result kept the seed's payload.
SearchHit seed(std::uint64_t id, float score) { return SearchHit{id, score, Json("seed payload")}; }

}  // namespace

TEST(SpreadingActivation, DepthZeroOrNoSeedsReturnsTheSeedsUntouched) {
  MemTable<float> s = line_store(3);
  add_edge(s, 1, 2, 1.0f);
  // Node 1 is marked fatigued. With depth 0 the map must not change, even with fatigue on.
  MemTableTestAccess::fatigue(s)[1] = 1;
  // Seeds in unsorted order, with an id not in the store and a negative score; all come back
  // unchanged and in this order.
  const std::vector<SearchHit> seeds{seed(3, 0.2f), seed(1, 0.9f), seed(99, -1.0f)};
  Opts o;
  o.depth = 0;
  o.fatigue = true;
  const auto out = expand(s, seeds, o);
  ASSERT_EQ(out.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(out[i].id, seeds[i].id);
    EXPECT_EQ(out[i].score, seeds[i].score);
    EXPECT_EQ(out[i].payload, seeds[i].payload);
  }
  o.depth = 3;
  EXPECT_TRUE(expand(s, {}, o).empty());
  EXPECT_EQ(MemTableTestAccess::fatigue(s), (std::unordered_map<std::uint64_t, std::uint8_t>{{1, 1}}));
}

TEST(SpreadingActivation, InhibitionAndNegativeWeightsSubtractAlike) {
  MemTable<float> s = line_store(5);
  // Node 1's edges have absolute weights 0.5 and 0.5, so W = 1 and each target gets 0.5 of the
  // seed's 1. The inhibition label and the negative weight both negate that share.
  add_edge(s, 1, 2, 0.5f, "inhibition");
  add_edge(s, 1, 3, -0.5f);
  add_edge(s, 2, 4, 1.0f);  // 2 ends negative and must not spread
  add_edge(s, 3, 5, 1.0f);
  Opts o;
  o.depth = 3;
  const auto out = expand(s, {seed(1, 1.0f)}, o);
  const auto m = scores(out);
  // Only the seed and its two direct targets are returned. 3 also ends negative, so 5 is never
  // reached.
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m.at(2), -0.5f);
  EXPECT_EQ(m.at(3), -0.5f);
  EXPECT_EQ(m.at(1), 1.0f);
  // Result order: best first, equal scores by ascending id; payloads are the stored ones.
  EXPECT_EQ(ids_of(out), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(out[0].payload, *s.get_payload(1));
}

TEST(SpreadingActivation, EdgeCapKeepsTheStrongestAndNormalisesByTheirWeights) {
  MemTable<float> s = line_store(4);
  add_edge(s, 1, 2, 0.3f);
  add_edge(s, 1, 3, -0.9f);
  add_edge(s, 1, 4, 0.5f);
  Opts o;
  // Only the two strongest edges by absolute weight, -0.9 and 0.5, are followed. 0.3 is dropped,
  // and W counts only the kept edges.
  o.max_edges = 2;
  const auto m = scores(expand(s, {seed(1, 1.0f)}, o));
  EXPECT_FALSE(m.contains(2));
  const float w = 0.9f + 0.5f;  // W 1.4
  EXPECT_EQ(m.at(3), -1.0f * (1.0f * (0.9f / w)));
  EXPECT_EQ(m.at(4), 1.0f * (1.0f * (0.5f / w)));

  // min_edge_weight drops small edges; a NaN minimum admits none, so the energy goes back to the seed.
  o.max_edges = 0;
  // 0.5 is kept at the boundary and 0.3 is dropped, so 1, 3 and 4 are returned.
  o.min_w = 0.5f;
  EXPECT_EQ(scores(expand(s, {seed(1, 1.0f)}, o)).size(), 3u);
  // With no edge followed, the seed's unit comes back to it: 1 + 1 = 2.
  o.min_w = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(scores(expand(s, {seed(1, 1.0f)}, o)), (std::map<std::uint64_t, float>{{1, 2.0f}}));
}

TEST(SpreadingActivation, FrontierCapKeepsTheSmallerIdOnTies) {
  MemTable<float> s = line_store(6);
  add_edge(s, 1, 3, 1.0f);
  add_edge(s, 1, 2, 1.0f);
  add_edge(s, 2, 5, 1.0f);
  add_edge(s, 3, 6, 1.0f);
  Opts o;
  o.depth = 2;
  // Level 1 gives 2 and 3 each 0.5, since W = 2. Cap 1 keeps id 2 on the tie even though the edge
  // to 3 was added first, so only 2 spreads and reaches 5; 6 is never reached.
  o.cap = 1;
  const auto m = scores(expand(s, {seed(1, 1.0f)}, o));
  EXPECT_EQ(m.at(2), 0.5f);
  EXPECT_EQ(m.at(3), 0.5f);  // dropped from the frontier, still returned
  EXPECT_EQ(m.at(5), 0.5f);
  EXPECT_FALSE(m.contains(6));
}

TEST(SpreadingActivation, RestartSharesAndLabels) {
  MemTable<float> s = line_store(4);
  add_edge(s, 1, 3, 1.0f, "a");
  add_edge(s, 2, 4, 1.0f, "b");
  Opts o;
  // alpha 1: everything returns to the seeds, no neighbour is reached.
  o.alpha = 1.0f;
  // Depth 1 with alpha 1: node 1's 3 and node 2's 1 are each split by the shares and added onto
  // the seeds' initial scores.
  const auto all_back = scores(expand(s, {seed(1, 3.0f), seed(2, 1.0f)}, o));
  EXPECT_EQ(all_back.size(), 2u);
  // shares 0.75 / 0.25 of the 4.0 restarted
  EXPECT_EQ(all_back.at(1), 3.0f + 0.75f * 3.0f + 0.75f * 1.0f);
  EXPECT_EQ(all_back.at(2), 1.0f + 0.25f * 3.0f + 0.25f * 1.0f);

  // A repeated seed: initial activations add up, the share is the last occurrence's.
  o.alpha = 0.5f;
  o.labels = std::vector<std::string>{};  // no edge at all: energy goes back to the seeds
  const auto rep = scores(expand(s, {seed(1, 1.0f), seed(2, 1.0f), seed(1, 3.0f)}, o));
  EXPECT_EQ(rep.size(), 2u);
  // shares: total 5; node 1's last score 3 → 0.6, node 2 → 0.2. Node 1 spreads a = 4, node 2 a = 1.
  float n1 = 4.0f, n2 = 1.0f;
  const float s1 = 3.0f / 5.0f, s2 = 1.0f / 5.0f;
  // Each node's restarted half is added before its half that found no edge, in that order, because
  // the float sums must match bit for bit.
  for (float a : {4.0f, 1.0f}) {  // restart then returned energy, for node 1 then node 2
    n1 += s1 * (0.5f * a);
    n2 += s2 * (0.5f * a);
    n1 += s1 * (0.5f * a);
    n2 += s2 * (0.5f * a);
  }
  EXPECT_EQ(rep.at(1), n1);
  EXPECT_EQ(rep.at(2), n2);

  // Labels present: only matching edges are followed.
  o.alpha = 0.0f;
  // Node 1's only edge has label a, so its energy returns to the seeds. Node 2's edge b passes its
  // full 1 to node 4.
  o.labels = std::vector<std::string>{"b"};
  const auto lab = scores(expand(s, {seed(1, 1.0f), seed(2, 1.0f)}, o));
  EXPECT_FALSE(lab.contains(3));
  EXPECT_EQ(lab.at(4), 1.0f);

  // All seed scores non-positive: uniform shares; negative seeds do not spread but are returned.
  const auto neg = expand(s, {seed(1, -1.0f), seed(2, 0.0f)}, Opts{});
  // The zero seed does not spread either, so node 4 gets nothing.
  EXPECT_EQ(scores(neg), (std::map<std::uint64_t, float>{{1, -1.0f}, {2, 0.0f}}));
}

TEST(SpreadingActivation, BothDirectionsCountAMirroredEdgeOnce) {
  MemTable<float> s = line_store(3);
  add_edge(s, 1, 2, 1.0f);
  add_edge(s, 2, 1, 1.0f);
  add_edge(s, 3, 1, 2.0f);
  Opts o;
  o.dir = EdgeDirection::Both;
  const auto m = scores(expand(s, {seed(1, 1.0f)}, o));
  // Candidates of 1: out 1→2, in 2→1 (same neighbour, label, weight: once), in 3→1. W = 3.
  EXPECT_EQ(m.at(2), 1.0f * (1.0f / 3.0f));
  EXPECT_EQ(m.at(3), 1.0f * (2.0f / 3.0f));
  o.dir = EdgeDirection::In;
  // With In, seed 2 follows the edge from 1 backwards as its only candidate, so node 1 gets the
  // full 1.
  EXPECT_EQ(scores(expand(s, {seed(2, 1.0f)}, o)).at(1), 1.0f);
}

TEST(SpreadingActivation, DegreeDampingShrinksTheOutflow) {
  MemTable<float> s = line_store(4);
  add_edge(s, 1, 2, 1.0f);
  add_edge(s, 3, 2, 1.0f);
  add_edge(s, 4, 2, 1.0f);
  Opts o;
  o.degree = true;
  const auto m = scores(expand(s, {seed(1, 1.0f)}, o));
  // Node 2 has three edges, from 1, 3 and 4, giving a factor of 3 to the power -0.55. With a
  // single edge of weight 1, the score is that factor.
  const float d = 1.0f / std::pow(3.0f, 0.55f);
  EXPECT_EQ(m.at(2), 1.0f * (1.0f * ((1.0f * d) / 1.0f)));
}

TEST(SpreadingActivation, FatigueDampsMarkedNodesAndMarksTheTop) {
  MemTable<float> s = line_store(20);
  // Node 20's heavy edge keeps it among the first 15 even when damped (15 / W ties with node 15).
  for (std::uint64_t id = 2; id <= 20; ++id) add_edge(s, 1, id, id == 20 ? 100.0f : static_cast<float>(id));
  // 5 and 20 are fatigued and damped to 0.15 of their share; 7 has an explicit rested entry.
  MemTableTestAccess::fatigue(s)[5] = 1;
  MemTableTestAccess::fatigue(s)[20] = 1;
  MemTableTestAccess::fatigue(s)[7] = 0;
  Opts o;
  o.fatigue = true;
  const auto out = expand(s, {seed(1, 1.0f)}, o);
  const auto m = scores(out);
  const float total = 189.0f + 100.0f;  // 2 + ... + 19, then 100
  // The damped weight over the undamped total: 100 * 0.15 / 289 = 15/289.
  EXPECT_EQ(m.at(20), 1.0f * ((100.0f * 0.15f) / total));
  EXPECT_EQ(m.at(19), 1.0f * (19.0f / total));
  // Damped nodes end rested, even within the first 15; the first 15 others are marked.
  EXPECT_EQ(s.get_fatigue(20), 0);
  EXPECT_EQ(s.get_fatigue(5), 0);
  std::size_t marked = 0;
  // Seed 1, with score 1, is first in the output and counts among the first 15, so it is marked
  // too.
  for (std::size_t i = 0; i < out.size(); ++i) {
    const bool damped = out[i].id == 20 || out[i].id == 5;
    const bool in_top = i < 15;
    EXPECT_EQ(s.get_fatigue(out[i].id), (!damped && in_top) ? 1 : 0) << out[i].id;
    marked += s.get_fatigue(out[i].id);
  }
  EXPECT_EQ(marked, 14u);  // node 20 ranks inside the first 15 but was damped

  // A search reaching fewer than 15 nodes marks all that were not damped.
  MemTable<float> t = line_store(3);
  add_edge(t, 1, 2, 1.0f);
  MemTableTestAccess::fatigue(t)[2] = 1;
  expand(t, {seed(1, 1.0f)}, o);
  // The seed is marked, the damped node 2 is reset, and the unreached node 3 gets no entry at all.
  EXPECT_EQ(t.get_fatigue(1), 1);
  EXPECT_EQ(t.get_fatigue(2), 0);
  EXPECT_FALSE(MemTableTestAccess::fatigue(t).contains(3));
}

TEST(SpreadingActivation, PoisonedFatigueLockWritesNothing) {
  MemTable<float> s = line_store(3);
  add_edge(s, 1, 2, 1.0f);
  MemTableTestAccess::fatigue(s)[2] = 1;
  // With the fatigue lock poisoned, the expansion neither uses nor updates the marks.
  MemTableTestAccess::fatigue_lock(s).set_poisoned();
  Opts o;
  o.fatigue = true;
  const auto m = scores(expand(s, {seed(1, 1.0f)}, o));
  EXPECT_EQ(m.at(2), 1.0f);  // a poisoned map reads as rested
  // Node 2's mark is untouched and no node was newly marked.
  EXPECT_EQ(MemTableTestAccess::fatigue(s), (std::unordered_map<std::uint64_t, std::uint8_t>{{2, 1}}));
}

TEST(SpreadingActivation, BiasGateReadsEachElementType) {
  // Runs the same graph for float, f16 and uint64 elements; the component values 0, 1, 2 and 3 are
  // exact in all three.
  auto check = [](auto tag, auto make) {
    using T = decltype(tag);
    MemTable<T> s(2);
    add_node<T>(s, 1, make(0.0f, 0.0f));
    add_node<T>(s, 2, make(2.0f, 1.0f));
    add_node<T>(s, 3, make(0.0f, 3.0f));
    add_edge(s, 1, 2, 1.0f);
    add_edge(s, 1, 3, 1.0f);
    Opts o;
    o.bias = std::vector<float>{0.5f, -1.0f};
    const auto m = scores(expand(s, {seed(1, 1.0f)}, o));
    // The dot product is scaled by 1/sqrt(2) before the sigmoid.
    const float g = 1.0f / std::sqrt(2.0f);
    const auto gate = [&](float a, float b) {
      float dot = 0.0f;
      dot += 0.5f * a;
      dot += -1.0f * b;
      return 1.0f / (1.0f + std::exp(-dot * g));
    };
    // Node 2: dot = 0.5*2 - 1*1 = 0, so the gate is 0.5, and with W = 2 the score is 0.25. Node
    // 3's dot of -3 gives a gate below 0.5 and a smaller score.
    EXPECT_EQ(m.at(2), 1.0f * (((1.0f * 1.0f) * 1.0f) * gate(2.0f, 1.0f) / 2.0f));
    EXPECT_EQ(m.at(3), 1.0f * (((1.0f * 1.0f) * 1.0f) * gate(0.0f, 3.0f) / 2.0f));
  };
  check(float{}, [](float a, float b) { return std::vector<float>{a, b}; });
  check(f16{}, [](float a, float b) { return std::vector<f16>{f16(a), f16(b)}; });
  check(std::uint64_t{}, [](float a, float b) {
    return std::vector<std::uint64_t>{static_cast<std::uint64_t>(a), static_cast<std::uint64_t>(b)};
  });
}

TEST(SpreadingActivation, SameBitsWhateverTheEdgeInsertionOrder) {
  std::mt19937_64 rng(11);
  std::vector<std::tuple<std::uint64_t, std::uint64_t, float, std::string>> edges;
  const char* labels[] = {"a", "b", "inhibition"};
  // 400 draws with weights (k - 10)/7 for k in 0..20; self-loops and zero weights are dropped.
  for (int i = 0; i < 400; ++i) {
    const std::uint64_t u = rng() % 60 + 1, v = rng() % 60 + 1;
    const float w = static_cast<float>(static_cast<int>(rng() % 21) - 10) / 7.0f;
    if (u != v && w != 0.0f) edges.emplace_back(u, v, w, labels[rng() % 3]);
  }
  auto build = [&](bool reversed) {
    MemTable<float> s = line_store(60);
    auto list = edges;
    if (reversed) std::reverse(list.begin(), list.end());
    // Upserts of the same (source, target, label) keep the last weight: apply them in a fixed order first.
    std::map<std::tuple<std::uint64_t, std::uint64_t, std::string>, float> last;
    // last is filled from the unreversed list, so both stores end with the same final weight per
    // key.
    for (const auto& [u, v, w, l] : edges) last[{u, v, l}] = w;
    for (const auto& [u, v, w, l] : list) add_edge(s, u, v, last[{u, v, l}], l);
    return s;
  };
  // Identical edge sets that differ only in insertion order.
  const MemTable<float> a = build(false), b = build(true);
  Opts o;
  o.depth = 4;
  o.alpha = 0.15f;
  o.degree = true;
  o.dir = EdgeDirection::Both;
  // The edge and frontier caps force tie-breaking, which must not depend on insertion order.
  o.max_edges = 5;
  o.cap = 12;
  const std::vector<SearchHit> seeds{seed(1, 0.9f), seed(17, 0.4f), seed(33, 0.7f)};
  const auto ra = expand(a, seeds, o), rb = expand(b, seeds, o);
  ASSERT_EQ(ra.size(), rb.size());
  ASSERT_GT(ra.size(), 10u);
  for (std::size_t i = 0; i < ra.size(); ++i) {
    EXPECT_EQ(ra[i].id, rb[i].id) << i;
    // Scores are compared as bit patterns, so even a change in summation order would show.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(ra[i].score), std::bit_cast<std::uint32_t>(rb[i].score)) << i;
  }
}

// ---- levels that repeat are settled without walking them ----

namespace {

// Reference: n rounds, each adding every delta in order and rounding after each addition.
float add_n_times(float x, const std::vector<float>& deltas, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i)
    for (const float d : deltas) x = x + d;
  return x;
}

// Bit patterns make a NaN equal to an identical NaN and keep +0 and -0 apart.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

}  // namespace

TEST(RepeatAdditions, MatchesAdditionOneByOne) {
  using traversal::detail::repeat_additions;
  // Smallest positive subnormal float.
  const float sub = std::numeric_limits<float>::denorm_min();
  struct Case {
    const char* name;
    float x;
    std::vector<float> deltas;
  };
  // Starts and deltas that hit rounding ties, the spacing near 2^24, subnormals, overflow, NaN and
  // infinity.
  const Case cases[] = {
      {"one small delta", 0.0f, {0.001f}},
      {"ties on the spacing", 1.0f, {std::ldexp(1.0f, -24), std::ldexp(1.0f, -23)}},
      {"half spacing at 2^24", 16777000.0f, {0.5f, 1.0f}},
      {"big then small deltas", 1.0f, {1000.0f, -999.7f}},
      {"crossing zero upwards", -3.0f, {0.3f, 0.01f}},
      {"downwards", 5.0f, {-0.125f, -0.0001f}},
      {"subnormal steps", 0.0f, {sub, 3 * sub}},
      {"to infinity", 1e38f, {1e37f}},
      {"mixed signs", 0.5f, {0.75f, -0.7499f, 1e-7f}},
      {"a NaN delta", 1.0f, {1.0f, std::numeric_limits<float>::quiet_NaN()}},
      {"an infinite start", std::numeric_limits<float>::infinity(), {-1.0f}},
      {"nothing", 2.0f, {0.0f}},
  };
  for (const Case& c : cases) {
    // Counts from 0 up to 100000 cover both short and long repetitions.
    for (const std::uint64_t n : {0ull, 1ull, 2ull, 3ull, 7ull, 100ull, 4097ull, 100000ull}) {
      EXPECT_EQ(bits(repeat_additions(c.x, c.deltas, n)), bits(add_n_times(c.x, c.deltas, n))) << c.name << " n=" << n;
    }
  }
  // Random starts and deltas of mixed magnitudes and signs.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<float> mant(-1.0f, 1.0f);
  std::uniform_int_distribution<int> expo(-30, 10);
  for (int trial = 0; trial < 300; ++trial) {
    // Values below 2^10 in magnitude, from about 2^-30 upwards.
    const float x = std::ldexp(mant(rng), expo(rng));
    std::vector<float> deltas(1 + rng() % 4);
    for (float& d : deltas) d = std::ldexp(mant(rng), expo(rng));
    // Every third trial uses only positive deltas, so the sums grow steadily.
    if (trial % 3 == 0)
      for (float& d : deltas) d = std::fabs(d);
    const std::uint64_t n = 1 + rng() % 30000;
    ASSERT_EQ(bits(repeat_additions(x, deltas, n)), bits(add_n_times(x, deltas, n)))
        << "trial " << trial << " x=" << x << " n=" << n;
  }
}

TEST(RepeatAdditions, AnyCountEndsAtTheSameFixedPoint) {
  using traversal::detail::repeat_additions;
  // 1 + 0.001 again and again stops growing near 2^15, after some 33 million additions.
  float x = 1.0f;
  std::uint64_t steps = 0;
  // Counts additions until x + 0.001 rounds back to x; from there, every further addition leaves x
  // unchanged.
  for (float next = x + 0.001f; bits(next) != bits(x); next = x + 0.001f, ++steps) x = next;
  EXPECT_GT(steps, 1000000u);
  const std::vector<float> milli{0.001f}, one{1.0f}, huge{1e37f, 1e37f};
  // Any count at or past the fixed point, up to 2^64 - 1, must give the same x.
  for (const std::uint64_t n : {steps, steps + 1, std::uint64_t{1} << 40, ~std::uint64_t{0}})
    EXPECT_EQ(bits(repeat_additions(1.0f, milli, n)), bits(x)) << n;
  // Adding 1 stops at 2^24 = 16777216, where 16777217 is not representable and rounds back to
  // 16777216.
  EXPECT_EQ(repeat_additions(1.0f, one, ~std::uint64_t{0}), 16777216.0f);
  // Steps of 1e37 overflow to infinity, and further additions keep infinity.
  EXPECT_EQ(repeat_additions(0.0f, huge, ~std::uint64_t{0}), std::numeric_limits<float>::infinity());
}

namespace {

// Both walks on fresh copies of one store (fatigue changes the store), compared bit for bit.
template <class MakeStore>
void expect_same_at_every_depth(const char* name, MakeStore make, const std::vector<SearchHit>& seeds, Opts o,
                                const std::vector<std::uint64_t>& depths) {
  for (const std::uint64_t depth : depths) {
    // o is a copy, so setting its depth does not reach the caller.
    o.depth = depth;
    MemTable<float> a = make();
    MemTable<float> b = make();
    const auto skipped = expand(a, seeds, o);
    // The reference walks every one of the depth levels with the same options.
    const auto walked = traversal::detail::expand_walking_every_level(
        b, seeds, o.depth, o.degree, o.cap, o.fatigue, o.bias, o.alpha, o.min_w, o.labels, o.max_edges, o.dir);
    ASSERT_EQ(skipped.size(), walked.size()) << name << " depth " << depth;
    for (std::size_t i = 0; i < walked.size(); ++i) {
      ASSERT_EQ(skipped[i].id, walked[i].id) << name << " depth " << depth << " hit " << i;
      ASSERT_EQ(bits(skipped[i].score), bits(walked[i].score)) << name << " depth " << depth << " id " << walked[i].id;
    }
    // With fatigue on, both walks must also leave the same marks.
    if (o.fatigue) {
      EXPECT_EQ(MemTableTestAccess::fatigue(a), MemTableTestAccess::fatigue(b)) << name << " depth " << depth;
    }
  }
}

}  // namespace

TEST(SpreadingActivation, SkippedLevelsGiveTheResultOfWalkingEveryLevel) {
  // Depths mix small counts with larger, uneven ones such as 65, 333 and 4099.
  const std::vector<std::uint64_t> depths{1, 2, 3, 5, 8, 64, 65, 100, 333, 1000, 4099};
  {
    // A line whose end returns its energy to the seed, with a restart share.
    const auto make = [] {
      // Node 4 has no out-edge, so the energy reaching it goes back to the seeds at every level.
      MemTable<float> s = line_store(4);
      add_edge(s, 1, 2, 1.0f);
      add_edge(s, 2, 3, 0.5f);
      add_edge(s, 3, 4, 2.0f);
      return s;
    };
    Opts o;
    o.alpha = 0.15f;
    expect_same_at_every_depth("line", make, {seed(1, 1.0f)}, o, depths);
    o.alpha = 0.0f;
    expect_same_at_every_depth("line without restart", make, {seed(1, 0.7f), seed(3, 0.2f)}, o, depths);
  }
  {
    // Cycles of length 2 and 5: the frontier comes back every 2 and every 5 levels.
    const auto make = [] {
      MemTable<float> s = line_store(7);
      add_edge(s, 1, 2, 1.0f);
      add_edge(s, 2, 1, 1.0f);
      // Edges 3 to 4 and on to 7, then back to 3: the ring of five.
      for (std::uint64_t i = 3; i <= 7; ++i) add_edge(s, i, i == 7 ? 3 : i + 1, 1.0f);
      return s;
    };
    Opts o;
    expect_same_at_every_depth("cycles", make, {seed(1, 1.0f), seed(3, 0.3f)}, o, depths);
  }
  {
    // Rings of 100 and 70 nodes: the frontier comes back only after more levels than the recent ones
    // compared with each level, and after their product together.
    const auto make = [] {
      MemTable<float> s = line_store(170);
      for (std::uint64_t i = 1; i <= 100; ++i) add_edge(s, i, i == 100 ? 1 : i + 1, 1.0f);
      for (std::uint64_t i = 101; i <= 170; ++i) add_edge(s, i, i == 170 ? 101 : i + 1, 0.5f);
      return s;
    };
    Opts o;
    // Depths just below and at one lap of 100, then many laps.
    expect_same_at_every_depth("long ring", make, {seed(1, 1.0f)}, o, {99, 100, 201, 1000, 4099, 20011});
    expect_same_at_every_depth("two long rings", make, {seed(1, 1.0f), seed(101, 0.3f)}, o, {1000, 4099, 20011});
  }
  {
    // A random graph with labels, inhibition, both directions and every damping on.
    const auto make = [] {
      MemTable<float> s = line_store(40);
      std::mt19937_64 rng(11);
      // Weights k/50 - 0.3 for k in 0..99, with a zero replaced by 0.5. About one edge in seven is
      // inhibition.
      for (int i = 0; i < 120; ++i) {
        const std::uint64_t a = rng() % 40 + 1, b = rng() % 40 + 1;
        if (a == b) continue;
        const float w = static_cast<float>(rng() % 100) / 50.0f - 0.3f;
        add_edge(s, a, b, w == 0.0f ? 0.5f : w, rng() % 7 == 0 ? "inhibition" : "related");
      }
      // Node 5 starts fatigued, for the runs with fatigue on.
      MemTableTestAccess::fatigue(s)[5] = 1;
      return s;
    };
    Opts o;
    o.alpha = 0.1f;
    o.dir = EdgeDirection::Both;
    const std::vector<SearchHit> seeds{seed(1, 0.9f), seed(2, 0.5f), seed(3, 0.1f)};
    expect_same_at_every_depth("random", make, seeds, o, depths);
    // The second run turns on every damping and both caps.
    o.degree = true;
    o.fatigue = true;
    o.bias = std::vector<float>{0.5f, -0.1f};
    o.cap = 7;
    o.max_edges = 3;
    expect_same_at_every_depth("random, damped and capped", make, seeds, o, depths);
    o.alpha = 0.0f;
    o.dir = EdgeDirection::Out;
    o.labels = std::vector<std::string>{"related"};
    expect_same_at_every_depth("random, out, labelled", make, seeds, o, depths);
  }
}

TEST(SpreadingActivation, AnyDepthEnds) {
  MemTable<float> s = line_store(3);
  add_edge(s, 1, 2, 1.0f);
  add_edge(s, 2, 3, 1.0f);
  add_edge(s, 3, 1, 1.0f);
  Opts o;
  // Depth 2^64 - 1 can only finish by settling repeated levels instead of walking them.
  o.depth = ~std::uint64_t{0};
  // One unit goes round the triangle: every node gains 1 every three levels until f32 stops counting.
  const auto m = scores(expand(s, {seed(1, 1.0f)}, o));
  // Each node saturates at 2^24, where adding 1 no longer changes a float.
  EXPECT_EQ(m, (std::map<std::uint64_t, float>{{1, 16777216.0f}, {2, 16777216.0f}, {3, 16777216.0f}}));
  o.alpha = 0.5f;
  o.dir = EdgeDirection::Both;
  // With restart and both directions, the scores must still end finite and above 1.
  for (const auto& [id, score] : scores(expand(s, {seed(1, 1.0f), seed(2, 0.25f)}, o)))
    EXPECT_TRUE(std::isfinite(score) && score > 1.0f) << id;
}

TEST(SpreadingActivation, AnyDepthEndsOnALongRing) {
  // The unit goes round 100 nodes, so the frontier repeats only every 100 levels.
  MemTable<float> s = line_store(100);
  for (std::uint64_t i = 1; i <= 100; ++i) add_edge(s, i, i == 100 ? 1 : i + 1, 1.0f);
  Opts o;
  o.depth = ~std::uint64_t{0};
  const auto m = scores(expand(s, {seed(1, 1.0f)}, o));
  ASSERT_EQ(m.size(), 100u);
  // Every node saturates at 2^24, as on the triangle.
  for (const auto& [id, score] : m) EXPECT_EQ(score, 16777216.0f) << id;
}

namespace {

// The expansion written out plainly with ordered maps (outgoing edges, no damping, gate or fatigue), for
// comparing bit for bit with the engine when many seeds share the restart.
std::map<std::uint64_t, float> plain_walk(
    const std::map<std::uint64_t, std::vector<std::tuple<std::string, std::uint64_t, float>>>& out,
    const std::vector<SearchHit>& seeds, std::uint64_t depth, float alpha, std::size_t cap, std::size_t max_edges) {
  // Total of the positive seed scores; non-positive seeds get no share from it.
  float total = 0.0f;
  for (const SearchHit& s : seeds) total += s.score > 0.0f ? s.score : 0.0f;
  std::map<std::uint64_t, float> share, acc, frontier;
  for (const SearchHit& s : seeds)
    share[s.id] = total > 0.0f ? (s.score > 0.0f ? s.score : 0.0f) / total : 1.0f / static_cast<float>(seeds.size());
  // Repeated seeds add their scores into both the result and the first frontier.
  for (const SearchHit& s : seeds) {
    acc[s.id] += s.score;
    frontier[s.id] += s.score;
  }
  for (std::uint64_t level = 0; level < depth; ++level) {
    std::map<std::uint64_t, float> next;
    // Sends an amount to every seed by its share, in ascending seed id order, and counts it in
    // both the next level and the result.
    const auto restart = [&](float amount) {
      for (const auto& [s, sh] : share) {
        next[s] += sh * amount;
        acc[s] += sh * amount;
      }
    };
    // Nodes spread in ascending id order, and only with positive activation.
    for (const auto& [node, a] : frontier) {
      if (a <= 0.0f) continue;
      restart(alpha * a);
      const float e = (1.0f - alpha) * a;
      if (e <= 0.0f) continue;
      std::vector<std::tuple<std::string, std::uint64_t, float>> c;
      if (const auto it = out.find(node); it != out.end()) c = it->second;
      // Candidates are sorted by absolute weight descending, then by target id, then by label.
      std::stable_sort(c.begin(), c.end(), [](const auto& x, const auto& y) {
        if (std::fabs(std::get<2>(x)) != std::fabs(std::get<2>(y))) return std::fabs(std::get<2>(x)) > std::fabs(std::get<2>(y));
        if (std::get<1>(x) != std::get<1>(y)) return std::get<1>(x) < std::get<1>(y);
        return std::get<0>(x) < std::get<0>(y);
      });
      if (max_edges > 0 && c.size() > max_edges) c.resize(max_edges);
      // A node with no followed edge returns its spreading energy through the restart.
      if (c.empty()) {
        restart(e);
        continue;
      }
      float sum_w = 0.0f;
      for (const auto& [l, v, w] : c) sum_w += std::fabs(w);
      for (const auto& [l, v, w] : c) {
        // An inhibition label or a negative weight subtracts.
        const float sign = (l == "inhibition" || w < 0.0f) ? -1.0f : 1.0f;
        const float d = sign * (e * (std::fabs(w) / sum_w));
        next[v] += d;
        acc[v] += d;
      }
    }
    // Only finite positive values join the next frontier; negative nodes stay only in the result.
    std::vector<std::pair<std::uint64_t, float>> kept;
    for (const auto& [id, v] : next)
      if (std::isfinite(v) && v > 0.0f) kept.emplace_back(id, v);
    if (cap > 0 && kept.size() > cap) {
      // A stable sort over id-ordered entries, so under the cap equal values keep the smaller id.
      std::stable_sort(kept.begin(), kept.end(), [](const auto& x, const auto& y) { return x.second > y.second; });
      kept.resize(cap);
    }
    frontier = std::map<std::uint64_t, float>(kept.begin(), kept.end());
    // Stops early once nothing can spread.
    if (frontier.empty()) break;
  }
  return acc;
}

}  // namespace

TEST(SpreadingActivation, ManySeedsSumAsAPlainWalkDoes) {
  // Most nodes are seeds, and seeds pass energy to each other over edges as well as through the restart.
  std::mt19937_64 rng(5);
  MemTable<float> s = line_store(150);
  std::map<std::uint64_t, std::vector<std::tuple<std::string, std::uint64_t, float>>> out;
  std::map<std::tuple<std::uint64_t, std::uint64_t, std::string>, float> edges;
  const char* labels[] = {"a", "b", "inhibition"};
  // 450 draws with weights (k - 7)/5 for k in 0..20 and three labels. Self-loops are allowed, and
  // the map keeps the last weight per source, target and label.
  for (int i = 0; i < 450; ++i) {
    const std::uint64_t u = rng() % 150 + 1, v = rng() % 150 + 1;
    const float w = static_cast<float>(static_cast<int>(rng() % 21) - 7) / 5.0f;
    if (w != 0.0f) edges[{u, v, labels[rng() % 3]}] = w;
  }
  // Edges go into the store and the reference in map order, one per key.
  for (const auto& [key, w] : edges) {
    const auto& [u, v, l] = key;
    add_edge(s, u, v, w, l);
    out[u].emplace_back(l, v, w);
  }
  std::vector<SearchHit> seeds;
  // About two thirds of the nodes, from 150 down, become seeds with scores k/40 - 0.2, some of
  // them negative.
  for (std::uint64_t id = 150; id >= 1; --id)
    if (rng() % 3 != 0) seeds.push_back(seed(id, static_cast<float>(rng() % 100) / 40.0f - 0.2f));
  seeds.push_back(seed(seeds.front().id, 0.5f));  // a repeated seed adds up
  // Depths 1, 4 and 40, each with no frontier cap and with a cap of 50, all with restart 0.15 and
  // at most four edges per node.
  for (const std::uint64_t depth : {1u, 4u, 40u}) {
    for (const std::size_t cap : {std::size_t{0}, std::size_t{50}}) {
      Opts o;
      o.depth = depth;
      o.alpha = 0.15f;
      o.cap = cap;
      o.max_edges = 4;
      const auto want = plain_walk(out, seeds, depth, o.alpha, cap, o.max_edges);
      const auto got = scores(expand(s, seeds, o));
      // The same set of nodes, including those that end negative.
      ASSERT_EQ(got.size(), want.size()) << depth << " " << cap;
      for (const auto& [id, v] : want) {
        ASSERT_TRUE(got.count(id)) << id;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got.at(id)), std::bit_cast<std::uint32_t>(v))
            << "node " << id << " depth " << depth << " cap " << cap;
      }
    }
  }
}
