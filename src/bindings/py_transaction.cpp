// Transactions seen from Python: buffering methods, pending_count, commit, rollback, the context
// manager pair and the representation; and VizodozAV.transaction() that makes them.
//
// Vectors are converted exactly as the direct writes convert them (for u64 databases the words are
// taken as integers, never through doubles), with conversion errors naming the parameter.
#include "py_transaction.hpp"

#include <optional>
#include <variant>
#include <vector>

#include "args.hpp"
#include "database/transaction.hpp"
#include "error_boundary.hpp"
#include "exceptions.hpp"
#include "json_convert.hpp"
#include "py_database.hpp"
#include "signal_scope.hpp"
#include "vector_convert.hpp"

namespace vizodozav::py {

namespace {

using FastArgs = PyObject* const*;

// check_open raises ADD_AFTER_END for every buffering call; commit and rollback have their own
// texts, so the message names the action that was refused.
constexpr const char* ADD_AFTER_END = "事务已结束（已提交或已回滚），不能继续添加操作";
constexpr const char* COMMIT_AFTER_END = "事务已结束（已提交或已回滚），不能重复提交";
constexpr const char* ROLLBACK_AFTER_END = "事务已结束（已提交或已回滚），不能重复回滚";

// F32 (0), F16 (1), U64 (2), matching DbBackend's variants.
using TxBuilderBackend = std::variant<TxBuilder<float>, TxBuilder<f16>, TxBuilder<std::uint64_t>>;

// Per-object state of a Transaction: the buffered operations, their element kind, a strong
// reference to the owning database, and the flag that each of its methods takes.
struct TxState {
  std::optional<TxBuilderBackend> builder;  // empty once finished
  std::size_t kind = 0;                     // the builder's variant index, kept after it is emptied
  PyRef db;                                 // the owning VizodozAV, kept alive
  // Set by commit, rollback and __exit__ and never cleared again; check_open tests this flag, not
  // whether builder is empty.
  bool finished = false;
  UseFlag flag;

  // Lets the cycle collector see the reference to the owner; clear drops it, and after that commit
  // refuses with the database-closed error.
  int traverse(visitproc v, void* a) { return visit_ref(db, v, a); }
  void clear() { db.reset(); }
};

template <class T>
struct builder_element;
template <class T>
struct builder_element<TxBuilder<T>> {
  using type = T;
};

TxState& tx_state(PyObject* self) {
  return state_of<TxState>(self);
}

// Calls f.template operator()<T>() for the transaction's element type.
template <class F>
decltype(auto) with_element(std::size_t kind, F&& f) {
  // Kind 0 is float, 1 is f16, and every other value falls to uint64; for a u64 transaction, kind
  // 2, the lambda runs with T = std::uint64_t.
  switch (kind) {
    case 0:
      return f.template operator()<float>();
    case 1:
      return f.template operator()<f16>();
    default:
      return f.template operator()<std::uint64_t>();
  }
}

template <class T>
TxBuilder<T>& builder_of(TxState& s) {
  // Dereferences builder, so callers run check_open first; T must match the held alternative,
  // which holds when T comes from with_element on s.kind.
  return std::get<TxBuilder<T>>(*s.builder);
}

void check_open(const TxState& s) {
  if (s.finished) raise(PyExc_RuntimeError, ADD_AFTER_END);
}

// A finished transaction has no builder and reports 0; otherwise this is the size of the op list
// in whichever alternative is held.
std::size_t pending(const TxState& s) {
  if (!s.builder) return 0;
  return std::visit([](const auto& b) { return b.ops.size(); }, *s.builder);
}

// ---- buffering ----

const Signature SIG_INSERT("Transaction", "insert", {{"vector", true}, {"payload", true}}, "缓冲一个插入操作");

// Converts the vector first, so a malformed vector is reported even on a finished transaction. It
// then checks that the transaction is open, converts the payload to Json and appends a TxInsert.
PyObject* tx_insert(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(SIG_INSERT, args, nargs, kwnames);
    TxState& s = tx_state(self);
    ExclusiveUse use(s.flag);
    with_element(s.kind, [&]<class T>() {
      auto vector = a.get<VectorArg<T>>(0);
      check_open(s);
      Json payload = pyobject_to_json(a.raw(1), "payload");
      builder_of<T>(s).ops.emplace_back(TxInsert<T>{std::move(vector.values), std::move(payload)});
    });
    return PyRef::none();
  });
}

