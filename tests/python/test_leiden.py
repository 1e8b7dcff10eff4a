"""leiden_cluster: communities of the whole graph, with optional centroids."""

import pytest

from vizodozav import VizodozAV


def two_cliques(db, vector=lambda i: [float(i), 0.0]):
    for i in range(1, 9):
        db.insert_with_id(i, vector(i), {})
    for group in ((1, 2, 3, 4), (5, 6, 7, 8)):
        for a in group:
            for b in group:
                if a < b:
                    db.link(a, b, "k")
    db.link(4, 5, "bridge", 0.1)
    return db


def test_empty_database(db_path):
    db = VizodozAV(db_path, dim=2)
    assert db.leiden_cluster() == {"communities": [], "centroids": {}, "num_clusters": 0}


def test_two_cliques_and_centroids(db_path):
    db = two_cliques(VizodozAV(db_path, dim=2))
    result = db.leiden_cluster()
    assert list(result) == ["communities", "centroids", "num_clusters"]
    assert result["communities"] == [[1, 2, 3, 4], [5, 6, 7, 8]]
    assert result["num_clusters"] == 2
    assert list(result["centroids"]) == [1, 2]
    assert result["centroids"][1] == [2.5, 0.0]
    assert result["centroids"][2] == [6.5, 0.0]
    plain = db.leiden_cluster(min_community_size=1, max_iterations=2**64 - 1, compute_centroids=False)
    assert plain == {"communities": [[1, 2, 3, 4], [5, 6, 7, 8]], "centroids": {}, "num_clusters": 2}
    assert db.leiden_cluster(min_community_size=5)["num_clusters"] == 0


def test_u64_means_are_numeric(db_path):
    db = two_cliques(VizodozAV(db_path, dim=2, dtype="u64"), vector=lambda i: [i, 2**40])
    centroids = db.leiden_cluster()["centroids"]
    assert centroids[1] == [2.5, float(2**40)]


@pytest.mark.parametrize("mode", ["read_only", "immutable"])
def test_readers_work_and_closed_raises(db_path, mode):
    db = two_cliques(VizodozAV(db_path, dim=2))
    db.publish_generation_manifest("g1")
    db.close()
    with pytest.raises(RuntimeError) as info:
        db.leiden_cluster()
    assert str(info.value) == "数据库已关闭 (Database closed)"
    reader = VizodozAV(db_path, dim=2, access_mode=mode)
    assert reader.leiden_cluster()["communities"] == [[1, 2, 3, 4], [5, 6, 7, 8]]


@pytest.mark.parametrize("kwargs, error", [
    ({"compute_centroids": 1}, TypeError),
    ({"min_community_size": -1}, OverflowError),
    ({"max_iterations": 2**64}, OverflowError),
    ({"max_iterations": None}, TypeError),
])
def test_argument_errors(db_path, kwargs, error):
    with pytest.raises(error):
        VizodozAV(db_path, dim=2).leiden_cluster(**kwargs)
