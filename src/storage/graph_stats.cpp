/*
 * Builds a whole-graph statistics record for a store and turns it into JSON. MemTable::graph_stats
 * returns its cached record while the store's change counter equals the stamp saved with it.
 * Otherwise it walks every node's out-edge list and the edge store's in-degrees, and groups the
 * edges by label. It then folds the per-node degrees through degree_histogram into eight fixed
 * buckets. graph_stats_to_json writes each field, the per-label map and both histograms into one
 * object.
 */
#include "storage/graph_stats.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "checked.hpp"
#include "f16.hpp"
#include "storage/memtable.hpp"

namespace vizodozav {

namespace {
// Maps a degree to its index in DEGREE_BUCKET_BOUNDS. Degrees 0, 1 and 2 each get their own
// bucket, and after that each bound is inclusive. So 5 falls in index 4 (bound 8), 40 in index 6
// (bound 64), and anything above 64 in index 7.
std::size_t bucket_of(std::uint64_t d) {
  if (d <= 2) return static_cast<std::size_t>(d);
  if (d <= 4) return 3;
  if (d <= 8) return 4;
  if (d <= 16) return 5;
  if (d <= 64) return 6;
  return 7;
}

}  // namespace

std::vector<DegreeBucket> degree_histogram(std::vector<std::uint64_t> degrees) {
  // All eight counters start at zero, so empty buckets still appear in the output with a node
  // count of 0.
  std::array<std::uint64_t, 8> counts{};
  for (std::uint64_t d : degrees) ++counts[bucket_of(d)];
  std::vector<DegreeBucket> out;
  out.reserve(counts.size());
  for (std::size_t i = 0; i < counts.size(); ++i) out.push_back({DEGREE_BUCKET_BOUNDS[i], counts[i]});
  return out;
}

namespace {
Json histogram_json(const std::vector<DegreeBucket>& h) {
  Json arr = Json::array();
  for (const DegreeBucket& b : h) {
    Json o = Json::object();
    o["upper_bound"] = b.upper_bound;
    o["node_count"] = b.node_count;
    arr.push_back(std::move(o));
  }
  return arr;
}
}  // namespace

Json graph_stats_to_json(const GraphStats& s) {
  Json o = Json::object();
  o["node_count"] = s.node_count;
  o["edge_count"] = s.edge_count;
  o["isolated_node_count"] = s.isolated_node_count;
  o["label_count"] = s.label_count;
  o["avg_out_degree"] = s.avg_out_degree;
  o["avg_in_degree"] = s.avg_in_degree;
  o["max_out_degree"] = s.max_out_degree;
  o["max_in_degree"] = s.max_in_degree;
  Json labels = Json::object();
  for (const auto& [label, ls] : s.label_stats) {
    Json l = Json::object();
    l["edge_count"] = ls.edge_count;
    l["distinct_source_count"] = ls.distinct_source_count;
    l["distinct_target_count"] = ls.distinct_target_count;
    labels[label] = std::move(l);
  }
  o["label_stats"] = std::move(labels);
  o["out_degree_histogram"] = histogram_json(s.out_degree_histogram);
  o["in_degree_histogram"] = histogram_json(s.in_degree_histogram);
  return o;
}

template <class T>
GraphStats MemTable<T>::graph_stats() const {
  {
    ReadGuard g(*graph_stats_lock_);
    // A hit needs the stamp to equal the current counter. Any mutation moves the counter, so an
    // older record is passed over and recomputed.
    if (graph_stats_cache_ && graph_stats_cache_->first == change_counter_) return graph_stats_cache_->second;
  }
  // Computed without the cache lock; two readers that miss together compute the same record.
  GraphStats s;
  s.node_count = payloads_.size();
  std::vector<std::uint64_t> out_degrees;
  out_degrees.reserve(payloads_.size());
  using PairList = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  std::map<std::string, PairList> label_pairs;
  for (const auto& [id, _] : payloads_) {
    const auto list = get_edges(id);
    const std::uint64_t k = list.size();
    // The saturating add holds the edge total at the maximum instead of wrapping it to a small
    // number.
    s.edge_count = saturating_add(s.edge_count, k);
    s.max_out_degree = std::max(s.max_out_degree, k);
    out_degrees.push_back(k);
    for (const Edge& e : list) label_pairs[e.label].emplace_back(id, e.target_id);
  }
  for (const auto& [id, _] : payloads_) {
    // A node counts as isolated only when it has neither out-edges nor in-edges, so nodes with
    // outgoing edges are skipped before the in-degree probe.
    if (!get_edges(id).empty()) continue;
    if (edges_.in_degree(id) == 0) ++s.isolated_node_count;
  }
  for (const auto& [_, d] : edges_.in_degrees()) s.max_in_degree = std::max(s.max_in_degree, d);
  for (const auto& [label, pairs] : label_pairs) {
    // Both sets are sized to the pair count so inserts do not rehash; repeated sources or targets
    // under one label collapse into a single entry.
    std::unordered_set<std::uint64_t> sources(pairs.size()), targets(pairs.size());
    for (const auto& [src, dst] : pairs) {
      sources.insert(src);
      targets.insert(dst);
    }
    s.label_stats.emplace(label, LabelStats{pairs.size(), sources.size(), targets.size()});
  }
  s.label_count = s.label_stats.size();
  if (s.node_count > 0)
    s.avg_out_degree = static_cast<double>(s.edge_count) / static_cast<double>(s.node_count);
  // Every edge is one node's out-edge and another node's in-edge, so both means are edge_count /
  // node_count. For example, 10 edges over 4 nodes give 2.5 for each; an empty store keeps 0.0.
  s.avg_in_degree = s.avg_out_degree;
  s.out_degree_histogram = degree_histogram(std::move(out_degrees));
  std::vector<std::uint64_t> in_degrees;
  in_degrees.reserve(payloads_.size());
  // In-degrees are read per stored node from the edge store, so the in-histogram covers the same
  // nodes as the out-histogram.
  for (const auto& [id, _] : payloads_) in_degrees.push_back(edges_.in_degree(id));
  s.in_degree_histogram = degree_histogram(std::move(in_degrees));

  // The record is stored with the counter as it stands now. A later call reuses it only while no
  // mutation has moved that counter.
  WriteGuard g(*graph_stats_lock_);
  graph_stats_cache_.emplace(change_counter_, s);
  return s;
}

template GraphStats MemTable<float>::graph_stats() const;
template GraphStats MemTable<f16>::graph_stats() const;
template GraphStats MemTable<std::uint64_t>::graph_stats() const;

}  // namespace vizodozav
