"""Graph walks: neighbors, reachable, reachable_detailed and query_subgraph."""

import pytest

from vizodozav import VizodozAV


@pytest.fixture
def db(db_path):
    return VizodozAV(db_path, dim=1)


def graph(db, edges):
    nodes = sorted({n for e in edges for n in e[:2]})
    for n in nodes:
        db.insert_with_id(n, [1.0], {"n": n})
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


def test_reachable_defaults_and_min_depth_zero(db):
    graph(db, [(1, 5, "r", 0.1), (1, 3), (3, 2)])
    hits = db.reachable(1)
    assert [(h.source_id, h.target_id, h.depth, h.path) for h in hits] == [(1, 3, 1, [1, 3]), (1, 5, 1, [1, 5])]
    step = hits[1].steps[0]
    assert (step.from_id, step.to_id, step.label, step.weight, step.metadata) == (1, 5, "r", 0.1, None)
    with_start = db.reachable(1, min_depth=0, max_depth=2)
    assert [(h.target_id, h.depth, h.path, len(h.steps)) for h in with_start] == [
        (1, 0, [1], 0), (3, 1, [1, 3], 1), (5, 1, [1, 5], 1), (2, 2, [1, 3, 2], 2)]
    assert [h.path for h in db.reachable(1, 2, 2)] == [[1, 3, 2]]
    detailed = db.reachable_detailed(1)
    assert list(detailed) == sorted(detailed)
    assert detailed["depth_reached"] == 1 and detailed["truncated"] is False
    result = detailed["results"][1]
    assert list(result) == sorted(result)
    step = result["steps"][0]
    assert list(step) == sorted(step)
    assert step["weight"] == 0.10000000149011612


def test_incoming_steps_keep_the_stored_ends(db):
    graph(db, [(5, 1)])
    (hit,) = db.reachable(1, direction="incoming")
    assert (hit.target_id, hit.steps[0].from_id, hit.steps[0].to_id) == (5, 1, 5)
    step = db.reachable_detailed(1, direction="incoming")["results"][0]["steps"][0]
    assert (step["from"], step["to"], step["edge_source"], step["edge_target"]) == (1, 5, 5, 1)


def test_budgets_truncate(db):
    graph(db, [(1, 4), (1, 9)])
    assert [h.target_id for h in db.reachable(1, max_results=1)] == [4]
    d = db.reachable_detailed(1, max_results=1)
    assert (d["truncated"], d["visited_nodes"], d["traversed_edges"]) == (True, 3, 2)
    d = db.reachable_detailed(1, max_visited_nodes=1)
    assert d["results"] == [] and d["truncated"] is True
    d = db.reachable_detailed(1, max_visited_nodes=2**64 - 1, max_results=2**64 - 1, max_edges=2**64 - 1)
    assert len(d["results"]) == 2


def test_wide_start_stops_at_the_fixed_budgets(db):
    db.insert_with_id(1, [1.0], {})
    with db.transaction() as tx:
        for i in range(2, 20002):
            tx.insert_with_id(i, [1.0], {})
            tx.link(1, i)
    assert len(db.reachable(1)) == 9999
    d = db.reachable_detailed(1)
    assert (len(d["results"]), d["truncated"], d["visited_nodes"], d["traversed_edges"]) == (9999, True, 10000, 10000)


def test_large_ids_are_exact_ints(db):
    big = 2**64 - 2
    graph(db, [(1, big)])
    d = db.reachable_detailed(1)
    assert d["results"][0]["target_id"] == big and type(d["results"][0]["target_id"]) is int
    g = db.query_subgraph(1)
    assert [n["id"] for n in g["nodes"]] == [1, big]
    assert type(g["edges"][0]["target_id"]) is int


