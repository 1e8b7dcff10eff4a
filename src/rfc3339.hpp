// RFC 3339 date-time parsing to nanoseconds since 1970-01-01T00:00:00Z.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vizodozav {

// Accepts "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; the separator may be 'T', 't' or a blank,
// the zone letter 'Z' or 'z'; fraction digits beyond nine are ignored. Returns none for malformed text,
// impossible dates and instants outside the signed 64-bit nanosecond range.
std::optional<std::int64_t> parse_rfc3339_nanos(std::string_view text);

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);

}  // namespace vizodozav
