"""validate_graph and repair_graph_indexes."""

import pytest

from vizodozav import ReadOnlyError, VizodozAV

VALID = {"dangling_edges": 0, "degree_index_mismatches": 0, "duplicate_edges": 0,
         "incoming_index_mismatches": 0, "label_index_mismatches": 0, "valid": True}
REPAIRED = {"rebuilt_indexes": True, "removed_dangling_edges": 0, "removed_duplicate_edges": 0}


def small_graph(db_path):
    db = VizodozAV(db_path, dim=1)
    for _ in range(3):
        db.insert([1.0], {})
    db.link(1, 2, "x")
    db.link(1, 2, "y")
    db.link(3, 2, "x")
    return db


def test_empty_and_consistent_graphs_are_valid(db_path):
    db = VizodozAV(db_path, dim=1)
    report = db.validate_graph()
    assert report == VALID
    assert list(report) == sorted(report)
    assert all(type(report[k]) is int for k in report if k != "valid")
    db = small_graph(db_path + "2")
    assert db.validate_graph() == VALID


def test_unlink_and_delete_keep_the_verdict(db_path):
    db = small_graph(db_path)
    db.unlink(1, 2)
    db.unlink(3, 2, "x")
    # The emptied in-degree entry of node 2 is not a mismatch, before and after a reopen.
    assert db.validate_graph() == VALID
    db.link(1, 3)
    db.delete(3)
    assert db.validate_graph() == VALID
    db.close()
    assert VizodozAV(db_path, dim=1).validate_graph() == VALID


@pytest.mark.parametrize("mode", ["read_only", "immutable"])
def test_reader_handles_of_a_saved_graph_are_valid(db_path, mode):
    db = small_graph(db_path)
    db.publish_generation_manifest("g1")  # what an immutable handle opens
    db.close()
    reader = VizodozAV(db_path, dim=1, access_mode=mode)
    assert [e.target_id for e in reader.get_edges(1)] == [2, 2]
    assert reader.validate_graph() == VALID
    with pytest.raises(RuntimeError) as info:
        reader.repair_graph_indexes()
    assert type(info.value) is RuntimeError and not isinstance(info.value, ReadOnlyError)
    assert str(info.value) == "只读数据库不允许执行操作 (Read-only database operation denied): repair_graph_indexes"
    assert reader.validate_graph() == VALID


def test_repair_flushes_and_reports(db_path):
    db = small_graph(db_path)
    report = db.repair_graph_indexes()
    assert report == REPAIRED and list(report) == sorted(report)
    assert db.validate_graph() == VALID
    assert [(e.target_id, e.label) for e in db.get_edges(1)] == [(2, "x"), (2, "y")]
    db.close()
    with pytest.raises(RuntimeError) as info:
        db.repair_graph_indexes()
    assert str(info.value) == "数据库已关闭 (Database closed)"
    assert db.validate_graph() == VALID


def test_repair_of_a_hub_lists_each_source_once(db_path):
    # Every source has two labels into the hub with an edge elsewhere between them, so the rebuilt
    # incoming list must still name each source once; a thousand sources make a hub.
    db = VizodozAV(db_path, dim=1)
    count = 1000
    db.batch_insert([[1.0]] * (count + 2), [None] * (count + 2))
    hub, other = 1, 2
    with db.transaction() as tx:
        for source in range(count + 2, 2, -1):
            tx.link(source, hub, "a")
            tx.link(source, other, "x")
            tx.link(source, hub, "b")
    before = [(e.source_id, e.label) for e in db.get_incoming_edges(hub)]
    assert len(before) == 2 * count
    assert db.repair_graph_indexes() == REPAIRED
    assert db.validate_graph() == VALID
    assert [(e.source_id, e.label) for e in db.get_incoming_edges(hub)] == before
    assert len(db.get_incoming_edges(other)) == count
    assert db.graph_stats()["max_in_degree"] == 2 * count
