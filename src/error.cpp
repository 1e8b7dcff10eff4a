/*
 * Builds UlvarenError values and turns them into display text. Each named constructor sets the
 * kind and fills only the fields its message prints: text kinds fill text_, numeric kinds fill the
 * n_ slots in print order, and a few fill both text fields. message() reads those same slots back
 * by kind, so a constructor and its case in message() must keep the same slot order. io() and
 * io_errno() wrap operating-system errors, and internal_fault() turns a fatal condition into a
 * thrown InternalFault instead of a Result error.
 */
#include "error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace vizodozav {

// Used by message() to name the exhausted budget inside TraversalBudgetExceeded; the switch covers
// all four enumerators.
const char* budget_dimension_name(BudgetDimension d) {
  switch (d) {
    case BudgetDimension::VisitedNodes:
      return "VisitedNodes";
    case BudgetDimension::ExaminedEdges:
      return "ExaminedEdges";
    case BudgetDimension::FrontierSize:
      return "FrontierSize";
    case BudgetDimension::Depth:
      return "Depth";
  }
  // Reached only for a BudgetDimension value outside the four enumerators, e.g. one made by
  // casting a raw byte.
  return "?";
}

// Defines one static constructor per text-only kind: the kind is set, the text is moved into
// text_, and n_ stays all zero and text2_ stays empty. message() prints text_ for each of these
// kinds.
#define VZ_TEXT_CTOR(name, K)                         \
  UlvarenError UlvarenError::name(std::string text) { \
    UlvarenError e(ErrorKind::K);                     \
    e.text_ = std::move(text);                        \
    return e;                                         \
  }

VZ_TEXT_CTOR(io_text, Io)
VZ_TEXT_CTOR(serialization, Serialization)
VZ_TEXT_CTOR(invalid_vector, InvalidVector)
VZ_TEXT_CTOR(database_locked, DatabaseLocked)
VZ_TEXT_CTOR(read_only, ReadOnly)
VZ_TEXT_CTOR(recovery_required, RecoveryRequired)
VZ_TEXT_CTOR(immutable_generation_invalid, ImmutableGenerationInvalid)
VZ_TEXT_CTOR(generation_busy, GenerationBusy)
VZ_TEXT_CTOR(corrupted, Corrupted)
VZ_TEXT_CTOR(query_parse, QueryParse)
VZ_TEXT_CTOR(query_execution, QueryExecution)
VZ_TEXT_CTOR(hook_execution, HookExecution)
VZ_TEXT_CTOR(hook_load, HookLoad)
VZ_TEXT_CTOR(capacity_allocation_failed, CapacityAllocationFailed)
VZ_TEXT_CTOR(invalid_input, InvalidInput)
VZ_TEXT_CTOR(database_error, DatabaseError)
#undef VZ_TEXT_CTOR

UlvarenError UlvarenError::io_errno(int err, std::string_view context) {
  // os_error_ is set only on this path (and on io() calls routed here), so os_error() is nonzero
  // only for errors built from an OS error number.
  UlvarenError e(ErrorKind::Io);
  e.os_error_ = err;
  // E.g. err 2 with context "open foo" gives "open foo: <strerror text> (os error 2)"; an empty
  // context leaves only the part after the colon.
  std::string desc = fmt::format("{} (os error {})", std::strerror(err), err);
  e.text_ = context.empty() ? desc : fmt::format("{}: {}", context, desc);
  return e;
}

UlvarenError UlvarenError::io(std::error_code ec, std::string_view context) {
  // Only codes from the generic and system categories are passed as OS error numbers through
  // io_errno. Codes from any other category keep os_error 0 and use the category's own message.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return io_errno(ec.value(), context);
  }
  UlvarenError e(ErrorKind::Io);
  e.text_ = context.empty() ? ec.message() : fmt::format("{}: {}", context, ec.message());
  return e;
}

