// The search methods of VizodozAV (py_search.cpp) and what they share with the batch search and the hook
// bridge: the query conversion, the hit lists handed back, and the record each method builds from its
// arguments (exposed so that the companion test module can check the mapping without a search).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "args.hpp"
#include "node.hpp"
#include "py_ref.hpp"
#include "search/search_config.hpp"

namespace vizodozav::py {

// What a method hands the engine besides the query: the record and the optional query text.
struct PreparedSearch {
  SearchConfig config;
  std::optional<std::string> text;
};

// The names of the methods that build a record ("search", "search_grouped", "search_with_context",
// "search_hybrid", "search_advanced", "search_batch"); their Signature objects, shared with the methods.
const Signature* search_signature(std::string_view method);

// Converts a method's arguments after query_vector, in signature order, and builds its record (the
// filter and the edge direction parsed here, raising ValueError with their texts).
PreparedSearch prepare_search(std::string_view method, const BoundArgs& a);

// The record as a dict of its fields (for the companion module's mapping tests).
PyRef search_config_to_dict(const SearchConfig& c, const std::optional<std::string>& text);

// A new list of SearchHit objects, payloads converted by json_to_pyobject.
PyRef hits_to_list(const std::vector<SearchHit>& hits);

// The method table of py_search.cpp.
PyMethodDef* search_methods();

}  // namespace vizodozav::py