@pytest.mark.parametrize("kwargs, error, text", [
    ({"id": 1, "direction": "out"}, ValueError, "direction 必须是 outgoing / incoming / both"),
    ({"id": 99, "direction": "OUTGOING"}, ValueError, "direction 必须是 outgoing / incoming / both"),
    ({"id": 99, "min_depth": 3, "max_depth": 2}, RuntimeError, "节点不存在 (Node not found): 99"),
    ({"id": 1, "min_depth": 3, "max_depth": 2, "max_results": 0}, RuntimeError,
     "无效输入 (Invalid input): Reachability min_depth 不能大于 max_depth"),
    ({"id": 1, "max_results": 0}, RuntimeError, "无效输入 (Invalid input): Reachability 查询预算必须大于 0"),
    ({"id": 1, "max_edges": -1}, OverflowError, None),
    ({"id": 1, "labels": "r"}, TypeError, None),
    ({"id": 1, "max_depth": None}, TypeError, None),
])
@pytest.mark.parametrize("method", ["reachable", "reachable_detailed", "query_subgraph"])
def test_reachability_errors(db, method, kwargs, error, text):
    graph(db, [(1, 2)])
    with pytest.raises(error) as info:
        getattr(db, method)(**kwargs)
    if text is not None:
        assert str(info.value) == text
        assert type(info.value) is error


def test_subgraph(db):
    graph(db, [(1, 2, "B"), (1, 2, "A"), (2, 3), (2, 4), (6, 1)])
    g = db.query_subgraph(1)
    assert list(g) == ["edges", "nodes", "traversed_edges", "truncated", "visited_nodes"]
    assert [(e["source_id"], e["target_id"], e["label"]) for e in g["edges"]] == [(1, 2, "A")]
    assert g["traversed_edges"] == 2
    assert g["nodes"] == [{"id": 1, "payload": {"n": 1}}, {"id": 2, "payload": {"n": 2}}]
    assert list(g["edges"][0]) == ["label", "metadata", "source_id", "target_id", "weight"]
    g = db.query_subgraph(1, max_depth=2, labels=["A", "related"])
    assert [(e["source_id"], e["target_id"]) for e in g["edges"]] == [(1, 2), (2, 3), (2, 4)]
    g = db.query_subgraph(1, min_depth=2, max_depth=2)
    assert [n["id"] for n in g["nodes"]] == [1, 2, 3, 4]
    g = db.query_subgraph(1, direction="both")
    assert [(e["source_id"], e["target_id"], e["label"]) for e in g["edges"]] == [(1, 2, "A"), (6, 1, "related")]
    g = db.query_subgraph(1, min_depth=5, max_depth=6)
    assert ([n["id"] for n in g["nodes"]], g["edges"], g["truncated"]) == ([1], [], False)


def test_closed_handles_refuse_traversals(db_path):
    db = graph(VizodozAV(db_path, dim=1), [(1, 2)])
    db.close()
    for method in ("reachable", "reachable_detailed", "query_subgraph"):
        with pytest.raises(RuntimeError) as info:
            getattr(db, method)(1)
        assert str(info.value) == "数据库已关闭 (Database closed)"


def test_reachable_results_match_the_detailed_walk_and_outlive_the_database(db_path):
    # Every result of `reachable` against the same walk handed out as a dict: paths, ends, depths and each
    # step, on a random labelled graph with weights and metadata on some edges, in every direction.
    import random

    rng = random.Random(5)
    db = VizodozAV(db_path, dim=1)
    for n in range(1, 41):
        db.insert_with_id(n, [1.0], None)
    for _ in range(160):
        s, t = rng.randint(1, 40), rng.randint(1, 40)
        meta = {"k": rng.randint(0, 9)} if rng.random() < 0.3 else None
        db.upsert_edge(s, t, rng.choice(["a", "b"]), rng.choice([0.1, 0.5, 1.0, 2.25]), meta)
    walks = []
    for direction in ("outgoing", "incoming", "both"):
        for labels in (None, ["b"]):
            for start in (1, 7, 23):
                kwargs = dict(min_depth=0, max_depth=3, labels=labels, direction=direction)
                hits = db.reachable(start, **kwargs)
                want = db.reachable_detailed(start, **kwargs)["results"]
                assert [(h.source_id, h.target_id, h.depth, h.path) for h in hits] == [
                    (r["source_id"], r["target_id"], r["depth"], r["path"]) for r in want]
                for h, r in zip(hits, want):
                    steps = h.steps
                    assert [(s.from_id, s.to_id, s.label, s.metadata) for s in steps] == [
                        (s["from"], s["to"], s["label"], s["metadata"]) for s in r["steps"]]
                    assert [s.weight for s in steps] == [round(s["weight"], 6) for s in r["steps"]]
                    # Each result holds its own metadata objects, the same ones on every read.
                    assert all(a.metadata is b.metadata for a, b in zip(steps, h.steps))
                walks.append((hits, [(h.target_id, h.path, [(s.label, s.metadata) for s in h.steps]) for h in hits]))
    shared = [(a, b) for hits, _ in walks for a in hits for b in hits
              if a is not b and a.depth and b.depth > a.depth and b.path[:len(a.path)] == a.path]
    assert shared and all(a.steps[-1].metadata is not b.steps[a.depth - 1].metadata for a, b in shared
                          if a.steps[-1].metadata is not None)
    db.link(1, 2, "a")
    db.close()
    for hits, seen in walks:
        assert [(h.target_id, h.path, [(s.label, s.metadata) for s in h.steps]) for h in hits] == seen


