// Write statements: classification, CREATE with merging and auto-naming, SET and DELETE.
#include "query/uql/mutation.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace vizodozav;
using namespace vizodozav::uql;

namespace {

// Returns "" when parsing succeeds. Otherwise it checks that the error kind is QueryParse and
// returns the error text.
std::string error_of(const std::string& text) {
  auto r = parse_uql_statement(text);
  if (r) return "";
  EXPECT_EQ(r.error().kind(), ErrorKind::QueryParse) << text;
  return r.error().text();
}

// Fails the test and returns an empty mutation when the text does not parse as a Mutation
// statement.
UqlMutation mutation(const std::string& text) {
  auto r = parse_uql_statement(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().text());
  if (!r || r->kind() != UqlStatement::Kind::Mutation) {
    ADD_FAILURE() << text << " is not a mutation";
    return {};
  }
  return std::get<UqlMutation>(std::move(r->node));
}

// A static empty Create stands in when the action is not a Create, so callers can read nodes and
// edges without checking.
const MutationAction::Create& create_of(const UqlMutation& m) {
  static const MutationAction::Create empty;
  const auto* c = m.action.get_if<MutationAction::Create>();
  return c ? *c : empty;
}

// "var=payload" per node, "from-label:weight->to" per edge.
std::string create_text(const std::string& text) {
  // std::to_string prints six decimals and substr(0, 3) keeps three characters. So 1.0 prints
  // "1.0" and -0.5 prints "-0.".
  auto r = parse_uql_statement(text);
  if (!r) return "error: " + r.error().text();
  const auto& c = create_of(std::get<UqlMutation>(r->node));
  std::string out;
  for (const auto& n : c.nodes) out += (out.empty() ? "" : " ") + n.variable + "=" + n.payload.dump();
  for (const auto& e : c.edges) {
    out += " " + e.from + "-" + e.label + ":" + std::to_string(e.weight).substr(0, 3) + "->" + e.to;
    if (!e.metadata.is_null()) out += e.metadata.dump();
  }
  return out;
}

}  // namespace

TEST(UqlStatements, Classification) {
  struct Case {
    const char* text;
    bool mutation;
  };
  // Only a completed parse is classified. A parse failure counts as a non-mutation, which is how
  // "MATCH (n)" passes.
  const Case cases[] = {
      {"CREATE (a)", true},
      {"MATCH (n {name: 'x'}) DELETE n", true},
      {"MATCH (n) RETURN n", false},
      {"MATCH (n)", false},  // Eof decides: a query (which then fails for want of RETURN)
      {"MATCH (n) SET n.a == 1", true},
      {"MATCH (a)-[:R]->(b) CREATE (a)-[:S]->(b)", true},
      {"MATCH (n) WHERE n.x == 1 DETACH DELETE n", true},
      {"FIND {k: 1} RETURN _", false},
      {"SEARCH VECTOR [1] TOP 1 RETURN _", false},
      {"EXPLAIN MATCH (n) RETURN n", false},
      {"OPTIONAL MATCH (n) RETURN n", false},
  };
  for (const auto& c : cases) {
    auto r = parse_uql_statement(c.text);
    if (!r) {
      EXPECT_FALSE(c.mutation) << c.text << ": " << r.error().text();
      continue;
    }
    EXPECT_EQ(r->kind() == UqlStatement::Kind::Mutation, c.mutation) << c.text;
  }
  EXPECT_EQ(error_of("MATCH (n)"), "Expected Return, got Eof");
  EXPECT_EQ(error_of("OPTIONAL MATCH (n) DELETE n"), "Expected Return, got Delete");
  auto q = parse_uql_statement("MATCH (n) RETURN n");
  ASSERT_TRUE(q);
  EXPECT_EQ(std::get<UqlQuery>(q->node).return_clause.kind(), ReturnClause::Kind::Variables);
}

