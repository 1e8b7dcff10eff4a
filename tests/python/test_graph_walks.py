"""Graph walks: neighbors."""

import pytest

from vizodozav import VizodozAV


@pytest.fixture
def db(db_path):
    return VizodozAV(db_path, dim=1)


def graph(db, edges):
    nodes = sorted({n for e in edges for n in e[:2]})
    for n in nodes:
        db.insert_with_id(n, [1.0], {})
    for e in edges:
        db.link(*e)
    return db


@pytest.mark.parametrize("start, depth, labels, expected", [
    (1, 1, None, [3, 5]),
    (1, 2, None, [3, 5, 2, 4]),
    (1, 3, None, [3, 5, 2, 4]),  # the cycle back to 1 never lists the start
    (1, 2**64 - 1, None, [3, 5, 2, 4]),
    (1, 0, None, []),
    (1, 2, [], []),
    (4, 1, None, []),  # no out-edges
    (77, 1, None, []),  # never used
    (1, 2, ["x"], []),
])
def test_walk(db, start, depth, labels, expected):
    graph(db, [(1, 5), (1, 3), (3, 2), (5, 4), (2, 1)])
    assert db.neighbors(start, depth, labels) == expected


def test_labels_shortest_hop_and_direction(db):
    graph(db, [(1, 2, "A"), (2, 3, "B"), (1, 3, "C"), (4, 1, "A")])
    assert db.neighbors(1, 2, ["A"]) == [2]
    assert db.neighbors(1, depth=2, labels=("A", "B")) == [2, 3]
    # 3 is one hop away over C and two over A then B: listed once, among the one-hop ids.
    assert db.neighbors(1, 2) == [2, 3]
    assert db.neighbors(3) == []


def test_wide_start_is_not_truncated(db):
    db.insert_with_id(1, [1.0], {})
    with db.transaction() as tx:
        for i in range(2, 20002):
            tx.insert_with_id(i, [1.0], {})
            tx.link(1, i)
    assert db.neighbors(1) == list(range(2, 20002))


def test_after_close_and_on_a_reader(db_path):
    db = graph(VizodozAV(db_path, dim=1), [(1, 2), (2, 3)])
    db.close()
    assert db.neighbors(1, 2) == [2, 3]
    reader = VizodozAV(db_path, dim=1, access_mode="read_only")
    assert reader.neighbors(1, 2) == [2, 3]


@pytest.mark.parametrize("kwargs, error", [
    ({"id": -1}, OverflowError),
    ({"id": 1, "depth": -1}, OverflowError),
    ({"id": 1, "depth": 2**64}, OverflowError),
    ({"id": 1, "depth": None}, TypeError),
    ({"id": 1, "labels": "A"}, TypeError),
    ({"id": 1, "labels": [1]}, TypeError),
])
def test_argument_errors(db, kwargs, error):
    with pytest.raises(error) as info:
        db.neighbors(**kwargs)
    if error is TypeError and "labels" in kwargs:
        assert "labels" in str(info.value)