// n_[0] holds the expected dimension and n_[1] the actual one, the order in which message() prints
// them.
UlvarenError UlvarenError::dimension_mismatch(std::uint64_t expected, std::uint64_t actual) {
  UlvarenError e(ErrorKind::DimensionMismatch);
  e.n_[0] = expected;
  e.n_[1] = actual;
  return e;
}
UlvarenError UlvarenError::node_not_found(std::uint64_t id) {
  UlvarenError e(ErrorKind::NodeNotFound);
  e.n_[0] = id;
  return e;
}
UlvarenError UlvarenError::payload_too_large(std::uint64_t size, std::uint64_t limit) {
  UlvarenError e(ErrorKind::PayloadTooLarge);
  e.n_[0] = size;
  e.n_[1] = limit;
  return e;
}
UlvarenError UlvarenError::node_already_exists(std::uint64_t id) {
  UlvarenError e(ErrorKind::NodeAlreadyExists);
  e.n_[0] = id;
  return e;
}
UlvarenError UlvarenError::query_row_budget_exceeded(std::uint64_t max_rows) {
  UlvarenError e(ErrorKind::QueryRowBudgetExceeded);
  e.n_[0] = max_rows;
  return e;
}
// The dimension that ran out is kept apart in dim_. All four counters are recorded whichever
// dimension tripped, so the message shows the full traversal state.
UlvarenError UlvarenError::traversal_budget_exceeded(BudgetDimension dim, std::uint64_t visited,
                                                     std::uint64_t edges, std::uint64_t frontier,
                                                     std::uint64_t depth) {
  UlvarenError e(ErrorKind::TraversalBudgetExceeded);
  e.dim_ = dim;
  e.n_[0] = visited;
  e.n_[1] = edges;
  e.n_[2] = frontier;
  e.n_[3] = depth;
  return e;
}
UlvarenError UlvarenError::wal_closed() {
  return UlvarenError(ErrorKind::WalClosed);
}
UlvarenError UlvarenError::capacity_reservation_rejected(std::uint64_t requested_nodes,
                                                         std::uint64_t added_bytes,
                                                         std::uint64_t current_bytes,
                                                         std::uint64_t limit_bytes) {
  // Slot order is requested nodes, added bytes, current bytes, then limit, matching the four
  // placeholders in message().
  UlvarenError e(ErrorKind::CapacityReservationRejected);
  e.n_[0] = requested_nodes;
  e.n_[1] = added_bytes;
  e.n_[2] = current_bytes;
  e.n_[3] = limit_bytes;
  return e;
}
UlvarenError UlvarenError::database_closed() {
  return UlvarenError(ErrorKind::DatabaseClosed);
}
// The 16-bit version numbers are widened into the 64-bit slots; message() prints them unchanged.
UlvarenError UlvarenError::unsupported_wal_version(std::uint16_t found, std::uint16_t supported) {
  UlvarenError e(ErrorKind::UnsupportedWalVersion);
  e.n_[0] = found;
  e.n_[1] = supported;
  return e;
}
UlvarenError UlvarenError::unsupported_database_version(std::uint16_t found, std::uint16_t min,
                                                        std::uint16_t max) {
  UlvarenError e(ErrorKind::UnsupportedDatabaseVersion);
  e.n_[0] = found;
  e.n_[1] = min;
  e.n_[2] = max;
  return e;
}
UlvarenError UlvarenError::api_removed(std::string removed, std::string replacement) {
  UlvarenError e(ErrorKind::ApiRemoved);
  e.text_ = std::move(removed);
  e.text2_ = std::move(replacement);
  return e;
}
// The only kind that uses both text fields and three numbers: the sidecar name goes in text_, the
// found/min/max versions in n_[0..2], and the hint in text2_.
UlvarenError UlvarenError::unsupported_sidecar_version(std::string sidecar, std::uint32_t found,
                                                       std::uint32_t min, std::uint32_t max,
                                                       std::string hint) {
  UlvarenError e(ErrorKind::UnsupportedSidecarVersion);
  e.text_ = std::move(sidecar);
  e.n_[0] = found;
  e.n_[1] = min;
  e.n_[2] = max;
  e.text2_ = std::move(hint);
  return e;
}

