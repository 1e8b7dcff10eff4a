// Parsers of the option texts that several methods take, and the payload-filter conversion.
#pragma once

#include <cstdint>
#include <string_view>

#include "py_ref.hpp"

namespace vizodozav {
struct Filter;
enum class SyncMode : std::uint8_t;  // storage/wal.hpp
}  // namespace vizodozav

namespace vizodozav::py {

// Directions of the search pipeline's graph expansion, numbered as the engine numbers them.
enum class EdgeDirectionCode : std::uint8_t { Out = 0, In = 1, Both = 2 };

// The engine's parse_sync_mode ("full", "normal", "off", byte for byte). Otherwise ValueError
// "不支持的同步模式 (Unsupported sync_mode): '{}'。请使用 'full', 'normal' 或 'off'".
SyncMode parse_sync_mode(std::string_view text);

// "out"/"outgoing", "in"/"incoming", "both", byte for byte. Otherwise ValueError
// "edge_direction 必须是 out / in / both".
EdgeDirectionCode parse_edge_direction(std::string_view text);

// Converts the object with pyobject_to_json and parses the value as a payload filter; the parser's
// error becomes a ValueError with its text unchanged. Any object is accepted: a non-dict reaches
// the parser as the JSON value it converts to.
Filter dict_to_filter(PyObject* obj);

}  // namespace vizodozav::py
