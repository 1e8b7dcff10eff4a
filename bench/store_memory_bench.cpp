// Where the memory of a vector database goes: inserts N clustered 128-d vectors with empty payloads the way
// the Python batch_insert does (one transaction per 100,000), runs one search (which builds the graph
// index), trims the freed heap and prints the resident growth per vector next to the heap bytes of each
// part of the store and of the index. The parts are counted from their capacities, a node-based map as
// its nodes (glibc chunk sizes) plus its bucket array; "heap in use" is glibc's own count, so the
// difference between the two is what no listed part accounts for.
//
// Usage: store_memory_bench [N=100000] [exit]
// With a second argument the program ends right after printing, every part still held: run under
// heaptrack, its "leaked" list then names each allocation the store and the index hold.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "search/search_config.hpp"

using namespace vizodozav;

namespace {

std::size_t rss_bytes() {
  std::ifstream f("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

std::size_t heap_in_use() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Bytes glibc hands out for a request of `n` bytes.
std::size_t chunk(std::size_t n) {
  const std::size_t c = (n + 8 + 15) & ~std::size_t{15};
  return c < 32 ? 32 : c;
}

template <class M>
std::size_t node_map_bytes(const M& m) {
  using Node = std::pair<void*, typename M::value_type>;  // next pointer, then the value
  return m.size() * chunk(sizeof(Node)) + m.bucket_count() * sizeof(void*);
}

template <class V>
std::size_t node_map_bytes(const FlatIdMap<V>& m) {
  return m.memory_bytes();
}

template <class V>
std::size_t vec_bytes(const V& v) {
  return v.capacity() * sizeof(typename V::value_type);
}

struct Row {
  const char* name;
  double bytes;
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  constexpr std::size_t dim = 128;
  const auto dir =
      std::filesystem::temp_directory_path() / ("store_memory_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);

  std::mt19937_64 rng(11);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const std::size_t clusters = std::max<std::size_t>(1, n / 1000);
  std::vector<float> centres(clusters * dim);
  for (float& c : centres) c = normal(rng);

  malloc_trim(0);
  const std::size_t rss0 = rss_bytes();
  const std::size_t heap0 = heap_in_use();
  DatabaseConfig config;
  config.dim = dim;
  auto opened = Database<float>::open_with_config((dir / "b.db").string(), config);
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().text().c_str());
    return 1;
  }
  auto& db = **opened;
  std::vector<float> query(dim);
  for (std::size_t start = 0; start < n; start += 100000) {
    const std::size_t count = std::min<std::size_t>(100000, n - start);
    std::vector<TxOp<float>> ops;
    ops.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t c = rng() % clusters;
      std::vector<float> v(dim);
      for (std::size_t d = 0; d < dim; ++d) v[d] = centres[c * dim + d] + 0.8f * normal(rng);
      if (start + i == 0) query = v;
      ops.emplace_back(TxInsert<float>{LogVector<float>(std::move(v)), Json()});
    }
    auto ids = db.commit_ops(std::move(ops));
    if (!ids) {
      std::fprintf(stderr, "insert failed: %s\n", ids.error().text().c_str());
      return 1;
    }
  }
  malloc_trim(0);
  std::printf("after inserts: heap %.1f B/vector, rss %.1f B/vector\n",
              double(heap_in_use() - heap0) / double(n), double(rss_bytes() - rss0) / double(n));
  SearchConfig sc = SearchConfig::for_search();
  sc.top_k = 10;
  sc.min_score = -1.0f;
  auto hits = db.search_hybrid(std::nullopt, query, sc);
  if (!hits || hits->empty()) {
    std::fprintf(stderr, "search failed\n");
    return 1;
  }
  malloc_trim(0);
  const std::size_t rss = rss_bytes() - rss0;
  const std::size_t heap = heap_in_use() - heap0;

  std::vector<Row> rows;
  std::size_t counted = 0;
  auto add = [&](const char* name, std::size_t bytes, bool on_heap = true) {
    rows.push_back({name, static_cast<double>(bytes)});
    if (on_heap) counted += bytes;
  };
  {
    const MemTable<float>& s = db.memtable->store;
    const auto& pool = s.vectors();
    rows.push_back({"vectors: delta (anonymous pages)", double(pool.delta_count() * dim * sizeof(float))});
    rows.push_back({"vectors: merged copy (anonymous pages)", double(pool.merged_size() * sizeof(float))});
    add("store: SlotSignatures", s.bq_signatures().size() * s.bq_signatures().width() * 8);
    add("store: slot_ids", vec_bytes(s.slot_ids()));
    add("store: fast_tags", vec_bytes(s.fast_tags()));
    add("store: free_slots", vec_bytes(s.free_slots()));
    add("store: id_to_slot", node_map_bytes(s.id_to_slot()));
    add("store: payloads (nodes + buckets)", node_map_bytes(s.payloads()));
    if (s.duroro()) {
      const DuROro& d = *s.duroro();
      add("index: Bq2Store signatures", vec_bytes(d.bq().records()));
      add("index: layer 0 rows", vec_bytes(d.layer0()));
      std::size_t headers = 0, lists = 0, entries = 0;
      for (const auto& layer : d.upper_layers()) {
        headers += vec_bytes(layer);
        for (const auto& l : layer) {
          if (l.capacity() != 0) lists += chunk(l.capacity() * 4);
          entries += l.size();
        }
      }
      add("index: upper layers, one list header per position per layer", headers);
      add("index: upper layers, list buffers", lists);
      add("index: ids", vec_bytes(d.ids()));
      add("index: slot_indices", vec_bytes(d.slot_indices()));
      add("index: tombstones", vec_bytes(d.tombstones()));
      add("index: node_max_layer", vec_bytes(d.node_max_layer()));
      // id_to_pos_ is private: count it as the map a build makes, reserved for every position.
      FlatIdMap<std::uint32_t> id_to_pos;
      id_to_pos.reserve(d.node_count());
      add("index: id_to_pos (as a build reserves it)", id_to_pos.memory_bytes());
      std::printf("upper layers: %zu layers, %zu entries\n", d.upper_layers().size(), entries);
      // A copy of the index holds what it holds (layer-1 copy and id_to_pos_ included).
      const std::size_t before = heap_in_use();
      DuROro copy = d;
      const std::size_t whole = heap_in_use() - before;
      rows.push_back({"index: whole (heap of a copy)", double(whole)});
    }
  }
  const double per = 1.0 / static_cast<double>(n);
  std::printf("n = %zu, dim = %zu\n", n, dim);
  std::printf("%-62s %12s %10s\n", "part", "bytes", "B/vector");
  for (const Row& r : rows) std::printf("%-62s %12.0f %10.1f\n", r.name, r.bytes, r.bytes * per);
  std::printf("%-62s %12zu %10.1f\n", "listed heap parts", counted, double(counted) * per);
  std::printf("%-62s %12zu %10.1f\n", "heap in use (glibc)", heap, double(heap) * per);
  std::printf("%-62s %12zu %10.1f\n", "resident growth after the first search", rss, double(rss) * per);
  if (argc > 2) std::_Exit(0);
  (void)db.close();
  std::filesystem::remove_all(dir);
  return 0;
}