const Signature SIG_INSERT_WITH_ID("Transaction", "insert_with_id",
                                   {{"id", true}, {"vector", true}, {"payload", true}},
                                   "缓冲一个带自定义 ID 的插入操作");

// Works like insert with an explicit id, which is converted before the element type is chosen; the
// vector is the second argument.
PyObject* tx_insert_with_id(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(SIG_INSERT_WITH_ID, args, nargs, kwnames);
    TxState& s = tx_state(self);
    ExclusiveUse use(s.flag);
    const auto id = a.get<std::uint64_t>(0);
    with_element(s.kind, [&]<class T>() {
      auto vector = a.get<VectorArg<T>>(1);
      check_open(s);
      Json payload = pyobject_to_json(a.raw(2), "payload");
      builder_of<T>(s).ops.emplace_back(TxInsertWithId<T>{id, std::move(vector.values), std::move(payload)});
    });
    return PyRef::none();
  });
}

// Appends an operation that carries no vector.
template <class Op>
void buffer(TxState& s, Op op) {
  // The open check comes first so the visit never dereferences an emptied builder; the op lands in
  // whichever alternative the transaction holds.
  check_open(s);
  std::visit([&](auto& b) { b.ops.emplace_back(std::move(op)); }, *s.builder);
}

// label defaults to "related" and weight to 1.0 when they are omitted.
const Signature LINK("Transaction", "link",
                     {{"src", true}, {"dst", true}, {"label", false, false, "\"related\""},
                      {"weight", false, false, "1.0"}},
                     "缓冲一个连边操作");
// label defaults to None, and tx_unlink uses that to choose between its two operations.
const Signature UNLINK("Transaction", "unlink", {{"src", true}, {"dst", true}, {"label", false, false, "None"}},
                       "缓冲一个断边操作");
const Signature EXIT("Transaction", "__exit__",
                     {{"exc_type", false, false, "None"},
                      {"_exc_val", false, false, "None"},
                      {"_exc_tb", false, false, "None"}},
                     "");

PyObject* tx_link(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(LINK, args, nargs, kwnames);
    TxState& s = tx_state(self);
    ExclusiveUse use(s.flag);
    // By position in LINK (src, dst, label, weight): a load calls this once per edge.
    const auto src = a.get_declared<std::uint64_t>(0);
    const auto dst = a.get_declared<std::uint64_t>(1);
    auto label = a.get_declared<std::string>(2);
    // The weight is read as a double and narrowed to float, so 0.1 is stored as the nearest float,
    // not as the double 0.1.
    const auto weight = static_cast<float>(a.get_declared<double>(3));
    // Buffered as an edge upsert with a null Json payload; buffer checks that the transaction is
    // still open.
    buffer(s, TxUpsertEdge{src, dst, std::move(label), weight, Json()});
    return PyRef::none();
  });
}

const Signature SIG_DELETE("Transaction", "delete", {{"id", true}}, "缓冲一个删除操作");

PyObject* tx_delete(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(SIG_DELETE, args, nargs, kwnames);
    TxState& s = tx_state(self);
    ExclusiveUse use(s.flag);
    const auto id = a.get<std::uint64_t>(0);
    // Only the id is needed, so the op goes through buffer without an element type.
    buffer(s, TxDelete{id});
    return PyRef::none();
  });
}

