"""The whole method surface of a database object against the kind of handle it is called on.

Each write names its own operation in the read-only refusal and raises it through the class its
method uses (plain `RuntimeError`, the mapped `ReadOnlyError`, or a `ValueError`); after `close`, the
methods that count themselves as operations refuse with the closed text while plain reads, the
settings and the information methods keep answering from memory. Every parameter is also accepted
by keyword under the name its signature shows.
"""

import os

import pytest

import vizodozav
from vizodozav import VizodozAV

READ_ONLY = "只读数据库不允许执行操作 (Read-only database operation denied): "
CLOSED = "数据库已关闭 (Database closed)"


def _seed(path):
    db = VizodozAV(path, dim=2)
    db.insert([1.0, 0.0], {"f": 1})
    db.insert([0.0, 1.0], None)
    db.link(1, 2, "x")
    db.create_index("f")
    db.close()


# (name, call, exception class, word in the refusal)
READ_ONLY_REFUSALS = [
    ("insert", lambda db: db.insert([1.0, 0.0], None), RuntimeError, "insert"),
    ("insert_with_id", lambda db: db.insert_with_id(9, [1.0, 0.0], None), RuntimeError, "insert_with_id"),
    ("upsert_with_id", lambda db: db.upsert_with_id(1, [1.0, 0.0], None), RuntimeError, "upsert_with_id"),
    ("delete", lambda db: db.delete(1), RuntimeError, "delete"),
    ("update_vector", lambda db: db.update_vector([1.0, 0.0], 1), RuntimeError, "update_vector"),
    ("update_payload", lambda db: db.update_payload(1, None), RuntimeError, "update_payload"),
    ("patch_payload", lambda db: db.patch_payload(1, {"$set": {"a": 1}}), RuntimeError, "patch_payload"),
    ("batch_insert", lambda db: db.batch_insert([], []), RuntimeError, "transaction commit"),
    ("batch_insert_with_ids", lambda db: db.batch_insert_with_ids([5], [[1.0, 0.0]], [None]), RuntimeError,
     "transaction commit"),
    ("transaction", lambda db: db.transaction().commit(), RuntimeError, "transaction commit"),
    ("link", lambda db: db.link(1, 2), RuntimeError, "link"),
    ("unlink", lambda db: db.unlink(1, 2), RuntimeError, "unlink"),
    ("upsert_edge", lambda db: db.upsert_edge(1, 2, "x"), RuntimeError, "upsert_edge"),
    ("update_edge", lambda db: db.update_edge(1, 2, "x", 2.0), RuntimeError, "upsert_edge"),
    ("create_index", lambda db: db.create_index("g"), vizodozav.ReadOnlyError, "create_index"),
    ("create_ordered_index", lambda db: db.create_ordered_index("g"), vizodozav.ReadOnlyError,
     "create_ordered_index"),
    ("create_composite_index", lambda db: db.create_composite_index(["a"]), vizodozav.ReadOnlyError,
     "create_composite_index"),
    ("create_bitmap_index", lambda db: db.create_bitmap_index("g"), vizodozav.ReadOnlyError,
     "create_bitmap_index"),
    ("drop_index", lambda db: db.drop_index("f"), vizodozav.ReadOnlyError, "drop_index"),
    ("drop_ordered_index", lambda db: db.drop_ordered_index("f"), vizodozav.ReadOnlyError, "drop_ordered_index"),
    ("drop_composite_index", lambda db: db.drop_composite_index(["a", "b"]), vizodozav.ReadOnlyError,
     "drop_composite_index"),
    ("drop_bitmap_index", lambda db: db.drop_bitmap_index("f"), vizodozav.ReadOnlyError, "drop_bitmap_index"),
    ("index_text", lambda db: db.index_text(1, "t"), RuntimeError, "index_text"),
    ("index_keyword", lambda db: db.index_keyword(1, "t"), RuntimeError, "index_keyword"),
    ("build_text_index", lambda db: db.build_text_index(), RuntimeError, "build_text_index"),
    ("flush", lambda db: db.flush(), RuntimeError, "flush"),
    ("compact", lambda db: db.compact(), RuntimeError, "compact"),
    ("enable_auto_compaction", lambda db: db.enable_auto_compaction(), ValueError, "enable_auto_compaction"),
    ("reserve_nodes", lambda db: db.reserve_nodes(5), ValueError, "reserve_nodes"),
    ("repair_graph_indexes", lambda db: db.repair_graph_indexes(), RuntimeError, "repair_graph_indexes"),
    ("publish_generation_manifest", lambda db: db.publish_generation_manifest("g1"), RuntimeError,
     "publish_generation_manifest"),
]


