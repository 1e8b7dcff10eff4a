// Whole queries: entries, clauses, patterns, EXPAND and RANK, stage pipelines and their scopes.
#include <gtest/gtest.h>

#include <string>

#include "query/uql/parser.hpp"

using namespace vizodozav;
using namespace vizodozav::uql;

namespace {

// The parse error text, or "" when the query parses.
std::string error_of(const std::string& text) {
  // Every parse failure here must carry the QueryParse kind. Success gives "", so the tables can
  // mix passing and failing queries.
  auto r = parse_uql(text);
  if (r) return "";
  EXPECT_EQ(r.error().kind(), ErrorKind::QueryParse) << text;
  return r.error().text();
}

// Records a failed parse with its message and returns a default UqlQuery so the caller can
// continue.
UqlQuery parsed(const std::string& text) {
  auto r = parse_uql(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().text());
  return r ? std::move(*r) : UqlQuery{};
}

// The pattern of `MATCH <pattern> RETURN *`, or the error.
std::string pattern(const std::string& text) {
  // The pattern is wrapped in a full query, so the whole parser runs, end-of-input check included.
  // std::get throws if the entry is not a Match, and every input here follows MATCH.
  auto r = parse_uql("MATCH " + text + " RETURN *");
  if (!r) return "error: " + r.error().text();
  return std::get<QueryEntry::Match>(r->entry.node).pattern.debug();
}

// Joins each stage's text form with " | ". A query without stages gives "", and a failed parse
// gives its message.
std::string stages(const std::string& text) {
  auto r = parse_uql(text);
  if (!r) return "error: " + r.error().text();
  std::string out;
  for (const auto& s : r->stages) out += (out.empty() ? "" : " | ") + s.debug();
  return out;
}

// Prints the RETURN clause in its text form, or the error prefixed with "error: ".
std::string return_clause(const std::string& text) {
  auto r = parse_uql(text);
  if (!r) return "error: " + r.error().text();
  return debug_string(r->return_clause);
}

}  // namespace

TEST(UqlQueryParser, EntriesAndFlags) {
  // A return list of bare variables is kept as a Variables list rather than as items.
  auto q = parsed("MATCH (a) RETURN a");
  EXPECT_EQ(
      debug_string(q.entry),
      "Match(UqlPattern { nodes: [UqlNodePattern { variable: Some(\"a\"), filter: None }], edges: [] })");
  EXPECT_EQ(debug_string(q.return_clause), "Variables([\"a\"])");
  EXPECT_FALSE(q.explain);

  // ANALYZE is accepted only after EXPLAIN; on its own it is not an entry (see ClauseErrors).
  q = parsed("EXPLAIN ANALYZE MATCH (a) RETURN a");
  EXPECT_TRUE(q.explain);
  EXPECT_TRUE(q.analyze);
  // Keywords match in any case, and without ANALYZE only the explain flag is set.
  q = parsed("explain match (a) return a");
  EXPECT_TRUE(q.explain);
  EXPECT_FALSE(q.analyze);

  // OPTIONAL MATCH is its own entry kind, and a node may carry a brace document as its filter.
  q = parsed("OPTIONAL MATCH (n {k: 1}) RETURN n");
  EXPECT_EQ(
      debug_string(q.entry),
      "OptionalMatch(UqlPattern { nodes: [UqlNodePattern { variable: Some(\"n\"), filter: Some(Eq(\"k\", Number(1))) "
      "}], edges: [] })");
  q = parsed("FIND {k: 1, tier: {$in: ['a', 'b']}} RETURN _");
  // FIND takes a brace document with the same filter grammar as the standalone doc filters.
  EXPECT_EQ(debug_string(q.entry), "Find(And([Eq(\"k\", Number(1)), In(\"tier\", [String(\"a\"), String(\"b\")])]))");

  // Vector numbers may be separated by commas or spaces, and a trailing comma is allowed. Integers
  // are widened, so 1 prints as 1.0.
  q = parsed("SEARCH VECTOR [1, 0.5 2,] TOP 3 RETURN _");
  EXPECT_EQ(debug_string(q.entry), "Search { vector: [1.0, 0.5, 2.0], top_k: 3, expand: None }");
  // An empty vector and TOP 0 are both accepted. The optional EXPAND has the same shape as the
  // stage-level expand clause.
  q = parsed("SEARCH VECTOR [] TOP 0 EXPAND BOTH [:KNOWS*0..3] RETURN _");
  EXPECT_EQ(
      debug_string(q.entry),
      "Search { vector: [], top_k: 0, expand: Some(ExpandClause { direction: Both, labels: [\"KNOWS\"], "
      "min_hops: 0, max_hops: 3 }) }");

  // Query-level WHERE and RANK are stored beside the entry. ORDER BY items are ascending unless
  // DESC follows, and LIMIT 0 and OFFSET 0 are accepted.
  q = parsed(
      "MATCH (a) WHERE a.x > 1 RANK a BY VECTOR [1] TOP 2 RETURN a ORDER BY a.x DESC, a.y LIMIT 0 OFFSET 0");
  ASSERT_TRUE(q.where_clause);
  ASSERT_TRUE(q.rank);
  EXPECT_EQ(debug_string(*q.rank), "RankClause { var: \"a\", vector: [1.0], top_k: 2 }");
  ASSERT_EQ(q.order_by.size(), 2u);
  EXPECT_TRUE(q.order_by[0].descending);
  EXPECT_FALSE(q.order_by[1].descending);
  EXPECT_EQ(q.limit, 0u);
  EXPECT_EQ(q.offset, 0u);
}

