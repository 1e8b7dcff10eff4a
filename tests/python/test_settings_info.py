"""Settings (set_memory_limit, estimated_memory, reserve_nodes, set_sync_mode, set_auto_build_duroro)
and information (index_info, storage_info, graph_stats)."""

import importlib.metadata
import os
import re

import pytest

import vizodozav
from vizodozav import VizodozAV

READ_ONLY = "只读数据库不允许执行操作 (Read-only database operation denied): {}"
SUFFIXES = [".duroro", ".duroro.meta", ".flush_ok", ".gidx", ".manifest.json", ".pidx", ".text", ".text.meta", ".vec",
            ".wal"]
STORAGE_KEYS = ["access_mode", "database_format_current", "database_format_minimum", "dim", "duroro_format",
                "estimated_memory_bytes", "graph_index_format", "manifest_format", "node_count", "package_version",
                "property_index_format", "sidecars", "storage_mode", "text_index_format", "wal_format"]


def reader_of(db_path, dim=2, **extra):
    db = VizodozAV(db_path, dim=dim)
    db.insert([1.0] * dim, {"n": 1})
    db.close()
    return VizodozAV(db_path, dim=dim, access_mode="read_only", **extra)


# ---------------------------------------------------------------- memory budget and estimate


def test_memory_limit_bounds_and_type(db_path):
    db = VizodozAV(db_path, dim=2)
    assert db.set_memory_limit(2**44 - 1) is None
    with pytest.raises(OverflowError) as info:
        db.set_memory_limit(2**44)
    assert str(info.value) == "内存上限换算字节时溢出"
    with pytest.raises(OverflowError):
        db.set_memory_limit(-1)
    with pytest.raises(TypeError) as info:
        db.set_memory_limit(None)
    assert str(info.value).startswith("argument 'mb': ")
    assert db.set_memory_limit() is None  # no budget again
    db.insert([1.0, 1.0], {"big": "x" * 1000})


def test_limit_below_the_estimate_refuses_growth_but_not_deletes(db_path):
    db = VizodozAV(db_path, dim=4)
    db.batch_insert([[1.0, 0.0, 0.0, 0.0]] * 40, [{"blob": "y" * 40000}] * 40)
    assert db.estimated_memory() > 1 << 20
    db.set_memory_limit(mb=1)
    with pytest.raises(RuntimeError) as info:
        db.insert([1.0, 1.0, 1.0, 1.0], None)
    assert str(info.value).startswith("容量预留被拒绝 (Capacity reservation rejected): 请求新增 1 个节点")
    assert db.node_count() == 40
    db.delete(1)
    assert db.node_count() == 39
    db.set_memory_limit(0)
    db.insert([1.0, 1.0, 1.0, 1.0], None)


REJECTED = ("容量预留被拒绝 (Capacity reservation rejected): 请求新增 {} 个节点，预计新增 {} 字节，当前估算 {} 字节，"
            "内存上限 1048576 字节")


def _tx(ops):
    def commit(db):
        tx = db.transaction()
        ops(tx)
        return tx.commit()
    return commit


