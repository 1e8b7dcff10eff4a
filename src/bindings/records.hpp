// The record classes handed to Python: search hits, grouped results, node views, edges,
// reachability results, the hook context of a search and query-language rows.
//
// Each record holds its values itself (it is not connected to the database), has read-only
// attributes, no constructor ("No constructor defined for {}") and cannot be subclassed. Number,
// bool and text attributes give a fresh value on each read; attributes holding a Python object
// give that same object each time; NodeView.edges, ReachabilityResult.path and
// ReachabilityResult.steps give a new list (of new records) on each read.
//
// The new_* functions need the interpreter lock and throw PyErrorSet when an object cannot be made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "py_ref.hpp"

namespace vizodozav {
struct ReachedTree;
}

namespace vizodozav::py {

// In the order the module registers them (with PreparedUql, VizodozAV and Transaction between).
enum class RecordClass : std::size_t {
  SearchHit = 0,
  GroupedSearchResult,
  ReachabilityStep,
  ReachabilityResult,
  Edge,
  IncomingEdge,
  NodeView,
  QueryRow,
  HookContext,
};
inline constexpr std::size_t RECORD_CLASS_COUNT = 9;

const char* record_class_name(RecordClass c);
// The class, created once per process (borrowed; lives for the process).
PyTypeObject* record_type(RecordClass c);

struct EdgeFields {
  std::uint64_t target_id = 0;
  std::string label;
  double weight = 0.0;
  PyRef metadata;  // None for null metadata
};

struct IncomingEdgeFields {
  std::uint64_t source_id = 0;
  std::uint64_t target_id = 0;
  std::string label;
  double weight = 0.0;
  PyRef metadata;
};

struct StepFields {
  std::uint64_t from_id = 0;
  std::uint64_t to_id = 0;
  std::string label;
  double weight = 0.0;
  PyRef metadata;
};

// The score is kept as the 32-bit value and handed out widened exactly.
PyRef new_search_hit(std::uint64_t id, float score, PyRef payload);
// Two lists of SearchHit.
PyRef new_grouped_search_result(PyRef semantic_hits, PyRef graph_hits);
// `vector` is the list handed out by the attribute; `edges` are kept as fields and become new
// Edge objects on each read of `edges`.
PyRef new_node_view(std::uint64_t id, PyRef vector, PyRef payload, std::vector<EdgeFields> edges);
PyRef new_edge(EdgeFields fields);
PyRef new_incoming_edge(IncomingEdgeFields fields);
PyRef new_reachability_step(StepFields fields);
// The ReachabilityResult records of one walk. They share the walk's tree, read when `path` or `steps`
// is asked for; the last of them (or this maker, when it made none) frees it. Use under the interpreter
// lock, like the records themselves: the tree's count of users is not atomic.
class ReachabilityRecords {
 public:
  explicit ReachabilityRecords(ReachedTree tree);
  ~ReachabilityRecords();
  ReachabilityRecords(const ReachabilityRecords&) = delete;
  ReachabilityRecords& operator=(const ReachabilityRecords&) = delete;

  const ReachedTree& tree() const;
  // The result at entry `entry` (one of the tree's results); `metadata` holds each step's converted
  // metadata, or is empty when every step's metadata is null (None).
  PyRef make(std::size_t entry, std::vector<PyRef> metadata);

  struct Shared;

 private:
  Shared* shared_;
  PyTypeObject* type_;
};
// `timings` (str -> float, milliseconds), `counts` and `observations` (str -> int) are dicts.
PyRef new_hook_context(PyRef timings, PyRef counts, PyRef custom_data, PyRef observations, bool aborted);
PyRef new_query_row(PyRef row);

// `text` written as a double-quoted string literal: double quotes and backslashes escaped, line
// feed, tab, carriage return and NUL as \n \t \r \0, other non-printable characters as \u{hex};
// printable characters (Chinese and single quotes included) kept. Used by the reprs.
std::string quoted_literal(std::string_view text);

}  // namespace vizodozav::py
