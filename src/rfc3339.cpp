/*
 * Parses RFC 3339 timestamps into signed 64-bit nanoseconds since the Unix epoch. days_from_civil
 * turns a date into a day count, and parse_rfc3339_nanos checks the fixed-width fields, fraction
 * and zone before combining them with overflow checks.
 */
#include "rfc3339.hpp"

namespace vizodozav {

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months 11 and 12 of the previous year, so a leap day falls at
  // the end of its year.
  y -= m <= 2;
  // Floors the division for negative years; each era covers 400 years, or 146097 days.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from March 1.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the shifted year is 1969, giving era 4 and doe 135080; 584388 + 135080 − 719468
  // = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

namespace {
// Takes exactly n ASCII digits at pos and leaves out untouched on failure.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

bool leap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}
}  // namespace

std::optional<std::int64_t> parse_rfc3339_nanos(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second))
    return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  // February 29 is accepted only in a leap year.
  const int mdays = kDays[month - 1] + (month == 2 && leap(year) ? 1 : 0);
  if (day > mdays || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t nd = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (nd < 9) frac = frac * 10 + (s[pos] - '0');
      ++nd;
      ++pos;
    }
    if (nd == 0) return std::nullopt;
    // Pads to nine digits, so ".5" becomes 500000000.
    for (std::size_t i = nd; i < 9; ++i) frac *= 10;
  }
  if (pos >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    const int sign = s[pos] == '-' ? -1 : 1;
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    // For example, "+05:30" gives 19800 seconds, which is subtracted to reach UTC.
    offset = sign * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Any text after the zone is rejected.
  if (pos != s.size()) return std::nullopt;
  // A leap second reads as the last second of its minute plus a whole extra second.
  std::int64_t secs =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
      minute * 60 + second - offset;
  std::int64_t out;
  if (secs < 0) {
    // (secs + 1) * 1e9 + (frac - 1e9) keeps the most negative instant representable on the way.
    if (__builtin_mul_overflow(secs + 1, std::int64_t{1'000'000'000}, &out)) return std::nullopt;
    if (__builtin_add_overflow(out, frac - 1'000'000'000, &out)) return std::nullopt;
  } else {
    if (__builtin_mul_overflow(secs, std::int64_t{1'000'000'000}, &out)) return std::nullopt;
    if (__builtin_add_overflow(out, frac, &out)) return std::nullopt;
  }
  return out;
}

}  // namespace vizodozav