# Each growing write, with the node count and extra bytes its refusal names (None: the reservation estimate
# of the store's containers, whatever their capacity is). The vector of update_vector has the wrong length:
# the budget is tested before the store validates it.
OVER_BUDGET = [
    ("insert", lambda db: db.insert([1.0] * 4, {"p": 1}), 1, len('{"p":1}') + 4 * 4 + 256),
    ("insert_with_id", lambda db: db.insert_with_id(9, [1.0] * 4, "ab"), 1, len('"ab"') + 4 * 4 + 256),
    ("update_vector", lambda db: db.update_vector([1.0] * 7, 1), 1, 7 * 4 + 128),
    ("update_payload", lambda db: db.update_payload(1, {"q": "abc"}), 1, len('{"q":"abc"}') + 128),
    ("link", lambda db: db.link(2, 1, "near"), 1, len("near") + 256),
    ("upsert_edge", lambda db: db.upsert_edge(2, 1, "near"), 0, 0),
    ("update_edge", lambda db: db.update_edge(1, 2, "old", weight=2.0), 0, 0),
    ("upsert_with_id of a node", lambda db: db.upsert_with_id(1, [2.0] * 4, {"new": 1}), 0, 0),
    ("upsert_with_id of a new id", lambda db: db.upsert_with_id(50, [2.0] * 4, {"new": 1}), 1, None),
    ("batch_insert", lambda db: db.batch_insert([[1.0] * 4] * 2, [{}, {}]), 2, None),
    ("transaction of a delete", _tx(lambda tx: tx.delete(2)), 0, 0),
    ("uql_mut SET", lambda db: db.uql_mut("MATCH (n {k: 1}) SET n.k == 5"), 0, 0),
    ("uql_mut CREATE", lambda db: db.uql_mut("CREATE (n {k: 7})"), 1, None),
]


@pytest.mark.parametrize("write,nodes,extra", [c[1:] for c in OVER_BUDGET], ids=[c[0] for c in OVER_BUDGET])
def test_every_growing_write_over_the_budget_is_refused_and_changes_nothing(db_path, write, nodes, extra):
    db = VizodozAV(db_path, dim=4)
    db.insert([1.0, 0.0, 0.0, 0.0], {"k": 1})
    db.insert([0.0, 1.0, 0.0, 0.0], {"k": 2})
    db.link(1, 2, "old", 0.5)
    db.insert([0.0, 0.0, 1.0, 0.0], {"blob": "z" * 600_000})
    db.set_memory_limit(1)
    estimate = db.estimated_memory()
    assert estimate > 1 << 20
    log_size = os.path.getsize(db_path + ".wal")
    before = [(n, db.get_payload(n), db.get(n).vector, [(e.target_id, e.label, e.weight) for e in db.get_edges(n)])
              for n in db.all_node_ids()]
    with pytest.raises(RuntimeError) as info:
        write(db)
    if extra is None:
        assert re.fullmatch(re.escape(REJECTED.format(nodes, "@", estimate)).replace("@", r"\d+"), str(info.value))
    else:
        assert str(info.value) == REJECTED.format(nodes, extra, estimate)
    after = [(n, db.get_payload(n), db.get(n).vector, [(e.target_id, e.label, e.weight) for e in db.get_edges(n)])
             for n in db.all_node_ids()]
    assert after == before
    assert os.path.getsize(db_path + ".wal") == log_size
    # Writes that do not grow the store are not budgeted.
    db.patch_payload(1, {"$set": {"k": 3}})
    db.unlink(1, 2)
    db.delete(2)
    assert db.all_node_ids() == [1, 3] and db.get_payload(1) == {"k": 3}


@pytest.mark.parametrize("dtype,size", [("f32", 4), ("f16", 2), ("u64", 8)])
def test_an_insert_that_reaches_the_limit_exactly_passes_and_one_byte_more_is_refused(db_path, dtype, size):
    db = VizodozAV(db_path, dim=8, dtype=dtype)
    db.insert([1] * 8, {"p": "x"})
    db.set_memory_limit(1)
    estimate = db.estimated_memory()
    fill = (1 << 20) - estimate - 8 * size - 256 - len('{"p":""}')  # the payload text's length fills the rest
    with pytest.raises(RuntimeError) as info:
        db.insert([1] * 8, {"p": "x" * (fill + 1)})
    assert str(info.value) == REJECTED.format(1, (1 << 20) - estimate + 1, estimate)
    assert db.insert([1] * 8, {"p": "x" * fill}) == 2
    assert db.get_payload(2) == {"p": "x" * fill}


def test_estimated_memory_grows_with_data(db_path):
    db = VizodozAV(db_path, dim=8)
    empty = db.estimated_memory()
    assert isinstance(empty, int)
    db.insert([1.0] * 8, {"text": "z" * 5000})
    assert db.estimated_memory() > empty + 5000


