// The vector operators of the query pipeline, typed over the three element types: the exact search and
// SEARCH lowering, the DuROro search, and the exact rerank (alone and fused with an expansion).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "memtable_test_access.hpp"
#include "query/ops/duroro_vector_search.hpp"
#include "query/ops/exact_rerank.hpp"
#include "query/ops/exact_vector_search.hpp"
#include "query/ops/expand.hpp"
#include "query/ops/query_vector.hpp"
#include "query/ops/search_lowering.hpp"
#include "storage/memtable.hpp"
#include "vector.hpp"

namespace vizodozav {
namespace {

// Every store here has four dimensions: the three-element queries in the refusal test fail against
// it, and bytes_per_vector multiplies by it to get the per-vector charge.
constexpr std::size_t kDim = 4;

// Converts through convert_query_vector, the same conversion the SEARCH lowering uses. For u64
// this rounds each double to a word, so 0.5 becomes 0 and vec<u64>({1, 0.5, 0, 0}) is {1, 0, 0,
// 0}.
template <class T>
std::vector<T> vec(std::initializer_list<double> v) {
  return convert_query_vector<T>(std::vector<double>(v));
}

// Each insert is checked with EXPECT_TRUE rather than ASSERT_TRUE. A refused insert fails the
// test, but the store is still returned with the other nodes.
template <class T>
MemTable<T> store_of(const std::vector<std::pair<std::uint64_t, std::vector<T>>>& nodes) {
  MemTable<T> s(kDim);
  for (const auto& [id, v] : nodes) EXPECT_TRUE(s.insert_with_id(id, v, Json::object()));
  return s;
}

// Keeps the row order, so comparing its result checks the operators' ordering and not just
// membership.
std::vector<std::uint64_t> ids_of(const NodeSet& s) {
  std::vector<std::uint64_t> out;
  for (const NodeRow& r : s.rows) out.push_back(r.id);
  return out;
}

// The charge the tests expect for one scored vector. For float it is 4 × 4 = 16 bytes, and for u64
// it is 4 × 8 = 32 bytes.
template <class T>
std::uint64_t bytes_per_vector() {
  return kDim * sizeof(T);
}

// Nodes 1..4: 1 and 3 identical, 2 the query direction, 4 opposite to it (for u64: fewer equal bits).
template <class T>
MemTable<T> four_nodes() {
  // With the query {1, 0, 0, 0}, float cosines give 1 for node 2, about 0.707 for nodes 1 and 3,
  // and 0 for node 4. For u64, node 2 matches all 256 bits, nodes 1 and 3 match 255, and node 4
  // matches 253, since three of its words differ by one bit. Both give the order 2, 1, 3, 4.
  return store_of<T>({{1, vec<T>({1, 1, 0, 0})},
                      {2, vec<T>({1, 0, 0, 0})},
                      {3, vec<T>({1, 1, 0, 0})},
                      {4, vec<T>({0, 0, 1, 1})}});
}

// The element type wrapped: the runtime has no type information for _Float16 itself.
template <class T>
struct Elem {
  using type = T;
};
// The fixture is empty. Each test reads the element type from TypeParam::type.
template <class E>
class VectorOperators : public ::testing::Test {};
using ElementTypes = ::testing::Types<Elem<float>, Elem<f16>, Elem<std::uint64_t>>;
TYPED_TEST_SUITE(VectorOperators, ElementTypes);

TYPED_TEST(VectorOperators, ExactVectorSearchOrdersAndCharges) {
  using T = typename TypeParam::type;
  MemTable<T> store = four_nodes<T>();
  const auto q = vec<T>({1, 0, 0, 0});
  {  // an empty store: nothing, no charge
    MemTable<T> empty(kDim);
    PipelineContext<T> ctx(empty);
    auto out = ExactVectorSearch<T>(q, 10).apply(NodeSet{}, ctx);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
    EXPECT_EQ(ctx.vector_bytes_read, 0u);
  }
  {  // top_k 0 still charges every live vector
    PipelineContext<T> ctx(store);
    ctx.vector_byte_budget = std::numeric_limits<std::uint64_t>::max();
    auto out = ExactVectorSearch<T>(q, 0).apply(NodeSet::from_ids(std::vector<std::uint64_t>{9}), ctx);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
    EXPECT_EQ(ctx.vector_bytes_read, 4 * bytes_per_vector<T>());
  }
  {  // top_k above the count: every node, best first, equal scores by id; kind 1
    PipelineContext<T> ctx(store);
    ctx.vector_byte_budget = std::numeric_limits<std::uint64_t>::max();
    // The largest size_t as top_k must still yield exactly the four stored nodes.
    auto out = ExactVectorSearch<T>(q, std::numeric_limits<std::size_t>::max()).apply(NodeSet{}, ctx);
    ASSERT_TRUE(out);
    EXPECT_EQ(ids_of(*out), (std::vector<std::uint64_t>{2, 1, 3, 4}));
    for (const NodeRow& r : out->rows) EXPECT_EQ(r.similarity.kind, 1);
    EXPECT_EQ(out->rows[1].similarity.value, out->rows[2].similarity.value);
    // Node 2 equals the query, so the best score must equal the query's similarity with itself.
    EXPECT_EQ(out->rows[0].similarity.value, VectorType<T>::similarity(q, q));
  }
  {  // top_k 1 among the tied pair: the lower id
    // This query equals nodes 1 and 3, so both tie for the top score. With one slot, the lower id,
    // 1, wins.
    const auto tied = vec<T>({1, 1, 0, 0});
    PipelineContext<T> ctx(store);
    ctx.vector_byte_budget = std::numeric_limits<std::uint64_t>::max();
    auto out = ExactVectorSearch<T>(tied, 1).apply(NodeSet{}, ctx);
    ASSERT_TRUE(out);
    EXPECT_EQ(ids_of(*out), (std::vector<std::uint64_t>{1}));
  }
}

TYPED_TEST(VectorOperators, RefusalsComeBeforeAnyCharge) {
  using T = typename TypeParam::type;
  MemTable<T> store = four_nodes<T>();
  PipelineContext<T> ctx(store);
  ctx.vector_byte_budget = std::numeric_limits<std::uint64_t>::max();
  // Three elements against the store's four, so each operator must refuse with the dimension
  // mismatch built from (kDim, 3).
  const auto short_q = vec<T>({1, 0, 0});
  const std::vector<std::unique_ptr<PipelineOperator<T>>> ops = [&] {
    std::vector<std::unique_ptr<PipelineOperator<T>>> v;
    v.push_back(std::make_unique<ExactVectorSearch<T>>(short_q, 3));
    // The third argument is the search width. 64 is what duroro_ef_search gives for small top_k
    // values.
    v.push_back(std::make_unique<DuroroVectorSearch<T>>(short_q, 3, 64));
    // A nullopt limit keeps every reranked row, as the rerank test below shows with four rows out
    // of five.
    v.push_back(std::make_unique<ExactRerank<T>>(std::nullopt, short_q));
    return v;
  }();
  for (const auto& op : ops) {
    auto out = op->apply(NodeSet::from_ids(std::vector<std::uint64_t>{1, 2}), ctx);
    ASSERT_FALSE(out) << op->name();
    EXPECT_EQ(out.error().kind(), ErrorKind::DimensionMismatch) << op->name();
    EXPECT_EQ(out.error().message(), UlvarenError::dimension_mismatch(kDim, 3).message());
  }
  // The ctx is shared by all three operators, so a zero total shows that none of them read a
  // vector before refusing.
  EXPECT_EQ(ctx.vector_bytes_read, 0u);

  // u64 is skipped because its conversion never yields a non-finite word. As the lowering test
  // shows, NaN becomes 0 and infinities saturate.
  if constexpr (!std::is_same_v<T, std::uint64_t>) {
    // NaN, an infinity, and a number too large for the type (1e39 for f32; 70000 for f16) are refused.
    for (const auto& bad : {vec<T>({1, std::nan(""), 0, 0}), vec<T>({1, 0, -INFINITY, 0}), vec<T>({1e39, 0, 0, 0}),
                            vec<T>({std::is_same_v<T, f16> ? 70000.0 : 1e39, 0, 0, 0})}) {
      std::vector<std::unique_ptr<PipelineOperator<T>>> v;
      v.push_back(std::make_unique<ExactVectorSearch<T>>(bad, 3));
      v.push_back(std::make_unique<DuroroVectorSearch<T>>(bad, 3, 64));
      v.push_back(std::make_unique<ExactRerank<T>>(std::nullopt, bad));
      for (const auto& op : v) {
        auto out = op->apply(NodeSet::from_ids(std::vector<std::uint64_t>{1, 2}), ctx);
        ASSERT_FALSE(out) << op->name();
        EXPECT_EQ(out.error().kind(), ErrorKind::InvalidVector) << op->name();
        // A value too large for the element type becomes an infinity when converted (for f16, 1e30
        // turns into infinity in the lowering test). So all four cases end with the same
        // not-finite text.
        EXPECT_EQ(out.error().text(), UlvarenError::invalid_vector(kQueryVectorNotFinite).text());
      }
    }
    EXPECT_EQ(ctx.vector_bytes_read, 0u);
  }
}

TYPED_TEST(VectorOperators, ZeroVectorScoresZeroAndOverflowStays) {
  using T = typename TypeParam::type;
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    // Equal bits need no norm: a zero vector against a zero query matches on every bit.
    MemTable<T> store = store_of<T>({{1, vec<T>({0, 0, 0, 0})}, {2, vec<T>({1, 0, 0, 0})}});
    PipelineContext<T> ctx(store);
    ctx.vector_byte_budget = std::numeric_limits<std::uint64_t>::max();
    auto out = ExactVectorSearch<T>(vec<T>({0, 0, 0, 0}), 5).apply(NodeSet{}, ctx);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 2u);
    EXPECT_EQ(out->rows[0].id, 1u);
    // 256 is 4 words × 64 bits, all equal to the zero query. Node 2 differs in one bit of word 0
    // and scores 255.
    EXPECT_EQ(out->rows[0].similarity.value, 256.0f);
    EXPECT_EQ(out->rows[1].similarity.value, 255.0f);
  } else {
    // For the float types, the zero stored vector must score 0, not NaN. It ranks below node 2,
    // whose cosine with {1, 1, 0, 0} is about 0.707.
    MemTable<T> store = store_of<T>({{1, vec<T>({0, 0, 0, 0})}, {2, vec<T>({1, 0, 0, 0})}});
    PipelineContext<T> ctx(store);
    ctx.vector_byte_budget = std::numeric_limits<std::uint64_t>::max();
    auto out = ExactVectorSearch<T>(vec<T>({1, 1, 0, 0}), 5).apply(NodeSet{}, ctx);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 2u);
    EXPECT_EQ(out->rows[1].id, 1u);
    EXPECT_EQ(out->rows[1].similarity.value, 0.0f);
    // A finite query whose squared norm overflows scores NaN: it stays a candidate, ordered by its bits.
    const double big = std::is_same_v<T, f16> ? 60000.0 : 3e38;
    auto over = ExactVectorSearch<T>(vec<T>({big, big, 0, 0}), 5).apply(NodeSet{}, ctx);
    ASSERT_TRUE(over);
    // Only the row count is checked: the NaN-scored node is kept, but its position is not
    // asserted.
    EXPECT_EQ(over->size(), 2u);
  }
}

