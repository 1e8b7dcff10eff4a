"""batch_insert and batch_insert_with_ids: one atomic commit for many nodes."""

import collections
import collections.abc
import os
import re

import pytest

from vizodozav import VizodozAV

NAN_TEXT = "非法向量 (Invalid vector): 向量包含 NaN 或 Infinity (Vector contains NaN or Infinity)"


def wal_size(path):
    return os.path.getsize(path + ".wal")


def test_ids_in_input_order(db_path):
    db = VizodozAV(db_path, dim=2)
    assert db.batch_insert([[1.0, 0.0], [0.0, 1.0], [1.0, 1.0]], [{"i": 0}, {"i": 1}, None]) == [1, 2, 3]
    assert [db.get_payload(i) for i in (1, 2, 3)] == [{"i": 0}, {"i": 1}, None]
    assert db.insert([1.0, 0.0], None) == 4


def test_empty_batch_writes_nothing(db_path):
    db = VizodozAV(db_path, dim=2)
    before = wal_size(db_path)
    assert db.batch_insert([], []) == []
    assert db.batch_insert_with_ids([], [], []) is None
    assert wal_size(db_path) == before


@pytest.mark.parametrize("dtype,vectors,stored", [
    ("f16", [[1 / 3], [0.1]], [[0.333251953125], [0.0999755859375]]),
    ("u64", [[2**64 - 1], (2**53 + 1,)], [[2**64 - 1], [2**53 + 1]]),
])
def test_elements_convert_like_single_writes(db_path, dtype, vectors, stored):
    db = VizodozAV(db_path, dim=1, dtype=dtype)
    ids = db.batch_insert(vectors, [None] * len(vectors))
    assert [db.get(i).vector for i in ids] == stored


def test_argument_shapes(db_path):
    db = VizodozAV(db_path, dim=1)
    with pytest.raises(TypeError, match=r"^argument 'vectors': "):
        db.batch_insert({1.0}, [None])
    # A tuple of rows is a batch like a list of them.
    assert db.batch_insert(((1.0,), [2.0]), [None, None]) == [1, 2]
    with pytest.raises(TypeError, match=r"^argument 'payloads': "):
        db.batch_insert([[1.0]], (None,))
    with pytest.raises(ValueError) as info:
        db.batch_insert([[1.0]], [None, None])
    assert str(info.value) == "vectors and payloads must have the same length"
    with pytest.raises(TypeError, match=r"^argument 'ids': "):
        db.batch_insert_with_ids("12", [[1.0]], [None])
    with pytest.raises(OverflowError):
        db.batch_insert_with_ids([-1], [[1.0]], [None])
    for ids, vectors, payloads in (([1, 2], [[1.0]], [None]), ([1], [[1.0]], [None, None])):
        with pytest.raises(ValueError) as info:
            db.batch_insert_with_ids(ids, vectors, payloads)
        assert str(info.value) == "ids, vectors and payloads must have the same length"
    # A subclass of list is a list.
    class L(list):
        pass
    assert db.batch_insert(L([[1.0]]), L([None])) == [3]


class Rows(collections.abc.Sequence):
    """A sequence of the caller's own, neither a list nor a tuple."""

    def __init__(self, rows, fail_at=None):
        self.rows, self.fail_at = rows, fail_at

    def __len__(self):
        return len(self.rows)

    def __getitem__(self, i):
        if i == self.fail_at:
            raise LookupError("row gone")
        return self.rows[i]


@pytest.mark.parametrize("wrap", [collections.deque, collections.UserList, Rows,
                                  lambda rows: Rows([collections.deque(r) for r in rows])],
                         ids=["deque", "UserList", "Sequence", "Sequence of deques"])
