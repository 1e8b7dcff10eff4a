"""leiden_cluster: communities of the whole graph, with optional centroids."""

import math
import random
import struct

import numpy as np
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


# ---- against a plain-Python model of the level algorithm ----

def model_leiden(ids, edges, min_size, max_iterations):
    """Communities of the level algorithm, worked out step by step: an undirected graph with the larger
    weight of each pair (positive finite weights only), greedy local moving with ties to the smaller
    community index, refinement into connected parts, aggregation, and the kept communities ordered by
    their smallest id."""
    ids = sorted(ids)
    index = {x: i for i, x in enumerate(ids)}
    pairs = {}
    for (s, t, _label), w in edges.items():
        if s in index and t in index and w > 0 and math.isfinite(w):
            key = tuple(sorted((index[s], index[t])))
            pairs[key] = max(pairs.get(key, w), w)

    def graph(n, pairs):
        adj = [[] for _ in range(n)]
        for (a, b), w in sorted(pairs.items()):
            adj[a].append((b, w))
            if a != b:
                adj[b].append((a, w))
        for row in adj:
            row.sort(key=lambda e: e[0])
        strengths = [sum_in_order(w for _, w in row) for row in adj]
        return adj, strengths, sum_in_order(strengths)

    adj, strengths, total = graph(len(ids), pairs)
    limit = max(max_iterations, 1)
    members = [[x] for x in ids]
    level = 0
    while True:
        n = len(adj)
        community, community_total = list(range(n)), list(strengths)
        if n and total > 2.220446049250313e-16:
            for _ in range(limit):
                moved = False
                for i in range(n):
                    k, own = strengths[i], community[i]
                    links = {}
                    for j, w in adj[i]:
                        links[community[j]] = links.get(community[j], 0.0) + w
                    community_total[own] -= k
                    best, best_c = links.get(own, 0.0) - k * community_total[own] / total, own
                    for c in sorted(links):
                        gain = links[c] - k * community_total[c] / total
                        if gain > best + 1e-12 or (abs(gain - best) <= 1e-12 and c < best_c):
                            best, best_c = gain, c
                    community[i] = best_c
                    community_total[best_c] += k
                    moved |= best_c != own
                if not moved:
                    break
        refined, parts = [None] * n, 0
        for i in range(n):
            if refined[i] is None:
                refined[i], stack = parts, [i]
                while stack:
                    x = stack.pop()
                    for j, w in adj[x]:
                        if w > 0 and refined[j] is None and community[j] == community[x]:
                            refined[j] = parts
                            stack.append(j)
                parts += 1
        level += 1
        if parts == n:
            break
        merged = {}
        for i in range(n):
            for j, w in adj[i]:
                if j >= i:
                    key = tuple(sorted((refined[i], refined[j])))
                    merged[key] = merged.get(key, 0.0) + w
        adj, strengths, total = graph(parts, merged)
        grouped = [[] for _ in range(parts)]
        for i in range(n):
            grouped[refined[i]].extend(members[i])
        members = grouped
        if parts < 2 or level == limit:
            break
    return sorted((sorted(m) for m in members if len(m) >= min_size), key=lambda m: m[0])


def sum_in_order(values):
    total = 0.0
    for v in values:
        total += v
    return total


def as_f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def random_graph(db, rng, dtype):
    """Nodes with random vectors and edges of every kind of weight (zero, negative, tiny, huge), parallel
    labels, self-loops, replaced edges and deleted nodes; returns the live vectors and the stored edges."""
    ids = rng.sample(range(1, 200), rng.randint(0, 30))
    vectors = {}
    for i in ids:
        vectors[i] = ([rng.randrange(2**64) for _ in range(3)] if dtype == "u64"
                      else [rng.uniform(-5, 5) for _ in range(3)])
        db.insert_with_id(i, vectors[i], {})
    edges = {}
    for _ in range(rng.randint(0, 150) if ids else 0):
        s = rng.choice(ids)
        t = s if rng.random() < 0.1 else rng.choice(ids)
        w = rng.choice([1.0, 0.5, 2.0, 0.0, -1.0, 1e-30, 3.0e38, rng.uniform(-1, 3)])
        label = rng.choice("abc")
        db.link(s, t, label, w)
        edges[(s, t, label)] = as_f32(w)
    for i in rng.sample(ids, min(len(ids), rng.randint(0, 3))):
        db.delete(i)
        del vectors[i]
        edges = {k: w for k, w in edges.items() if i not in k[:2]}
    return vectors, edges


def mean_vector(vectors, members, dtype):
    kind = {"f32": np.float32, "f16": np.float16}.get(dtype)
    rows = [np.array(vectors[i], dtype=kind).astype(np.float64) if kind
            else np.array([float(np.float32(np.uint64(x))) for x in vectors[i]]) for i in members]
    return np.mean(rows, axis=0).astype(np.float32).tolist()


@pytest.mark.parametrize("dtype", ["f32", "f16", "u64"])
def test_communities_and_centroids_follow_the_level_algorithm_on_random_graphs(tmp_path, dtype):
    settings = [(0, 0), (1, 1), (3, 15), (2, 2), (1, 2**64 - 1)]
    for seed in range(12):
        rng = random.Random(seed)
        path = str(tmp_path / f"{dtype}-{seed}.db")
        db = VizodozAV(path, dim=3, dtype=dtype)
        vectors, edges = random_graph(db, rng, dtype)
        results = []
        for min_size, max_iterations in settings:
            want = model_leiden(vectors, edges, min_size, max_iterations)
            got = db.leiden_cluster(min_size, max_iterations)
            assert got["communities"] == want, (seed, min_size, max_iterations)
            assert got["num_clusters"] == len(want)
            assert list(got["centroids"]) == list(range(1, len(want) + 1))
            for number, members in enumerate(want, 1):
                assert got["centroids"][number] == pytest.approx(mean_vector(vectors, members, dtype), rel=1e-6)
            results.append(got)
        db.close()
        for mode in ("read_write", "read_only"):
            again = VizodozAV(path, dim=3, dtype=dtype, access_mode=mode)
            assert [again.leiden_cluster(*s) for s in settings] == results, (seed, mode)
            again.close()