TEST(UqlStatements, CreateMergesAndNamesNodes) {
  struct Case {
    const char* text;
    const char* result;
  };
  // Anonymous nodes are named _auto_ plus the number of distinct nodes collected so far. In
  // (a)-[:R]->({k: 1}) the list already holds a, so the name is _auto_1. An unnamed node that gets
  // an existing name merges with it. An empty payload merges with any payload, equal payloads
  // merge, and 1 against 1.0 conflicts. Duplicate keys keep the last value.
  const Case cases[] = {
      {"CREATE (a {name: 'x'}), (b)", "a={\"name\":\"x\"} b={}"},
      {"CREATE ({n: 1}), ({n: 2})", "_auto_0={\"n\":1} _auto_1={\"n\":2}"},
      {"CREATE (a)-[:R]->({k: 1})", "a={} _auto_1={\"k\":1} a-R:1.0->_auto_1"},
      {"CREATE (a {v: 1})-[:R]->(b), (a)-[:S]->(c)", "a={\"v\":1} b={} c={} a-R:1.0->b a-S:1.0->c"},
      {"CREATE (a {v: 1}), (a {v: 1})", "a={\"v\":1}"},
      {"CREATE (a), (a {v: 2})", "a={\"v\":2}"},
      {"CREATE (a {v: 2}), (a)", "a={\"v\":2}"},
      {"CREATE (a)-[]->(b)", "a={} b={} a-:1.0->b"},
      {"CREATE (a)-[:R {weight: 2}]->(b)", "a={} b={} a-R:2.0->b"},
      {"CREATE (a)-[:R {weight: -0.5}]->(b)-[:S]->(c)", "a={} b={} c={} a-R:-0.->b b-S:1.0->c"},
      {"CREATE (a {b: 1, a: [1, 'x'], c: null})", "a={\"a\":[1,\"x\"],\"b\":1,\"c\":null}"},
      {"CREATE (a {k: 1, k: 2})", "a={\"k\":2}"},
      {"CREATE (a) RETURN a", "a={}"},
      // A variable met again later merges into its first node, wherever that sits in the list.
      {"CREATE (a), (b {v: 1}), (c), (b)-[:R]->(a), (c {w: 2}), (b {v: 1})",
       "a={} b={\"v\":1} c={\"w\":2} b-R:1.0->a"},
      {"CREATE (_auto_1 {v: 1}), ()", "_auto_1={\"v\":1}"},
      {"CREATE (), (_auto_0 {v: 1})-[:R]->()", "_auto_0={\"v\":1} _auto_1={} _auto_0-R:1.0->_auto_1"},
      // Errors.
      {"CREATE (a {v: 1}), (a {v: 2})", "error: CREATE 变量 a 定义了冲突的 payload"},
      {"CREATE (a {v: 1}), (a {v: 1.0})", "error: CREATE 变量 a 定义了冲突的 payload"},
      {"CREATE (a)-[:R {weight: '2'}]->(b)", "error: Expected number, got StringLit(\"2\")"},
      {"CREATE (a)<-[:R]-(b)", "error: Expected Eof, got LeftArrow"},
      {"CREATE (a)-[:R]-(b)", "error: Expected Arrow, got Dash"},
      {"CREATE (a)-[:R|S]->(b)", "error: Expected RBracket, got Pipe"},
      {"CREATE", "error: Expected LParen, got Eof"},
      {"CREATE (a {v: x})", "error: Expected JSON value, got Ident(\"x\")"},
      {"CREATE (a {v: {w: 1}})", "error: Expected JSON value, got LBrace"},
  };
  for (const auto& c : cases) EXPECT_EQ(create_text(c.text), c.result) << c.text;
  // A CREATE without MATCH has no source query.
  EXPECT_FALSE(mutation("CREATE (a)").source);
}

// Edge properties other than `weight` used to be read and dropped; they now travel as the edge's
// metadata (null when the edge has none).
TEST(UqlStatements, CreateKeepsEdgePropertiesAsMetadata) {
  // Quoted keys are accepted. weight is taken out as the edge weight, and the other properties
  // become metadata with their JSON types kept: 2020 stays unsigned.
  auto m =
      mutation("CREATE (a)-[:R {since: 2020, weight: 0.5, 'tags': ['x'], note: 'n'}]->(b), (b)-[:S]->(a)");
  const auto& c = create_of(m);
  ASSERT_EQ(c.edges.size(), 2u);
  EXPECT_EQ(c.edges[0].weight, 0.5f);
  EXPECT_EQ(c.edges[0].metadata, Json::parse(R"({"note": "n", "since": 2020, "tags": ["x"]})"));
  EXPECT_TRUE(c.edges[0].metadata["since"].is_number_unsigned());
  EXPECT_TRUE(c.edges[1].metadata.is_null());
  auto only_weight = mutation("CREATE (a)-[:R {weight: 3}]->(b)");
  EXPECT_TRUE(create_of(only_weight).edges[0].metadata.is_null());
}

TEST(UqlStatements, SetAndDelete) {
  // The SET form keeps the MATCH part, WHERE included, as its source, and each assignment's value
  // as a JSON literal.
  auto m = mutation("MATCH (n) WHERE n.age > 30 SET n.flag == true, n.tier == 'gold'");
  ASSERT_TRUE(m.source);
  EXPECT_EQ(m.source->pattern.nodes.size(), 1u);
  ASSERT_TRUE(m.source->where_clause);
  EXPECT_EQ(m.source->where_clause->debug(),
            "Compare { left: Property { var: \"n\", field: \"age\" }, op: Gt, right: Literal(Int(30)) }");
  const auto* set = m.action.get_if<MutationAction::Set>();
  ASSERT_TRUE(set);
  ASSERT_EQ(set->assignments.size(), 2u);
  EXPECT_EQ(set->assignments[0].variable, "n");
  EXPECT_EQ(set->assignments[0].field, "flag");
  EXPECT_EQ(set->assignments[0].value, Json(true));
  EXPECT_EQ(set->assignments[1].field, "tier");
  EXPECT_EQ(set->assignments[1].value, Json("gold"));

  m = mutation("MATCH (n) DETACH DELETE n");
  const auto* del = m.action.get_if<MutationAction::Delete>();
  ASSERT_TRUE(del);
  EXPECT_TRUE(del->detach);
  EXPECT_EQ(del->variables, std::vector<std::string>{"n"});
  // Duplicate variables stay in the parsed list as written. Execution deletes each node only once.
  m = mutation("MATCH (a)-[]->(b) DELETE a, b, a");
  del = m.action.get_if<MutationAction::Delete>();
  ASSERT_TRUE(del);
  EXPECT_FALSE(del->detach);
  EXPECT_EQ(del->variables, (std::vector<std::string>{"a", "b", "a"}));
}

