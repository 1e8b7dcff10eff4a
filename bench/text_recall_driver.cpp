// The engine side of bench/text_recall_vs_bm25s.py: indexes the documents of a file (one per line, node id =
// line number from 1) in a store's text index, runs text recall for every query of a second file (one per
// line) on one thread, and writes the top ids of each query, one line per query, to the output file.
// Prints the build seconds and the recall seconds (the thread's CPU time, fastest of three passes).
//
// Usage: text_recall_driver DOCS QUERIES OUT [TOP_K]
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "search/search_config.hpp"
#include "search/text_recall.hpp"
#include "storage/memtable.hpp"

using namespace vizodozav;

namespace {
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

std::vector<std::string> read_lines(const char* path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s DOCS QUERIES OUT [TOP_K]\n", argv[0]);
    return 2;
  }
  const std::vector<std::string> docs = read_lines(argv[1]);
  const std::vector<std::string> queries = read_lines(argv[2]);
  const std::uint64_t top_k = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 10;

  double t = cpu_seconds();
  MemTable<float> store(1);
  const float v[1] = {1.0f};
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (!store.insert_with_id(i + 1, v, Json::object())) return 1;
    store.index_text(i + 1, docs[i]);
  }
  store.rebuild_text_runtime();
  const double build = cpu_seconds() - t;

  SearchConfig cfg;
  cfg.top_k = top_k;
  cfg.enable_text_hybrid_search = true;
  if (!sanitize_config(cfg, 1)) return 1;
  std::vector<Ranking> results(queries.size());
  double best = 1e300;
  for (int pass = 0; pass < 3; ++pass) {
    t = cpu_seconds();
    for (std::size_t q = 0; q < queries.size(); ++q) {
      results[q].clear();
      recall_text_ranked(store, cfg, std::optional<std::string_view>(queries[q]), results[q]);
    }
    best = std::min(best, cpu_seconds() - t);
  }
  std::ofstream out(argv[3]);
  for (const Ranking& r : results) {
    for (std::size_t j = 0; j < std::min<std::size_t>(top_k, r.size()); ++j) out << (j ? " " : "") << r[j].first;
    out << "\n";
  }
  std::printf("build_seconds %.6f\nrecall_seconds %.6f\nrecall_size %llu\n", build, best,
              static_cast<unsigned long long>(cfg.recall_k));
  return 0;
}
