// The analytics frame read from the store's compact adjacency against the frame read from the stored
// out-lists: the same examined-edge totals and budget failures, and for every subset node the same
// qualifying targets in the same order, whatever the subset (every node, a part with gaps, ids that are
// no live node) and the label filter; and the analytics themselves give the same results before and
// after the store has an adjacency to offer.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "analytics_fixtures.hpp"
#include "graph/subset.hpp"
#include "graph/subset_frame.hpp"
#include "storage/edge_store.hpp"

namespace vizodozav {
namespace {

using testing::AnalyticsGraph;
using testing::random_graph;
using Ids = std::vector<std::uint64_t>;
using detail_targets = std::vector<std::vector<std::uint32_t>>;

detail_targets targets_of(const subset::detail::OutEdgeScan& scan, std::span<const std::uint64_t> ids,
                          std::optional<std::string_view> label) {
  const subset::detail::PositionIndex<std::uint32_t> index(ids);
  const subset::detail::LabelFilter filter{label};
  const subset::detail::QualifyingTargets<std::uint32_t> qualifying(scan, index, filter);
  detail_targets out(ids.size());
  for (std::size_t p = 0; p < ids.size(); ++p) {
    qualifying.each(p, [&](std::uint32_t t) { out[p].push_back(t); });
    const std::size_t stored = scan.compact ? scan.compact->out_targets(scan.at.empty() ? p : scan.at[p]).size()
                                            : scan.lists[p].size();
    EXPECT_EQ(qualifying.edge_count(p), stored);
  }
  return out;
}

TEST(SubsetFrame, CompactScanEqualsTheStoredLists) {
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    AnalyticsGraph g;
    // Ids with gaps (stride 3 from 5) on even seeds, contiguous on odd ones; two labels, self-loops.
    const Ids all = random_graph(g, 40 + seed * 7, 300 + seed * 40, seed, seed % 2 ? 1 : 5, seed % 2 ? 1 : 3);
    const GraphView view = g.view();
    ASSERT_NE(view.compact(), nullptr) << "a small graph has its adjacency at once";
    Ids part, with_dead = all;
    for (std::size_t i = 0; i < all.size(); ++i)
      if (i % 3 != 1) part.push_back(all[i]);
    with_dead.push_back(all.back() + 1000);  // not a live node: the scan keeps to the stored lists
    struct Case {
      const Ids* subset;
      bool compact;
    };
    for (const Case& c : {Case{&all, true}, Case{&part, true}, Case{&with_dead, false}}) {
      const std::span<const std::uint64_t> ids(*c.subset);
      auto lists = subset::detail::scan_out_edges(view, ids, ~0ull, "over", false);
      auto compact = subset::detail::scan_out_edges(view, ids, ~0ull, "over", seed % 2 == 0,
                                                    subset::detail::ScanSource::CompactWhenAvailable);
      ASSERT_TRUE(lists && compact);
      ASSERT_EQ(compact->compact != nullptr, c.compact) << seed;
      ASSERT_EQ(compact->total, lists->total);
      for (std::optional<std::string_view> label :
           {std::optional<std::string_view>{}, std::optional<std::string_view>{"a"},
            std::optional<std::string_view>{"b"}, std::optional<std::string_view>{"A"}}) {
        EXPECT_EQ(targets_of(*compact, ids, label), targets_of(*lists, ids, label))
            << "seed " << seed << " subset of " << ids.size() << " label " << label.value_or("-");
      }
      // The budget: the total passes, one less fails with the caller's message.
      for (auto source : {subset::detail::ScanSource::StoredLists, subset::detail::ScanSource::CompactWhenAvailable}) {
        EXPECT_TRUE(subset::detail::scan_out_edges(view, ids, lists->total, "over", false, source));
        if (lists->total == 0) continue;
        auto over = subset::detail::scan_out_edges(view, ids, lists->total - 1, "over", false, source);
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error().message(), UlvarenError::query_execution("over").message());
      }
    }
  }
}

TEST(SubsetFrame, AnalyticsAgreeBeforeAndAfterTheAdjacencyExists) {
  AnalyticsGraph g;
  // More edges than a graph that gets its adjacency at once, ids with gaps, two labels, self-loops.
  const Ids all = random_graph(g, 1500, 7000, 99, 10, 2);
  Ids part;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (i % 4 != 0) part.push_back(all[i]);
  const GraphView view = g.view();
  std::size_t write = 0;
  for (const Ids* ids : {&all, static_cast<const Ids*>(&part)}) {
    using Label = std::optional<std::string_view>;
    for (Label label : {Label{}, Label{"b"}}) {
      // Fresh store version: the first runs read the stored lists, the later ones the adjacency.
      ++write;
      g.edge(all[write], all[write + 1], 1.0f, "x");
      ASSERT_EQ(view.compact(), nullptr);
      std::vector<subset::WccResult> wcc;
      std::vector<subset::SubsetPageRankResult> pagerank;
      std::vector<subset::DegreeCentralityResult> degree;
      for (std::uint64_t i = 0; i <= EdgeStore::COMPACT_AFTER_READS; ++i) {
        auto w = subset::subset_wcc(view, *ids, label, ~0ull);
        auto p = subset::subset_pagerank(view, *ids, label, 0.85, 100, 1e-6, ~0ull);
        auto d = subset::subset_degree_centrality(view, *ids, label, ~0ull);
        ASSERT_TRUE(w && p && d);
        wcc.push_back(std::move(*w));
        pagerank.push_back(std::move(*p));
        degree.push_back(std::move(*d));
      }
      ASSERT_NE(view.compact(), nullptr);
      const auto& w0 = wcc.front();
      const auto& w1 = wcc.back();
      EXPECT_EQ(w1.components, w0.components);
      EXPECT_EQ(w1.edges_examined, w0.edges_examined);
      const auto& p0 = pagerank.front();
      const auto& p1 = pagerank.back();
      EXPECT_EQ(p1.scores, p0.scores);  // bit for bit
      EXPECT_EQ(p1.iterations, p0.iterations);
      EXPECT_EQ(p1.edges_examined, p0.edges_examined);
      const auto& d0 = degree.front();
      const auto& d1 = degree.back();
      ASSERT_EQ(d1.rows.size(), d0.rows.size());
      for (std::size_t i = 0; i < d0.rows.size(); ++i) {
        EXPECT_EQ(d1.rows[i].id, d0.rows[i].id);
        EXPECT_EQ(d1.rows[i].out_degree, d0.rows[i].out_degree);
        EXPECT_EQ(d1.rows[i].in_degree, d0.rows[i].in_degree);
      }
      // The parallel forms on the adjacency agree too.
      auto wp = testing::in_arena(4, [&] { return subset::subset_wcc_parallel(view, *ids, label, ~0ull); });
      ASSERT_TRUE(wp);
      EXPECT_EQ(wp->components, w0.components);
    }
  }
}

}  // namespace
}  // namespace vizodozav