TEST(UqlQueryParser, ReturnClauses) {
  struct Case {
    const char* text;
    const char* clause;
  };
  // Plain variables give Variables. An alias or DISTINCT switches the whole list to Items, and
  // DISTINCT marks only the first item. COUNT(*) stores its argument as the variable "*". An
  // aggregate of a variable or property keeps that form. Any other argument, and any non-aggregate
  // function, is wrapped in Expr. An alias may be the word rank but not count. DISTINCT applies
  // neither to * nor inside an aggregate.
  const Case cases[] = {
      {"MATCH (a) RETURN *", "All"},
      {"MATCH (a) RETURN a, b", "Variables([\"a\", \"b\"])"},
      {"MATCH (a) RETURN a AS x, b",
       "Items([ReturnExpr { kind: Variable(\"a\"), alias: Some(\"x\"), distinct: false }, ReturnExpr { kind: "
       "Variable(\"b\"), alias: None, distinct: false }])"},
      {"MATCH (a) RETURN DISTINCT a, b",
       "Items([ReturnExpr { kind: Variable(\"a\"), alias: None, distinct: true }, ReturnExpr { kind: "
       "Variable(\"b\"), alias: None, distinct: false }])"},
      {"MATCH (a) RETURN COUNT(*) AS n",
       "Items([ReturnExpr { kind: Aggregate { func: Count, arg: Variable(\"*\") }, alias: Some(\"n\"), "
       "distinct: "
       "false }])"},
      {"MATCH (n) RETURN count(n.age)",
       "Items([ReturnExpr { kind: Aggregate { func: Count, arg: Property { var: \"n\", field: \"age\" } }, "
       "alias: "
       "None, distinct: false }])"},
      {"MATCH (n) RETURN SUM(n.a + 1)",
       "Items([ReturnExpr { kind: Aggregate { func: Sum, arg: Expr(Binary { left: Property { var: \"n\", "
       "field: "
       "\"a\" }, op: Add, right: Literal(Int(1)) }) }, alias: None, distinct: false }])"},
      {"MATCH (n) RETURN n.name, similarity(n) AS s",
       "Items([ReturnExpr { kind: Property { var: \"n\", field: \"name\" }, alias: None, distinct: false }, "
       "ReturnExpr { kind: Expr(Similarity { var: \"n\" }), alias: Some(\"s\"), distinct: false }])"},
      {"MATCH (n) RETURN AVG(n.x), MIN(n.x), MAX(n.x), COLLECT(n)",
       "Items([ReturnExpr { kind: Aggregate { func: Avg, arg: Property { var: \"n\", field: \"x\" } }, "
       "alias: "
       "None, distinct: false }, ReturnExpr { kind: Aggregate { func: Min, arg: Property { var: \"n\", "
       "field: "
       "\"x\" } }, alias: None, distinct: false }, ReturnExpr { kind: Aggregate { func: Max, arg: Property { "
       "var: "
       "\"n\", field: \"x\" } }, alias: None, distinct: false }, ReturnExpr { kind: Aggregate { func: "
       "Collect, "
       "arg: Variable(\"n\") }, alias: None, distinct: false }])"},
      {"MATCH (n) RETURN n AS rank",
       "Items([ReturnExpr { kind: Variable(\"n\"), alias: Some(\"rank\"), distinct: false }])"},
      // Errors.
      {"MATCH (a) RETURN DISTINCT *", "error: Expected expression, got Star"},
      {"MATCH (a) RETURN COUNT(DISTINCT a)", "error: Expected expression, got Distinct"},
      {"MATCH (a) RETURN a AS count", "error: Expected identifier, got Count"},
      {"MATCH (a) RETURN", "error: Expected expression, got Eof"},
  };
  for (const auto& c : cases) EXPECT_EQ(return_clause(c.text), c.clause) << c.text;
}

