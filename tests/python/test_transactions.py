"""Transactions: buffering, atomic commit, rollback, the with block, and the use rules of commit."""

import os

import pytest

import vizodozav
from vizodozav import VizodozAV

ENDED_ADD = "事务已结束（已提交或已回滚），不能继续添加操作"
ENDED_COMMIT = "事务已结束（已提交或已回滚），不能重复提交"
ENDED_ROLLBACK = "事务已结束（已提交或已回滚），不能重复回滚"


def wal_size(path):
    return os.path.getsize(path + ".wal")


@pytest.fixture
def db(db_path):
    return VizodozAV(db_path, dim=2)


def test_commit_returns_the_ids_of_the_inserts(db):
    tx = db.transaction()
    tx.insert([1.0, 0.0], {"a": 1})
    tx.link(1, 7)
    tx.insert_with_id(7, [0.0, 1.0], None)
    assert tx.pending_count() == 3
    assert repr(tx) == "Transaction(pending=3, finished=false)"
    # link of a node inserted later in the list is refused: existence is checked in list order.
    with pytest.raises(RuntimeError, match=r"^节点不存在 \(Node not found\): 7$"):
        tx.commit()
    assert len(db) == 0
    tx = db.transaction()
    tx.insert([1.0, 0.0], {"a": 1})
    tx.insert_with_id(7, [0.0, 1.0], None)
    tx.link(1, 7)
    assert tx.commit() == [1, 7]
    assert tx.pending_count() == 0 and repr(tx) == "Transaction(pending=0, finished=true)"
    assert db.get_edge(1, 7, "related").weight == 1.0


def test_explicit_ids_raise_the_counter(db):
    tx = db.transaction()
    tx.insert([1.0, 0.0], None)
    tx.insert_with_id(100, [1.0, 0.0], None)
    tx.insert([1.0, 0.0], None)
    assert tx.commit() == [1, 100, 101]


def test_empty_commit_writes_nothing(db, db_path):
    before = wal_size(db_path)
    assert db.transaction().commit() == []
    assert wal_size(db_path) == before


def test_link_defaults_and_unlink(db):
    for _ in range(2):
        db.insert([1.0, 0.0], None)
    with db.transaction() as tx:
        tx.link(1, 2)
        tx.link(1, 2, "A", 0.25)
        tx.link(1, 2, label="B", weight=2)
    edges = {e.label: e for e in db.get_edges(1)}
    assert (edges["related"].weight, edges["related"].metadata) == (1.0, None)
    assert sorted(edges) == ["A", "B", "related"]
    tx = db.transaction()
    with pytest.raises(TypeError, match=r"^argument 'label': "):
        tx.link(1, 2, None)
    with pytest.raises(TypeError, match=r"^argument 'weight': "):
        tx.link(1, 2, "x", "heavy")
    tx.unlink(1, 2, "A")
    tx.commit()
    assert sorted(e.label for e in db.get_edges(1)) == ["B", "related"]
    with db.transaction() as tx:
        tx.unlink(1, 2, label=None)
    assert db.get_edges(1) == [] and db.get_incoming_edges(2) == []


def test_invalid_operation_writes_none_of_the_transaction(db, db_path):
    db.insert([1.0, 0.0], None)
    before = wal_size(db_path)
    cases = [
        (lambda tx: tx.update_vector(9, [1.0, 0.0]), "节点不存在 (Node not found): 9"),
        (lambda tx: tx.insert([1.0], None), "向量维度不匹配 (Vector dimension mismatch): 期望 2，实际 1"),
        (lambda tx: tx.insert([float("inf"), 1.0], None),
         "非法向量 (Invalid vector): 向量包含 NaN 或 Infinity (Vector contains NaN or Infinity)"),
        (lambda tx: tx.link(1, 1, "w", float("nan")),
         "无效输入 (Invalid input): 边权重必须是有限浮点数 (Edge weight must be finite)"),
        (lambda tx: tx.link(1, 1, "w", 1e39),  # infinite once rounded to 32 bits
         "无效输入 (Invalid input): 边权重必须是有限浮点数 (Edge weight must be finite)"),
        (lambda tx: tx.insert_with_id(1, [1.0, 0.0], None), "节点已存在 (Node already exists): 1"),
        (lambda tx: tx.update_payload(5, {}), "节点不存在 (Node not found): 5"),
    ]
    for add_bad, text in cases:
        tx = db.transaction()
        tx.insert([0.0, 1.0], {"first": True})
        add_bad(tx)  # buffered without any check
        with pytest.raises(RuntimeError) as info:
            tx.commit()
        assert type(info.value) is RuntimeError and str(info.value) == text
        assert tx.pending_count() == 0
    assert db.all_node_ids() == [1] and wal_size(db_path) == before