def test_any_sequence_of_rows_is_a_batch(tmp_path, wrap):
    rows = [[1.0, 0.0], [0.6, 0.8], [0.0, 1.0]]
    a = VizodozAV(str(tmp_path / "a.db"), dim=2)
    b = VizodozAV(str(tmp_path / "b.db"), dim=2)
    assert a.batch_insert(wrap(rows), [{"i": i} for i in range(3)]) == b.batch_insert(rows, [{"i": i} for i in range(3)])
    a.batch_insert_with_ids([10, 11, 12], wrap(rows), [None] * 3)
    b.batch_insert_with_ids([10, 11, 12], rows, [None] * 3)
    assert [a.get(i).vector for i in a.all_node_ids()] == [b.get(i).vector for i in b.all_node_ids()]
    hits = [[(h.id, h.score) for h in hits] for hits in a.search_batch(wrap(rows), top_k=2, min_score=-1.0)]
    assert hits == [[(h.id, h.score) for h in hits] for hits in b.search_batch(rows, top_k=2, min_score=-1.0)]
    with pytest.raises(ValueError, match="^vectors and payloads must have the same length$"):
        a.batch_insert(wrap(rows), [None] * 2)


def test_containers_that_are_not_rows_keep_their_refusal(db_path):
    db = VizodozAV(db_path, dim=2)
    before = wal_size(db_path)
    # A row that cannot be read fails the whole batch.
    with pytest.raises(LookupError, match="row gone"):
        db.batch_insert(Rows([[1.0, 0.0]] * 3, fail_at=2), [None] * 3)
    for bad in ("ab", b"ab", bytearray(b"ab"), {(1.0, 0.0)}, {0: [1.0, 0.0]}, 7, None):
        with pytest.raises(TypeError) as info:
            db.batch_insert(bad, [None])
        assert str(info.value) == f"argument 'vectors': '{type(bad).__name__}' object cannot be converted to 'list'"
    assert len(db) == 0 and wal_size(db_path) == before


def test_one_bad_element_writes_nothing(db_path):
    db = VizodozAV(db_path, dim=2)
    vectors = [[float(i), 1.0] for i in range(1000)]
    vectors[500][1] = float("nan")
    before = wal_size(db_path)
    with pytest.raises(RuntimeError) as info:
        db.batch_insert(vectors, [{"i": i} for i in range(1000)])
    assert str(info.value) == NAN_TEXT
    vectors[500] = [1.0]
    with pytest.raises(RuntimeError, match="期望 2，实际 1"):
        db.batch_insert(vectors, [None] * 1000)
    vectors[500] = "xy"
    with pytest.raises(TypeError, match="Can't extract"):
        db.batch_insert(vectors, [None] * 1000)
    assert len(db) == 0 and wal_size(db_path) == before


def test_batch_with_ids(db_path):
    db = VizodozAV(db_path, dim=1)
    db.batch_insert_with_ids([5], [[1.0]], [None])
    assert db.insert([1.0], None) == 6
    for ids, text in (([7, 7], "节点已存在 (Node already exists): 7"),
                      ([8, 5], "节点已存在 (Node already exists): 5"),
                      ([9, 0], "无效输入 (Invalid input): 节点 ID 0 为内部保留值")):
        with pytest.raises(RuntimeError) as info:
            db.batch_insert_with_ids(ids, [[1.0], [2.0]], [None, None])
        assert str(info.value) == text
    assert db.all_node_ids() == [5, 6]


def test_budget_names_the_batch_size(db_path):
    db = VizodozAV(db_path, dim=65536, memory_limit_mb=1)
    with pytest.raises(RuntimeError) as info:
        db.batch_insert([[0.5] * 65536] * 5, [None] * 5)
    assert re.match(r"容量预留被拒绝 \(Capacity reservation rejected\): 请求新增 5 个节点，", str(info.value))
    assert len(db) == 0


def test_payload_over_the_limit_refuses_the_batch(db_path):
    db = VizodozAV(db_path, dim=1)
    with pytest.raises(RuntimeError) as info:
        db.batch_insert([[1.0], [2.0]], [None, "x" * 8388607])
    assert str(info.value) == "Payload 过大 (Payload too large): 8388609 字节，上限 8388608 字节"
    assert len(db) == 0


def test_reader_handle_refuses_with_transaction_commit(db_path):
    VizodozAV(db_path, dim=1).close()
    reader = VizodozAV(db_path, dim=1, access_mode="read_only")
    for call in (lambda: reader.batch_insert([], []), lambda: reader.batch_insert_with_ids([1], [[1.0]], [None])):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == "只读数据库不允许执行操作 (Read-only database operation denied): transaction commit"
