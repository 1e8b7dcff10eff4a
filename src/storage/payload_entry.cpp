#include "storage/payload_entry.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <nlohmann/json.hpp>

#include "siphash.hpp"

namespace vizodozav {

namespace {

// First parses of different entries rarely collide; a small striped lock table keeps PayloadEntry
// movable (no mutex member) while making the one-time parse exclusive.
std::mutex& parse_stripe(const void* p) {
  static std::array<std::mutex, 64> stripes;
  return stripes[(reinterpret_cast<std::uintptr_t>(p) >> 4) % stripes.size()];
}

// A SAX consumer that builds nothing: it checks syntax and nesting depth and remembers where the
// top-level value ended, so trailing bytes can be told from a broken value.
struct CheckSax {
  std::size_t depth = 0;
  bool complete = false;
  bool too_deep = false;
  std::string error;
  bool value() {
    if (depth == 0) complete = true;
    return true;
  }
  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(Json::number_integer_t) { return value(); }
  bool number_unsigned(Json::number_unsigned_t) { return value(); }
  bool number_float(Json::number_float_t, const std::string&) { return value(); }
  bool string(std::string&) { return value(); }
  bool binary(Json::binary_t&) { return value(); }
  bool open() {
    if (++depth > JSON_MAX_DEPTH) {
      too_deep = true;
      return false;
    }
    return true;
  }
  bool close() {
    --depth;
    return value();
  }
  bool start_object(std::size_t) { return open(); }
  bool key(std::string&) { return true; }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error = ex.what();
    return false;
  }
};

// Line and column (1-based) of the byte at `pos`.
std::pair<std::size_t, std::size_t> line_col(std::string_view text, std::size_t pos) {
  std::size_t line = 1, col = 1;
  for (std::size_t i = 0; i < pos && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return {line, col};
}

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Index of the first non-whitespace byte after the single JSON value at the start of `text`
// (text.size() when there is none). Precondition: the text begins with one complete, valid value.
std::size_t first_tail_byte(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_ws(text[i])) ++i;
  if (i < text.size() && (text[i] == '{' || text[i] == '[' || text[i] == '"')) {
    std::size_t depth = 0;
    bool in_string = false, escape = false;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (in_string) {
        if (escape)
          escape = false;
        else if (c == '\\')
          escape = true;
        else if (c == '"') {
          in_string = false;
          if (depth == 0) break;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        break;
      }
    }
    ++i;
  } else {
    // A number or a literal: it ends at the first byte that cannot belong to it.
    while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '.' ||
                               text[i] == '-' || text[i] == '+'))
      ++i;
  }
  while (i < text.size() && is_ws(text[i])) ++i;
  return i;
}

// The parsed form every null payload shares: a store of vectors without payloads would otherwise hold one
// heap-allocated null per node. Never freed (entries may outlive static destruction); never written, since
// entries hand out their value read-only.
Json* shared_null() {
  static Json* const value = new Json(nullptr);
  return value;
}

// The parsed form of `value`, owned by the entry unless it is the shared null.
Json* parsed_form(Json&& value) {
  return value.is_null() ? shared_null() : new Json(std::move(value));
}

void release(Json* parsed) {
  if (parsed != shared_null()) delete parsed;
}

}  // namespace

// ---- compact text ----

static_assert(sizeof(CompactText) == 16);
static_assert(sizeof(std::size_t) == 8, "the heap form keeps the address and a 56-bit length in 15 bytes");

CompactText::CompactText(std::string_view text) {
  const std::size_t n = text.size();
  if (n <= kInline) {
    if (n != 0) std::memcpy(bytes_, text.data(), n);
    set_inline(n);
    return;
  }
  // A text over 2^56 bytes cannot exist in memory; the check keeps the length field honest anyway.
  if ((n >> 56) != 0) throw std::bad_alloc();
  char* block = new char[n];
  std::memcpy(block, text.data(), n);
  std::memcpy(bytes_, &block, sizeof block);
  const std::uint64_t len = n;
  for (int i = 0; i < 7; ++i) bytes_[8 + i] = static_cast<char>((len >> (8 * i)) & 0xFF);
  bytes_[15] = static_cast<char>(kHeap);
}

CompactText::CompactText(CompactText&& o) noexcept {
  std::memcpy(bytes_, o.bytes_, sizeof bytes_);
  o.set_inline(0);
}

CompactText& CompactText::operator=(CompactText&& o) noexcept {
  if (this != &o) {
    release();
    std::memcpy(bytes_, o.bytes_, sizeof bytes_);
    o.set_inline(0);
  }
  return *this;
}

CompactText::~CompactText() { release(); }

char* CompactText::heap_block() const noexcept {
  char* block = nullptr;
  std::memcpy(&block, bytes_, sizeof block);
  return block;
}

void CompactText::release() noexcept {
  if (on_heap()) delete[] heap_block();
  set_inline(0);
}

std::size_t CompactText::size() const noexcept {
  if (!on_heap()) return static_cast<unsigned char>(bytes_[15]);
  std::uint64_t len = 0;
  for (int i = 0; i < 7; ++i) len |= std::uint64_t{static_cast<unsigned char>(bytes_[8 + i])} << (8 * i);
  return static_cast<std::size_t>(len);
}

std::string_view CompactText::view() const noexcept {
  return on_heap() ? std::string_view(heap_block(), size()) : std::string_view(bytes_, size());
}

// ---- payload entries ----

// The store's payload map holds one entry per node: with the key and the node's link it fills a 48-byte
// allocation (a 32-byte text member made it 64).
static_assert(sizeof(PayloadEntry) == 24);
static_assert(alignof(std::atomic<std::uint64_t>) >= 2 && alignof(Json) >= 2,
              "bit 0 of the state tags the counter");

