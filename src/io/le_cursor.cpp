/*
 * Checks a field's bounds for read_le and LeCursor::read_exact: the field's end is computed
 * without wrapping and compared with the byte count before the subspan is taken.
 */
#include "io/le_cursor.hpp"

#include <fmt/format.h>

namespace vizodozav::io {

Result<std::span<const std::uint8_t>> field_bytes(std::span<const std::uint8_t> bytes, std::uint64_t offset,
                                                  std::uint64_t len, std::string_view field,
                                                  const FieldTexts& texts) {
  std::uint64_t end;
  // Offset 2^64 - 4 with len 8 would wrap to 4, so the sum is refused here before a small wrapped
  // end could pass the size check.
  if (__builtin_add_overflow(offset, len, &end))
    return fail(UlvarenError::corrupted(fmt::format(fmt::runtime(texts.overflow), field, offset)));
  if (end > bytes.size())
    return fail(UlvarenError::corrupted(fmt::format(fmt::runtime(texts.truncated), field, offset)));
  return bytes.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(len));
}

}  // namespace vizodozav::io