TEST(UqlStatements, Errors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // SET and DELETE without MATCH, tokens other than an action after MATCH, non-literal values, and
  // a single = are all refused at parse time.
  const Case cases[] = {
      {"SET n.a == 1", "SET/DELETE requires a preceding MATCH clause"},
      {"DELETE n", "SET/DELETE requires a preceding MATCH clause"},
      {"DETACH DELETE n", "SET/DELETE requires a preceding MATCH clause"},
      {"MATCH (n) WITH n SET n.a == 1",
       "Expected SET, DELETE, DETACH DELETE, or CREATE after MATCH, got With"},
      {"MATCH (n) SET n.age == n.age + 1", "Expected JSON value, got Ident(\"n\")"},
      {"MATCH (n) SET n.age 1", "Expected '==' in SET assignment, got IntLit(1)"},
      {"MATCH (n) SET n.a = 1", "Expected '==' but got '='"},
      {"MATCH (n) SET n == 1", "Expected Dot, got Eq"},
      {"MATCH (n) DETACH n", "Expected Delete, got Ident(\"n\")"},
      {"MATCH (n) DELETE", "Expected identifier, got Eof"},
      {"MATCH (n) WHERE n.x DELETE n", "Unexpected token after identifier 'n': Dot"},
      {"MATCH (a {k: 1}), CREATE (a)-[:R]->(b)",
       "Expected SET, DELETE, DETACH DELETE, or CREATE after MATCH, got Comma"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

// Tokens after a mutation's action used to be ignored, so `MATCH (n) DETACH DELETE n WHERE n.id == 5`
// deleted every node. Only a trailing RETURN clause is accepted now; anything else is refused.
TEST(UqlStatements, TrailingTokensAfterTheActionAreRefused) {
  struct Case {
    const char* text;
    const char* error;
  };
  // After the action only a RETURN clause followed by end of input is accepted. WHERE, LIMIT or
  // stray words are refused.
  const Case cases[] = {
      {"MATCH (n) DETACH DELETE n WHERE n.id == 5", "Expected Eof, got Where"},
      {"MATCH (n) DELETE n WHERE n.id == 5", "Expected Eof, got Where"},
      {"MATCH (n) SET n.a == 1 WHERE n.id == 5", "Expected Eof, got Where"},
      {"MATCH (n) SET n.a == 1 LIMIT 1", "Expected Eof, got Limit"},
      {"CREATE (a) junk", "Expected Eof, got Ident(\"junk\")"},
      {"CREATE (a) RETURN a LIMIT 1", "Expected Eof, got Limit"},
      {"CREATE (a) RETURN", "Expected expression, got Eof"},
      {"MATCH (n) SET n.a == 1 RETURN n", ""},
      {"MATCH (n) DELETE n RETURN COUNT(*) AS deleted", ""},
      {"CREATE (a)-[:R]->(b) RETURN a, b", ""},
      {"CREATE (a) RETURN *", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
  // CREATE (a) RETURN a is the same statement as CREATE (a).
  EXPECT_EQ(create_text("CREATE (a) RETURN a"), create_text("CREATE (a)"));
}

TEST(UqlStatements, MergeCreateNodeDirectly) {
  std::vector<CreateNode> nodes;
  // The first empty payload creates a. {v: 1} then fills it, and neither a later empty payload nor
  // an equal one changes it.
  ASSERT_TRUE(merge_create_node(nodes, "a", Json::object()));
  ASSERT_TRUE(merge_create_node(nodes, "a", Json::parse(R"({"v": 1})")));
  ASSERT_TRUE(merge_create_node(nodes, "a", Json::object()));
  ASSERT_TRUE(merge_create_node(nodes, "a", Json::parse(R"({"v": 1})")));
  // A conflicting payload is refused and the existing node keeps {v: 1}. No second node is added.
  auto r = merge_create_node(nodes, "a", Json::parse(R"({"v": 2})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "CREATE 变量 a 定义了冲突的 payload");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].payload, Json::parse(R"({"v": 1})"));
}
