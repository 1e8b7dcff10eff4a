// The one error type of the engine and the Result alias every fallible operation returns.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

namespace vizodozav {

// The four traversal budgets; printed by name inside TraversalBudgetExceeded.
enum class BudgetDimension : std::uint8_t { VisitedNodes, ExaminedEdges, FrontierSize, Depth };
const char* budget_dimension_name(BudgetDimension d);

// A closed set of 29 error kinds. The tag values are fixed: other components refer to them by name
// and the Python boundary maps some of them to its own exception classes.
enum class ErrorKind : std::uint8_t {
  Io = 0,
  Serialization = 1,
  DimensionMismatch = 2,
  NodeNotFound = 3,
  InvalidVector = 4,
  PayloadTooLarge = 5,
  NodeAlreadyExists = 6,
  DatabaseLocked = 7,
  ReadOnly = 8,
  RecoveryRequired = 9,
  ImmutableGenerationInvalid = 10,
  GenerationBusy = 11,
  Corrupted = 12,
  QueryParse = 13,
  QueryExecution = 14,
  QueryRowBudgetExceeded = 15,
  TraversalBudgetExceeded = 16,
  HookExecution = 17,
  HookLoad = 18,
  WalClosed = 19,
  CapacityReservationRejected = 20,
  CapacityAllocationFailed = 21,
  DatabaseClosed = 22,
  UnsupportedWalVersion = 23,
  UnsupportedDatabaseVersion = 24,
  ApiRemoved = 25,
  UnsupportedSidecarVersion = 26,
  InvalidInput = 27,
  DatabaseError = 28,
};

// An error value: its kind plus the fields its message prints. Texts are owned; numbers are the
// payload fields of the kind in placeholder order (n[0] first). Build errors through the named
// constructors, read them through kind(), text() and message().
class UlvarenError {
 public:
  // Kind 0: wraps an operating-system error; `context`, when given, is prepended ("open foo: ...").
  static UlvarenError io(std::error_code ec, std::string_view context = {});
  static UlvarenError io_errno(int err, std::string_view context = {});
  static UlvarenError io_text(std::string description);  // an I/O failure with a ready description
  static UlvarenError serialization(std::string description);
  static UlvarenError dimension_mismatch(std::uint64_t expected, std::uint64_t actual);
  static UlvarenError node_not_found(std::uint64_t id);
  static UlvarenError invalid_vector(std::string text);
  static UlvarenError payload_too_large(std::uint64_t size, std::uint64_t limit);
  static UlvarenError node_already_exists(std::uint64_t id);
  static UlvarenError database_locked(std::string text);
  static UlvarenError read_only(std::string operation);
  static UlvarenError recovery_required(std::string text);
  static UlvarenError immutable_generation_invalid(std::string text);
  static UlvarenError generation_busy(std::string text);
  static UlvarenError corrupted(std::string text);
  static UlvarenError query_parse(std::string text);
  static UlvarenError query_execution(std::string text);
  static UlvarenError query_row_budget_exceeded(std::uint64_t max_rows);
  static UlvarenError traversal_budget_exceeded(BudgetDimension dim, std::uint64_t visited,
                                                std::uint64_t edges, std::uint64_t frontier,
                                                std::uint64_t depth);
  static UlvarenError hook_execution(std::string text);
  static UlvarenError hook_load(std::string text);
  static UlvarenError wal_closed();
  static UlvarenError capacity_reservation_rejected(std::uint64_t requested_nodes, std::uint64_t added_bytes,
                                                    std::uint64_t current_bytes, std::uint64_t limit_bytes);
  static UlvarenError capacity_allocation_failed(std::string text);
  static UlvarenError database_closed();
  static UlvarenError unsupported_wal_version(std::uint16_t found, std::uint16_t supported);
  static UlvarenError unsupported_database_version(std::uint16_t found, std::uint16_t min, std::uint16_t max);
  static UlvarenError api_removed(std::string removed, std::string replacement);
  static UlvarenError unsupported_sidecar_version(std::string sidecar, std::uint32_t found, std::uint32_t min,
                                                  std::uint32_t max, std::string hint);
  static UlvarenError invalid_input(std::string text);
  static UlvarenError database_error(std::string text);

  ErrorKind kind() const { return kind_; }
  // The main text field (for text kinds), the wrapped description for Io/Serialization, or "".
  const std::string& text() const { return text_; }
  // The second text field (ApiRemoved: replacement; UnsupportedSidecarVersion: hint).
  const std::string& text2() const { return text2_; }
  std::uint64_t number(int i) const { return n_[i]; }
  BudgetDimension budget_dimension() const { return dim_; }
  // The OS error number for Io errors made from one, else 0.
  int os_error() const { return os_error_; }

  // The user-visible message (the display form).
  std::string message() const;

 private:
  explicit UlvarenError(ErrorKind k) : kind_(k) {}
  ErrorKind kind_;
  BudgetDimension dim_ = BudgetDimension::VisitedNodes;
  int os_error_ = 0;
  std::uint64_t n_[4] = {0, 0, 0, 0};
  std::string text_;
  std::string text2_;
};

template <class T>
using Result = std::expected<T, UlvarenError>;

using Unexpected = std::unexpected<UlvarenError>;

// Shorthand for `return std::unexpected(err)`.
inline Unexpected fail(UlvarenError e) {
  return Unexpected(std::move(e));
}

// What a panic or fatal assertion becomes: one internal exception type, caught at the Python boundary
// and in every thread body. Never used for ordinary errors.
class InternalFault : public std::exception {
 public:
  explicit InternalFault(std::string what) : what_(std::move(what)) {}
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string what_;
};

[[noreturn]] void internal_fault(std::string what);

}  // namespace vizodozav

// Propagate an error from an expression returning Result<...>; evaluates to nothing.
#define VZ_TRY_VOID(expr)                                                   \
  do {                                                                      \
    auto vz_try_r_ = (expr);                                                \
    if (!vz_try_r_) return ::std::unexpected(std::move(vz_try_r_).error()); \
  } while (0)