PyObject* tx_unlink(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(UNLINK, args, nargs, kwnames);
    TxState& s = tx_state(self);
    ExclusiveUse use(s.flag);
    const auto src = a.get<std::uint64_t>("src");
    const auto dst = a.get<std::uint64_t>("dst");
    // Empty when label is left at its default.
    auto label = a.get_optional<std::string>("label");
    if (label)
      buffer(s, TxUnlinkLabel{src, dst, std::move(*label)});
    else
      buffer(s, TxUnlink{src, dst});
    return PyRef::none();
  });
}

const Signature SIG_UPDATE_PAYLOAD("Transaction", "update_payload", {{"id", true}, {"payload", true}},
                                   "缓冲一个更新 payload 操作");

PyObject* tx_update_payload(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(SIG_UPDATE_PAYLOAD, args, nargs, kwnames);
    TxState& s = tx_state(self);
    ExclusiveUse use(s.flag);
    const auto id = a.get<std::uint64_t>(0);
    // The open check runs before the payload is converted, so a finished transaction raises
    // RuntimeError without converting the payload; buffer checks again.
    check_open(s);
    buffer(s, TxUpdatePayload{id, pyobject_to_json(a.raw(1), "payload")});
    return PyRef::none();
  });
}

const Signature SIG_UPDATE_VECTOR("Transaction", "update_vector", {{"id", true}, {"vector", true}},
                                  "缓冲一个更新向量操作");

PyObject* tx_update_vector(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    // The id comes first here, unlike VizodozAV.update_vector.
    BoundArgs a = BoundArgs::match(SIG_UPDATE_VECTOR, args, nargs, kwnames);
    TxState& s = tx_state(self);
    ExclusiveUse use(s.flag);
    const auto id = a.get<std::uint64_t>(0);
    // Dispatches on the element kind so the vector is converted to the database's element type,
    // then appends it after the open check.
    with_element(s.kind, [&]<class T>() {
      auto vector = a.get<VectorArg<T>>(1);
      check_open(s);
      builder_of<T>(s).ops.emplace_back(TxUpdateVector<T>{id, std::move(vector.values)});
    });
    return PyRef::none();
  });
}

// ---- commit, rollback, context manager ----

// The commit of a transaction whose own exclusive use the caller holds.
PyRef commit(TxState& s) {
  // Both checks run before anything is taken, so raising here leaves the builder and its
  // operations as they were.
  if (s.finished) raise(PyExc_RuntimeError, COMMIT_AFTER_END);
  if (!s.db) raise(PyExc_RuntimeError, "数据库已关闭 (Database closed)");  // cleared by the cycle collector
  // The owner's exclusive use comes first: a conflict ("Already borrowed") leaves the transaction
  // open with its operations, so the caller may commit it again later.
  DbState& owner = db_state(s.db.get());
  ExclusiveUse owner_use(owner.flag);
  // From here the transaction counts as finished even if the dtype check or the engine commit then
  // fails, and its operations are moved out of the builder.
  s.finished = true;
  TxBuilderBackend ops = std::move(*s.builder);
  s.builder.reset();
  // The builder's variant index must equal the owner's backend index (0 f32, 1 f16, 2 u64).
  if (ops.index() != owner.backend.index()) raise(PyExc_RuntimeError, "dtype 不匹配");
  SignalScope signals;  // Ctrl-C before the log append gives the commit up with nothing written
  const std::vector<std::uint64_t> ids = with_db(owner, [&](auto& db) {
    using T = db_element_t<decltype(db)>;
    // The ops are moved into commit_ops, which answers with an id list or an error.
    auto r = db.commit_ops(std::move(std::get<TxBuilder<T>>(ops).ops));
    if (r)
      signals.settle_after_commit();  // committed: the ids reach the caller even after a late Ctrl-C
    else
      signals.raise_if_stopped();
    if (!r) raise_runtime(r.error());
    return std::move(*r);
  });
  PyRef list = list_of_ids(ids);
  // As for a batch: a Ctrl-C while the operations are freed and the id list is made is not raised
  // after the call, which would drop the ids of a committed transaction.
  signals.settle_after_commit();
  return list;
}

