/*
 * `NodeIdsSource::apply` keeps the listed ids the store contains, in list order. `from_ids` then
 * sorts them, removes duplicates and turns each id into a default row.
 */
#include "query/ops/node_ids_source.hpp"

#include "f16.hpp"
#include "storage/memtable.hpp"

namespace vizodozav {

template <class T>
Result<NodeSet> NodeIdsSource<T>::apply(NodeSet input, PipelineContext<T>& ctx) {
  input = NodeSet{};
  std::vector<std::uint64_t> live;
  live.reserve(ids.size());
  for (std::uint64_t id : ids) {
    if (ctx.store.contains(id)) live.push_back(id);
  }
  return NodeSet::from_ids(std::move(live));
}

template class NodeIdsSource<float>;
template class NodeIdsSource<f16>;
template class NodeIdsSource<std::uint64_t>;

}  // namespace vizodozav