def test_reachable_results_of_dropped_walks_do_not_leak_into_later_ones(db_path):
    # Walks whose results were dropped are followed by walks of other sizes and metadata: every result
    # reports its own walk, is tracked by the cycle collector exactly when it holds metadata objects, and
    # a cycle through its metadata is collected.
    import gc
    import weakref

    db = VizodozAV(db_path, dim=1)
    for n in range(1, 31):
        db.insert_with_id(n, [1.0], None)
    for n in range(1, 30):
        db.upsert_edge(n, n + 1, "next", 1.0, {"n": n} if n % 4 == 0 else None)
        if n + 7 <= 30:
            db.upsert_edge(n, n + 7, "jump", 0.5, None)

    def seen(hits):
        return [(h.source_id, h.target_id, h.depth, h.path, [(s.from_id, s.label, s.weight, s.metadata)
                                                             for s in h.steps]) for h in hits]

    def want(start, depth):
        return [(r["source_id"], r["target_id"], r["depth"], r["path"],
                 [(s["from"], s["label"], round(s["weight"], 6), s["metadata"]) for s in r["steps"]])
                for r in db.reachable_detailed(start, max_depth=depth)["results"]]

    kept = []
    for start, depth in [(1, 3), (21, 1), (2, 4), (29, 2), (1, 5), (5, 1), (3, 3)] * 3:
        hits = db.reachable(start, max_depth=depth)
        assert seen(hits) == want(start, depth)
        for h in hits:
            assert gc.is_tracked(h) == any(s.metadata is not None for s in h.steps)
        kept.append((hits[::3], seen(hits[::3])))
        del hits
    for hits, before in kept:
        assert seen(hits) == before

    class Probe:
        pass

    hits = db.reachable(1, max_depth=5)
    h = next(h for h in hits if any(s.metadata is not None for s in h.steps))
    meta = next(s.metadata for s in h.steps if s.metadata is not None)
    probe = Probe()
    meta["probe"], meta["result"] = probe, h
    gone = weakref.ref(probe)
    del hits, h, meta, probe
    gc.collect()
    assert gone() is None
    db.close()