// Each message gives a Chinese phrase followed by its English form in parentheses, then the kind's
// fields. Kinds with no fields (WalClosed, DatabaseClosed) return fixed text.
std::string UlvarenError::message() const {
  switch (kind_) {
    case ErrorKind::Io:
      return fmt::format("I/O 错误 (I/O error): {}", text_);
    case ErrorKind::Serialization:
      return fmt::format("序列化错误 (Serialization error): {}", text_);
    case ErrorKind::DimensionMismatch:
      return fmt::format("向量维度不匹配 (Vector dimension mismatch): 期望 {}，实际 {}", n_[0], n_[1]);
    case ErrorKind::NodeNotFound:
      return fmt::format("节点不存在 (Node not found): {}", n_[0]);
    case ErrorKind::InvalidVector:
      return fmt::format("非法向量 (Invalid vector): {}", text_);
    case ErrorKind::PayloadTooLarge:
      return fmt::format("Payload 过大 (Payload too large): {} 字节，上限 {} 字节", n_[0], n_[1]);
    case ErrorKind::NodeAlreadyExists:
      return fmt::format("节点已存在 (Node already exists): {}", n_[0]);
    case ErrorKind::DatabaseLocked:
      return fmt::format("数据库已锁定 (Database locked): {}", text_);
    case ErrorKind::ReadOnly:
      return fmt::format("只读数据库不允许执行操作 (Read-only database operation denied): {}", text_);
    case ErrorKind::RecoveryRequired:
      return fmt::format("数据库需要由可写句柄先完成 WAL 恢复 (Database recovery required): {}", text_);
    case ErrorKind::ImmutableGenerationInvalid:
      return fmt::format("不可变 generation 不完整或校验失败 (Immutable generation invalid): {}", text_);
    case ErrorKind::GenerationBusy:
      return fmt::format("generation 仍被 Reader 使用 (Generation is busy): {}", text_);
    case ErrorKind::Corrupted:
      return fmt::format("文件损坏 (Corrupted file): {}", text_);
    case ErrorKind::QueryParse:
      return fmt::format("查询解析错误 (Query parse error): {}", text_);
    case ErrorKind::QueryExecution:
      return fmt::format("查询执行错误 (Query execution error): {}", text_);
    case ErrorKind::QueryRowBudgetExceeded:
      // Adjacent string literals join into one format string; the single placeholder is the row
      // budget from n_[0].
      return fmt::format(
          "查询行预算耗尽 (Query row budget exceeded): 最多允许处理 {} 行；请使用 LIMIT/OFFSET 分页并确保 "
          "OFFSET + "
          "LIMIT 不超过预算",
          n_[0]);
    case ErrorKind::TraversalBudgetExceeded:
      // budget_dimension_name turns dim_ into its enumerator name; the four counters follow in
      // constructor order.
      return fmt::format(
          "图遍历预算耗尽 (Graph traversal budget exceeded): {}，visited={}，edges={}，frontier={}，depth={}",
          budget_dimension_name(dim_), n_[0], n_[1], n_[2], n_[3]);
    case ErrorKind::HookExecution:
      return fmt::format("Hook 执行失败 (Hook execution error): {}", text_);
    case ErrorKind::HookLoad:
      return fmt::format("Hook 加载失败 (Hook load error): {}", text_);
    case ErrorKind::WalClosed:
      return "WAL 写入器已关闭，无法执行写操作 (WAL writer is closed)";
    case ErrorKind::CapacityReservationRejected:
      return fmt::format(
          "容量预留被拒绝 (Capacity reservation rejected): 请求新增 {} 个节点，预计新增 {} 字节，当前估算 {} "
          "字节，内存上限 {} 字节",
          n_[0], n_[1], n_[2], n_[3]);
    case ErrorKind::CapacityAllocationFailed:
      return fmt::format("容量预留失败 (Capacity allocation failed): {}", text_);
    case ErrorKind::DatabaseClosed:
      return "数据库已关闭 (Database closed)";
    case ErrorKind::UnsupportedWalVersion:
      return fmt::format("不支持的 WAL 版本 (Unsupported WAL version): 发现 {}，当前支持 {}", n_[0], n_[1]);
    case ErrorKind::UnsupportedDatabaseVersion:
      return fmt::format(
          "不支持的数据库文件版本 (Unsupported database file version): 发现 v{}，当前可读取 v{}..=v{}；v5 "
          "对应 VizodozAV "
          "0.7.x/0.8.x，早于 0.7.0 的文件请手动导出迁移",
          n_[0], n_[1], n_[2]);
    case ErrorKind::ApiRemoved:
      // text2_ (the replacement) appears twice, once in the Chinese part and once in the English
      // part.
      return fmt::format("API 已移除 (API removed): {}；请改用 {} (use {} instead)", text_, text2_, text2_);
    case ErrorKind::UnsupportedSidecarVersion:
      return fmt::format(
          "不支持的 sidecar 版本 (Unsupported sidecar version): {} 发现 v{}，当前支持 v{}..=v{}；{}", text_,
          n_[0], n_[1], n_[2], text2_);
    case ErrorKind::InvalidInput:
      return fmt::format("无效输入 (Invalid input): {}", text_);
    case ErrorKind::DatabaseError:
      return fmt::format("数据库错误 (Database error): {}", text_);
  }
  // Reached only for a kind value outside the 29 enumerators.
  return "?";
}

// Declared [[noreturn]]: it always throws, so callers need no return value after it.
void internal_fault(std::string what) {
  throw InternalFault(std::move(what));
}

}  // namespace vizodozav
