#include "query/ops/query_vector.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "checked.hpp"
#include "f16.hpp"

namespace vizodozav {

template <class T>
std::vector<T> convert_query_vector(std::span<const double> values, ExactIntsView exact_ints) {
  std::vector<T> out;
  out.reserve(values.size());
  for (double d : values) {
    if constexpr (std::is_same_v<T, std::uint64_t>) {
      // A whole number is a word as written: rounding it to a 32-bit float first would keep only its 24
      // high bits, and equal-bit scores would rank by a query nobody gave.
      if (d == std::trunc(d)) {
        out.push_back(saturating_cast_u64(d));
        continue;
      }
    }
    const auto f = static_cast<float>(d);  // nearest 32-bit float (overflow gives an infinity)
    if constexpr (std::is_same_v<T, float>) {
      out.push_back(f);
    } else if constexpr (std::is_same_v<T, f16>) {
      out.push_back(f32_to_f16(f));
    } else {
      out.push_back(saturating_cast_u64(f));
    }
  }
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    for (const auto& [at, v] : exact_ints)
      if (at < out.size()) out[at] = v < 0 ? 0 : static_cast<std::uint64_t>(v);
  }
  return out;
}

template <class T>
Result<void> check_query_vector(std::span<const T> query, std::size_t dim) {
  if (query.size() != dim) return fail(UlvarenError::dimension_mismatch(dim, query.size()));
  if constexpr (!std::is_same_v<T, std::uint64_t>) {
    for (const T& x : query) {
      if (!std::isfinite(static_cast<float>(x))) return fail(UlvarenError::invalid_vector(kQueryVectorNotFinite));
    }
  }
  return {};
}

std::size_t duroro_ef_search(std::size_t top_k) {
  return static_cast<std::size_t>(std::max<std::uint64_t>(saturating_mul(top_k, 8), 64));
}

#define VZ_INSTANTIATE(T)                                                          \
  template std::vector<T> convert_query_vector<T>(std::span<const double>, ExactIntsView); \
  template Result<void> check_query_vector<T>(std::span<const T>, std::size_t);
VZ_INSTANTIATE(float)
VZ_INSTANTIATE(f16)
VZ_INSTANTIATE(std::uint64_t)
#undef VZ_INSTANTIATE

}  // namespace vizodozav
