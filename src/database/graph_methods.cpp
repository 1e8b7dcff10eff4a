#include "database/graph_methods.hpp"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <utility>

#include "graph_view.hpp"
#include "lock.hpp"
#include "vector.hpp"

namespace vizodozav {

template <class T>
std::vector<std::uint64_t> neighbors(const Database<T>& db, std::uint64_t start, std::uint64_t depth,
                                     const std::vector<std::string>* labels) {
  if (depth == 0 || (labels != nullptr && labels->empty())) return {};
  auto passes = [labels](const std::string& label) {
    return labels == nullptr || std::find(labels->begin(), labels->end(), label) != labels->end();
  };
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reached;  // (hop, id)
  {
    ReadGuard r = read_or_recover(db.memtable->lock);
    const GraphView graph = db.memtable->table.graph_view();
    std::unordered_map<std::uint64_t, std::uint64_t> hops{{start, 0}};
    std::deque<std::uint64_t> queue{start};
    while (!queue.empty()) {
      const std::uint64_t node = queue.front();
      queue.pop_front();
      const std::uint64_t h = hops.find(node)->second;
      if (h >= depth) continue;
      for (const Edge& e : graph.out_edges(node)) {
        if (!passes(e.label)) continue;
        if (!hops.try_emplace(e.target_id, h + 1).second) continue;
        reached.emplace_back(h + 1, e.target_id);
        queue.push_back(e.target_id);
      }
    }
  }
  std::sort(reached.begin(), reached.end());
  std::vector<std::uint64_t> ids;
  ids.reserve(reached.size());
  for (const auto& [hop, id] : reached) ids.push_back(id);
  return ids;
}

#define VZ_INSTANTIATE(T)                                                                             \
  template std::vector<std::uint64_t> neighbors<T>(const Database<T>&, std::uint64_t, std::uint64_t, \
                                                   const std::vector<std::string>*);
VZ_FOR_EACH_ELEMENT(VZ_INSTANTIATE)
#undef VZ_INSTANTIATE

}  // namespace vizodozav
