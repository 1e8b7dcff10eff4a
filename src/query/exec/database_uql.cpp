/*
 * Runs UQL against a Database. Reads go through run_locked under the memtable read lock after
 * enter_operation admits the call. uql_mut parses a mutation, plans MutationOps from the MATCH
 * part under the read lock, then lowers them outside the lock into TxOps. The TxOps are committed
 * through commit_ops as one transaction. Any error before the commit returns with nothing written.
 */
#include "query/exec/database_uql.hpp"

#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "checked.hpp"
#include "database/database.hpp"
#include "database/transaction.hpp"
#include "f16.hpp"
#include "json.hpp"
#include "lock.hpp"
#include "query/exec/uql_executor.hpp"
#include "query/exec/values_entry.hpp"
#include "query/uql/mutation.hpp"
#include "query/uql/parser.hpp"
#include "storage/memtable.hpp"
#include "storage/shared_state.hpp"

namespace vizodozav::exec {

namespace {

using uql::MutationAction;

template <class T>
Result<std::vector<ValueRow<T>>> run_locked(const Database<T>& db, const uql::UqlQuery& query) {
  ReadGuard guard = read_or_recover(db.memtable->lock);
  auto rows = execute_uql_values_with_limits(query, db.memtable->store, db.limits);
  if (!rows) return rows;
  // The rows' nodes borrow from the store; the caller reads them after the lock is gone.
  for (ValueRow<T>& row : *rows)
    for (auto& [_, value] : row.columns)
      if (auto* node = std::get_if<NodeRef<T>>(&value)) *node = node->owned();
  return rows;
}

// The planned effects of a statement before lowering.
template <class T>
struct MutationOp {
  enum class Kind : std::uint8_t { CreateNode, CreateEdge, SetPayload, Delete };
  explicit MutationOp(Kind k) : kind(k) {}
  Kind kind;
  std::string var, source_var, target_var, label;
  std::uint64_t id = 0, source = 0, target = 0;
  float weight = 1.0f;
  Json payload;  // CreateNode, SetPayload; edge metadata for CreateEdge
};

// The MATCH pattern and WHERE with RETURN all, so each result row binds every pattern variable.
uql::UqlQuery match_part(const uql::MutationSource& source) {
  uql::UqlQuery q;
  q.entry = uql::QueryEntry::Match{source.pattern};
  q.where_clause = source.where_clause;
  q.return_clause = uql::ReturnClause::All{};
  return q;
}

}  // namespace

template <class T>
Result<std::vector<ValueRow<T>>> database_uql_query(const Database<T>& db, const uql::UqlQuery& query) {
  // Failure here, for example on a closed database, returns before parsing.
  auto guard = db.enter_operation();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return run_locked(db, query);
}

template <class T>
Result<std::vector<ValueRow<T>>> database_uql(const Database<T>& db, std::string_view text) {
  auto guard = db.enter_operation();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto query = uql::parse_uql(text);
  if (!query) return std::unexpected(std::move(query.error()));
  return run_locked(db, *query);
}

template <class T>
Result<uql::PreparedUql> database_prepare_uql(const Database<T>& db, std::string_view text) {
  auto guard = db.enter_operation();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto query = uql::parse_uql(text);
  if (!query) return std::unexpected(std::move(query.error()));
  return uql::PreparedUql::from_query(std::move(*query));
}

template <class T>
Result<std::vector<ValueRow<T>>> database_execute_prepared(const Database<T>& db, const uql::PreparedUql& prepared,
                                                           const uql::UqlParams& params) {
  auto guard = db.enter_operation();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto bound = prepared.bind(params);
  if (!bound) return std::unexpected(std::move(bound.error()));
  return run_locked(db, *bound);
}

template <class T>
Result<UqlMutation> database_uql_mut(Database<T>& db, std::string_view text) {
  // Read-only handles are refused before the operation is counted or the text is parsed.
  if (!db.is_read_write()) return std::unexpected(UlvarenError::read_only("uql_mut"));
  auto guard = db.enter_operation();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto statement = uql::parse_uql_statement(text);
  if (!statement) return std::unexpected(std::move(statement.error()));
  const auto* mutation = statement->get_if<uql::UqlMutation>();
  if (mutation == nullptr)
    return std::unexpected(UlvarenError::api_removed("uql_mut(read query)", "uql() 或 uql_values()"));

  using Op = MutationOp<T>;
  std::vector<Op> ops;
  std::uint64_t next_id = 0;
  std::optional<std::uint64_t> set_count;  // SET: assignments made, the count it reports
  {
    // The plan is built under the read lock. The lock is released at the closing brace, before
    // lowering and commit_ops.
    ReadGuard lock = read_or_recover(db.memtable->lock);
    const MemTable<T>& store = db.memtable->store;
    const QueryLimits uncapped{std::uint64_t{0}, 0, RowOverflowPolicy::Throw};
    const auto& action = mutation->action;
    if (const auto* set = action.get_if<MutationAction::Set>()) {
      if (!mutation->source) return std::unexpected(UlvarenError::query_parse("SET requires a preceding MATCH clause"));
      auto rows = execute_uql_with_limits(match_part(*mutation->source), store, uncapped);
      if (!rows) return std::unexpected(std::move(rows.error()));
      // One working payload per node: assignments reaching a node build on each other. Every update
      // replaces the whole payload, so each node is written once, with what its last assignment
      // leaves, in the order nodes are first reached; the count still counts every assignment made.
      // (A hub bound in 20,000 rows would otherwise log 20,000 copies of its payload.)
      std::unordered_map<std::uint64_t, Json> working;
      std::vector<std::uint64_t> reached;
      set_count = 0;
      for (const auto& row : *rows) {
        for (const auto& a : set->assignments) {
          auto it = row.find(a.variable);
          // A variable that is absent or bound to nothing skips the assignment, and the assignment
          // is not counted.
          if (it == row.end() || !it->second) continue;
          const std::uint64_t id = it->second->id;
          // The first time a node is reached, its working copy starts from the node's stored
          // payload. Later assignments build on that copy.
          auto [w, fresh] = working.try_emplace(id);
          if (fresh) {
            w->second = it->second->payload;
            reached.push_back(id);
          }
          // On a payload that is not an object, the assignment changes nothing, but it is still
          // counted and the node is still written.
          if (w->second.is_object()) w->second[a.field] = a.value;
          ++*set_count;
        }
      }
      for (std::uint64_t id : reached) {
        Op op(Op::Kind::SetPayload);
        op.id = id;
        op.payload = std::move(working.at(id));
        ops.push_back(std::move(op));
      }
    } else if (const auto* del = action.get_if<MutationAction::Delete>()) {
      if (!mutation->source)
        return std::unexpected(UlvarenError::query_parse("DELETE requires a preceding MATCH clause"));
      auto rows = execute_uql_with_limits(match_part(*mutation->source), store, uncapped);
      if (!rows) return std::unexpected(std::move(rows.error()));
      std::unordered_set<std::uint64_t> taken;
      for (const auto& row : *rows) {
        for (const auto& var : del->variables) {
          auto it = row.find(var);
          // taken makes a node bound in several rows, or under several variables, produce a single
          // Delete.
          if (it == row.end() || !it->second || !taken.insert(it->second->id).second) continue;
          Op op(Op::Kind::Delete);
          op.id = it->second->id;
          ops.push_back(std::move(op));
        }
      }
    } else {
      const auto& create = *action.get_if<MutationAction::Create>();
      std::unordered_map<std::string, std::uint64_t> bindings;
      if (mutation->source) {
        const QueryLimits capped{std::nullopt, 0, RowOverflowPolicy::Throw};
        auto rows = execute_uql_with_limits(match_part(*mutation->source), store, capped);
        if (!rows) return std::unexpected(std::move(rows.error()));
        // Only the first matched row supplies bindings. When MATCH finds nothing, every CREATE
        // node is created fresh and edges can refer only to created variables.
        if (!rows->empty())
          for (const auto& [name, ref] : rows->front())
            if (ref) bindings.emplace(name, ref->id);
      }
      for (const auto& node : create.nodes) {
        // A pattern node already bound by MATCH is reused, not created.
        if (bindings.contains(node.variable)) continue;
        Op op(Op::Kind::CreateNode);
        op.var = node.variable;
        op.payload = node.payload;
        ops.push_back(std::move(op));
      }
      for (const auto& edge : create.edges) {
        Op op(Op::Kind::CreateEdge);
        op.source_var = edge.from;
        op.target_var = edge.to;
        op.label = edge.label;
        op.weight = edge.weight;
        op.payload = edge.metadata;
        // An endpoint left at 0 is resolved during lowering from the nodes this statement creates.
        if (auto it = bindings.find(edge.from); it != bindings.end()) op.source = it->second;
        if (auto it = bindings.find(edge.to); it != bindings.end()) op.target = it->second;
        ops.push_back(std::move(op));
      }
    }
    // Created ids continue from the store's next id, read while the lock is still held.
    next_id = store.next_id();
  }

  // Lowering.
  const std::size_t dim = db.dim();
  std::unordered_map<std::string, std::uint64_t> created;
  std::uint64_t k = 0;
  for (const auto& op : ops) {
    if (op.kind != Op::Kind::CreateNode) continue;
    // New nodes take consecutive ids in plan order: with next_id 10, nodes a and b get 10 and 11.
    // Overflow and a wrapped 0 are both refused.
    auto id = checked_add(next_id, k++);
    if (!id || *id == 0) return std::unexpected(UlvarenError::invalid_input(ID_SPACE_EXHAUSTED));
    created.emplace(op.var, *id);
  }
  std::vector<TxOp<T>> tx;
  // Payloads and edge metadata are read back (from the store, the log and the main file) only up to
  // JSON_MAX_DEPTH levels; a statement must not write one deeper. A SET value sits one level below its
  // payload object, so the literal alone may pass the parser's own limit.
  for (const auto& op : ops)
    if (op.kind != Op::Kind::Delete && json_depth(op.payload) > JSON_MAX_DEPTH)
      return std::unexpected(UlvarenError::invalid_input(JSON_TOO_DEEP));
  for (auto& op : ops) {
    switch (op.kind) {
      case Op::Kind::CreateNode:
        // A created node gets a vector of dim zero-valued elements.
        tx.emplace_back(TxInsertWithId<T>{created.at(op.var), std::vector<T>(dim, T{}), std::move(op.payload)});
        break;
      case Op::Kind::CreateEdge: {
        auto resolve = [&](std::uint64_t id, const std::string& var) -> Result<std::uint64_t> {
          // A nonzero id came from a MATCH binding and takes precedence over a created variable of
          // the same name.
          if (id != 0) return id;
          if (auto it = created.find(var); it != created.end()) return it->second;
          return std::unexpected(UlvarenError::query_execution(fmt::format("CREATE 边引用了未定义变量 {}", var)));
        };
        auto src = resolve(op.source, op.source_var);
        if (!src) return std::unexpected(std::move(src.error()));
        auto dst = resolve(op.target, op.target_var);
        if (!dst) return std::unexpected(std::move(dst.error()));
        tx.emplace_back(TxUpsertEdge{*src, *dst, std::move(op.label), op.weight, std::move(op.payload)});
        break;
      }
      case Op::Kind::SetPayload:
        tx.emplace_back(TxUpdatePayload{op.id, std::move(op.payload)});
        break;
      case Op::Kind::Delete:
        // The delete removes every edge of the node in one pass, so DETACH DELETE logs no unlinks: one
        // unlink per edge would cost a walk of the node's edge list and of the label's pair list each,
        // quadratic in the degree of a hub, for the same end state.
        tx.emplace_back(TxDelete{op.id});
        break;
    }
  }
  // SET reports every assignment made. CREATE reports the number of nodes and edges planned, and
  // DELETE the number of distinct nodes.
  const std::uint64_t affected = set_count.value_or(ops.size());
  // The ids commit_ops returns become created_ids.
  auto ids = db.commit_ops(std::move(tx));
  if (!ids) return std::unexpected(std::move(ids.error()));
  return UqlMutation{std::move(*ids), affected};
}

// Emits the entry points for each supported element type.
#define VZ_INSTANTIATE(T)                                                                                      \
  template Result<std::vector<ValueRow<T>>> database_uql<T>(const Database<T>&, std::string_view);             \
  template Result<uql::PreparedUql> database_prepare_uql<T>(const Database<T>&, std::string_view);             \
  template Result<std::vector<ValueRow<T>>> database_execute_prepared<T>(const Database<T>&,                   \
                                                                         const uql::PreparedUql&,              \
                                                                         const uql::UqlParams&);               \
  template Result<std::vector<ValueRow<T>>> database_uql_query<T>(const Database<T>&, const uql::UqlQuery&);   \
  template Result<UqlMutation> database_uql_mut<T>(Database<T>&, std::string_view);
VZ_INSTANTIATE(float)
VZ_INSTANTIATE(f16)
VZ_INSTANTIATE(std::uint64_t)
#undef VZ_INSTANTIATE

}  // namespace vizodozav::exec
