/*
 * Pins the exact message of every error kind: a Chinese label with the English name in
 * parentheses, followed by the constructor's arguments in call order. It also checks that the
 * kinds' numeric values run from 0 upward in the order the cases list them. An I/O error built
 * from an OS error number keeps that number and appends the system's description of it.
 */
#include "error.hpp"

#include <gtest/gtest.h>

using namespace vizodozav;

TEST(ErrorMessages, EveryKindPrintsItsText) {
  struct Case {
    UlvarenError err;
    const char* text;
  };
  // Arguments land in the text in call order; dimension_mismatch(4, 3) prints 4 as expected and 3
  // as actual. An empty argument, as for corrupted, leaves the text ending in ": ".
  const Case cases[] = {
      {UlvarenError::io_text("boom"), "I/O 错误 (I/O error): boom"},
      {UlvarenError::serialization("bad"), "序列化错误 (Serialization error): bad"},
      {UlvarenError::dimension_mismatch(4, 3), "向量维度不匹配 (Vector dimension mismatch): 期望 4，实际 3"},
      {UlvarenError::node_not_found(7), "节点不存在 (Node not found): 7"},
      {UlvarenError::invalid_vector("nan"), "非法向量 (Invalid vector): nan"},
      {UlvarenError::payload_too_large(10, 5), "Payload 过大 (Payload too large): 10 字节，上限 5 字节"},
      {UlvarenError::node_already_exists(9), "节点已存在 (Node already exists): 9"},
      {UlvarenError::database_locked("x"), "数据库已锁定 (Database locked): x"},
      {UlvarenError::read_only("insert"),
       "只读数据库不允许执行操作 (Read-only database operation denied): insert"},
      {UlvarenError::recovery_required("r"),
       "数据库需要由可写句柄先完成 WAL 恢复 (Database recovery required): r"},
      {UlvarenError::immutable_generation_invalid("g"),
       "不可变 generation 不完整或校验失败 (Immutable generation invalid): g"},
      {UlvarenError::generation_busy("b"), "generation 仍被 Reader 使用 (Generation is busy): b"},
      {UlvarenError::corrupted(""), "文件损坏 (Corrupted file): "},
      {UlvarenError::query_parse("p"), "查询解析错误 (Query parse error): p"},
      {UlvarenError::query_execution("e"), "查询执行错误 (Query execution error): e"},
      {UlvarenError::query_row_budget_exceeded(100),
       "查询行预算耗尽 (Query row budget exceeded): 最多允许处理 100 行；请使用 LIMIT/OFFSET 分页并确保 "
       "OFFSET + LIMIT "
       "不超过预算"},
      {UlvarenError::traversal_budget_exceeded(BudgetDimension::FrontierSize, 10, 20, 30, 2),
       "图遍历预算耗尽 (Graph traversal budget exceeded): "
       "FrontierSize，visited=10，edges=20，frontier=30，depth=2"},
      {UlvarenError::hook_execution("h"), "Hook 执行失败 (Hook execution error): h"},
      {UlvarenError::hook_load("l"), "Hook 加载失败 (Hook load error): l"},
      {UlvarenError::wal_closed(), "WAL 写入器已关闭，无法执行写操作 (WAL writer is closed)"},
      {UlvarenError::capacity_reservation_rejected(1, 2, 3, 4),
       "容量预留被拒绝 (Capacity reservation rejected): 请求新增 1 个节点，预计新增 2 字节，当前估算 3 "
       "字节，内存上限 4 字节"},
      {UlvarenError::capacity_allocation_failed("oom"), "容量预留失败 (Capacity allocation failed): oom"},
      {UlvarenError::database_closed(), "数据库已关闭 (Database closed)"},
      {UlvarenError::unsupported_wal_version(9, 3),
       "不支持的 WAL 版本 (Unsupported WAL version): 发现 9，当前支持 3"},
      {UlvarenError::unsupported_database_version(9, 5, 7),
       "不支持的数据库文件版本 (Unsupported database file version): 发现 v9，当前可读取 v5..=v7；v5 对应 "
       "VizodozAV "
       "0.7.x/0.8.x，早于 0.7.0 的文件请手动导出迁移"},
      {UlvarenError::api_removed("a", "b"), "API 已移除 (API removed): a；请改用 b (use b instead)"},
      {UlvarenError::unsupported_sidecar_version("P.pidx", 9, 1, 2, "rebuild"),
       "不支持的 sidecar 版本 (Unsupported sidecar version): P.pidx 发现 v9，当前支持 v1..=v2；rebuild"},
      {UlvarenError::invalid_input("i"), "无效输入 (Invalid input): i"},
      {UlvarenError::database_error("d"), "数据库错误 (Database error): d"},
  };
  // The position of each case must equal its kind's numeric value, so adding a kind or reordering
  // the enum breaks this table at that point.
  int tag = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.err.kind()), tag) << c.text;
    EXPECT_EQ(c.err.message(), c.text);
    ++tag;
  }
  // Pins the table at 29 entries, so the last kind's value is 28.
  EXPECT_EQ(tag, 29);
}

TEST(ErrorMessages, IoWrapsTheOperatingSystemDescription) {
  // Error number 2 is described by the C library as "No such file or directory", which is what the
  // expected message embeds, followed by the number itself.
  auto e = UlvarenError::io_errno(2);
  EXPECT_EQ(e.kind(), ErrorKind::Io);
  EXPECT_EQ(e.os_error(), 2);
  EXPECT_EQ(e.message(), "I/O 错误 (I/O error): No such file or directory (os error 2)");
}
