/*
 * Turns option texts from Python calls into engine enums, raising ValueError with a fixed message
 * for any text the parsers do not accept.
 */
#include "options.hpp"

#include <string>

#include "database/config.hpp"

namespace vizodozav::py {

SyncMode parse_sync_mode(std::string_view text) {
  if (const auto mode = vizodozav::parse_sync_mode(text)) return *mode;
  raise(PyExc_ValueError, "不支持的同步模式 (Unsupported sync_mode): '" + std::string(text) +
                              "'。请使用 'full', 'normal' 或 'off'");
}

// The comparisons are exact and case-sensitive, so "Out" or " out" falls through to the
// ValueError.
EdgeDirectionCode parse_edge_direction(std::string_view text) {
  if (text == "out" || text == "outgoing") return EdgeDirectionCode::Out;
  if (text == "in" || text == "incoming") return EdgeDirectionCode::In;
  if (text == "both") return EdgeDirectionCode::Both;
  raise(PyExc_ValueError, "edge_direction 必须是 out / in / both");
}

}  // namespace vizodozav::py