def test_later_operations_see_earlier_ones(db):
    db.insert([1.0, 0.0], None)
    tx = db.transaction()
    tx.insert([0.0, 1.0], {"v": 1})          # id 2
    tx.link(1, 2, "x")
    tx.update_payload(2, {"v": 2})
    tx.update_vector(2, [0.5, 0.5])
    tx.delete(1)
    tx.insert_with_id(1, [1.0, 1.0], {"again": True})
    assert tx.commit() == [2, 1]
    assert db.get(2).payload == {"v": 2} and db.get(2).vector == [0.5, 0.5]
    assert db.get(1).payload == {"again": True} and db.get_incoming_edges(2) == []
    tx = db.transaction()
    tx.delete(2)
    tx.link(1, 2)
    with pytest.raises(RuntimeError, match=r"Node not found\): 2$"):
        tx.commit()
    assert 2 in db


def test_with_block(db):
    with pytest.raises(ZeroDivisionError):
        with db.transaction() as tx:
            tx.insert([1.0, 0.0], None)
            1 / 0
    assert len(db) == 0
    assert tx.pending_count() == 0 and repr(tx) == "Transaction(pending=0, finished=true)"
    with pytest.raises(RuntimeError, match="Node not found"):
        with db.transaction() as tx:
            tx.update_vector(3, [1.0, 0.0])
    with db.transaction() as tx:
        assert tx.__enter__() is tx
        tx.insert([1.0, 0.0], None)
    assert len(db) == 1
    assert tx.__exit__(None, None, None) is False  # finished: nothing happens


def test_finished_transactions_refuse_everything(db):
    tx = db.transaction()
    tx.rollback()
    for call, text in ((lambda: tx.insert([1.0, 0.0], None), ENDED_ADD),
                       (lambda: tx.insert_with_id(1, [1.0, 0.0], None), ENDED_ADD),
                       (lambda: tx.link(1, 2), ENDED_ADD), (lambda: tx.delete(1), ENDED_ADD),
                       (lambda: tx.unlink(1, 2), ENDED_ADD), (lambda: tx.update_payload(1, None), ENDED_ADD),
                       (lambda: tx.update_vector(1, [1.0, 0.0]), ENDED_ADD),
                       (tx.commit, ENDED_COMMIT), (tx.rollback, ENDED_ROLLBACK)):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == text
    tx = db.transaction()
    tx.commit()
    with pytest.raises(RuntimeError, match=ENDED_ROLLBACK):
        tx.rollback()
    # Argument errors come before the finished test.
    with pytest.raises(TypeError, match=r"^argument 'vector': "):
        tx.insert("ab", None)


def test_conversion_errors_name_the_argument_and_leave_the_transaction_unchanged(db):
    tx = db.transaction()
    for call in (lambda: tx.insert("ab", None), lambda: tx.update_vector(1, 3), lambda: tx.insert([None], 1)):
        with pytest.raises(TypeError, match=r"^argument 'vector': "):
            call()
    with pytest.raises(OverflowError):
        tx.delete(-1)
    with pytest.raises(TypeError, match=r"^argument 'id': "):
        tx.insert_with_id("1", [1.0, 0.0], None)
    assert tx.pending_count() == 0


