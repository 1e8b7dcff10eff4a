// Small stores and parsed queries for the query executor tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "query/exec/values.hpp"
#include "query/uql/parser.hpp"
#include "storage/memtable.hpp"

namespace vizodozav::testing_uql {

// A test node with an empty object payload by default.
struct N {
  std::uint64_t id;
  Json payload = Json::object();
};
// An edge from s to t, labelled "related" unless a label is given.
struct E {
  std::uint64_t s, t;
  std::string label = "related";
};

// Every node gets the same constant vector, so vector order cannot tell nodes apart. Payloads go
// through json_normalize before insert, and each edge has a null payload and weight 1.0. Failed
// inserts are recorded but do not stop the test.
inline MemTable<float> make_store(const std::vector<N>& nodes, const std::vector<E>& edges, std::size_t dim = 2) {
  MemTable<float> store(dim);
  std::vector<float> v(dim, 0.5f);
  for (const N& n : nodes) {
    Json p = n.payload;
    json_normalize(p);
    EXPECT_TRUE(store.insert_with_id(n.id, v, std::move(p)));
  }
  for (const E& e : edges) EXPECT_TRUE(store.upsert_edge(e.s, e.t, e.label, Json(), 1.0f));
  return store;
}

// Both ends are inclusive, and every payload is empty. first > last yields no nodes.
inline std::vector<N> plain_nodes(std::uint64_t first, std::uint64_t last) {
  std::vector<N> out;
  for (std::uint64_t i = first; i <= last; ++i) out.push_back(N{i});
  return out;
}

// A parse failure is recorded, and an empty query is returned so the test can go on.
inline uql::UqlQuery parsed(const std::string& text) {
  auto q = uql::parse_uql(text);
  EXPECT_TRUE(q.has_value()) << text << ": " << (q ? "" : q.error().message());
  return q ? std::move(*q) : uql::UqlQuery{};
}

// The left side of WHERE's comparison in "MATCH (v) WHERE <expr> = 0 RETURN v".
inline uql::UqlExpr expr_of(const std::string& expr) {
  // std::get throws if the WHERE clause did not parse as a comparison.
  auto q = parsed("MATCH (v) WHERE " + expr + " == 0 RETURN v");
  return std::get<uql::Predicate::Compare>(q.where_clause->node).left;
}

inline uql::Predicate pred_of(const std::string& pred) {
  auto q = parsed("MATCH (v) WHERE " + pred + " RETURN v");
  return *q.where_clause;
}

// Json::parse throws on malformed text.
inline Json j(const char* text) { return Json::parse(text); }

}  // namespace vizodozav::testing_uql