TEST(UqlQueryParser, ClauseErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The entry must come first, with only EXPLAIN before it. SEARCH needs both VECTOR and TOP, and
  // ORDER BY refuses aggregates. LIMIT and OFFSET take non-negative integers, and a single "=" has
  // its own message. A MATCH query does not take EXPAND right after its pattern.
  const Case cases[] = {
      {"ANALYZE MATCH (a) RETURN a", "Expected MATCH, OPTIONAL MATCH, FIND, or SEARCH, got Analyze"},
      {"EXPLAIN", "Expected MATCH, OPTIONAL MATCH, FIND, or SEARCH, got Eof"},
      {"", "Expected MATCH, OPTIONAL MATCH, FIND, or SEARCH, got Eof"},
      {"RETURN 1", "Expected MATCH, OPTIONAL MATCH, FIND, or SEARCH, got Return"},
      {"OPTIONAL (a) RETURN a", "Expected Match, got LParen"},
      {"MATCH (a)", "Expected Return, got Eof"},
      {"SEARCH VECTOR [a] TOP 3 RETURN _", "Expected number in vector, got Ident(\"a\")"},
      {"SEARCH VECTOR [1] RETURN _", "Expected Top, got Return"},
      {"SEARCH [1] TOP 1 RETURN _", "Expected Vector, got LBracket"},
      {"FIND RETURN _", "Expected LBrace, got Return"},
      {"MATCH (a) RETURN a ORDER BY COUNT(a)", "Expected expression, got Count"},
      {"MATCH (a) RETURN a ORDER a", "Expected By, got Ident(\"a\")"},
      {"MATCH (a) RETURN a LIMIT -1", "Expected positive integer, got IntLit(-1)"},
      {"MATCH (a) RETURN a OFFSET 1.5", "Expected positive integer, got FloatLit(1.5)"},
      {"MATCH (a) WHERE a = 1 RETURN a", "Expected '==' but got '='"},
      {"MATCH (a) EXPAND a [*1..1] AS b RETURN b", "Expected Return, got Expand"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

// A query must end at the end of the text; it used to stop reading after its last clause, so clauses
// written out of order were silently dropped and LIMIT 1e5 meant LIMIT 1.
TEST(UqlQueryParser, TrailingTokensAreRefused) {
  struct Case {
    const char* text;
    const char* error;
  };
  // 1e5 lexes as IntLit(1) followed by Ident("e5"). Clauses have a fixed order: a query-level
  // WHERE before RETURN, then ORDER BY, LIMIT, OFFSET. A clause out of place is therefore left
  // over and reported as the first trailing token.
  const Case cases[] = {
      {"MATCH (a) RETURN a trailing words", "Expected Eof, got Ident(\"trailing\")"},
      {"MATCH (a) RETURN a LIMIT 5 ORDER BY a", "Expected Eof, got Order"},
      {"MATCH (a) RETURN a LIMIT 1e5", "Expected Eof, got Ident(\"e5\")"},
      {"MATCH (a) RETURN *, a", "Expected Eof, got Comma"},
      {"MATCH (a) RETURN a OFFSET 1 LIMIT 2", "Expected Eof, got Limit"},
      {"MATCH (a) RETURN a WHERE a.x == 1", "Expected Eof, got Where"},
      {"MATCH (a) RETURN a)", "Expected Eof, got RParen"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
  // A trailing comment is not a token.
  EXPECT_EQ(error_of("MATCH (a) RETURN a LIMIT 5 -- first page"), "");
}

TEST(UqlPatterns, NodesAndEdges) {
  struct Case {
    const char* text;
    const char* pattern;
  };
  // A node holds an optional variable and an optional brace document. An empty document here means
  // no filter, unlike a standalone doc filter, which refuses {}. An edge has optional labels
  // joined by | and an optional *min..max range, and hops is None without a star. Its direction
  // comes from the arrows: -[]-> is outgoing, <-[]- incoming and -[]- both. Edge variables and
  // node labels written as a:Person are not part of the grammar.
  const Case cases[] = {
      {"(a)", "UqlPattern { nodes: [UqlNodePattern { variable: Some(\"a\"), filter: None }], edges: [] }"},
      {"()", "UqlPattern { nodes: [UqlNodePattern { variable: None, filter: None }], edges: [] }"},
      {"(a {})", "UqlPattern { nodes: [UqlNodePattern { variable: Some(\"a\"), filter: None }], edges: [] }"},
      {"({age: 30})",
       "UqlPattern { nodes: [UqlNodePattern { variable: None, filter: Some(Eq(\"age\", Number(30))) }], edges: [] }"},
      {"(a)-[]->(b)",
       "UqlPattern { nodes: [UqlNodePattern { variable: Some(\"a\"), filter: None }, UqlNodePattern { "
       "variable: "
       "Some(\"b\"), filter: None }], edges: [UqlEdgePattern { labels: [], hops: None, direction: Outgoing "
       "}] }"},
      {"(a)<-[:KNOWS]-(b)",
       "UqlPattern { nodes: [UqlNodePattern { variable: Some(\"a\"), filter: None }, UqlNodePattern { "
       "variable: "
       "Some(\"b\"), filter: None }], edges: [UqlEdgePattern { labels: [\"KNOWS\"], hops: None, direction: "
       "Incoming }] }"},
      {"(a)-[:KNOWS|LIKES*1..3]-(b)",
       "UqlPattern { nodes: [UqlNodePattern { variable: Some(\"a\"), filter: None }, UqlNodePattern { "
       "variable: "
       "Some(\"b\"), filter: None }], edges: [UqlEdgePattern { labels: [\"KNOWS\", \"LIKES\"], hops: "
       "Some((1, "
       "3)), direction: Both }] }"},
      {"(a)-[*0..0]->(b)-[:R]->(c {k: 1})",
       "UqlPattern { nodes: [UqlNodePattern { variable: Some(\"a\"), filter: None }, UqlNodePattern { "
       "variable: "
       "Some(\"b\"), filter: None }, UqlNodePattern { variable: Some(\"c\"), filter: Some(Eq(\"k\", Number(1))) }], "
       "edges: [UqlEdgePattern { labels: [], hops: Some((0, 0)), direction: Outgoing }, UqlEdgePattern { "
       "labels: "
       "[\"R\"], hops: None, direction: Outgoing }] }"},
      {"(a)-->(b)\n",
       "UqlPattern { nodes: [UqlNodePattern { variable: Some(\"a\"), filter: None }], edges: [] }"},
      // Errors.
      {"(a)-[*3..1]->(b)", "error: Hop range min (3) > max (1)"},
      {"(a)-[*2]->(b)", "error: Expected DotDot, got RBracket"},
      {"(a)-[*]->(b)", "error: Expected positive integer, got RBracket"},
      {"(a)-[e:KNOWS]->(b)", "error: Expected RBracket, got Ident(\"e\")"},
      {"(a)<-[]->(b)", "error: Expected Dash, got Arrow"},
      {"(a)-[]>(b)", "error: Expected '->' or '-' after edge pattern, got Gt"},
      {"(a:Person)", "error: Expected RParen, got Colon"},
      {"(rank)", "error: Expected RParen, got Rank"},
      {"(a)-[:1]->(b)", "error: Expected identifier, got IntLit(1)"},
      {"()-[]->(b)", "error: 包含边的路径中，起始节点也必须指定变量名"},
      {"(a)-[]->()", "error: 路径中间或末尾的节点必须指定变量名"},
      {"()-[]->()", "error: 路径中间或末尾的节点必须指定变量名"},
      {"()-[]->(b)-[*2..1]->(c)", "error: Hop range min (2) > max (1)"},
  };
  // In "(a)-->(b)\n" only (a) remains as the pattern, and the newline ends the comment so the
  // appended RETURN * is still read. With edges, nodes need variables. For "()-[]->()" the later
  // node's message wins. The hop range error in the last case comes before the variable rule, so
  // ranges are checked while edges are read.
  for (const auto& c : cases) EXPECT_EQ(pattern(c.text), c.pattern) << c.text;
  // Two dashes start a comment: the rest of the line is not part of the query.
  EXPECT_EQ(error_of("MATCH (a)-->(b) RETURN a"), "Expected Return, got Eof");
}

TEST(UqlPatterns, ExpandAndRankClauses) {
  struct Case {
    const char* text;
    const char* result;
  };
  // Wraps one EXPAND spec in a minimal SEARCH query and prints the spec, or the parse error.
  auto expand = [](const std::string& clause) {
    auto r = parse_uql("SEARCH VECTOR [1] TOP 1 EXPAND " + clause + " RETURN _");
    if (!r) return "error: " + r.error().text();
    return debug_string(*std::get<QueryEntry::Search>(r->entry.node).expand);
  };
  // Direction defaults to Outgoing. Unlike an edge pattern, EXPAND requires the star and range,
  // and a min above the max gets its own message.
  const Case expands[] = {
      {"[*1..2]", "ExpandClause { direction: Outgoing, labels: [], min_hops: 1, max_hops: 2 }"},
      {"OUTGOING [*1..2]", "ExpandClause { direction: Outgoing, labels: [], min_hops: 1, max_hops: 2 }"},
      {"INCOMING [:A|B*0..1]",
       "ExpandClause { direction: Incoming, labels: [\"A\", \"B\"], min_hops: 0, max_hops: 1 }"},
      {"BOTH [:KNOWS*0..3]",
       "ExpandClause { direction: Both, labels: [\"KNOWS\"], min_hops: 0, max_hops: 3 }"},
      {"[:KNOWS]", "error: Expected Star, got RBracket"},
      {"[*3..2]", "error: EXPAND min depth (3) > max depth (2)"},
      {"*1..2", "error: Expected LBracket, got Star"},
  };
  for (const auto& c : expands) EXPECT_EQ(expand(c.text), c.result) << c.text;

  auto rank = [](const std::string& clause) {
    auto r = parse_uql("MATCH (v) " + clause + " RETURN v");
    if (!r) return "error: " + r.error().text();
    return debug_string(*r->rank);
  };
  // The RANK variable may be the word rank itself. Vectors follow the SEARCH rules, negative
  // numbers and TOP 0 included. A missing TOP count is reported as the RETURN token met instead.
  const Case ranks[] = {
      {"RANK v BY VECTOR [0.1, 2 3] TOP 5", "RankClause { var: \"v\", vector: [0.1, 2.0, 3.0], top_k: 5 }"},
      {"rank rank BY VECTOR [1] TOP 1", "RankClause { var: \"rank\", vector: [1.0], top_k: 1 }"},
      {"RANK v BY VECTOR [-1, -0.5] TOP 0", "RankClause { var: \"v\", vector: [-1.0, -0.5], top_k: 0 }"},
      {"RANK v BY VECTOR [x] TOP 5", "error: Expected number in RANK vector, got Ident(\"x\")"},
      {"RANK v VECTOR [1] TOP 5", "error: Expected By, got Vector"},
      {"RANK v BY VECTOR [1]", "error: Expected Top, got Return"},
      {"RANK v BY VECTOR [1] TOP", "error: Expected positive integer, got Return"},
  };
  for (const auto& c : ranks) EXPECT_EQ(rank(c.text), c.result) << c.text;
}

TEST(UqlStages, EveryStageKind) {
  struct Case {
    const char* text;
    const char* stages;
  };
  // WITH _ without an alias keeps the name "_". SEARCH ... AS hits is a short form that gives the
  // same single WITH stage, with no Where stage after it. Stage keywords and algorithm names match
  // in any case, and names such as Sa_Ppr and Sum_Product map to values without the underscore.
  // all_paths takes TO, DEPTH, PATHS and AGGREGATE in that order, with optional LABELS and AVOID.
  // shortest_paths takes an optional LABEL, and iterate an optional FIXED.
  const Case cases[] = {
      {"FIND {k: 1} WITH _ AS a RETURN a",
       "With { items: [WithItem { alias: \"a\", expr: Variable(\"_\") }] }"},
      {"FIND {k: 1} WITH _ RETURN _", "With { items: [WithItem { alias: \"_\", expr: Variable(\"_\") }] }"},
      {"FIND {k: 1} WITH _.name AS n RETURN n",
       "With { items: [WithItem { alias: \"n\", expr: Property { var: \"_\", field: \"name\" } }] }"},
      {"FIND {k: 1} WITH _ AS a, similarity(_) AS s RETURN a, s",
       "With { items: [WithItem { alias: \"a\", expr: Variable(\"_\") }, WithItem { alias: \"s\", expr: "
       "Similarity { var: \"_\" } }] }"},
      {"SEARCH VECTOR [1] TOP 5 AS hits WHERE hits.x > 1 RETURN hits",
       "With { items: [WithItem { alias: \"hits\", expr: Variable(\"_\") }] }"},
      {"SEARCH VECTOR [1] TOP 5 WITH _ AS hits WHERE hits.x > 1 RETURN hits",
       "With { items: [WithItem { alias: \"hits\", expr: Variable(\"_\") }] } | Where(Compare { left: "
       "Property { "
       "var: \"hits\", field: \"x\" }, op: Gt, right: Literal(Int(1)) })"},
      {"FIND {k: 1} WITH _ AS a EXPAND a OUTGOING [*1..2] AS b WHERE b.k == 1 RANK b BY VECTOR [1] TOP 3 "
       "RETURN b",
       "With { items: [WithItem { alias: \"a\", expr: Variable(\"_\") }] } | Expand { var: \"a\", clause: "
       "ExpandClause { direction: Outgoing, labels: [], min_hops: 1, max_hops: 2 }, alias: \"b\" } | "
       "Where(Compare { left: Property { var: \"b\", field: \"k\" }, op: Eq, right: Literal(Int(1)) }) | "
       "Rank(RankClause { var: \"b\", vector: [1.0], top_k: 3 })"},
      {"FIND {k: 1} WITH _ AS a PageRank a AS pr RETURN pr",
       "With { items: [WithItem { alias: \"a\", expr: Variable(\"_\") }] } | GraphAlgorithm { algorithm: "
       "PageRank, var: \"a\", alias: \"pr\" }"},
      {"FIND {k: 1} WITH _ AS a PAGERANK a AS pr RETURN pr",
       "With { items: [WithItem { alias: \"a\", expr: Variable(\"_\") }] } | GraphAlgorithm { algorithm: "
       "PageRank, var: \"a\", alias: \"pr\" }"},
      {"FIND {k: 1} WITH _ AS a all_paths a TO [7, 9] DEPTH 3 PATHS 10 AGGREGATE Sum_Product AS p RETURN p",
       "With { items: [WithItem { alias: \"a\", expr: Variable(\"_\") }] } | AllPaths { var: \"a\", targets: "
       "[7, "
       "9], max_depth: 3, max_paths: 10, aggregate: SumProduct, labels: None, avoid: [], alias: \"p\" }"},
      {"FIND {k: 1} WITH _ AS a ALL_PATHS a to [7] depth 0 paths 0 aggregate MAX_PRODUCT LABELS [KNOWS, "
       "LIKES] "
       "AVOID [4] AS p RETURN p",
       "With { items: [WithItem { alias: \"a\", expr: Variable(\"_\") }] } | AllPaths { var: \"a\", targets: "
       "[7], "
       "max_depth: 0, max_paths: 0, aggregate: MaxProduct, labels: Some([\"KNOWS\", \"LIKES\"]), avoid: [4], "
       "alias: \"p\" }"},
      {"FIND {k: 1} WITH _ AS a shortest_paths a TO [3] LABEL KNOWS AS s RETURN s",
       "With { items: [WithItem { alias: \"a\", expr: Variable(\"_\") }] } | ShortestPaths { var: \"a\", "
       "targets: [3], label: Some(\"KNOWS\"), alias: \"s\" }"},
      {"FIND {k: 1} WITH _ AS a shortest_paths a TO [3] AS s RETURN s",
       "With { items: [WithItem { alias: \"a\", expr: Variable(\"_\") }] } | ShortestPaths { var: \"a\", "
       "targets: [3], label: None, alias: \"s\" }"},
      {"FIND {k: 1} WITH _ AS a except a IDS [1, 2] AS rest RETURN rest",
       "With { items: [WithItem { alias: \"a\", expr: Variable(\"_\") }] } | SetOp { op: Except, var: \"a\", "
       "ids: [1, 2], alias: \"rest\" }"},
      {"FIND {k: 1} WITH _ AS a iterate a EXPAND OUTGOING [*1..1] TIMES 3 FIXED AS it RETURN it",
       "With { items: [WithItem { alias: \"a\", expr: Variable(\"_\") }] } | Iterate { var: \"a\", clause: "
       "ExpandClause { direction: Outgoing, labels: [], min_hops: 1, max_hops: 1 }, times: 3, fixed: true, "
       "alias: "
       "\"it\" }"},
      {"FIND {k: 1} WITH _ AS a iterate a EXPAND [*1..1] TIMES 3 AS it RETURN it",
       "With { items: [WithItem { alias: \"a\", expr: Variable(\"_\") }] } | Iterate { var: \"a\", clause: "
       "ExpandClause { direction: Outgoing, labels: [], min_hops: 1, max_hops: 1 }, times: 3, fixed: false, "
       "alias: \"it\" }"},
      // Every optional stage in one segment, in the fixed order.
      {"FIND {k: 1} WITH _ AS a EXPAND a [*1..1] AS b wcc b AS c all_paths c TO [1] DEPTH 1 PATHS 1 "
       "AGGREGATE "
       "average_weight AS d shortest_paths d TO [2] AS e union e IDS [3] AS f iterate f EXPAND [*1..1] TIMES "
       "1 "
       "AS g WHERE g.x == 1 RANK g BY VECTOR [1] TOP 1 RETURN g",
       "With { items: [WithItem { alias: \"a\", expr: Variable(\"_\") }] } | Expand { var: \"a\", clause: "
       "ExpandClause { direction: Outgoing, labels: [], min_hops: 1, max_hops: 1 }, alias: \"b\" } | "
       "GraphAlgorithm { algorithm: Wcc, var: \"b\", alias: \"c\" } | AllPaths { var: \"c\", targets: [1], "
       "max_depth: 1, max_paths: 1, aggregate: AverageWeight, labels: None, avoid: [], alias: \"d\" } | "
       "ShortestPaths { var: \"d\", targets: [2], label: None, alias: \"e\" } | SetOp { op: Union, var: "
       "\"e\", "
       "ids: [3], alias: \"f\" } | Iterate { var: \"f\", clause: ExpandClause { direction: Outgoing, labels: "
       "[], "
       "min_hops: 1, max_hops: 1 }, times: 1, fixed: false, alias: \"g\" } | Where(Compare { left: Property "
       "{ "
       "var: \"g\", field: \"x\" }, op: Eq, right: Literal(Int(1)) }) | Rank(RankClause { var: \"g\", "
       "vector: "
       "[1.0], top_k: 1 })"},
      // A second stage of a kind needs a new segment.
      {"FIND {k: 1} WITH _ AS a EXPAND a [*1..1] AS b WITH b EXPAND b [*1..1] AS c RETURN c",
       "With { items: [WithItem { alias: \"a\", expr: Variable(\"_\") }] } | Expand { var: \"a\", clause: "
       "ExpandClause { direction: Outgoing, labels: [], min_hops: 1, max_hops: 1 }, alias: \"b\" } | With { "
       "items: [WithItem { alias: \"b\", expr: Variable(\"b\") }] } | Expand { var: \"b\", clause: "
       "ExpandClause { "
       "direction: Outgoing, labels: [], min_hops: 1, max_hops: 1 }, alias: \"c\" }"},
      {"FIND {k: 1} WITH _ AS a degree a AS d, label_propagation RETURN d",
       "error: Expected Return, got Comma"},
      {"FIND {k: 1} WITH _ AS a leiden a AS l RETURN l",
       "With { items: [WithItem { alias: \"a\", expr: Variable(\"_\") }] } | GraphAlgorithm { algorithm: "
       "Leiden, "
       "var: \"a\", alias: \"l\" }"},
      {"FIND {k: 1} WITH _ AS a Sa_Ppr a AS s RETURN s",
       "With { items: [WithItem { alias: \"a\", expr: Variable(\"_\") }] } | GraphAlgorithm { algorithm: "
       "SaPpr, "
       "var: \"a\", alias: \"s\" }"},
  };
  // The order within a segment is WITH, EXPAND, graph algorithm, all_paths, shortest_paths, set
  // operation, iterate, WHERE, RANK. A graph algorithm stage names one algorithm, so a comma after
  // it is refused.
  for (const auto& c : cases) EXPECT_EQ(stages(c.text), c.stages) << c.text;

  // A second WHERE in a segment is the query-level WHERE.
  auto q = parsed("FIND {k: 1} WITH _ AS a WHERE a.x == 1 WHERE a.y == 2 RETURN a");
  // The stages are the WITH and the first WHERE; the second WHERE, on y, becomes where_clause.
  ASSERT_EQ(q.stages.size(), 2u);
  EXPECT_EQ(q.stages[1].kind(), PipelineStage::Kind::Where);
  ASSERT_TRUE(q.where_clause);
  EXPECT_NE(q.where_clause->debug().find("\"y\""), std::string::npos);
  // After a bare AS, WHERE is query-level too.
  q = parsed("SEARCH VECTOR [1] TOP 5 AS hits WHERE hits.x > 1 RETURN hits");
  // The short form produces only its WITH stage, so its WHERE lands in where_clause.
  EXPECT_EQ(q.stages.size(), 1u);
  EXPECT_TRUE(q.where_clause);
}

TEST(UqlStages, GrammarErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A scalar WITH item needs an alias. AGGREGATE takes an identifier from a fixed set: an unknown
  // name gets its own message, and SUM, a keyword token, is refused as a name. DEPTH must come
  // before PATHS, and the error prints the identifier as written. A WHERE stage closes its
  // segment, so EXPAND after it is refused. Node IDs and label lists follow the list rules of the
  // parser tests.
  const Case cases[] = {
      {"FIND {k: 1} WITH _.name RETURN _",
       "WITH 标量表达式必须使用 AS 别名 (WITH scalar expression requires AS alias)"},
      {"FIND {k: 1} WITH _ AS a all_paths a TO [7] DEPTH 3 PATHS 10 AGGREGATE product AS p RETURN p",
       "未知路径聚合方式 product (Unknown path aggregation product)"},
      {"FIND {k: 1} WITH _ AS a all_paths a TO [7] DEPTH 3 PATHS 10 AGGREGATE SUM AS p RETURN p",
       "Expected identifier, got Sum"},
      {"FIND {k: 1} WITH _ AS a all_paths a [7] AS p RETURN p", "Expected to, got LBracket"},
      {"FIND {k: 1} WITH _ AS a all_paths a TO [7] PATHS 1 AS p RETURN p",
       "Expected depth, got Ident(\"PATHS\")"},
      {"FIND {k: 1} WITH _ AS a all_paths a TO [7] DEPTH 1 PATHS 1 AGGREGATE max_product LABELS [] AS p "
       "RETURN p",
       "标签列表不能为空 (Label list cannot be empty)"},
      {"FIND {k: 1} WITH _ AS a except a IDS [] AS rest RETURN rest",
       "节点 ID 列表不能为空 (Node ID list cannot be empty)"},
      {"FIND {k: 1} WITH _ AS a union a [1] AS u RETURN u", "Expected ids, got LBracket"},
      {"FIND {k: 1} WITH _ AS a iterate a [*1..1] TIMES 1 AS it RETURN it", "Expected Expand, got LBracket"},
      {"FIND {k: 1} WITH _ AS a iterate a EXPAND [*1..1] 3 AS it RETURN it", "Expected times, got IntLit(3)"},
      {"FIND {k: 1} WITH _ AS a pagerank a pr RETURN pr", "Expected As, got Ident(\"pr\")"},
      {"FIND {k: 1} WITH _ AS a EXPAND a [*1..1] b RETURN b", "Expected As, got Ident(\"b\")"},
      {"FIND {k: 1} WITH _ AS a WHERE a.x == 1 EXPAND a [*1..1] AS b RETURN b",
       "Expected Return, got Expand"},
      {"FIND {k: 1} WITH _ AS a shortest_paths a TO [0] AS s RETURN s",
       "节点 ID 必须为正整数 (Node ID must be positive), got IntLit(0)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(UqlScope, NamesMustBeInScope) {
  struct Case {
    const char* text;
    const char* error;  // "" when the query passes
  };
  // Scope checks run only when there are stages. The first WITH sees "_" but not pattern
  // variables, so MATCH (a) WITH a fails, and a WITH item cannot use an alias from the same WITH.
  // A scalar alias such as similarity(_) AS s may appear in WHERE and RETURN, but not in EXPAND or
  // RANK. In the ORDER BY c.k cases c is reported rather than q, so ORDER BY is checked before
  // RETURN.
  const Case cases[] = {
      {"MATCH (a)-[:R]->(b) RETURN a, b, zz", ""},  // no stages: not examined
      {"SEARCH VECTOR [1] TOP 5 WITH _ AS hits RETURN hits", ""},
      {"SEARCH VECTOR [1] TOP 5 WITH x RETURN x",
       "WITH 引用了未定义变量 x (WITH references undefined variable x)"},
      {"MATCH (a) WITH a RETURN a", "WITH 引用了未定义变量 a (WITH references undefined variable a)"},
      {"SEARCH VECTOR [1] TOP 5 AS hits RETURN _",
       "RETURN/WHERE/ORDER BY 引用了作用域外变量 _ (Final clause references out-of-scope variable _)"},
      {"SEARCH VECTOR [1] TOP 5 AS hits RETURN hits", ""},
      {"FIND {k: 1} WITH _ AS a, _ AS a RETURN a", "WITH 重复定义别名 a (Duplicate WITH alias a)"},
      {"FIND {k: 1} WITH _ AS a, similarity(_) AS a RETURN a",
       "WITH 重复定义别名 a (Duplicate WITH alias a)"},
      {"FIND {k: 1} WITH _ AS a, similarity(_) AS s EXPAND s OUTGOING [*1..2] AS b RETURN b",
       "EXPAND 引用了未定义变量 s (EXPAND references undefined variable s)"},
      {"FIND {k: 1} WITH _ AS a, similarity(_) AS s EXPAND a OUTGOING [*1..2] AS b RETURN a, s, b", ""},
      {"FIND {k: 1} WITH _ AS a, a.x AS y RETURN y",
       "WITH 引用了未定义变量 a (WITH references undefined variable a)"},
      {"FIND {k: 1} WITH _ AS a WHERE a.x > b.y RETURN a",
       "WHERE 引用了作用域外变量 b (WHERE references out-of-scope variable b)"},
      {"FIND {k: 1} WITH _ AS a RETURN a ORDER BY c.k",
       "RETURN/WHERE/ORDER BY 引用了作用域外变量 c (Final clause references out-of-scope variable c)"},
      {"FIND {k: 1} WITH _ AS a WHERE a.x == 1 WHERE zz.k == 2 RETURN q ORDER BY c.k",
       "RETURN/WHERE/ORDER BY 引用了作用域外变量 zz (Final clause references out-of-scope variable zz)"},
      {"FIND {k: 1} WITH _ AS a RETURN q ORDER BY c.k",
       "RETURN/WHERE/ORDER BY 引用了作用域外变量 c (Final clause references out-of-scope variable c)"},
      {"FIND {k: 1} WITH _ AS a RETURN COUNT(*)", ""},
      {"FIND {k: 1} WITH _ AS a RETURN COUNT(b)",
       "RETURN/WHERE/ORDER BY 引用了作用域外变量 b (Final clause references out-of-scope variable b)"},
      {"FIND {k: 1} WITH _ AS a RETURN SUM(a.x + zz.y) AS s",
       "RETURN/WHERE/ORDER BY 引用了作用域外变量 zz (Final clause references out-of-scope variable zz)"},
      {"FIND {k: 1} WITH _ AS a WHERE NOT zz MATCHES {k: 1} RETURN a",
       "WHERE 引用了作用域外变量 zz (WHERE references out-of-scope variable zz)"},
      {"FIND {k: 1} WITH _ AS a, similarity(_) AS s WHERE s > 0.5 RETURN a", ""},
      {"FIND {k: 1} WITH _ AS a RANK zz BY VECTOR [1] TOP 3 RETURN a",
       "RANK 引用了未定义变量 zz (RANK references undefined variable zz)"},
      {"FIND {k: 1} WITH _ AS a, similarity(_) AS s RANK s BY VECTOR [1] TOP 3 RETURN a",
       "RANK 引用了未定义变量 s (RANK references undefined variable s)"},
      {"FIND {k: 1} WITH _ AS a pagerank zz AS p RETURN p",
       "图算法引用了未定义变量 zz (Graph algorithm references undefined variable zz)"},
      {"FIND {k: 1} WITH _ AS a all_paths zz TO [1] DEPTH 1 PATHS 1 AGGREGATE max_product AS p RETURN p",
       "ALL_PATHS 引用了未定义变量 zz (ALL_PATHS references undefined variable zz)"},
      {"FIND {k: 1} WITH _ AS a shortest_paths zz TO [1] AS p RETURN p",
       "SHORTEST_PATHS 引用了未定义变量 zz (SHORTEST_PATHS references undefined variable zz)"},
      {"FIND {k: 1} WITH _ AS a union zz IDS [1] AS p RETURN p",
       "集合运算引用了未定义变量 zz (Set operation references undefined variable zz)"},
      {"FIND {k: 1} WITH _ AS a iterate zz EXPAND [*1..1] TIMES 1 AS p RETURN p",
       "ITERATE 引用了未定义变量 zz (ITERATE references undefined variable zz)"},
      // A stage alias joins the node scope; an alias that is already there is no error.
      {"FIND {k: 1} WITH _ AS a EXPAND a [*1..1] AS a RETURN a", ""},
      // WITH drops what it does not carry through, "_" included.
      {"FIND {k: 1} WITH _ AS a EXPAND a [*1..1] AS b WITH b RETURN a",
       "RETURN/WHERE/ORDER BY 引用了作用域外变量 a (Final clause references out-of-scope variable a)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

// Every variable of a WITH item is checked (it used to be only the first one), and the query-level
// RANK is checked too (it used to be skipped): a query naming an undefined variable fails instead of
// silently reading another.
TEST(UqlScope, EveryVariableOfAWithItemAndTheQueryRankAreChecked) {
  // The error names zz, the undefined variable, after a.x in the same expression passes.
  EXPECT_EQ(error_of("FIND {k: 1} WITH _ AS a WITH a.x + zz.y AS s RETURN s"),
            "WITH 引用了未定义变量 zz (WITH references undefined variable zz)");
  EXPECT_EQ(error_of("FIND {k: 1} WITH _ AS a WITH coalesce(a.x, zz.y) AS s RETURN s"),
            "WITH 引用了未定义变量 zz (WITH references undefined variable zz)");
  // Two references to the same defined variable pass.
  EXPECT_EQ(error_of("FIND {k: 1} WITH _ AS a WITH a.x + a.y AS s RETURN s"), "");
  EXPECT_EQ(error_of("FIND {k: 1} AS a RANK zz BY VECTOR [1] TOP 3 RETURN a"),
            "RANK 引用了未定义变量 zz (RANK references undefined variable zz)");
  // After a bare AS on FIND, the alias a is in scope for the query-level RANK.
  EXPECT_EQ(error_of("FIND {k: 1} AS a RANK a BY VECTOR [1] TOP 3 RETURN a"), "");
  // The query-level RANK is checked after the query-level WHERE and before ORDER BY and RETURN.
  EXPECT_EQ(error_of("FIND {k: 1} AS a WHERE zz.x == 1 RANK yy BY VECTOR [1] TOP 3 RETURN a"),
            "RETURN/WHERE/ORDER BY 引用了作用域外变量 zz (Final clause references out-of-scope variable zz)");
  EXPECT_EQ(error_of("FIND {k: 1} AS a RANK yy BY VECTOR [1] TOP 3 RETURN xx"),
            "RANK 引用了未定义变量 yy (RANK references undefined variable yy)");
  // Without stages, a query-level RANK names a pattern variable and is not examined here.
  EXPECT_EQ(error_of("MATCH (a) RANK zz BY VECTOR [1] TOP 3 RETURN a"), "");
}

TEST(UqlQueryParser, DeepNestingInAWholeQueryFailsCleanly) {
  // The NOT chain sits in a query-level WHERE, the addition chain in ORDER BY and the $or nesting
  // in the FIND document, so each clause parser meets the limit inside a whole query.
  std::string deep = "MATCH (n) WHERE ";
  for (int i = 0; i < 100000; ++i) deep += "NOT ";
  deep += "n.x == 1 RETURN n";
  EXPECT_EQ(error_of(deep), "Parser recursion depth exceeded");
  std::string chain = "MATCH (n) RETURN n ORDER BY n.x";
  for (int i = 0; i < 100000; ++i) chain += " + n.x";
  EXPECT_EQ(error_of(chain), "Parser recursion depth exceeded");
  // The FIND text never closes its brackets, yet the depth error comes first, because the limit
  // trips before the parser reaches the end of the text.
  std::string find = "FIND ";
  for (int i = 0; i < 100000; ++i) find += "{$or: [";
  EXPECT_EQ(error_of(find), "Parser recursion depth exceeded (doc filter nesting too deep)");
}
