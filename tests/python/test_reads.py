"""Plain reads: get, get_payload, get_edge, get_edges, get_incoming_edges, all_node_ids."""

import pytest

import vizodozav
from vizodozav import VizodozAV


@pytest.fixture
def db(db_path):
    return VizodozAV(db_path, dim=2)


def link(db, *edges):
    with db.transaction() as tx:
        for e in edges:
            tx.link(*e)


def test_absent_nodes_read_as_none_or_empty(db):
    db.insert([1.0, 0.0], {"a": 1})
    db.insert([1.0, 0.0], None)
    db.delete(1)
    for i in (0, 1, 99):
        assert db.get(i) is None and db.get_payload(i) is None
        assert db.get_edges(i) == [] and db.get_incoming_edges(i) == []
    assert db.get_payload(2) is None  # a null payload reads as None too
    assert db.get_edge(1, 2, "related") is None


def test_node_view(db):
    db.insert([0.5, -1.0], {"name": "a", "tags": ["x"]})
    db.insert([1.0, 0.0], None)
    link(db, (1, 2, "knows", 0.5))
    node = db.get(1)
    assert type(node) is vizodozav.NodeView
    assert (node.id, node.vector, node.payload, node.num_edges) == (1, [0.5, -1.0], {"name": "a", "tags": ["x"]}, 1)
    (edge,) = node.edges
    assert (edge.target_id, edge.label, edge.weight, edge.metadata) == (2, "knows", 0.5, None)
    # Records hold their values: a later write does not reach them.
    db.update_payload(1, {"name": "b"})
    assert node.payload == {"name": "a", "tags": ["x"]}


def test_vectors_of_each_element_type(db_path):
    half = VizodozAV(db_path + ".f16", dim=1, dtype="f16")
    half.insert([1 / 3], None)
    assert half.get(1).vector == [0.333251953125]
    words = VizodozAV(db_path + ".u64", dim=2, dtype="u64")
    words.insert([2**64 - 1, 0], None)
    assert words.get(1).vector == [18446744073709551615, 0]


@pytest.mark.parametrize("weight,reported", [
    (0.1, 0.1), (0.0078125, 0.007813), (-0.0078125, -0.007813), (0.0000005, 0.0), (1e30, 1.0000000150474662e30), (-2.5, -2.5),
])
def test_weights_are_rounded_to_six_decimals(db, weight, reported):
    db.insert([1.0, 0.0], None)
    db.insert([1.0, 0.0], None)
    link(db, (1, 2, "w", weight))
    assert db.get(1).edges[0].weight == reported
    assert db.get_edge(1, 2, "w").weight == reported
    assert db.get_edges(1)[0].weight == reported
    assert db.get_incoming_edges(2)[0].weight == reported


def test_get_edge_matches_the_label_exactly(db):
    db.insert([1.0, 0.0], None)
    db.insert([1.0, 0.0], None)
    link(db, (1, 2, "A"))
    assert db.get_edge(1, 2, "A").label == "A"
    assert db.get_edge(1, 2, "a") is None and db.get_edge(1, 2, "A ") is None and db.get_edge(2, 1, "A") is None
    with pytest.raises(TypeError, match=r"^argument 'label': "):
        db.get_edge(1, 2, None)
    with pytest.raises(OverflowError):
        db.get_edge(-1, 2, "A")


def test_out_edges_in_stored_order(db):
    for _ in range(4):
        db.insert([1.0, 0.0], None)
    link(db, (1, 4, "z"), (1, 2, "b"), (1, 3, "a"), (1, 2, "a"))
    assert [(e.target_id, e.label) for e in db.get_edges(1)] == [(4, "z"), (2, "b"), (3, "a"), (2, "a")]


def test_incoming_edges_by_source_then_label(db):
    for i in (1, 3, 7):
        db.insert_with_id(i, [1.0, 0.0], None)
    link(db, (7, 1, "B"), (7, 1, "A"), (3, 1, "B"), (3, 1, "A"))
    edges = db.get_incoming_edges(1)
    assert [(e.source_id, e.target_id, e.label) for e in edges] == [(3, 1, "A"), (3, 1, "B"), (7, 1, "A"), (7, 1, "B")]
    assert type(edges[0]) is vizodozav.IncomingEdge
    assert [(e.source_id, e.label) for e in db.get_incoming_edges(1, "A")] == [(3, "A"), (7, "A")]
    assert [e.source_id for e in db.get_incoming_edges(1, label=None)] == [3, 3, 7, 7]
    with pytest.raises(TypeError, match=r"^argument 'label': "):
        db.get_incoming_edges(1, 5)


def test_all_node_ids_ascending(db):
    assert db.all_node_ids() == []
    for i in (5, 1, 3):
        db.insert_with_id(i, [1.0, 0.0], None)
    assert db.all_node_ids() == [1, 3, 5]


def test_payload_values_round_trip(db):
    payload = {"b": [1, 2.5, None, True, "字"], "a": {"z": -1, "y": 2**64 - 1}, "c": 1e30}
    db.insert([1.0, 0.0], payload)
    got = db.get_payload(1)
    assert list(got) == ["a", "b", "c"] and list(got["a"]) == ["y", "z"]
    assert got == {"a": {"y": 2**64 - 1, "z": -1}, "b": [1, 2.5, None, True, "字"], "c": 1e30}
    # An int beyond 64 bits is refused (it used to be stored as the nearest float).
    with pytest.raises(ValueError, match=r'^payload\["c"\]: '):
        db.insert([1.0, 0.0], {"c": 10**30})
    assert len(db) == 1


def test_reads_answer_after_close(db):
    db.insert([1.0, 0.0], {"a": 1})
    db.insert([0.0, 1.0], None)
    link(db, (1, 2, "x", 0.1))
    db.close()
    assert db.get(1).payload == {"a": 1} and db.get_payload(1) == {"a": 1}
    assert db.get_edge(1, 2, "x").weight == 0.1 and len(db.get_edges(1)) == 1
    assert len(db.get_incoming_edges(2)) == 1 and db.all_node_ids() == [1, 2]