# ---------------------------------------------------------------- reserve_nodes


def test_reserve_nodes_errors_by_kind(db_path):
    db = VizodozAV(db_path, dim=2)
    assert db.reserve_nodes(1000) is None
    assert db.reserve_nodes(additional=10) is None
    with pytest.raises(ValueError) as info:
        db.reserve_nodes(0)
    assert str(info.value) == "无效输入 (Invalid input): reserve_nodes 的 additional 必须大于 0"
    with pytest.raises(MemoryError) as info:
        db.reserve_nodes(2**64 - 1)
    assert str(info.value).startswith("容量预留失败 (Capacity allocation failed): ")
    estimate = db.estimated_memory()
    db.set_memory_limit(1)
    if estimate < 1 << 20:
        with pytest.raises(MemoryError) as info:
            db.reserve_nodes(1 << 20)
        assert str(info.value).startswith("容量预留被拒绝 (Capacity reservation rejected): 请求新增 1048576 个节点")
        assert str(info.value).endswith(f"内存上限 {1 << 20} 字节")
    with pytest.raises(TypeError):
        db.reserve_nodes(None)
    with pytest.raises(OverflowError):
        db.reserve_nodes(-1)


def test_reserve_nodes_on_a_reader_is_a_value_error(db_path):
    reader = reader_of(db_path)
    with pytest.raises(ValueError) as info:
        reader.reserve_nodes(10)
    assert str(info.value) == READ_ONLY.format("reserve_nodes")
    with pytest.raises(ValueError) as info:
        reader.reserve_nodes(0)  # the access mode is tested first
    assert str(info.value) == READ_ONLY.format("reserve_nodes")


# ---------------------------------------------------------------- sync mode and auto build


def test_sync_mode_parse_comes_first(db_path):
    db = VizodozAV(db_path, dim=2)
    for mode in ("full", "off", "normal"):
        assert db.set_sync_mode(mode) is None
        db.insert([1.0, 0.0], None)
    with pytest.raises(ValueError) as info:
        db.set_sync_mode("FULL")
    assert str(info.value) == "不支持的同步模式 (Unsupported sync_mode): 'FULL'。请使用 'full', 'normal' 或 'off'"
    db.close()
    reader = VizodozAV(db_path, dim=2, access_mode="read_only")
    with pytest.raises(ValueError):
        reader.set_sync_mode("FULL")
    with pytest.raises(RuntimeError) as info:
        reader.set_sync_mode("full")
    assert str(info.value) == READ_ONLY.format("set_sync_mode")
    assert VizodozAV.set_sync_mode.__doc__ == '运行时切换 WAL 同步模式: "full" / "normal" / "off"'


def test_auto_build_switch(db_path):
    db = VizodozAV(db_path, dim=2)
    assert db.set_auto_build_duroro(False) is None
    assert db.set_auto_build_duroro(enabled=True) is None
    with pytest.raises(TypeError) as info:
        db.set_auto_build_duroro(1)
    assert str(info.value).startswith("argument 'enabled': ")
    db.close()
    reader = VizodozAV(db_path, dim=2, access_mode="read_only")
    with pytest.raises(RuntimeError) as info:
        reader.set_auto_build_duroro(True)
    assert str(info.value) == READ_ONLY.format("set_auto_build_duroro")


# ---------------------------------------------------------------- information


