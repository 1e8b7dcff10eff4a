"""Edge writes: link, unlink, upsert_edge and update_edge."""

import math
import os

import pytest

from vizodozav import VizodozAV

READ_ONLY = "只读数据库不允许执行操作 (Read-only database operation denied): {}"
CLOSED = "数据库已关闭 (Database closed)"
NOT_FINITE = "无效输入 (Invalid input): 边权重必须是有限浮点数 (Edge weight must be finite)"
NO_EDGE = "无效输入 (Invalid input): 指定边不存在"
LABEL_TOO_LONG = "无效输入 (Invalid input): 边标签 UTF-8 长度不能超过 65535 字节"


def edges(db, node):
    return [(e.target_id, e.label, e.weight, e.metadata) for e in db.get_edges(node)]


def wal_size(path):
    return os.path.getsize(path + ".wal")


def three_nodes(db_path):
    d = VizodozAV(db_path, dim=1)
    for _ in range(3):
        d.insert([1.0], {})
    return d


@pytest.fixture
def db(db_path):
    return three_nodes(db_path)


def test_writes_in_place_and_appends(db):
    db.link(1, 2)
    assert edges(db, 1) == [(2, "related", 1.0, None)]
    db.link(1, 2, "related", 0.5)
    db.upsert_edge(1, 2, "other", 2.0, {"k": [1]})
    assert edges(db, 1) == [(2, "related", 0.5, None), (2, "other", 2.0, {"k": [1]})]
    # link over an edge with metadata resets it, in place.
    db.link(1, 2, "other", weight=3)
    db.link(1, 1, "self", -2.5)
    db.link(src=1, dst=3, label="zero", weight=0)
    assert edges(db, 1) == [(2, "related", 0.5, None), (2, "other", 3.0, None), (1, "self", -2.5, None),
                            (3, "zero", 0.0, None)]
    db.upsert_edge(1, 2, "other", 2.0, {"a": 1})
    db.upsert_edge(1, 2, "other")
    assert edges(db, 1)[1] == (2, "other", 1.0, None)
    db.link(2, 3, weight=True)
    assert edges(db, 2) == [(3, "related", 1.0, None)]


def test_update_edge_merges(db):
    db.upsert_edge(1, 2, "x", 2.0, {"m": 1})
    db.update_edge(1, 2, "x", weight=0.25)
    assert edges(db, 1) == [(2, "x", 0.25, {"m": 1})]
    db.update_edge(1, 2, "x", metadata={"m": 2})
    assert edges(db, 1) == [(2, "x", 0.25, {"m": 2})]
    db.update_edge(1, 2, "x", None, None)
    assert edges(db, 1) == [(2, "x", 0.25, {"m": 2})]
    for src, dst, label in ((1, 2, "y"), (9, 2, "x"), (1, 3, "x")):
        with pytest.raises(RuntimeError) as info:
            db.update_edge(src, dst, label, 1.0)
        assert str(info.value) == NO_EDGE


@pytest.mark.parametrize("call, text", [
    (lambda d: d.link(1, 9, weight=math.nan), "节点不存在 (Node not found): 9"),
    (lambda d: d.link(9, 1), "节点不存在 (Node not found): 9"),
    (lambda d: d.link(1, 2, weight=math.nan), NOT_FINITE),
    (lambda d: d.link(1, 2, weight=math.inf), NOT_FINITE),
    (lambda d: d.link(1, 2, weight=1e39), NOT_FINITE),
    (lambda d: d.link(1, 2, "a" * 65536), LABEL_TOO_LONG),
    (lambda d: d.upsert_edge(1, 2, "x", 1e39), NOT_FINITE),
    (lambda d: d.upsert_edge(1, 9, "x"), "节点不存在 (Node not found): 9"),
    (lambda d: d.unlink(9, 1), "节点不存在 (Node not found): 9"),
])
def test_refusals_change_nothing(db_path, call, text):
    db = three_nodes(db_path)
    before = wal_size(db_path)
    with pytest.raises(RuntimeError) as info:
        call(db)
    assert type(info.value) is RuntimeError
    assert str(info.value) == text
    assert wal_size(db_path) == before
    assert edges(db, 1) == []
    del db, info  # the traceback holds the handle too
    assert edges(VizodozAV(db_path, dim=1), 1) == []


@pytest.mark.parametrize("call, error", [
    (lambda d: d.link(-1, 2), OverflowError),
    (lambda d: d.link(1, 2**64), OverflowError),
    (lambda d: d.link(1, 2, None), TypeError),
    (lambda d: d.link(1, 2, "x", None), TypeError),
    (lambda d: d.upsert_edge(1, 2, None), TypeError),
    (lambda d: d.upsert_edge(1, 2, "x", None), TypeError),
    (lambda d: d.unlink(1, 2, 5), TypeError),
    (lambda d: d.link("1", 2), TypeError),
])
def test_argument_errors(db, call, error):
    with pytest.raises(error):
        call(db)


def test_unlink(db, db_path):
    db.link(1, 2, "a")
    db.link(1, 2, "b")
    db.link(1, 3, "a")
    before = wal_size(db_path)
    db.unlink(2, 3)  # no edge: still logged
    db.unlink(1, 99)  # missing target
    assert wal_size(db_path) > before
    db.unlink(1, 2, "a")
    assert edges(db, 1) == [(2, "b", 1.0, None), (3, "a", 1.0, None)]
    db.unlink(1, 2, None)
    assert edges(db, 1) == [(3, "a", 1.0, None)]
    db.unlink(1, 3)
    assert edges(db, 1) == []
    assert db.get_incoming_edges(2) == []


def test_edge_writes_survive_a_drop_without_close(db_path):
    db = VizodozAV(db_path, dim=1)
    db.insert([1.0], {})
    db.insert([1.0], {})
    db.link(1, 2, "a", 0.5)
    db.upsert_edge(2, 1, "b", 2.0, {"m": True})
    db.update_edge(2, 1, "b", weight=3.0)
    db.link(1, 2, "c")
    db.unlink(1, 2, "c")
    del db
    again = VizodozAV(db_path, dim=1)
    assert edges(again, 1) == [(2, "a", 0.5, None)]
    assert edges(again, 2) == [(1, "b", 3.0, {"m": True})]


def test_read_only_and_closed_handles(db_path):
    db = VizodozAV(db_path, dim=1)
    db.insert([1.0], {})
    db.insert([1.0], {})
    db.link(1, 2, "x")
    db.close()
    for call in (lambda: db.link(1, 2), lambda: db.unlink(1, 2), lambda: db.upsert_edge(1, 2, "x"),
                 lambda: db.update_edge(1, 2, "x", 2.0)):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == CLOSED
    reader = VizodozAV(db_path, dim=1, access_mode="read_only")
    with pytest.raises(TypeError):
        reader.link("a", 2)
    for call, word in ((lambda: reader.link(1, 2), "link"), (lambda: reader.unlink(1, 2), "unlink"),
                       (lambda: reader.upsert_edge(1, 2, "x"), "upsert_edge"),
                       (lambda: reader.update_edge(1, 2, "x", 2.0), "upsert_edge")):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == READ_ONLY.format(word)
    with pytest.raises(RuntimeError) as info:
        reader.update_edge(1, 2, "absent")
    assert str(info.value) == NO_EDGE

