/*
 * Maps each open-option enumeration to its text name and back again. A name function turns any
 * value outside its enumeration into that option's default name. A parse function accepts only the
 * exact lower-case names and returns none for any other text.
 */
#include "database/config.hpp"

namespace vizodozav {

std::string_view access_mode_name(AccessMode mode) {
  switch (mode) {
    case AccessMode::ReadWrite:
      return "read_write";
    case AccessMode::ReadOnly:
      return "read_only";
    case AccessMode::Immutable:
      return "immutable";
  }
  // Reached only by a value cast from a byte that matches no enumerator.
  return "read_write";
}

std::optional<AccessMode> parse_access_mode(std::string_view text) {
  if (text == "read_write") return AccessMode::ReadWrite;
  if (text == "read_only") return AccessMode::ReadOnly;
  if (text == "immutable") return AccessMode::Immutable;
  return std::nullopt;
}

std::string_view missing_index_policy_name(MissingIndexPolicy policy) {
  switch (policy) {
    case MissingIndexPolicy::Fallback:
      return "fallback";
    case MissingIndexPolicy::BuildInMemory:
      return "build_in_memory";
    case MissingIndexPolicy::Error:
      return "error";
  }
  return "fallback";
}

std::optional<MissingIndexPolicy> parse_missing_index_policy(std::string_view text) {
  if (text == "fallback") return MissingIndexPolicy::Fallback;
  if (text == "build_in_memory") return MissingIndexPolicy::BuildInMemory;
  if (text == "error") return MissingIndexPolicy::Error;
  return std::nullopt;
}

std::string_view row_overflow_name(RowOverflowPolicy policy) {
  // Only Break is named "break": any other value, including one outside the enumeration, reads as
  // "throw".
  return policy == RowOverflowPolicy::Break ? "break" : "throw";
}

std::optional<RowOverflowPolicy> parse_row_overflow(std::string_view text) {
  if (text == "throw") return RowOverflowPolicy::Throw;
  if (text == "break") return RowOverflowPolicy::Break;
  return std::nullopt;
}

std::string_view sync_mode_name(SyncMode mode) {
  switch (mode) {
    case SyncMode::Full:
      return "full";
    case SyncMode::Normal:
      return "normal";
    case SyncMode::Off:
      return "off";
  }
  // For a value outside the enumeration this gives "normal", the same as the SyncMode default in
  // DatabaseConfig.
  return "normal";
}

std::optional<SyncMode> parse_sync_mode(std::string_view text) {
  if (text == "full") return SyncMode::Full;
  if (text == "normal") return SyncMode::Normal;
  if (text == "off") return SyncMode::Off;
  return std::nullopt;
}

std::string_view storage_mode_name(StorageMode mode) {
  // Any value other than Rom, including one outside the enumeration, is named "mmap".
  return mode == StorageMode::Rom ? "rom" : "mmap";
}

}  // namespace vizodozav
