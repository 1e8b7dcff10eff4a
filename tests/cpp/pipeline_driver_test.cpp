/*
 * Tests execute_pipeline and the vector-read budget helpers, using stub operators over an empty
 * MemTable. RowsOp either produces numbered rows or passes its input through, and it counts its
 * calls so a test can prove a stage never ran. FailOp always fails. The tests cover an empty list,
 * the 16-stage limit, the row and byte budgets measured on deduplicated rows, errors passed
 * through unchanged, and the arithmetic of vector-byte charging.
 */
#include <gtest/gtest.h>

#include "query/ops/pipeline.hpp"
#include "storage/memtable.hpp"

namespace vizodozav {
namespace {

// Returns `count` rows (ids start, start+1, ...), or its input when count is 0.
class RowsOp : public PipelineOperator<float> {
 public:
  // With dup set, each id is emitted twice, so a budget check made after normalising sees only
  // count distinct rows.
  RowsOp(std::size_t count, std::uint64_t start = 1, bool dup = false) : count_(count), start_(start), dup_(dup) {}
  const char* name() const override { return "rows"; }
  // applied is incremented on every call. A count of 0 returns the input, so that stage adds no
  // rows.
  Result<NodeSet> apply(NodeSet input, PipelineContext<float>&) override {
    ++applied;
    if (count_ == 0) return input;
    NodeSet s;
    for (std::size_t i = 0; i < count_; ++i) {
      s.rows.emplace_back(start_ + i);
      if (dup_) s.rows.emplace_back(start_ + i);
    }
    return s;
  }
  int applied = 0;

 private:
  std::size_t count_;
  std::uint64_t start_;
  bool dup_;
};

class FailOp : public PipelineOperator<float> {
 public:
  const char* name() const override { return "fail"; }
  // The NodeNotFound kind lets the test confirm that the driver returns an operator's own error
  // unchanged.
  Result<NodeSet> apply(NodeSet, PipelineContext<float>&) override {
    return fail(UlvarenError::node_not_found(42));
  }
};

// With no stages, the result is an empty set and no trace entry is recorded.
TEST(PipelineDriver, EmptyListReturnsEmptySetAndNoTrace) {
  MemTable<float> store(2);
  PipelineContext<float> ctx(store);
  OperatorList<float> ops;
  auto r = execute_pipeline(ops, ctx);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(ctx.trace.empty());
}

// The first stage turns the empty input into 3 rows, and 15 pass-through stages follow. Each stage
// gets a trace entry with rows_in and bytes at 192 per row (3 × 192 = 576). A 17th stage is
// refused with QueryExecution before it runs: applied stays 0 and the trace stays at 16 entries,
// but stages_run reaches 17.
TEST(PipelineDriver, SixteenStagesPassTheSeventeenthFailsBeforeRunning) {
  MemTable<float> store(2);
  PipelineContext<float> ctx(store);
  OperatorList<float> ops;
  ops.push_back(std::make_unique<RowsOp>(3));
  for (int i = 1; i < 16; ++i) ops.push_back(std::make_unique<RowsOp>(0));
  auto r = execute_pipeline(ops, ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 3u);
  ASSERT_EQ(ctx.trace.size(), 16u);
  EXPECT_EQ(ctx.trace[0].rows_in, 0u);
  EXPECT_EQ(ctx.trace[1].rows_in, 3u);
  EXPECT_STREQ(ctx.trace[0].op, "rows");
  EXPECT_EQ(ctx.trace[0].bytes, 3u * 192u);

  PipelineContext<float> ctx2(store);
  auto* last = new RowsOp(0);
  ops.push_back(std::unique_ptr<PipelineOperator<float>>(last));
  auto f = execute_pipeline(ops, ctx2);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind(), ErrorKind::QueryExecution);
  EXPECT_EQ(f.error().text(), "管线阶段数超过预算 16 (Pipeline stage count exceeds budget 16)");
  EXPECT_EQ(last->applied, 0);
  EXPECT_EQ(ctx2.trace.size(), 16u);
  EXPECT_EQ(ctx2.stages_run, 17u);
}

// 100000 ids, each emitted twice, make 200000 rows. These pass because the budget counts 100000
// distinct rows. 100001 distinct rows fail, reported as 100001 × 192 = 19200192 bytes, and the
// failing stage leaves no trace entry. In the last block 5 rows need 960 bytes, one over the
// 959-byte limit.
TEST(PipelineDriver, RowBudgetCountsDistinctRowsAfterNormalising) {
  MemTable<float> store(2);
  {
    PipelineContext<float> ctx(store);
    OperatorList<float> ops;
    ops.push_back(std::make_unique<RowsOp>(100000, 1, /*dup=*/true));
    auto r = execute_pipeline(ops, ctx);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->size(), 100000u);
  }
  {
    PipelineContext<float> ctx(store);
    OperatorList<float> ops;
    ops.push_back(std::make_unique<RowsOp>(100001));
    auto r = execute_pipeline(ops, ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "管线 NodeSet 超过预算：100001 个节点，19200192 字节 (Pipeline NodeSet exceeds budget: 100001 nodes, "
              "19200192 bytes)");
    EXPECT_TRUE(ctx.trace.empty());
  }
  {  // the byte budget alone
    PipelineContext<float> ctx(store);
    ctx.max_bytes = 192 * 5 - 1;
    OperatorList<float> ops;
    ops.push_back(std::make_unique<RowsOp>(5));
    EXPECT_FALSE(execute_pipeline(ops, ctx));
  }
}