def test_subgraph_is_the_union_of_the_detailed_walks_paths(db_path):
    # query_subgraph against the nodes and edges of the result paths of the same walk handed out by
    # reachable_detailed, on a random labelled graph with metadata, in every direction, with min_depth
    # cutting results off and budgets truncating the walk.
    import random

    rng = random.Random(11)
    db = VizodozAV(db_path, dim=1)
    for n in range(1, 61):
        db.insert_with_id(n, [1.0], {"n": n})
    for _ in range(220):
        s, t = rng.randint(1, 60), rng.randint(1, 60)
        meta = {"k": rng.randint(0, 9)} if rng.random() < 0.3 else None
        db.upsert_edge(s, t, rng.choice(["a", "b", "ab"]), rng.choice([0.1, -0.5, 1.0]), meta)

    def from_paths(start, kwargs):
        walk = db.reachable_detailed(start, **kwargs)
        nodes, edges = {start}, {}
        for r in walk["results"]:
            nodes.update(r["path"])
            for s in r["steps"]:
                edges.setdefault((s["edge_source"], s["edge_target"], s["label"].encode()), {
                    "label": s["label"], "metadata": s["metadata"], "source_id": s["edge_source"],
                    "target_id": s["edge_target"], "weight": s["weight"]})
        return {"edges": [edges[k] for k in sorted(edges)], "nodes": [{"id": n, "payload": {"n": n}} for n in sorted(nodes)],
                "traversed_edges": walk["traversed_edges"], "truncated": walk["truncated"],
                "visited_nodes": walk["visited_nodes"]}

    cases = [dict(min_depth=0, max_depth=3), dict(min_depth=3, max_depth=4), dict(max_depth=5, labels=["a", "ab"]),
             dict(max_depth=4, max_results=7), dict(max_depth=4, max_visited_nodes=9), dict(max_depth=4, max_edges=25)]
    for direction in ("outgoing", "incoming", "both"):
        for kwargs in cases:
            for start in (1, 17, 42):
                assert db.query_subgraph(start, direction=direction, **kwargs) == from_paths(
                    start, dict(direction=direction, **kwargs)), (direction, kwargs, start)


def test_subgraph_of_a_long_chain(db):
    # Every node of a 3000-node chain lies on the path to the last one: the subgraph is the whole chain.
    n = 3000
    for i in range(1, n + 1):
        db.insert_with_id(i, [1.0], None)
    for i in range(1, n):
        db.link(i, i + 1, "next")
    g = db.query_subgraph(1, max_depth=n)
    assert [x["id"] for x in g["nodes"]] == list(range(1, n + 1))
    assert [(e["source_id"], e["target_id"]) for e in g["edges"]] == [(i, i + 1) for i in range(1, n)]
    assert (g["visited_nodes"], g["traversed_edges"], g["truncated"]) == (n, n - 1, False)


def test_detailed_walk_of_a_long_chain_repeats_each_path(db):
    # Every result carries its whole path and steps; a step shared by several results is a separate
    # object in each, its metadata included.
    n = 1000
    for i in range(1, n + 1):
        db.insert_with_id(i, [1.0], None)
    db.upsert_edge(1, 2, "first", 0.5, {"k": [1]})
    for i in range(2, n):
        db.link(i, i + 1, "next")
    walk = db.reachable_detailed(1, max_depth=n)
    results = walk["results"]
    assert [r["target_id"] for r in results] == list(range(2, n + 1))
    assert results[-1]["path"] == list(range(1, n + 1)) and results[-1]["depth"] == n - 1
    assert [s["to"] for s in results[-1]["steps"]] == list(range(2, n + 1))
    assert results[0]["steps"][0] == {"edge_source": 1, "edge_target": 2, "from": 1, "label": "first",
                                      "metadata": {"k": [1]}, "to": 2, "weight": 0.5}
    results[0]["steps"][0]["metadata"]["k"].append(2)
    assert results[1]["steps"][0]["metadata"] == {"k": [1]}
    assert (walk["visited_nodes"], walk["traversed_edges"], walk["depth_reached"], walk["truncated"]) == \
        (n, n - 1, n - 1, False)