def test_storage_info_of_a_new_database_then_after_flush_and_publish(db_path):
    db = VizodozAV(db_path, dim=3)
    info = db.storage_info()
    assert list(info) == STORAGE_KEYS
    assert list(info["sidecars"]) == SUFFIXES
    assert (info["node_count"], info["dim"], info["access_mode"], info["storage_mode"]) == (0, 3, "read_write", "mmap")
    assert (info["database_format_current"], info["database_format_minimum"], info["wal_format"],
            info["property_index_format"], info["graph_index_format"], info["duroro_format"],
            info["text_index_format"], info["manifest_format"]) == (7, 5, 3, 4, 2, 1, 2, 2)
    assert info["package_version"] == importlib.metadata.version("vizodozav")
    assert {k for k, v in info["sidecars"].items() if v} == {".wal"}

    db.insert([1.0, 2.0, 3.0], {"n": 1})
    db.flush()
    present = {k for k, v in db.storage_info()["sidecars"].items() if v}
    assert {".wal", ".vec", ".flush_ok"} <= present and ".manifest.json" not in present
    db.publish_generation_manifest("g1")
    info = db.storage_info()
    assert info["sidecars"][".manifest.json"] and info["node_count"] == 1
    assert info["estimated_memory_bytes"] == db.estimated_memory()


def test_information_on_reader_and_immutable_handles(db_path):
    db = VizodozAV(db_path, dim=2)
    db.insert([1.0, 0.0], {"n": 1})
    db.create_index("n")
    db.publish_generation_manifest("g")
    db.close()
    for mode in ("read_only", "immutable"):
        h = VizodozAV(db_path, dim=2, access_mode=mode)
        info = h.storage_info()
        assert info["access_mode"] == mode and info["node_count"] == 1
        assert [r["kind"] for r in h.index_info()] == ["hash"]
        assert h.graph_stats()["node_count"] == 1
        assert h.estimated_memory() > 0
        del h


def test_graph_stats_histogram_top_bound_is_an_exact_int(db_path):
    db = VizodozAV(db_path, dim=2)
    db.batch_insert([[1.0, 0.0]] * 3, [None] * 3)
    with db.transaction() as tx:
        tx.link(1, 2, "a", 1.0)
        tx.link(1, 3, "a", 1.0)
        tx.link(2, 3, "b", 1.0)
    stats = db.graph_stats()
    assert list(stats) == sorted(stats)
    assert (stats["node_count"], stats["edge_count"], stats["label_count"], stats["isolated_node_count"]) == (3, 3, 2, 0)
    assert stats["label_stats"]["a"] == {"distinct_source_count": 1, "distinct_target_count": 2, "edge_count": 2}
    top = stats["out_degree_histogram"][-1]["upper_bound"]
    assert type(top) is int and top == 2**64 - 1
    assert stats["in_degree_histogram"][-1]["upper_bound"] == 2**64 - 1


def test_graph_stats_count_every_edge_on_reader_handles_too(db_path):
    # Node 2 has three edges from two sources. Reader handles serve edges from the graph block sidecar,
    # whose incoming directory lists each source once: its in-degree is still three.
    db = VizodozAV(db_path, dim=2)
    db.batch_insert([[1.0, 0.0]] * 3, [None] * 3)
    db.link(1, 2, "a")
    db.link(1, 2, "b")
    db.link(3, 2, "a")
    written = db.graph_stats()
    assert written["max_in_degree"] == 3
    db.publish_generation_manifest("g")
    db.close()
    assert VizodozAV(db_path, dim=2).graph_stats() == written
    for mode in ("read_only", "immutable"):
        h = VizodozAV(db_path, dim=2, access_mode=mode)
        assert h.graph_stats() == written, mode
        assert len(h.get_incoming_edges(2)) == 3
        assert h.validate_graph()["valid"]
        del h


def test_settings_and_information_answer_after_close(db_path):
    db = VizodozAV(db_path, dim=2)
    db.insert([1.0, 0.0], {"n": 1})
    db.close()
    assert db.estimated_memory() > 0
    assert db.set_memory_limit(5) is None
    assert db.reserve_nodes(3) is None
    assert db.set_sync_mode("full") is None
    assert db.set_auto_build_duroro(False) is None
    assert db.storage_info()["node_count"] == 1
    assert db.index_info() == []
    assert db.graph_stats()["node_count"] == 1