TYPED_TEST(VectorOperators, SecondSearchExceedsTheSearchBudget) {
  using T = typename TypeParam::type;
  MemTable<T> store = four_nodes<T>();
  PipelineContext<T> ctx(store);
  // The budget equals exactly one full scan of the four live vectors, as the first run's reads
  // show.
  ctx.vector_byte_budget = vector_byte_budget(store, 0);
  OperatorList<T> ops;
  ops.push_back(std::make_unique<ExactVectorSearch<T>>(vec<T>({1, 0, 0, 0}), 2));
  auto one = execute_pipeline(ops, ctx);
  ASSERT_TRUE(one);
  EXPECT_EQ(ctx.vector_bytes_read, ctx.vector_byte_budget);
  // Adding a second search and resetting the counter means the rerun reads 2b. The message reports
  // that total, so the second scan's reads are counted before the budget refuses.
  ops.push_back(std::make_unique<ExactVectorSearch<T>>(vec<T>({1, 0, 0, 0}), 2));
  ctx.vector_bytes_read = 0;
  auto two = execute_pipeline(ops, ctx);
  ASSERT_FALSE(two);
  const std::uint64_t b = ctx.vector_byte_budget;
  // The error text must match exactly, in both languages, with the totals in both places.
  EXPECT_EQ(two.error().text(),
            UlvarenError::query_execution(fmt::format("管线向量读取 {} 字节超过预算 {} (Pipeline vector reads {} bytes "
                                                      "exceed budget {})",
                                                      2 * b, b, 2 * b, b))
                .text());
}