PayloadEntry PayloadEntry::from_value(Json value) {
  PayloadEntry e;
  e.raw_ = CompactText(json_compact(value));
  e.state_.store(reinterpret_cast<std::uintptr_t>(parsed_form(std::move(value))), std::memory_order_release);
  return e;
}

PayloadEntry PayloadEntry::from_value_and_text(Json value, std::string text) {
  PayloadEntry e;
  e.raw_ = CompactText(text);
  e.state_.store(reinterpret_cast<std::uintptr_t>(parsed_form(std::move(value))), std::memory_order_release);
  return e;
}

Result<PayloadEntry> PayloadEntry::from_raw(std::string_view text) {
  CheckSax sax;
  // strict=false: stop after the first value; the tail is checked below.
  const bool ok =
      Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, false);
  if (!ok || !sax.complete) {
    if (sax.too_deep)
      return fail(UlvarenError::corrupted("JSON 解析错误 (JSON parse error): JSON 嵌套深度超过 128 层"));
    return fail(UlvarenError::corrupted(fmt::format("JSON 解析错误 (JSON parse error): {}", sax.error)));
  }
  const std::size_t tail = first_tail_byte(text);
  if (tail < text.size()) {
    auto [line, col] = line_col(text, tail);
    return fail(UlvarenError::corrupted(fmt::format(
        "JSON 尾部数据无效 (Invalid JSON tail): trailing characters at line {} column {}", line, col)));
  }
  PayloadEntry e;
  e.raw_ = CompactText(text);
  return e;
}

PayloadEntry::PayloadEntry(PayloadEntry&& o) noexcept
    : raw_(std::move(o.raw_)), state_(o.state_.exchange(0, std::memory_order_acq_rel)) {}

PayloadEntry& PayloadEntry::operator=(PayloadEntry&& o) noexcept {
  if (this != &o) {
    release(parsed_of(
        state_.exchange(o.state_.exchange(0, std::memory_order_acq_rel), std::memory_order_acq_rel)));
    raw_ = std::move(o.raw_);
  }
  return *this;
}

PayloadEntry::~PayloadEntry() {
  release(parsed_of(state_.load(std::memory_order_relaxed)));
}

void PayloadEntry::count_parse_into(std::atomic<std::uint64_t>* sink) {
  if (is_parsed()) return;
  state_.store(sink == nullptr ? 0 : reinterpret_cast<std::uintptr_t>(sink) | 1, std::memory_order_release);
}

const Json& PayloadEntry::get() const {
  if (Json* p = parsed_of(state_.load(std::memory_order_acquire))) return *p;
  std::lock_guard<std::mutex> g(parse_stripe(this));
  const std::uintptr_t state = state_.load(std::memory_order_acquire);
  if (Json* p = parsed_of(state)) return *p;
  auto v = json_parse(raw_.view());
  Json* p = parsed_form(v ? std::move(*v) : Json(nullptr));
  // Counted before it is published: whoever sees the entry parsed also sees its bytes counted.
  if (state != 0)
    reinterpret_cast<std::atomic<std::uint64_t>*>(state & ~std::uintptr_t{1})
        ->fetch_add(estimate_json_memory(*p), std::memory_order_relaxed);
  state_.store(reinterpret_cast<std::uintptr_t>(p), std::memory_order_release);
  return *p;
}

std::uint64_t PayloadEntry::memory_bytes() const {
  const Json* p = parsed_of(state_.load(std::memory_order_acquire));
  return raw_.size() + (p != nullptr ? estimate_json_memory(*p) : 0);
}

// ---- fast tags ----

std::uint64_t fast_tag_bit(std::string_view item_text) {
  SipHasher13 h(0, 0);
  h.write(item_text);
  h.write_u8(0xFF);
  return std::uint64_t{1} << (h.finish() & 63);
}

std::string fast_tag_scalar_text(const Json& scalar) {
  if (scalar.is_string()) return scalar.get<std::string>();
  if (scalar.is_boolean()) return scalar.get<bool>() ? "true" : "false";
  return json_compact(scalar);
}

void flatten_and_hash_json(std::string_view path, const Json& value, std::uint64_t& mask) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return;
    case Json::value_t::array:
      for (const auto& el : value) flatten_and_hash_json(path, el, mask);
      return;
    case Json::value_t::object:
      for (const auto& [k, v] : value.get_ref<const Json::object_t&>()) {
        if (path.empty()) {
          flatten_and_hash_json(k, v, mask);
        } else {
          std::string child;
          child.reserve(path.size() + 1 + k.size());
          child.append(path).append(".").append(k);
          flatten_and_hash_json(child, v, mask);
        }
      }
      return;
    default: {
      std::string item;
      item.reserve(path.size() + 16);
      item.append(path).append(":").append(fast_tag_scalar_text(value));
      mask |= fast_tag_bit(item);
    }
  }
}

std::uint64_t estimate_json_memory(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return 32 + value.get_ref<const std::string&>().capacity();
    case Json::value_t::array: {
      const auto& a = value.get_ref<const Json::array_t&>();
      std::uint64_t total = 32 + 32 * a.capacity();
      for (const auto& el : a) total += estimate_json_memory(el);
      return total;
    }
    case Json::value_t::object: {
      const auto& o = value.get_ref<const Json::object_t&>();
      std::uint64_t total = 32;
      for (const auto& [k, v] : o) total += k.capacity() + estimate_json_memory(v);
      return total;
    }
    default:
      return 32;
  }
}

}  // namespace vizodozav
