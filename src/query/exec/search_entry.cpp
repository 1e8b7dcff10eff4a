#include "query/exec/search_entry.hpp"

#include "f16.hpp"
#include "storage/memtable.hpp"

namespace vizodozav::exec {

template <class T>
Result<std::vector<BindingRow<T>>> execute_search_entry(const uql::QueryEntry::Search&, const uql::UqlQuery&,
                                                        const MemTable<T>&, std::uint64_t, NodeViewCache<T>&) {
  return std::unexpected(UlvarenError::query_execution("SEARCH 入口尚未实现 (SEARCH entry is not available yet)"));
}

template Result<std::vector<BindingRow<float>>> execute_search_entry<float>(const uql::QueryEntry::Search&,
                                                                            const uql::UqlQuery&, const MemTable<float>&,
                                                                            std::uint64_t, NodeViewCache<float>&);
template Result<std::vector<BindingRow<f16>>> execute_search_entry<f16>(const uql::QueryEntry::Search&,
                                                                        const uql::UqlQuery&, const MemTable<f16>&,
                                                                        std::uint64_t, NodeViewCache<f16>&);
template Result<std::vector<BindingRow<std::uint64_t>>> execute_search_entry<std::uint64_t>(
    const uql::QueryEntry::Search&, const uql::UqlQuery&, const MemTable<std::uint64_t>&, std::uint64_t,
    NodeViewCache<std::uint64_t>&);

}  // namespace vizodozav::exec