@pytest.fixture
def reader(db_path):
    _seed(db_path)
    db = VizodozAV(db_path, dim=2, access_mode="read_only")
    yield db
    db.close()


@pytest.mark.parametrize("name,call,cls,word", READ_ONLY_REFUSALS, ids=[c[0] for c in READ_ONLY_REFUSALS])
def test_read_only_refusal_class_and_text(reader, db_path, name, call, cls, word):
    before = {s: os.path.getsize(db_path + s) for s in ("", ".wal") if os.path.exists(db_path + s)}
    with pytest.raises(RuntimeError if cls is RuntimeError else cls) as info:
        call(reader)
    assert type(info.value) is cls
    assert info.value.args == (READ_ONLY + word,)
    # A refusal changes nothing, in memory or on disk.
    assert reader.node_count() == 2
    assert [(e.target_id, e.label) for e in reader.get_edges(1)] == [(2, "x")]
    assert reader.get_payload(1) == {"f": 1}
    assert {s: os.path.getsize(db_path + s) for s in before} == before


def test_reads_settings_and_information_work_on_a_reader(reader, db_path):
    assert reader.get(1).payload == {"f": 1}
    assert reader.neighbors(1) == [2]
    assert reader.validate_graph()["valid"] is True
    assert reader.leiden_cluster(min_community_size=1)["num_clusters"] >= 1
    assert reader.storage_info()["access_mode"] == "read_only"
    assert [i["kind"] for i in reader.index_info()] == ["hash"]
    assert reader.graph_stats()["edge_count"] == 1
    assert reader.set_memory_limit(64) is None
    assert reader.disable_auto_compaction() is None
    assert reader.migrate(db_path + ".migrated", 3) == [1, 2]


# Methods that count themselves as active operations: refused once closed.
COUNTED = [
    ("flush", lambda db: db.flush()),
    ("insert", lambda db: db.insert([1.0, 0.0], None)),
    ("insert_with_id", lambda db: db.insert_with_id(9, [1.0, 0.0], None)),
    ("delete", lambda db: db.delete(1)),
    ("batch_insert", lambda db: db.batch_insert([[1.0, 0.0]], [None])),
    ("transaction", lambda db: db.transaction().commit()),
    ("link", lambda db: db.link(1, 2)),
    ("upsert_edge", lambda db: db.upsert_edge(1, 2, "a")),
    ("reachable", lambda db: db.reachable(1)),
    ("reachable_detailed", lambda db: db.reachable_detailed(1)),
    ("query_subgraph", lambda db: db.query_subgraph(1)),
    ("repair_graph_indexes", lambda db: db.repair_graph_indexes()),
    ("index_keyword", lambda db: db.index_keyword(1, "k")),
    ("build_text_index", lambda db: db.build_text_index()),
    ("leiden_cluster", lambda db: db.leiden_cluster()),
    ("publish_generation_manifest", lambda db: db.publish_generation_manifest("g")),
]

# Reads, settings and information: they answer from the in-memory store after close.
ANSWERING = [
    ("get", lambda db: db.get(1).id, 1),
    ("get_payload", lambda db: db.get_payload(1), {"f": 1}),
    ("get_edge", lambda db: db.get_edge(1, 2, "x").target_id, 2),
    ("get_edges", lambda db: len(db.get_edges(1)), 1),
    ("get_incoming_edges", lambda db: [e.source_id for e in db.get_incoming_edges(2)], [1]),
    ("all_node_ids", lambda db: db.all_node_ids(), [1, 2]),
    ("neighbors", lambda db: db.neighbors(1), [2]),
    ("validate_graph", lambda db: db.validate_graph()["valid"], True),
    ("len", lambda db: len(db), 2),
    ("contains", lambda db: 2 in db, True),
    ("dim", lambda db: db.dim(), 2),
    ("node_count", lambda db: db.node_count(), 2),
    ("repr", lambda db: repr(db), "VizodozAV(dtype=f32, nodes=2, dim=2)"),
    ("index_info", lambda db: [i["field"] for i in db.index_info()], ["f"]),
    ("storage_info", lambda db: db.storage_info()["node_count"], 2),
    ("graph_stats", lambda db: db.graph_stats()["edge_count"], 1),
    ("set_memory_limit", lambda db: db.set_memory_limit(5), None),
    ("estimated_memory", lambda db: db.estimated_memory() > 0, True),
    ("disable_auto_compaction", lambda db: db.disable_auto_compaction(), None),
]


