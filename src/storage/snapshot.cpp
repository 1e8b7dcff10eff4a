#include "storage/snapshot.hpp"

#include "vector.hpp"

namespace vizodozav::file_format {

namespace {
constexpr const char* NOT_AVAILABLE = "数据库镜像读写尚不可用 (Database image persistence not available)";
}

template <class T>
Result<MemTable<T>> load(const std::string&, bool, bool, MissingIndexPolicy, bool) {
  return fail(UlvarenError::database_error(NOT_AVAILABLE));
}

template <class T>
Result<void> save(MemTable<T>&, const std::string&, StorageMode) {
  return fail(UlvarenError::database_error(NOT_AVAILABLE));
}

#define VZ_INSTANTIATE(T)                                                                         \
  template Result<MemTable<T>> load<T>(const std::string&, bool, bool, MissingIndexPolicy, bool); \
  template Result<void> save<T>(MemTable<T>&, const std::string&, StorageMode);
VZ_FOR_EACH_ELEMENT(VZ_INSTANTIATE)
#undef VZ_INSTANTIATE

}  // namespace vizodozav::file_format