def test_a_long_label_list_walks_as_the_same_labels_listed_briefly(db_path):
    """A label list long enough to be hashed, padded with labels no edge carries and with repeats, walks the
    same edges as the few labels it allows listed alone: neighbors, reachable, reachable_detailed,
    query_subgraph and the label-restricted expansion of search_advanced, on the first reads of the
    edges and once the repeated reads have made the walks use their compact form."""
    import random

    rnd = random.Random(5)
    d = VizodozAV(db_path, dim=2)
    # Past 4,096 edges the first reads of a version walk the store's maps; later ones its compact form.
    for n in range(1, 601):
        d.insert_with_id(n, [1.0, n / 600], {})
    labels = [f"l{i}" for i in range(6)]
    for _ in range(4500):
        d.link(rnd.randrange(1, 601), rnd.randrange(1, 601), rnd.choice(labels), rnd.uniform(0.1, 2.0))
    short = ["l1", "l3", "l4"]
    padded = [f"x{i}" for i in range(30)] + ["l4", "l1", "l1"] + [f"y{i}" for i in range(30)] + ["l3"]
    budgets = dict(max_visited_nodes=10 ** 6, max_results=10 ** 6, max_edges=10 ** 7)

    def answers(allowed, fresh=True):
        if fresh:  # a new version of the edges: the walks start again on the maps
            d.link(1, 1, "t")
            d.unlink(1, 1, "t")
        out = []
        for start in (1, 7, 30):
            out.append(d.neighbors(start, 3, allowed))
            for direction in ("outgoing", "incoming", "both"):
                out.append([(r.source_id, r.target_id, r.depth, r.path,
                             [(s.from_id, s.to_id, s.label, s.weight) for s in r.steps])
                            for r in d.reachable(start, 1, 3, allowed, direction, **budgets)])
                out.append(repr(d.reachable_detailed(start, 1, 2, allowed, direction, **budgets)))
                out.append(repr(d.query_subgraph(start, 1, 2, allowed, direction, **budgets)))
        out.append([(h.id, h.score) for h in d.search_advanced(
            [1.0, 0.5], top_k=10, expand_depth=2, min_score=-1.0, expand_labels=allowed)])
        return out

    first = answers(short)
    assert answers(padded) == first
    assert answers(short + [f"z{i}" for i in range(20)]) == first
    assert any(first[0]) and first != answers(["l0"])
    for _ in range(40):  # repeated reads of one version of the edges build its compact form
        d.neighbors(1, 1)
        d.reachable(1)
    assert answers(padded, fresh=False) == first
    assert answers(short, fresh=False) == first
    assert d.neighbors(1, 3, [f"x{i}" for i in range(30)]) == []
    d.close()


def test_walks_against_the_edges_of_a_hub_with_a_label_filter_match_a_model(db_path):
    """Incoming and two-way walks with a label filter step from a hub's targets back to the hub through the
    hub's long out-list (several labels per pair, some not allowed); the nodes reached and their hops must
    be those of a breadth-first model, on the first reads of the edges (over 4,096 of them, so the walk
    reads the store's maps) as in the query language's EXPAND."""
    import random

    rnd = random.Random(11)
    d = VizodozAV(db_path, dim=1)
    n = 4300
    for i in range(1, n + 1):
        d.insert_with_id(i, [1.0], {})
    edges = set()
    for t in range(2, n + 1):
        for label in rnd.sample(["a", "b", "c"], rnd.randrange(1, 3)):
            edges.add((1, t, label))
    for _ in range(300):
        edges.add((rnd.randrange(2, n + 1), rnd.randrange(2, n + 1), rnd.choice(["a", "b"])))
    for s, t, label in sorted(edges):
        d.link(s, t, label)

    def model(start, depth, labels, direction):
        steps = {}
        for s, t, label in edges:
            if label in labels:
                if direction != "incoming":
                    steps.setdefault(s, set()).add(t)
                if direction != "outgoing":
                    steps.setdefault(t, set()).add(s)
        hops, queue = {start: 0}, [start]
        for node in queue:
            if hops[node] < depth:
                for nxt in sorted(steps.get(node, ())):
                    if nxt not in hops:
                        hops[nxt] = hops[node] + 1
                        queue.append(nxt)
        del hops[start]
        return sorted(hops.items())

    budgets = dict(max_visited_nodes=10 ** 6, max_results=10 ** 6, max_edges=10 ** 7)
    for start, direction, labels in [(5, "incoming", ["a"]), (5, "both", ["b"]), (1, "both", ["c"]),
                                     (7, "incoming", ["c", "a"])]:
        d.link(1, 1, "t")  # a new version of the edges: the walk reads the store's maps
        d.unlink(1, 1, "t")
        got = sorted((r.target_id, r.depth) for r in d.reachable(start, 1, 2, labels, direction, **budgets))
        assert got == model(start, 2, set(labels), direction), (start, direction, labels)
    d.link(1, 1, "t")
    d.unlink(1, 1, "t")
    rows = d.uql("MATCH (n {id: 1}) WITH _ AS x EXPAND x BOTH [:c*1..2] AS a RETURN count(*) AS k")
    assert rows[0].row["k"] == len(model(1, 2, {"c"}, "both"))
    d.close()