@pytest.fixture
def closed(db_path):
    _seed(db_path)
    db = VizodozAV(db_path, dim=2)
    db.close()
    return db


@pytest.mark.parametrize("name,call", COUNTED, ids=[c[0] for c in COUNTED])
def test_closed_handle_refuses_counted_operations(closed, name, call):
    with pytest.raises(RuntimeError) as info:
        call(closed)
    assert type(info.value) is RuntimeError
    assert info.value.args == (CLOSED,)


@pytest.mark.parametrize("name,call,expected", ANSWERING, ids=[c[0] for c in ANSWERING])
def test_closed_handle_still_answers(closed, name, call, expected):
    assert call(closed) == expected


def test_every_parameter_is_accepted_by_keyword(db_path, tmp_path):
    db = VizodozAV(db_path, dim=2)
    assert db.insert(vector=[1.0, 0.0], payload={"a": 1}) == 1
    db.insert_with_id(id=10, vector=[1.0, 0.0], payload=None)
    db.upsert_with_id(id=11, vector=[1.0, 0.0], payload=None)
    db.update_vector(vector=[0.0, 1.0], id=10)
    db.update_payload(id=10, payload={"b": 2})
    db.patch_payload(id=10, patch={"$set": {"c": 3}})
    assert db.batch_insert(vectors=[[1.0, 1.0]], payloads=[None]) == [12]
    db.batch_insert_with_ids(ids=[20], vectors=[[1.0, 1.0]], payloads=[None])
    db.link(src=10, dst=11, label="l", weight=0.5)
    db.upsert_edge(src=10, dst=11, label="m", weight=0.5, metadata={"k": 1})
    db.update_edge(src=10, dst=11, label="m", weight=0.25, metadata=None)
    assert db.get(id=10).vector == [0.0, 1.0]
    assert db.get_payload(id=10) == {"b": 2, "c": 3}
    assert db.get_edge(src=10, dst=11, label="m").weight == 0.25
    assert len(db.get_edges(id=10)) == 2
    assert [e.label for e in db.get_incoming_edges(id=11, label="l")] == ["l"]
    assert db.neighbors(id=10, depth=2, labels=["l"]) == [11]
    budgets = dict(max_visited_nodes=5, max_results=5, max_edges=5)
    assert [r.target_id for r in db.reachable(id=10, min_depth=1, max_depth=2, labels=None, direction="both",
                                              **budgets)] == [11]
    assert db.reachable_detailed(id=11, min_depth=1, max_depth=1, labels=["l"], direction="incoming",
                                 **budgets)["results"][0]["target_id"] == 10
    assert len(db.query_subgraph(id=10, min_depth=1, max_depth=1, labels=None, direction="outgoing",
                                 **budgets)["nodes"]) == 2
    db.unlink(src=10, dst=11, label="l")
    assert [e.label for e in db.get_edges(10)] == ["m"]
    for method in ("create_index", "create_ordered_index", "create_bitmap_index"):
        getattr(db, method)(field="a")
    db.create_composite_index(fields=["a", "b"])
    assert len(db.index_info()) == 4
    db.drop_composite_index(fields=["a", "b"])
    for method in ("drop_index", "drop_ordered_index", "drop_bitmap_index"):
        getattr(db, method)(field="a")
    assert db.index_info() == []
    db.index_text(id=10, text="hello world")
    db.index_keyword(id=10, keyword="KW")
    db.reserve_nodes(additional=5)
    db.set_memory_limit(mb=100)
    db.set_sync_mode(mode="full")
    db.set_auto_build_duroro(enabled=False)
    db.enable_auto_compaction(interval_secs=100)
    db.disable_auto_compaction()
    result = db.leiden_cluster(min_community_size=1, max_iterations=2, compute_centroids=False)
    assert result["centroids"] == {}
    assert db.migrate(new_path=str(tmp_path / "m.udb"), new_dim=3) == [1, 10, 11, 12, 20]
    assert db.publish_generation_manifest(generation_id="g")["generation_id"] == "g"
    db.delete(id=20)
    assert 20 not in db
    db.close()
