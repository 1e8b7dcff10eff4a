// The edge store against a plain model of its lists: random upserts, unlinks and node removals on a few
// hubs (long out-lists, which find their duplicates through the per-node lookup) and many small nodes
// (scanned lists) must leave exactly the out-lists, incoming source lists, in-degrees and label index the
// model holds, in the same order, and report the same upsert outcomes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "storage/edge_store.hpp"

namespace vizodozav {
namespace {

// The obvious implementation: linear scans everywhere.
struct ModelEdges {
  std::map<std::uint64_t, std::vector<Edge>> out;
  std::map<std::uint64_t, std::vector<std::uint64_t>> incoming;
  std::map<std::string, std::vector<EdgeStore::Pair>> labels;

  EdgeStore::UpsertResult upsert(std::uint64_t s, std::uint64_t t, const std::string& label, float w) {
    auto& list = out[s];
    for (Edge& e : list) {
      if (e.target_id != t || e.label != label) continue;
      if (e.weight == w) return EdgeStore::UpsertResult::Unchanged;
      e.weight = w;
      return EdgeStore::UpsertResult::Updated;
    }
    list.push_back(Edge{t, label, w, Json()});
    auto& inc = incoming[t];
    if (std::find(inc.begin(), inc.end(), s) == inc.end()) inc.push_back(s);
    labels[label].emplace_back(s, t);
    return EdgeStore::UpsertResult::Added;
  }
  void unlink(std::uint64_t s, std::uint64_t t) {
    auto it = out.find(s);
    if (it == out.end()) return;
    if (std::erase_if(it->second, [&](const Edge& e) { return e.target_id == t; }) == 0) return;
    for (auto& [_, pairs] : labels) std::erase(pairs, EdgeStore::Pair{s, t});
    std::erase(incoming[t], s);
  }
  void unlink_label(std::uint64_t s, std::uint64_t t, const std::string& label) {
    auto it = out.find(s);
    if (it == out.end()) return;
    if (std::erase_if(it->second, [&](const Edge& e) { return e.target_id == t && e.label == label; }) == 0) return;
    std::erase(labels[label], EdgeStore::Pair{s, t});
    if (std::none_of(it->second.begin(), it->second.end(), [&](const Edge& e) { return e.target_id == t; }))
      std::erase(incoming[t], s);
  }
  void remove_node(std::uint64_t id) {
    if (auto it = out.find(id); it != out.end()) {
      for (const Edge& e : it->second) std::erase(incoming[e.target_id], id);
      out.erase(it);
    }
    for (auto& [_, list] : out) std::erase_if(list, [&](const Edge& e) { return e.target_id == id; });
    incoming.erase(id);
    for (auto& [_, pairs] : labels)
      std::erase_if(pairs, [&](const EdgeStore::Pair& p) { return p.first == id || p.second == id; });
  }
};

void expect_same(const EdgeStore& store, const ModelEdges& model, int step) {
  for (const auto& [source, list] : model.out) {
    const auto got = store.out_edges(source);
    ASSERT_EQ(got.size(), list.size()) << "source " << source << " step " << step;
    for (std::size_t i = 0; i < list.size(); ++i) {
      ASSERT_EQ(got[i].target_id, list[i].target_id) << "source " << source << " at " << i << " step " << step;
      ASSERT_EQ(got[i].label, list[i].label);
      ASSERT_EQ(got[i].weight, list[i].weight);
    }
  }
  for (const auto& [source, list] : store.out_lists()) {
    if (!list.empty()) {
      ASSERT_TRUE(model.out.contains(source)) << source;
    }
  }
  std::map<std::uint64_t, std::uint64_t> degrees;
  for (const auto& [_, list] : model.out)
    for (const Edge& e : list) ++degrees[e.target_id];
  for (const auto& [target, sources] : model.incoming) {
    const auto got = store.incoming_sources(target);
    ASSERT_EQ(std::vector<std::uint64_t>(got.begin(), got.end()), sources) << "target " << target << " step " << step;
    ASSERT_EQ(store.in_degree(target), degrees[target]) << "target " << target;
  }
  for (const auto& [label, pairs] : model.labels) {
    auto it = store.labels().find(label);
    const std::vector<EdgeStore::Pair> got = it == store.labels().end() ? std::vector<EdgeStore::Pair>{} : it->second;
    ASSERT_EQ(got, pairs) << "label " << label << " step " << step;
  }
}

TEST(EdgeStore, HubsAndSmallNodesMatchAPlainModelUnderRandomChanges) {
  std::mt19937_64 rng(42);
  EdgeStore store;
  ModelEdges model;
  const std::string labels[] = {"a", "b", "a-much-longer-label-than-fits-inline"};
  std::uint64_t version = store.version();
  for (int step = 0; step < 6000; ++step) {
    // Nodes 1..3 are hubs that gather hundreds of edges; 4..60 stay small.
    const bool hub = rng() % 4 != 0;
    const std::uint64_t s = hub ? 1 + rng() % 3 : 4 + rng() % 57;
    const std::uint64_t t = 1 + rng() % 400;
    const std::string& label = labels[rng() % 3];
    const std::uint64_t kind = rng() % 100;
    if (kind < 85) {
      const float w = static_cast<float>(rng() % 3);
      ASSERT_EQ(store.upsert(s, t, label, Json(), w), model.upsert(s, t, label, w)) << step;
    } else if (kind < 92) {
      store.unlink(s, t);
      model.unlink(s, t);
    } else if (kind < 98) {
      store.unlink_label(s, t, label);
      model.unlink_label(s, t, label);
    } else {
      const std::uint64_t id = rng() % 10 == 0 ? 1 + rng() % 3 : t;  // now and then a hub goes
      store.remove_node(id);
      model.remove_node(id);
    }
    if (step % 500 == 0 || step == 5999) {
      ASSERT_NO_FATAL_FAILURE(expect_same(store, model, step));
      ASSERT_NE(store.version(), version);
      version = store.version();
    }
  }
  // The hubs really did grow past the lookup's threshold.
  EXPECT_GT(store.out_edges(1).size(), 100u);
}

// The reverse shape: many sources with short out-lists into a few targets with long incoming lists, so
// that whether a source already points at a target is read sometimes from the target's incoming list and
// sometimes from the source's out-list, whichever is shorter.
TEST(EdgeStore, ManySourcesIntoFewTargetsMatchAPlainModel) {
  std::mt19937_64 rng(7);
  EdgeStore store;
  ModelEdges model;
  const std::string labels[] = {"a", "b"};
  for (int step = 0; step < 8000; ++step) {
    const std::uint64_t s = 10 + rng() % 600;
    // Targets 1..3 gather hundreds of sources; now and then a source's edge goes elsewhere.
    const std::uint64_t t = rng() % 8 != 0 ? 1 + rng() % 3 : 10 + rng() % 600;
    const std::string& label = labels[rng() % 2];
    const std::uint64_t kind = rng() % 100;
    if (kind < 88) {
      const float w = static_cast<float>(rng() % 2);
      ASSERT_EQ(store.upsert(s, t, label, Json(), w), model.upsert(s, t, label, w)) << step;
    } else if (kind < 94) {
      store.unlink(s, t);
      model.unlink(s, t);
    } else if (kind < 99) {
      store.unlink_label(s, t, label);
      model.unlink_label(s, t, label);
    } else {
      const std::uint64_t id = rng() % 20 == 0 ? 1 + rng() % 3 : s;
      store.remove_node(id);
      model.remove_node(id);
    }
    if (step % 1000 == 0 || step == 7999) {
      ASSERT_NO_FATAL_FAILURE(expect_same(store, model, step));
    }
  }
  EXPECT_GT(store.incoming_sources(1).size(), 100u);
}

// Graph repair and tests may damage the incoming lists through writable raw access; an upsert must then
// still find an existing edge in the out-list rather than trust a list that no longer names its source.
TEST(EdgeStore, UpsertAfterRawDamageToIncomingListsStillFindsTheEdge) {
  EdgeStore store;
  ASSERT_EQ(store.upsert(1, 2, "a", Json(), 1.0f), EdgeStore::UpsertResult::Added);
  ASSERT_EQ(store.upsert(1, 3, "a", Json(), 1.0f), EdgeStore::UpsertResult::Added);
  store.raw_incoming_lists()[2].clear();
  EXPECT_EQ(store.upsert(1, 2, "a", Json(), 2.0f), EdgeStore::UpsertResult::Updated);
  EXPECT_EQ(store.upsert(1, 2, "a", Json(), 2.0f), EdgeStore::UpsertResult::Unchanged);
  ASSERT_EQ(store.out_edges(1).size(), 2u);
  EXPECT_EQ(store.out_edges(1)[0].weight, 2.0f);
}

TEST(EdgeStore, VersionMovesOnEveryChangeAndOnlyThen) {
  EdgeStore store;
  const std::uint64_t v0 = store.version();
  ASSERT_EQ(store.upsert(1, 2, "a", Json(), 1.0f), EdgeStore::UpsertResult::Added);
  const std::uint64_t v1 = store.version();
  EXPECT_NE(v1, v0);
  ASSERT_EQ(store.upsert(1, 2, "a", Json(), 1.0f), EdgeStore::UpsertResult::Unchanged);
  EXPECT_EQ(store.version(), v1);
  EXPECT_EQ(store.unlink(1, 3), 0u);
  EXPECT_EQ(store.version(), v1);
  ASSERT_EQ(store.upsert(1, 2, "a", Json{{"k", 1}}, 1.0f), EdgeStore::UpsertResult::Updated);
  const std::uint64_t v2 = store.version();
  EXPECT_NE(v2, v1);
  EXPECT_EQ(store.unlink(1, 2), 1u);
  EXPECT_NE(store.version(), v2);
}

// A long-running process links and unlinks under ever new labels (one per session, per request): a label
// left with no edge must not stay in the label index, by whichever of the three removals took its last edge.
TEST(EdgeStore, LabelsLeftWithoutEdgesLeaveTheIndex) {
  EdgeStore store;
  for (int i = 0; i < 300; ++i) {
    const std::string label = "session-" + std::to_string(i);
    ASSERT_EQ(store.upsert(1, 2, label, Json(), 1.0f), EdgeStore::UpsertResult::Added);
    ASSERT_EQ(store.upsert(3, 1, label, Json(), 1.0f), EdgeStore::UpsertResult::Added);
    switch (i % 3) {
      case 0:
        ASSERT_EQ(store.unlink_label(1, 2, label), 1u);
        ASSERT_EQ(store.unlink_label(3, 1, label), 1u);
        break;
      case 1:
        ASSERT_EQ(store.unlink(1, 2), 1u);
        ASSERT_EQ(store.unlink(3, 1), 1u);
        break;
      default:
        store.remove_node(1);
        break;
    }
  }
  EXPECT_TRUE(store.labels().empty());
  // A label that still has an edge keeps it.
  ASSERT_EQ(store.upsert(5, 6, "kept", Json(), 1.0f), EdgeStore::UpsertResult::Added);
  ASSERT_EQ(store.upsert(5, 7, "kept", Json(), 1.0f), EdgeStore::UpsertResult::Added);
  ASSERT_EQ(store.unlink_label(5, 6, "kept"), 1u);
  ASSERT_EQ(store.labels().size(), 1u);
  EXPECT_EQ(store.labels().at("kept"), (std::vector<EdgeStore::Pair>{{5, 7}}));
}

}  // namespace
}  // namespace vizodozav