// The trace holds only the first stage, so the failing stage adds no entry.
TEST(PipelineDriver, OperatorErrorsComeBackUnchanged) {
  MemTable<float> store(2);
  PipelineContext<float> ctx(store);
  OperatorList<float> ops;
  ops.push_back(std::make_unique<RowsOp>(2));
  ops.push_back(std::make_unique<FailOp>());
  auto r = execute_pipeline(ops, ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::NodeNotFound);
  EXPECT_EQ(ctx.trace.size(), 1u);
}

// 2 + 1 vectors of 12 bytes exactly reach the 36-byte budget and pass. The next vector brings the
// total to 48, which exceeds 47 and fails, yet the counter still advances to 48. max/4 vectors
// times 12 bytes overflows 64 bits and gets a separate overflow error.
TEST(PipelineDriver, ChargeVectorsAtTheBudgetPassesOneByteOverFails) {
  MemTable<float> store(3);  // 12 bytes per vector
  PipelineContext<float> ctx(store);
  ctx.vector_byte_budget = 36;
  EXPECT_TRUE(charge_vectors(ctx, 2));
  EXPECT_TRUE(charge_vectors(ctx, 1));
  EXPECT_EQ(ctx.vector_bytes_read, 36u);
  ctx.vector_byte_budget = 47;
  auto r = charge_vectors(ctx, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "管线向量读取 48 字节超过预算 47 (Pipeline vector reads 48 bytes exceed budget 47)");
  EXPECT_EQ(ctx.vector_bytes_read, 48u);
  auto o = charge_vectors(ctx, std::numeric_limits<std::uint64_t>::max() / 4);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().text(), "管线向量读取字节溢出");

  // Each vector is 2^20 eight-byte values, so 8 << 20 bytes. An argument of 0 gives one vector's
  // worth and 2 gives three vectors' worth. The maximum argument gives the u64 maximum instead of
  // wrapping.
  MemTable<std::uint64_t> big(1u << 20);
  std::vector<std::uint64_t> v(1u << 20, 1);
  ASSERT_TRUE(big.insert_with_id(1, v, Json::object()));
  EXPECT_EQ(vector_byte_budget(big, 0), 8u << 20);
  EXPECT_EQ(vector_byte_budget(big, 2), 24u << 20);
  EXPECT_EQ(vector_byte_budget(big, std::numeric_limits<std::uint64_t>::max()),
            std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace vizodozav