TYPED_TEST(VectorOperators, SearchLowering) {
  using T = typename TypeParam::type;
  // The values cover a negative, a fraction, a whole number, and a magnitude beyond f16 and the
  // word range.
  const std::vector<double> v{-3.7, 0.5, 2.0, 1e30};
  const auto converted = convert_query_vector<T>(v);
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    // For u64, -3.7 clamps to 0, 0.5 rounds to 0, 2.0 stays 2, and 1e30 saturates to the largest
    // word.
    EXPECT_EQ(converted, (std::vector<std::uint64_t>{0, 0, 2, std::numeric_limits<std::uint64_t>::max()}));
    // The second literal is the double 2^64, which saturates to the largest word. The third,
    // 4294967295.9, rounds up to 4294967296, so words are rounded to nearest and not truncated.
    EXPECT_EQ(convert_query_vector<T>(std::vector<double>{std::nan(""), 18446744073709551615.0, 4294967295.9}),
              (std::vector<std::uint64_t>{0, std::numeric_limits<std::uint64_t>::max(), 4294967296u}));
    // Whole numbers are words as written, past the 24 bits a 32-bit float keeps; the ends still saturate.
    EXPECT_EQ(convert_query_vector<T>(std::vector<double>{16777217.0, 9007199254740991.0, -5.0,
                                                          std::numeric_limits<double>::infinity(), 16777217.5}),
              (std::vector<std::uint64_t>{16777217u, 9007199254740991u, 0, std::numeric_limits<std::uint64_t>::max(),
                                          16777218u}));
    // Integer literals a double cannot hold come beside the doubles and are taken as written.
    const std::vector<std::pair<std::size_t, std::int64_t>> exact{{0, 9007199254740993}, {2, -9007199254740993}};
    // Each pair gives an index and an exact int64 that replaces the double at that index. 2^53 + 1
    // is kept as written, the unchanged 5.0 stays 5, and the negative exact value clamps to 0.
    EXPECT_EQ(convert_query_vector<T>(std::vector<double>{9007199254740992.0, 5.0, -9007199254740992.0}, exact),
              (std::vector<std::uint64_t>{9007199254740993u, 5u, 0u}));
  } else if constexpr (std::is_same_v<T, f16>) {
    // The f16 element equals -3.7 narrowed first to f32 and then to f16. The comparison is by bit
    // pattern.
    EXPECT_EQ(f16_bits(converted[0]), f16_bits(f32_to_f16(-3.7f)));
    // The float types round the double as before.
    const std::vector<std::pair<std::size_t, std::int64_t>> exact{{0, 9007199254740993}};
    // The float types ignore the exact list: the element is 2^53 as a float, not 2^53 + 1.
    EXPECT_EQ(f16_bits(convert_query_vector<T>(std::vector<double>{9007199254740992.0}, exact)[0]),
              f16_bits(f32_to_f16(9007199254740992.0f)));
    EXPECT_TRUE(std::isinf(static_cast<float>(converted[3])));
  } else {
    EXPECT_EQ(converted[0], -3.7f);
    EXPECT_EQ(converted[3], 1e30f);
  }

  // Without a clause, lowering yields a single ExactVectorSearch that holds the given top_k and
  // the converted four-element query.
  auto plain = lower_search_entry<T>(v, 7, std::nullopt);
  ASSERT_EQ(plain.size(), 1u);
  auto* search = dynamic_cast<ExactVectorSearch<T>*>(plain[0].get());
  ASSERT_NE(search, nullptr);
  EXPECT_EQ(search->top_k, 7u);
  EXPECT_EQ(search->query.size(), 4u);

  // An Incoming clause lowers to direction 1. The Expand keeps its input rows, and absent labels
  // stay nullopt.
  uql::ExpandClause clause;
  clause.direction = uql::TraversalDirection::Incoming;
  clause.min_hops = 1;
  clause.max_hops = 3;
  auto with = lower_search_entry<T>(v, 7, clause);
  ASSERT_EQ(with.size(), 2u);
  auto* expand = dynamic_cast<Expand<T>*>(with[1].get());
  ASSERT_NE(expand, nullptr);
  EXPECT_FALSE(expand->labels.has_value());
  EXPECT_EQ(expand->min_depth, 1u);
  EXPECT_EQ(expand->max_depth, 3u);
  EXPECT_TRUE(expand->include_input);
  EXPECT_EQ(expand->direction, 1);
  clause.labels = {"a"};
  auto labelled = lower_search_entry<T>(v, 7, clause);
  EXPECT_EQ(dynamic_cast<Expand<T>*>(labelled[1].get())->labels, (std::vector<std::string>{"a"}));
}

