// A payload as the store keeps it: the JSON text exactly as saved, plus the value parsed once on first
// read. Also the fast-tag mask hashing and the memory estimate of JSON values.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"
#include "json.hpp"

namespace vizodozav {

// An owned byte text in 16 bytes, where std::string takes 32: up to 15 bytes sit inline (null, true,
// small numbers and objects), a longer text in a heap block of exactly its length. The store keeps one
// per node and never appends to it, so it needs no spare capacity. Never fails but by std::bad_alloc.
class CompactText {
 public:
  static constexpr std::size_t kInline = 15;

  CompactText() noexcept { set_inline(0); }
  explicit CompactText(std::string_view text);
  CompactText(CompactText&& o) noexcept;
  CompactText& operator=(CompactText&& o) noexcept;
  CompactText(const CompactText&) = delete;
  CompactText& operator=(const CompactText&) = delete;
  ~CompactText();

  std::string_view view() const noexcept;
  std::size_t size() const noexcept;

 private:
  // Byte 15 is the text's length while it is inline (0..15, the text in bytes 0..14), or kHeap; then
  // bytes 0..7 hold the block's address and bytes 8..14 the length (56 bits, little-endian).
  static constexpr unsigned char kHeap = 0xFF;
  bool on_heap() const noexcept { return static_cast<unsigned char>(bytes_[15]) == kHeap; }
  void set_inline(std::size_t n) noexcept { bytes_[15] = static_cast<char>(n); }
  char* heap_block() const noexcept;
  void release() noexcept;

  alignas(8) char bytes_[16];
};

class PayloadEntry {
 public:
  // Compact text of the value; the value is kept as the parsed form. Never fails.
  static PayloadEntry from_value(Json value);
  // The same entry from a value and the text a writer already produced for it: `text` must be
  // json_compact(value) (the log's text of the value), so the value is serialised only once.
  static PayloadEntry from_value_and_text(Json value, std::string text);
  // Checks that the text is exactly one JSON value (whitespace may follow) without building it.
  // Corrupted: "JSON 解析错误 (JSON parse error): {}" or "JSON 尾部数据无效 (Invalid JSON tail): {}".
  static Result<PayloadEntry> from_raw(std::string_view text);

  PayloadEntry(PayloadEntry&& o) noexcept;
  PayloadEntry& operator=(PayloadEntry&& o) noexcept;
  PayloadEntry(const PayloadEntry&) = delete;
  PayloadEntry& operator=(const PayloadEntry&) = delete;
  ~PayloadEntry();

  // The stored text; it may lie inside the entry, so it stays valid while the entry is neither moved nor
  // assigned to (as a reference to a string member did).
  std::string_view raw_json() const { return raw_.view(); }
  // The parsed value, parsing raw_json on first call (thread-safe: one caller parses, others wait).
  // A text that does not parse (only possible if it bypassed from_raw) reads as null.
  const Json& get() const;
  bool is_parsed() const { return parsed_of(state_.load(std::memory_order_acquire)) != nullptr; }
  // Bytes the entry holds: the text, plus the parsed value's estimate once it is parsed.
  std::uint64_t memory_bytes() const;
  // The counter that the first parse adds the parsed value's estimate to (the store's running memory
  // estimate); none by default. Moves carry it along. An entry already parsed has nothing left to count.
  void count_parse_into(std::atomic<std::uint64_t>* sink);

 private:
  PayloadEntry() = default;
  // The parsed value, or null when the state holds none.
  static Json* parsed_of(std::uintptr_t state) {
    return (state & 1) != 0 ? nullptr : reinterpret_cast<Json*>(state);
  }
  CompactText raw_;
  // One word, so that an entry is 24 bytes (a store holds one per node): the parsed value (a Json*),
  // or before the first parse the counter it will add to (that pointer with bit 0 set), or 0 for
  // neither. The parse replaces the counter by the value, which is all the counter was kept for.
  mutable std::atomic<std::uintptr_t> state_{0};
};

// ORs the fast-tag item bits of `value` into `mask`; callers start with path "" and mask 0.
void flatten_and_hash_json(std::string_view path, const Json& value, std::uint64_t& mask);

// The bit of one item text ("path:scalar"): SipHash-1-3, zero keys, over the text then a 0xFF byte.
std::uint64_t fast_tag_bit(std::string_view item_text);

// The scalar text of a fast-tag item: raw string characters, "true"/"false", or the number's JSON text.
std::string fast_tag_scalar_text(const Json& scalar);

// Approximate bytes held by a parsed value (each value 32 bytes plus its contents).
std::uint64_t estimate_json_memory(const Json& value);

}  // namespace vizodozav
