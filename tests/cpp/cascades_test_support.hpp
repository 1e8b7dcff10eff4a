// Builders of syntax-tree pieces for the optimizer tests: stage lists the parser's segment grammar cannot
// express directly (two WHERE stages in a row, a RANK before an EXPAND) are built here stage by stage.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/uql/lexer.hpp"
#include "query/uql/parser.hpp"

namespace vizodozav::test_support {

// Lexes and parses the text as a lone predicate. A failed lex or parse records a non-fatal failure
// showing the text (and the parser's error) and returns a default Predicate, so the calling test
// keeps running.
inline uql::Predicate predicate(const std::string& text) {
  auto tokens = uql::UqlLexer(text).tokenize();
  EXPECT_TRUE(tokens.has_value()) << text;
  if (!tokens) return {};
  uql::UqlParser p(std::move(*tokens));
  auto r = p.parse_predicate();
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error());
  return r ? std::move(*r) : uql::Predicate{};
}

// Parses a whole query. On failure it records a test failure and returns a default UqlQuery, not
// an error.
inline uql::UqlQuery query(const std::string& text) {
  auto q = uql::parse_uql(text);
  EXPECT_TRUE(q.has_value()) << text;
  return q ? std::move(*q) : uql::UqlQuery{};
}

// A WITH stage with one item that binds variable var under alias.
inline uql::PipelineStage with_stage(const std::string& var, const std::string& alias) {
  uql::PipelineStage::With w;
  w.items.push_back(uql::WithItem{alias, uql::UqlExpr::variable(var)});
  return w;
}

inline uql::PipelineStage where_stage(const std::string& text) { return uql::PipelineStage::Where{predicate(text)}; }

// An EXPAND from variable a into alias b with min_hops fixed at 1. By default it has an empty
// label list, goes outgoing and takes one hop.
inline uql::PipelineStage expand_stage(std::vector<std::string> labels = {},
                                       uql::TraversalDirection dir = uql::TraversalDirection::Outgoing,
                                       std::uint64_t max_hops = 1) {
  uql::PipelineStage::Expand e;
  e.var = "a";
  e.alias = "b";
  e.clause.direction = dir;
  e.clause.labels = std::move(labels);
  e.clause.min_hops = 1;
  e.clause.max_hops = max_hops;
  return e;
}

// A RANK over b with the fixed two-element vector {1, 0}; only top_k varies.
inline uql::PipelineStage rank_stage(std::uint64_t top_k) {
  uql::PipelineStage::Rank r;
  r.clause.var = "b";
  r.clause.vector = {1.0, 0.0};
  r.clause.top_k = top_k;
  return r;
}

// A graph-algorithm stage over a, bound as pr, with no other fields set.
inline uql::PipelineStage graph_stage() {
  uql::PipelineStage::GraphAlgorithm g;
  g.var = "a";
  g.alias = "pr";
  return g;
}

}  // namespace vizodozav::test_support