TYPED_TEST(VectorOperators, SearchWithExpandKeepsTheHits) {
  using T = typename TypeParam::type;
  MemTable<T> store = four_nodes<T>();
  // The single edge runs from node 2, the best hit for the query, to node 4, so the one-hop
  // expansion can only add node 4.
  ASSERT_TRUE(store.upsert_edge(2, 4, "related", Json(), 1.0f));
  uql::ExpandClause clause;
  clause.min_hops = 1;
  clause.max_hops = 1;
  auto ops = lower_search_entry<T>(std::vector<double>{1, 0, 0, 0}, 1, clause);
  PipelineContext<T> ctx(store);
  // One search, so a budget of one scan is enough. ctx.max_depth is set to match the clause's one
  // hop.
  ctx.vector_byte_budget = vector_byte_budget(store, 0);
  ctx.max_depth = 1;
  auto out = execute_pipeline(ops, ctx);
  ASSERT_TRUE(out);
  // Node 2 stays, with its similarity, because the lowered Expand keeps its input. Node 4 is
  // reached at depth 1 from origin 2.
  ASSERT_EQ(ids_of(*out), (std::vector<std::uint64_t>{2, 4}));
  EXPECT_TRUE(out->rows[0].similarity.present());
  EXPECT_EQ(out->rows[1].depth, 1u);
  EXPECT_EQ(out->rows[1].origins, (std::vector<std::uint64_t>{2}));
}