const Signature SIG_COMMIT("Transaction", "commit", {}, "原子提交事务：Dry-Run 预检 + WAL-first 写入");

// Holds this transaction's exclusive use while commit also takes the owner's.
PyObject* tx_commit(PyObject* self, PyObject*) {
  return boundary([&] {
    TxState& s = tx_state(self);
    ExclusiveUse use(s.flag);
    return commit(s);
  });
}

const Signature SIG_ROLLBACK("Transaction", "rollback", {}, "回滚事务（丢弃所有缓冲操作）");

// Discards the buffered operations without touching the database; a second rollback, or a rollback
// after commit, raises RuntimeError.
PyObject* tx_rollback(PyObject* self, PyObject*) {
  return boundary([&] {
    TxState& s = tx_state(self);
    ExclusiveUse use(s.flag);
    if (s.finished) raise(PyExc_RuntimeError, ROLLBACK_AFTER_END);
    s.finished = true;
    s.builder.reset();
    return PyRef::none();
  });
}

const Signature SIG_ENTER("Transaction", "__enter__", {}, "");

PyObject* tx_enter(PyObject* self, PyObject*) {
  // Returns the transaction itself as a new reference, so `with db.transaction() as tx` binds tx
  // to it.
  return boundary([&] { return PyRef::borrow(self); });
}

// When a with block ends: with no exception (exc_type missing or None) it commits, with any
// exception it discards the operations, and it leaves an already finished transaction alone.
PyObject* tx_exit(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(EXIT, args, nargs, kwnames);
    TxState& s = tx_state(self);
    ExclusiveUse use(s.flag);
    if (!s.finished) {
      if (a.raw("exc_type") == nullptr || a.raw("exc_type") == Py_None) {
        // The id list from commit is dropped here, and a failed commit raises out of __exit__.
        commit(s);
      } else {
        s.finished = true;
        s.builder.reset();
      }
    }
    // Returning False lets any exception from the block propagate.
    return PyRef::borrow(Py_False);
  });
}

const Signature SIG_PENDING_COUNT("Transaction", "pending_count", {}, "当前事务中缓冲的操作数");

PyObject* tx_pending_count(PyObject* self, PyObject*) {
  return boundary([&] {
    TxState& s = tx_state(self);
    SharedUse use(s.flag);
    return py_int(pending(s));
  });
}

PyObject* tx_repr(PyObject* self) {
  return boundary([&] {
    TxState& s = tx_state(self);
    SharedUse use(s.flag);
    // For example, two buffered ops on an open transaction give Transaction(pending=2,
    // finished=false).
    return make_str("Transaction(pending=" + std::to_string(pending(s)) +
                    ", finished=" + (s.finished ? "true" : "false") + ")");
  });
}

// ---- VizodozAV.transaction ----

const Signature SIG_TRANSACTION("VizodozAV", "transaction", {}, "开启一个轻量级事务，返回 PyTransaction 对象\n"
    "\n"
    "用法：\n"
    "    with db.transaction() as tx:\n"
    "        tx.insert([0.1, 0.2], {\"name\": \"a\"})\n"
    "        tx.insert_with_id(7, [0.3, 0.4], {\"name\": \"b\"})\n"
    "        tx.link(1, 7, \"knows\", 0.5)\n"
    "    # 正常退出 → 自动 commit\n"
    "    # 异常 → 自动 rollback");