def test_u64_transaction_vectors_are_exact(db_path):
    db = VizodozAV(db_path, dim=1, dtype="u64")
    tx = db.transaction()
    tx.insert([2**60 + 1], None)
    tx.insert_with_id(9, [2**64 - 1], None)
    tx.update_vector(9, [2**53 + 1])
    with pytest.raises(TypeError, match=r"^argument 'vector': "):
        tx.insert([-3.0], None)
    with pytest.raises(OverflowError):
        tx.insert([-3], None)
    assert tx.commit() == [1, 9]
    assert db.get(1).vector == [2**60 + 1] and db.get(9).vector == [2**53 + 1]


def test_f16_transaction_vectors_round_like_direct_writes(db_path):
    db = VizodozAV(db_path, dim=2, dtype="f16")
    with db.transaction() as tx:
        tx.insert([1 / 3, 0.1], None)
    assert db.get(1).vector == [0.333251953125, 0.0999755859375]


def test_commit_in_use_conflict_leaves_the_transaction_open(db):
    tx = db.transaction()
    tx.insert([1.0, 0.0], {"a": 1})
    seen = []

    class CommitsWhileConverted:
        """An id whose conversion runs while get() holds shared use of the database."""

        def __index__(self):
            try:
                tx.commit()
            except RuntimeError as e:
                seen.append(str(e))
            return 1

    assert db.get(CommitsWhileConverted()) is None
    assert seen == ["Already borrowed"]
    assert tx.pending_count() == 1 and repr(tx) == "Transaction(pending=1, finished=false)"
    assert tx.commit() == [1]


def test_transaction_keeps_its_database_alive(db_path):
    tx = VizodozAV(db_path, dim=1).transaction()
    tx.insert([1.0], None)
    assert tx.commit() == [1]


def test_transaction_of_each_dtype(db_path):
    for dtype in ("f32", "f16", "u64"):
        db = VizodozAV(db_path + dtype, dim=1, dtype=dtype)
        tx = db.transaction()
        assert type(tx) is vizodozav.Transaction
        tx.insert([1], None)
        assert tx.commit() == [1]


def test_commit_after_close_and_on_a_reader(db_path):
    db = VizodozAV(db_path, dim=1)
    tx = db.transaction()
    tx.insert([1.0], None)
    db.close()
    with pytest.raises(RuntimeError) as info:
        tx.commit()
    assert str(info.value) == "数据库已关闭 (Database closed)"
    reader = VizodozAV(db_path, dim=1, access_mode="read_only")
    with pytest.raises(RuntimeError) as info:
        reader.transaction().commit()
    assert type(info.value) is RuntimeError
    assert str(info.value) == "只读数据库不允许执行操作 (Read-only database operation denied): transaction commit"


def test_open_transactions_take_ids_and_check_the_store_when_they_commit(db):
    db.insert_with_id(5, [1.0, 0.0], None)
    first, second, dropped = db.transaction(), db.transaction(), db.transaction()
    first.insert([1.0, 0.0], {"t": 1})
    first.delete(5)
    dropped.insert([1.0, 0.0], None)
    dropped.insert_with_id(40, [1.0, 0.0], None)
    second.insert([0.0, 1.0], {"t": 2})
    second.delete(5)
    second.link(6, 6)
    # Nothing is taken while buffering: ids follow the commit order, and a rolled-back transaction
    # leaves no gap.
    dropped.rollback()
    assert second.commit() == [6]
    assert db.insert([1.0, 1.0], None) == 7
    # Node 5 went with the other commit: this one is refused whole, its insert included.
    with pytest.raises(RuntimeError, match=r"Node not found\): 5$"):
        first.commit()
    assert db.all_node_ids() == [6, 7]
    assert db.get_payload(6) == {"t": 2} and db.get_edge(6, 6, "related") is not None
    with db.transaction() as tx:
        tx.insert([1.0, 0.0], None)
    assert db.all_node_ids() == [6, 7, 8]