TYPED_TEST(VectorOperators, DuroroWithoutIndexIsTheExactSearch) {
  using T = typename TypeParam::type;
  MemTable<T> store = four_nodes<T>();
  // Resetting the optional index leaves the DuROro operator without one. It must then give exactly
  // the exact search's rows, scores and charge.
  MemTableTestAccess::duroro(store).reset();
  const auto q = vec<T>({1, 0.5, 0, 0});
  PipelineContext<T> a(store), b(store);
  a.vector_byte_budget = b.vector_byte_budget = 1000000;
  auto exact = ExactVectorSearch<T>(q, 3).apply(NodeSet{}, a);
  auto duroro = DuroroVectorSearch<T>(q, 3, 64).apply(NodeSet{}, b);
  ASSERT_TRUE(exact);
  ASSERT_TRUE(duroro);
  EXPECT_EQ(ids_of(*exact), ids_of(*duroro));
  for (std::size_t i = 0; i < exact->size(); ++i)
    EXPECT_EQ(exact->rows[i].similarity.value, duroro->rows[i].similarity.value);
  EXPECT_EQ(a.vector_bytes_read, b.vector_bytes_read);
}

TYPED_TEST(VectorOperators, DuroroWithAnIndex) {
  using T = typename TypeParam::type;
  // Fixed seeds keep the random stores, and so the expected counts, the same on every run.
  std::mt19937_64 rng(7);
  std::normal_distribution<double> nd;
  MemTable<T> store(kDim);
  for (std::uint64_t id = 1; id <= 30; ++id) {
    std::vector<double> v(kDim);
    // u64 words are drawn from 0 to 999. Normal draws would convert mostly to 0, since negatives
    // clamp and small values round down.
    for (double& x : v) x = std::is_same_v<T, std::uint64_t> ? static_cast<double>(rng() % 1000) : nd(rng);
    ASSERT_TRUE(store.insert_with_id(id, convert_query_vector<T>(v), Json::object()));
  }
  if constexpr (!std::is_same_v<T, std::uint64_t>) {  // an index without positions, and top_k 0, charge nothing
    // Installs an index built with default settings that holds no positions yet. The search then
    // returns no rows and reads nothing.
    MemTableTestAccess::duroro(store).emplace(kDim, DuROroConfig{});
    PipelineContext<T> ctx(store);
    auto out = DuroroVectorSearch<T>(vec<T>({1, 2, 3, 4}), 5, 64).apply(NodeSet{}, ctx);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
    EXPECT_EQ(ctx.vector_bytes_read, 0u);
  }
  // The rebuild must index all 30 stored nodes.
  store.build_duroro_impl();
  ASSERT_TRUE(store.duroro().has_value());
  ASSERT_EQ(store.duroro()->node_count(), 30u);
  const auto q = vec<T>({1, 2, 3, 4});
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    // u64 stores score by equal bits, which the index cannot steer by: the operator scans, index or not.
    PipelineContext<T> a(store), b(store);
    a.vector_byte_budget = b.vector_byte_budget = std::numeric_limits<std::uint64_t>::max();
    auto via_index = DuroroVectorSearch<T>(q, 5, 64).apply(NodeSet{}, a);
    auto exact = ExactVectorSearch<T>(q, 5).apply(NodeSet{}, b);
    ASSERT_TRUE(via_index) << via_index.error().message();
    ASSERT_TRUE(exact) << exact.error().message();
    ASSERT_EQ(via_index->size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(via_index->rows[i].id, exact->rows[i].id);
      EXPECT_EQ(via_index->rows[i].similarity.value, exact->rows[i].similarity.value);
    }
    EXPECT_EQ(a.vector_bytes_read, b.vector_bytes_read);
    return;
  }
  {
    PipelineContext<T> ctx(store);
    // Unlike the exact search, whose top_k 0 still charges every live vector, the indexed search
    // with top_k 0 reads nothing.
    auto out = DuroroVectorSearch<T>(q, 0, 64).apply(NodeSet{}, ctx);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
    EXPECT_EQ(ctx.vector_bytes_read, 0u);
  }
  {  // only the returned hits are charged; fewer live nodes than top_k give fewer rows
    // After the removal 29 nodes are live. A budget of exactly five vectors passes only if the
    // index route charges nothing beyond the five rows it returns.
    ASSERT_TRUE(store.remove(30));
    PipelineContext<T> ctx(store);
    ctx.vector_byte_budget = 5 * bytes_per_vector<T>();
    auto five = DuroroVectorSearch<T>(q, 5, 64).apply(NodeSet{}, ctx);
    ASSERT_TRUE(five);
    EXPECT_EQ(five->size(), 5u);
    EXPECT_EQ(ctx.vector_bytes_read, 5 * bytes_per_vector<T>());
    for (std::size_t i = 1; i < five->size(); ++i)
      EXPECT_FALSE(compare_similarity(five->rows[i], five->rows[i - 1]));
    ctx.vector_byte_budget = std::numeric_limits<std::uint64_t>::max();
    ctx.vector_bytes_read = 0;
    // The largest top_k sizes nothing: at most the live nodes come back.
    auto all = DuroroVectorSearch<T>(q, std::numeric_limits<std::size_t>::max(), duroro_ef_search(std::numeric_limits<std::size_t>::max()))
                   .apply(NodeSet{}, ctx);
    ASSERT_TRUE(all);
    // The test accepts any count from 20 to 29: no more than the live nodes, without requiring
    // that every one is found.
    EXPECT_LE(all->size(), 29u);
    EXPECT_GE(all->size(), 20u);
    for (const NodeRow& r : all->rows) EXPECT_NE(r.id, 30u);
    // The charge is the number of rows returned times one vector, not the number of nodes visited.
    EXPECT_EQ(ctx.vector_bytes_read, all->size() * bytes_per_vector<T>());
  }
}

