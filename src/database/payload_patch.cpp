#include "database/payload_patch.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "database/transaction.hpp"
#include "hook.hpp"
#include "lock.hpp"
#include "vector.hpp"

namespace vizodozav {

namespace {

using i128 = __int128;

constexpr double TWO_POW_63 = 9223372036854775808.0;

bool has_operator(const Json& patch) {
  return patch.contains("$set") || patch.contains("$inc") || patch.contains("$unset");
}

const Json* operator_object(const Json& patch, const char* key) {
  auto it = patch.find(key);
  if (it == patch.end() || !it->is_object()) return nullptr;
  return &*it;
}

constexpr double TWO_POW_64 = 18446744073709551616.0;

// An integer value exactly, nothing for a double.
std::optional<i128> exact_integer(const Json& v) {
  if (v.is_number_unsigned()) return static_cast<i128>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<i128>(v.get<std::int64_t>());
  return std::nullopt;
}

// A number as a double; `exact` is cleared when an integer had to be rounded.
double as_double(const Json& v, bool& exact) {
  if (v.is_number_float()) return v.get<double>();
  const i128 i = *exact_integer(v);
  const double d = static_cast<double>(i);
  if (!(d >= -TWO_POW_63 && d < TWO_POW_64) || static_cast<i128>(d) != i) exact = false;
  return d;
}

Result<Json> refuse(const char* what, const std::string& key) {
  return fail(UlvarenError::invalid_input(std::string(what) + key));
}

// The incremented value of `key`. Two integers add exactly, and a sum outside -2^63 .. 2^64-1 is
// refused rather than rounded. With a double involved the sum is a double; when it is exact (no
// operand and no addition was rounded) and integral within the integer range it is stored as that
// integer (1.5 + 0.5 gives 2), otherwise as the double. A sum that overflows to infinity is refused.
Result<Json> increment(const std::string& key, const Json* current, const Json& delta) {
  if (!delta.is_number()) return refuse("$inc 的增量不是数字 ($inc delta is not a number): ", key);
  if (current != nullptr && !current->is_number())
    return refuse("$inc 的目标字段不是数字 ($inc target is not a number): ", key);
  static const Json ZERO = Json(std::uint64_t{0});
  const Json& base = current != nullptr ? *current : ZERO;
  const auto a = exact_integer(delta);
  const auto b = exact_integer(base);
  if (a && b) {
    const i128 s = *a + *b;
    if (s >= 0 && s <= static_cast<i128>(std::numeric_limits<std::uint64_t>::max()))
      return Json(static_cast<std::uint64_t>(s));
    if (s < 0 && s >= static_cast<i128>(std::numeric_limits<std::int64_t>::min()))
      return Json(static_cast<std::int64_t>(s));
    return refuse("$inc 结果超出 64 位整数范围 ($inc result outside the 64-bit integer range): ",
                  key);
  }
  bool exact = true;
  const double x = as_double(delta, exact);
  const double y = as_double(base, exact);
  const double s = x + y;
  if (!std::isfinite(s))
    return refuse("$inc 结果溢出为无穷大 ($inc result overflows to infinity): ", key);
  // The rounding error of the addition, exactly (two-sum).
  const double yy = s - x;
  const double err = (x - (s - yy)) + (y - yy);
  if (exact && err == 0.0 && std::trunc(s) == s && s >= -TWO_POW_63 && s < TWO_POW_64) {
    if (s < 0) return Json(static_cast<std::int64_t>(s));  // -2^63 fits exactly
    return Json(static_cast<std::uint64_t>(s));            // -0.0 lands here as 0
  }
  return Json(s);
}

}  // namespace

Result<void> apply_payload_patch(Json& working, const Json& patch) {
  if (!working.is_object()) return fail(UlvarenError::invalid_input(PAYLOAD_NOT_OBJECT));
  if (!patch.is_object()) return fail(UlvarenError::invalid_input(PATCH_NOT_OBJECT));
  if (patch.empty() || !has_operator(patch))
    return fail(UlvarenError::api_removed(PATCH_SHORTHAND_REMOVED, PATCH_SHORTHAND_REPLACEMENT));
  if (const Json* set = operator_object(patch, "$set"))
    for (const auto& [key, value] : set->items()) working[key] = value;
  if (const Json* inc = operator_object(patch, "$inc")) {
    for (const auto& [key, delta] : inc->items()) {
      auto it = working.find(key);
      const Json* current = it == working.end() ? nullptr : &*it;
      auto next = increment(key, current, delta);
      if (!next) return fail(std::move(next).error());
      working[key] = std::move(*next);
    }
  }
  if (const Json* unset = operator_object(patch, "$unset"))
    for (const auto& [key, _] : unset->items()) working.erase(key);
  return {};
}

template <class T>
Result<void> patch_payload(Database<T>& db, std::uint64_t id, const Json& patch) {
  if (!db.is_read_write()) return fail(UlvarenError::read_only("patch_payload"));
  auto guard = db.enter_operation();
  if (!guard) return fail(std::move(guard).error());
  VZ_TRY_VOID(ensure_not_in_hook());
  Json working;
  {
    ReadGuard r = read_or_recover(db.memtable->lock);
    const Json* stored = db.memtable->store.get_payload(id);
    if (stored == nullptr) return fail(UlvarenError::node_not_found(id));
    // The type test comes before the copy: a large non-object payload is refused without copying it.
    if (!stored->is_object()) return fail(UlvarenError::invalid_input(PAYLOAD_NOT_OBJECT));
    working = *stored;
  }
  VZ_TRY_VOID(apply_payload_patch(working, patch));
  std::string text = json_compact(working);
  if (text.size() > MAX_PAYLOAD_BYTES)
    return fail(UlvarenError::payload_too_large(text.size(), MAX_PAYLOAD_BYTES));
  WriteGuard w = write_or_recover(db.memtable->lock);
  MemTable<T>& store = db.memtable->store;
  if (!store.contains(id)) return fail(UlvarenError::node_not_found(id));
  MutexGuard l = lock_or_recover(db.wal->lock);
  VZ_TRY_VOID(db.wal->wal.template append<T>(WalEntry<T>{WalUpdatePayload{id, std::move(text)}}));
  (void)store.update_payload(id, std::move(working));
  return {};
}

#define VZ_INSTANTIATE(T) template Result<void> patch_payload<T>(Database<T>&, std::uint64_t, const Json&);
VZ_FOR_EACH_ELEMENT(VZ_INSTANTIATE)
#undef VZ_INSTANTIATE

}  // namespace vizodozav
