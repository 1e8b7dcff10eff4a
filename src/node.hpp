// The records in which the store and the searches hand nodes, edges and hits to their callers.
// All own their contents; copies are deep.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json.hpp"

namespace vizodozav {

// The longest edge label, in UTF-8 bytes (the main file stores its length in 16 bits), and the text of
// the refusal of a longer one.
inline constexpr std::uint64_t MAX_EDGE_LABEL_BYTES = 65535;
inline constexpr const char* LABEL_TOO_LONG = "边标签 UTF-8 长度不能超过 65535 字节";

// An out-edge, seen from its source.
struct Edge {
  std::uint64_t target_id = 0;
  std::string label;
  float weight = 1.0f;
  Json metadata;
};

// An edge seen from its target.
struct IncomingEdge {
  std::uint64_t source_id = 0;
  std::uint64_t target_id = 0;
  std::string label;
  float weight = 1.0f;
  Json metadata;
};

// One node as returned to a caller; T is the element type.
template <class T>
struct NodeView {
  std::uint64_t id = 0;
  std::vector<T> vector;
  std::vector<Edge> edges;
  Json payload;
};

// One search result; payload is null where the producing step attaches none.
struct SearchHit {
  std::uint64_t id = 0;
  float score = 0.0f;
  Json payload;
};

}  // namespace vizodozav