TYPED_TEST(VectorOperators, ExactRerankReplacesSimilarityAndKeepsTheRest) {
  using T = typename TypeParam::type;
  MemTable<T> store = four_nodes<T>();
  const auto q = vec<T>({1, 0, 0, 0});
  NodeSet in;
  // Every input row carries a kind-2 similarity of 0.9, a depth equal to its id, and the path {id,
  // 7}. The rerank must replace only the similarity.
  for (std::uint64_t id : {4u, 3u, 1u, 99u, 2u}) {
    NodeRow r(id);
    r.similarity = ScoreSlot::of(0.9f, 2);
    r.depth = id;
    r.path = std::vector<std::uint64_t>{id, 7};
    in.rows.push_back(std::move(r));
  }
  {
    PipelineContext<T> ctx(store);
    ctx.vector_byte_budget = std::numeric_limits<std::uint64_t>::max();
    auto out = ExactRerank<T>(std::nullopt, q).apply(in, ctx);
    ASSERT_TRUE(out);
    EXPECT_EQ(ids_of(*out), (std::vector<std::uint64_t>{2, 1, 3, 4}));  // 99 has no vector
    EXPECT_EQ(ctx.vector_bytes_read, 5 * bytes_per_vector<T>());       // charged all the same
    for (const NodeRow& r : out->rows) {
      EXPECT_EQ(r.similarity.kind, 1);
      EXPECT_EQ(r.depth, r.id);
      EXPECT_EQ(r.path, (std::vector<std::uint64_t>{r.id, 7}));
    }
  }
  {
    PipelineContext<T> ctx(store);
    ctx.vector_byte_budget = std::numeric_limits<std::uint64_t>::max();
    // With a limit of 2 and a query equal to nodes 1 and 3, both tie at the top and come in id
    // order.
    auto top1 = ExactRerank<T>(std::size_t{2}, vec<T>({1, 1, 0, 0})).apply(in, ctx);
    ASSERT_TRUE(top1);
    EXPECT_EQ(ids_of(*top1), (std::vector<std::uint64_t>{1, 3}));
    // A zero limit still reads all five input rows. With the five from the first call, the counter
    // reaches 10 vectors.
    auto none = ExactRerank<T>(std::size_t{0}, q).apply(in, ctx);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(ctx.vector_bytes_read, 10 * bytes_per_vector<T>());
    auto empty = ExactRerank<T>(std::size_t{3}, q).apply(NodeSet{}, ctx);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
  }
}

