// Partial update of one node's payload object by the operators "$set", "$inc" and "$unset", applied
// in that order to a copy of the stored object and written like a payload replacement: one
// UpdatePayload log record outside a transaction frame, then the store.
#pragma once

#include <cstdint>

#include "database/database.hpp"
#include "error.hpp"
#include "json.hpp"

namespace vizodozav {

inline constexpr const char* PAYLOAD_NOT_OBJECT = "Payload 不是 JSON 对象";
inline constexpr const char* PATCH_NOT_OBJECT = "patch_payload 的 patch 参数必须是 JSON 对象";
inline constexpr const char* PATCH_SHORTHAND_REMOVED = "patch_payload(普通对象简写)";
inline constexpr const char* PATCH_SHORTHAND_REPLACEMENT =
    "patch_payload({\"$set\": {...}}) 或 update_payload()";

// Applies the patch to `working` (the stored payload). In order: InvalidInput PAYLOAD_NOT_OBJECT when
// `working` is not an object; InvalidInput PATCH_NOT_OBJECT when `patch` is not; ApiRemoved for a
// patch without any of the three operator keys (the empty patch included). Then, each operator only
// when its value is an object, keys in ascending order:
//   $set    puts a copy of each value under its key;
//   $inc    adds each delta to the current value (a missing key counts as the integer 0). A delta
//           or a current value that is not a number fails with InvalidInput naming the key. Two
//           integers add exactly; a sum outside -2^63 .. 2^64-1 fails with InvalidInput. With a
//           double involved the sum is a double, stored as an integer only when it is exact and
//           integral within that range (1.5 + 0.5 gives 2); a sum that overflows to infinity fails.
//           On a failure `working` may be partly patched (callers discard it);
//   $unset  removes each key of its object.
// $inc reads the values left by $set.
Result<void> apply_payload_patch(Json& working, const Json& patch);

// The whole write: ReadOnly "patch_payload"; DatabaseClosed; InvalidInput HOOK_REENTRANT_WRITE;
// under the store's read lock NodeNotFound and the errors of apply_payload_patch; PayloadTooLarge
// for a patched text over MAX_PAYLOAD_BYTES; then under the write lock NodeNotFound again (a delete
// in between), the log append's errors. No memory budget test. A patch that changes nothing is
// still logged and applied. Nothing is written on any error.
template <class T>
Result<void> patch_payload(Database<T>& db, std::uint64_t id, const Json& patch);

}  // namespace vizodozav
