// Shared fixtures of the engine tests: a temporary directory, a log capture, and a copy of a store's
// observable state for comparisons across reopen.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "database/database.hpp"
#include "json.hpp"
#include "log.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace vizodozav::testing {

using test_support::TempDir;

// A view of the test binary's one capturing log sink: the lines logged since the last take().
class EngineLogCapture {
 public:
  std::vector<std::string> take() {
    auto lines = test_support::capture_log().lines();
    std::vector<std::string> fresh(lines.begin() + static_cast<std::ptrdiff_t>(std::min(mark_, lines.size())),
                                   lines.end());
    mark_ = lines.size();
    return fresh;
  }
  // Whether a line logged since the last take() contains the text (the level is not recorded).
  bool saw(log::Level, std::string_view needle) const {
    auto lines = test_support::capture_log().lines();
    for (std::size_t i = std::min(mark_, lines.size()); i < lines.size(); ++i)
      if (lines[i].find(needle) != std::string::npos) return true;
    return false;
  }

  static EngineLogCapture& get() {
    static EngineLogCapture view;
    view.take();
    return view;
  }
  static bool active() { return log::current() == &test_support::capture_log(); }

 private:
  std::size_t mark_ = 0;
};

// What a reader can observe of one node.
struct NodeState {
  std::vector<float> vector;
  std::string payload;  // compact JSON
  std::vector<std::tuple<std::uint64_t, std::string, float, std::string>> edges;
  bool operator==(const NodeState&) const = default;
};
using StoreState = std::map<std::uint64_t, NodeState>;

template <class T>
StoreState store_state(const MemTable<T>& s) {
  StoreState out;
  for (std::uint64_t id : s.all_node_ids()) {
    NodeState n;
    if (auto v = s.get_vector(id))
      for (const T& x : *v) n.vector.push_back(static_cast<float>(x));
    n.payload = json_compact(*s.get_payload(id));
    for (const Edge& e : s.get_edges(id))
      n.edges.emplace_back(e.target_id, e.label, e.weight, json_compact(e.metadata));
    out.emplace(id, std::move(n));
  }
  return out;
}

template <class T>
StoreState store_state(const Database<T>& db) {
  ReadGuard r(db.memtable->lock);
  return store_state(db.memtable->store);
}

inline DatabaseConfig config_with_dim(std::uint64_t dim, AccessMode mode = AccessMode::ReadWrite) {
  DatabaseConfig c;
  c.dim = dim;
  c.access_mode = mode;
  return c;
}

template <class T = float>
std::unique_ptr<Database<T>> open_db(const std::string& path, const DatabaseConfig& config) {
  auto db = Database<T>::open_with_config(path, config);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message());
  return db ? std::move(*db) : nullptr;
}

}  // namespace vizodozav::testing