TYPED_TEST(VectorOperators, ExactRerankSerialAndParallelAgree) {
  using T = typename TypeParam::type;
  std::mt19937_64 rng(11);
  std::normal_distribution<double> nd;
  MemTable<T> store(kDim);
  for (std::uint64_t id = 1; id <= 4100; ++id) {
    std::vector<double> v(kDim);
    // u64 words are drawn from 0 to 15, giving many equal-bit ties, so the serial and pooled
    // orders must agree on tie-breaking too.
    for (double& x : v) x = std::is_same_v<T, std::uint64_t> ? static_cast<double>(rng() % 16) : nd(rng);
    ASSERT_TRUE(store.insert_with_id(id, convert_query_vector<T>(v), Json::object()));
  }
  const auto q = vec<T>({0.3, -1, 2, 0.5});
  // The limit of 3000 is below both input sizes, so the cut after sorting is compared as well as
  // the scores.
  auto run = [&](std::size_t n, std::size_t threshold, std::size_t threads) {
    NodeSet in;
    for (std::uint64_t id = 1; id <= n; ++id) in.rows.emplace_back(id);
    PipelineContext<T> ctx(store);
    ctx.vector_byte_budget = std::numeric_limits<std::uint64_t>::max();
    ctx.parallel_threshold = threshold;
    ctx.threads = threads;
    auto out = ExactRerank<T>(std::size_t{3000}, q).apply(std::move(in), ctx);
    EXPECT_TRUE(out);
    std::vector<std::pair<std::uint64_t, float>> v;
    for (const NodeRow& r : out->rows) v.emplace_back(r.id, r.similarity.value);
    return v;
  };
  // 4095 rows are scored serially, 4096 on the pool; a lowered threshold forces the pool on 4095 too.
  EXPECT_EQ(run(4095, 4096, 0), run(4095, 1, 4));
  // At the threshold, the pooled path must give the same rows with one thread as with four.
  EXPECT_EQ(run(4096, 4096, 1), run(4096, 4096, 4));
}