// Creates a Transaction whose builder alternative follows the handle's dtype text, taking shared
// use of the handle only while dtype is read.
PyObject* db_transaction(PyObject* self, PyObject*) {
  return boundary([&] {
    DbState& s = db_state(self);
    TxState tx;
    {
      SharedUse use(s.flag);
      if (s.dtype == "f32") {
        tx.builder.emplace(std::in_place_index<0>);
      } else if (s.dtype == "f16") {
        tx.builder.emplace(std::in_place_index<1>);
      } else if (s.dtype == "u64") {
        tx.builder.emplace(std::in_place_index<2>);
      } else {
        // Any dtype other than the three names raises ValueError, and no object is made.
        raise(PyExc_ValueError, "不支持的 dtype: " + s.dtype);
      }
    }
    // kind records the alternative index, so with_element still knows the element type after the
    // builder is reset.
    tx.kind = tx.builder->index();
    // A strong reference to the database, so the owner outlives every transaction made from it
    // unless the cycle collector clears it.
    tx.db = PyRef::borrow(self);
    return new_object(transaction_type(), std::move(tx));
  });
}

#define VZ_FAST(fn) cfunc(fn), METH_FASTCALL | METH_KEYWORDS

PyMethodDef TX_METHODS[] = {
    {"insert", VZ_FAST(tx_insert), SIG_INSERT.doc()},
    {"insert_with_id", VZ_FAST(tx_insert_with_id),
     SIG_INSERT_WITH_ID.doc()},
    {"link", VZ_FAST(tx_link),
     LINK.doc()},
    {"delete", VZ_FAST(tx_delete), SIG_DELETE.doc()},
    {"unlink", VZ_FAST(tx_unlink), UNLINK.doc()},
    {"update_payload", VZ_FAST(tx_update_payload),
     SIG_UPDATE_PAYLOAD.doc()},
    {"update_vector", VZ_FAST(tx_update_vector),
     SIG_UPDATE_VECTOR.doc()},
    {"pending_count", cfunc(without_arguments<SIG_PENDING_COUNT, tx_pending_count>),
     METH_FASTCALL | METH_KEYWORDS, SIG_PENDING_COUNT.doc()},
    {"commit", cfunc(without_arguments<SIG_COMMIT, tx_commit>), METH_FASTCALL | METH_KEYWORDS,
     SIG_COMMIT.doc()},
    {"rollback", cfunc(without_arguments<SIG_ROLLBACK, tx_rollback>), METH_FASTCALL | METH_KEYWORDS,
     SIG_ROLLBACK.doc()},
    {"__enter__", cfunc(without_arguments<SIG_ENTER, tx_enter>), METH_FASTCALL | METH_KEYWORDS,
     SIG_ENTER.doc()},
    {"__exit__", VZ_FAST(tx_exit), EXIT.doc()},
    {nullptr, nullptr, 0, nullptr},
};

// The single method, transaction, that this file adds to VizodozAV.
PyMethodDef DB_METHODS[] = {
    {"transaction", cfunc(without_arguments<SIG_TRANSACTION, db_transaction>), METH_FASTCALL | METH_KEYWORDS,
     SIG_TRANSACTION.doc()},
    {nullptr, nullptr, 0, nullptr},
};

#undef VZ_FAST

constexpr const char* TX_DOC =
    "Python 侧的轻量级事务对象\n"
    "\n"
    "在引擎的事务构建器 (TxBuilder) 中收集操作，提交时交给数据库的事务提交 (commit_ops) 原子写入。\n"
    "支持上下文管理器 (with 语句)。";

// The cache that transaction_type passes to type_once.
PyObject* g_tx_type = nullptr;

}  // namespace

PyMethodDef* transaction_methods_of_db() {
  return DB_METHODS;
}

// Builds the class on first use. It has no Python constructor, so instances come only from
// db_transaction; its state is TxState and its repr slot points to tx_repr.
PyTypeObject* transaction_type() {
  return type_once(g_tx_type, [] {
    TypeBuilder b("builtins.Transaction", sizeof(Object<TxState>));
    b.doc(TX_DOC).methods(TX_METHODS).no_constructor().state<TxState>();
    b.slot(Py_tp_repr, reinterpret_cast<void*>(&tx_repr));
    return b.build();
  });
}

}  // namespace vizodozav::py