TYPED_TEST(VectorOperators, ExpandExactRerank) {
  using T = typename TypeParam::type;
  MemTable<T> store = four_nodes<T>();
  // Node 1 has edges to nodes 2 and 4. The query equals node 4, so with one slot the fused
  // operator keeps node 4.
  ASSERT_TRUE(store.upsert_edge(1, 2, "related", Json(), 1.0f));
  ASSERT_TRUE(store.upsert_edge(1, 4, "related", Json(), 1.0f));
  PipelineContext<T> ctx(store);
  ctx.vector_byte_budget = std::numeric_limits<std::uint64_t>::max();
  const auto q = vec<T>({0, 0, 1, 1});
  ExpandExactRerank<T> fused(q, Expand<T>(std::nullopt, 1, 1, false, 0), 1);
  auto out = fused.apply(NodeSet::from_ids(std::vector<std::uint64_t>{1}), ctx);
  ASSERT_TRUE(out);
  ASSERT_EQ(ids_of(*out), (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(out->rows[0].depth, 1u);
  EXPECT_EQ(out->rows[0].similarity.kind, 1);
  // Only the two reached neighbours are read. Node 1 itself is neither scored nor returned.
  EXPECT_EQ(ctx.vector_bytes_read, 2 * bytes_per_vector<T>());
  ExpandExactRerank<T> zero(q, Expand<T>(std::nullopt, 1, 1, false, 0), 0);
  auto none = zero.apply(NodeSet::from_ids(std::vector<std::uint64_t>{1}), ctx);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // A zero limit still reads the two neighbours, so the counter grows from 2 to 4 vectors.
  EXPECT_EQ(ctx.vector_bytes_read, 4 * bytes_per_vector<T>());
  ExpandExactRerank<T> bad(q, Expand<T>(std::nullopt, 1, 1, false, 0), 1);
  // Starting from an id the store lacks fails with NodeNotFound instead of returning an empty set.
  auto missing = bad.apply(NodeSet::from_ids(std::vector<std::uint64_t>{77}), ctx);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NodeNotFound);
}

// The exact scan scores four vectors at a time with a wide kernel where the processor has one: its
// scores must equal the element type's similarity bit for bit at every length (blocks of 16, groups of
// 4, a tail), zero vectors included.
TEST(VectorOperators, ExactScoresEqualTheSimilarityBitForBit) {
  std::mt19937_64 rng(21);
  std::normal_distribution<float> nd;
  // The dimensions fall below, on and past multiples of 4 and 16, so every mix of blocks, groups
  // and tail is scored.
  for (std::size_t dim : {1u, 3u, 4u, 15u, 16u, 17u, 20u, 31u, 32u, 33u, 64u, 100u, 128u, 130u}) {
    MemTable<float> store(dim);
    std::vector<std::vector<float>> stored;
    for (std::uint64_t id = 1; id <= 11; ++id) {
      std::vector<float> v(dim);
      // Node 5 is all zeros. Scaling by id spreads the norms of the other vectors.
      for (float& x : v) x = id == 5 ? 0.0f : nd(rng) * static_cast<float>(id);
      ASSERT_TRUE(store.insert_with_id(id, v, Json::object()));
      stored.push_back(v);
    }
    std::vector<float> q(dim);
    for (float& x : q) x = nd(rng);
    PipelineContext<float> ctx(store);
    ctx.vector_byte_budget = std::numeric_limits<std::uint64_t>::max();
    auto out = ExactVectorSearch<float>(q, 100).apply(NodeSet{}, ctx);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 11u);
    for (const NodeRow& r : out->rows) {
      // Ids 1 to 11 were pushed in order, so stored[id - 1] holds each node's vector.
      const float want = VectorType<float>::similarity(q, stored[r.id - 1]);
      // Comparing the bits also requires the sign of a zero score and any NaN to match, which ==
      // would not.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(r.similarity.value), std::bit_cast<std::uint32_t>(want))
          << "dim " << dim << " id " << r.id;
    }
  }
}

TEST(VectorOperators, EfSearchSaturates) {
  // The expected widths fit the larger of 64 and 8 × top_k: 0 and 8 give 64, and 10 gives 80.
  EXPECT_EQ(duroro_ef_search(0), 64u);
  EXPECT_EQ(duroro_ef_search(8), 64u);
  EXPECT_EQ(duroro_ef_search(10), 80u);
  // Eight times this top_k is past the size_t range, and the width saturates to the largest value.
  EXPECT_EQ(duroro_ef_search(9223372036854775807u), std::numeric_limits<std::size_t>::max());
}

}  // namespace
}  // namespace vizodozav
