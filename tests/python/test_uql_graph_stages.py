"""Graph stages of a query (EXPAND, ITERATE, shortest_paths, all_paths, the analytics and sa_ppr) answered
through `uql` on a small graph whose answers were worked out by hand: the values each stage reads back
through depth(), path(), path_count(), path_strength(), graph_score() and community(), on every element
type and after a reopen."""

import math
import random
import struct

import numpy as np
import pytest

from vizodozav import VizodozAV

# 1 -a 0.5-> 2 -a 0.5-> 4,  1 -a 1.0-> 3 -b 0.25-> 4,  1 -b 0.2-> 4,  5 -a 1.0-> 6;  7 and 8 have no edges.
EDGES = [(1, 2, "a", 0.5), (2, 4, "a", 0.5), (1, 3, "a", 1.0), (3, 4, "b", 0.25), (1, 4, "b", 0.2), (5, 6, "a", 1.0)]

ONE = "MATCH (n {id: 1}) WITH _ AS s "
ALL = "MATCH (n) WITH _ AS s "


def sources(*ids):
    return f"MATCH (n) WITH _ AS q intersect q IDS [{', '.join(map(str, ids))}] AS a WITH a AS s "


def paths_to_4(tail):
    return ONE + f"all_paths s TO [4] {tail} AS p RETURN p.id AS t, path(p) AS path, path_count(p) AS n, " \
                 "depth(p) AS d, path_strength(p) AS st"


# (query, rows). Floats are compared to 1e-6; PageRank stops at an L1 change below 1e-6, so its ranks to 1e-5.
ANSWERS = [
    # Three paths 1-2-4 (0.5 * 0.5), 1-3-4 (1.0 * 0.25) and 1-4 (0.2). The representative path has the
    # largest product, the smaller node list on a tie.
    (paths_to_4("DEPTH 3 PATHS 10 AGGREGATE max_product"), [dict(t=4, path=[1, 2, 4], n=3, d=2, st=0.25)]),
    (paths_to_4("DEPTH 3 PATHS 10 AGGREGATE sum_product"), [dict(t=4, path=[1, 2, 4], n=3, d=2, st=0.7)]),
    (paths_to_4("DEPTH 3 PATHS 10 AGGREGATE average_weight"),
     [dict(t=4, path=[1, 2, 4], n=3, d=2, st=(0.5 + 0.625 + 0.2) / 3)]),
    (paths_to_4("DEPTH 3 PATHS 10 AGGREGATE max_product LABELS [a, a]"),
     [dict(t=4, path=[1, 2, 4], n=1, d=2, st=0.25)]),
    (paths_to_4("DEPTH 3 PATHS 10 AGGREGATE sum_product AVOID [2]"), [dict(t=4, path=[1, 3, 4], n=2, d=2, st=0.45)]),
    (paths_to_4("DEPTH 3 PATHS 1 AGGREGATE sum_product"), [dict(t=4, path=[1, 2, 4], n=1, d=2, st=0.25)]),
    (paths_to_4("DEPTH 1 PATHS 10 AGGREGATE sum_product"), [dict(t=4, path=[1, 4], n=1, d=1, st=0.2)]),
    # Sources 1 and 3 share target 4: the counts add up, the shorter path and the larger strength stay.
    (sources(1, 3) + "all_paths s TO [4] DEPTH 3 PATHS 10 AGGREGATE sum_product AS p "
     "RETURN path(p) AS path, path_count(p) AS n, depth(p) AS d, path_strength(p) AS st",
     [dict(path=[3, 4], n=4, d=1, st=0.7)]),
    (ONE + "all_paths s TO [1, 6] DEPTH 3 PATHS 10 AGGREGATE average_weight AS p "
     "RETURN p.id AS t, path(p) AS path, path_strength(p) AS st", [dict(t=1, path=[1], st=1.0)]),
    (ONE + "shortest_paths s TO [4, 6, 1] AS p RETURN p.id AS t, path(p) AS path, depth(p) AS d, "
     "graph_score(p) AS g", [dict(t=1, path=[1], d=0, g=1.0), dict(t=4, path=[1, 4], d=1, g=1.0)]),
    (ONE + "shortest_paths s TO [4] LABEL a AS p RETURN path(p) AS path, graph_score(p) AS g",
     [dict(path=[1, 2, 4], g=0.5)]),
    (sources(1, 2) + "shortest_paths s TO [4] AS p RETURN path(p) AS path, path_count(p) AS n, depth(p) AS d",
     [dict(path=[1, 4], n=2, d=1)]),
    (sources(4) + "EXPAND s INCOMING [*1..1] AS r RETURN r.id AS i, depth(r) AS d",
     [dict(i=1, d=1), dict(i=2, d=1), dict(i=3, d=1)]),
    (sources(4) + "EXPAND s INCOMING [:b*1..2] AS r RETURN r.id AS i, depth(r) AS d", [dict(i=1, d=1), dict(i=3, d=1)]),
    (sources(2) + "EXPAND s BOTH [*2..2] AS r RETURN r.id AS i, graph_score(r) AS g", [dict(i=3, g=0.5)]),
    # Every round expands all that was found so far: 4 <-a- 2 <-a- 1, and nothing reaches 1 over a.
    (sources(4) + "iterate s EXPAND INCOMING [:a*1..1] TIMES 1 AS r RETURN r.id AS i", [dict(i=2), dict(i=4)]),
    (sources(4) + "iterate s EXPAND INCOMING [:a*1..1] TIMES 2 AS r RETURN r.id AS i, depth(r) AS d",
     [dict(i=1, d=1), dict(i=2, d=1), dict(i=4, d=None)]),
    (sources(4) + "iterate s EXPAND INCOMING [:a*1..1] TIMES 50 FIXED AS r RETURN r.id AS i",
     [dict(i=1), dict(i=2), dict(i=4)]),
    # Degree over the 8 nodes: distinct in- and out-neighbours over 2 * (8 - 1).
    (ALL + "degree s AS r RETURN r.id AS i, graph_score(r) AS g",
     [dict(i=i, g=k / 14) for i, k in zip(range(1, 9), (3, 2, 2, 3, 1, 1, 0, 0))]),
    (ALL + "wcc s AS r RETURN r.id AS i, community(r) AS c",
     [dict(i=i, c=c) for i, c in zip(range(1, 9), (1, 1, 1, 1, 2, 2, 3, 4))]),
    # The labels swing between two states every sweep; after the 32nd (an even one) 1 and 4 share 1's label
    # and every other node keeps its own.
    (ALL + "label_propagation s AS r RETURN r.id AS i, community(r) AS c",
     [dict(i=i, c=c) for i, c in zip(range(1, 9), (1, 2, 3, 1, 4, 5, 6, 7))]),
    (ALL + "leiden s AS r RETURN r.id AS i, community(r) AS c",
     [dict(i=i, c=c) for i, c in zip(range(1, 9), (1, 2, 1, 2, 3, 3, 4, 5))]),
    # 5 -> 6 alone: a = 0.15 / 2 + 0.85 * b / 2 and a + b = 1.
    (sources(5, 6) + "pagerank s AS r RETURN r.id AS i, graph_score(r) AS g",
     [dict(i=5, g=0.5 / 1.425), dict(i=6, g=1 - 0.5 / 1.425)]),
    (ALL + "pagerank s AS r RETURN sum(graph_score(r)) AS total", [dict(total=1.0)]),
    # Four levels from a seed of 1.0: 0.15 of every node's activation goes back to the seed and so does what
    # a node without out-edges holds, so nothing is lost: 1 + 4 in all.
    (sources(5) + "sa_ppr s AS r RETURN r.id AS i, graph_score(r) AS g, depth(r) AS d",
     [dict(i=5, g=1.15 + 0.8725 + 0.258375 + 0.78038125, d=4),
      dict(i=6, g=0.85 + 0.1275 + 0.741625 + 0.21961875, d=4)]),
    (sources(7) + "sa_ppr s AS r RETURN r.id AS i, graph_score(r) AS g", [dict(i=7, g=5.0)]),
]


def vector(dtype, i):
    return [i % 3, 1] if dtype == "u64" else [float(i % 3), 1.0]


def build(path, dtype):
    db = VizodozAV(path, dim=2, dtype=dtype)
    for i in range(1, 9):
        db.insert_with_id(i, vector(dtype, i), {"i": i})
    for src, dst, label, weight in EDGES:
        db.link(src, dst, label, weight)
    return db


def approx(rows, query):
    tolerance = 1e-5 if "pagerank" in query else 1e-6
    return [{k: pytest.approx(v, abs=tolerance) if isinstance(v, float) else v for k, v in r.items()} for r in rows]


def answers(db):
    return [[r.row for r in db.uql(query)] for query, _ in ANSWERS]


@pytest.mark.parametrize("dtype", ["f32", "f16", "u64"])
def test_graph_stages_answer_as_worked_out_on_every_element_type_and_after_reopen(db_path, dtype):
    db = build(db_path, dtype)
    before = answers(db)
    db.close()
    db = VizodozAV(db_path, dim=2, dtype=dtype)
    after = answers(db)
    db.close()
    for (query, want), got, again in zip(ANSWERS, before, after):
        assert got == approx(want, query), query
        assert again == got, query


# (query, error, whether the query still fails when its stage gets no input row)
@pytest.mark.parametrize("query, error, fails_on_empty_input", [
    (paths_to_4("DEPTH 3 PATHS 0 AGGREGATE max_product"),
     "无效输入 (Invalid input): 最大路径数必须大于 0 (max_paths must be greater than zero)", False),
    (paths_to_4("DEPTH 3 PATHS 1 AGGREGATE product"),
     "查询解析错误 (Query parse error): 未知路径聚合方式 product (Unknown path aggregation product)", True),
    (ONE + "shortest_paths s TO [4, 99] AS p RETURN p", "节点不存在 (Node not found): 99", False),
    (ONE + "all_paths s TO [99] DEPTH 1 PATHS 1 AGGREGATE max_product AS p RETURN p",
     "节点不存在 (Node not found): 99", False),
    (ONE + "iterate s EXPAND [*1..1] TIMES 0 AS r RETURN r",
     "无效输入 (Invalid input): ITERATE 最大轮数必须大于 0 (ITERATE max_iterations must be greater than zero)", True),
    (ONE + "EXPAND s [*65..70] AS r RETURN r", "无效输入 (Invalid input): Reachability min_depth 不能大于 max_depth",
     False),
    (ONE + "except s IDS [1, 99] AS r RETURN r",
     "查询执行错误 (Query execution error): 集合运算节点 99 不存在 (Set operation node 99 does not exist)", True),
])
def test_graph_stage_errors(db_path, query, error, fails_on_empty_input):
    db = build(db_path, "f32")
    with pytest.raises(RuntimeError) as e:
        db.uql(query)
    assert str(e.value) == error
    empty = query.replace("{id: 1}", "{id: 77}")
    if fails_on_empty_input:
        with pytest.raises(RuntimeError) as e:
            db.uql(empty)
        assert str(e.value) == error
    else:
        assert db.uql(empty) == []
    db.close()


# ---- the subset analytics against plain-Python models, on random graphs ----

def as_f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def qualifying(subset, out_edges):
    """Per subset node, its out-edges (target, weight) in stored order whose target is in the subset."""
    inside = set(subset)
    return {u: [(t, w) for t, w in out_edges.get(u, []) if t in inside] for u in subset}


def model_pagerank(subset, out_edges, damping=0.85, max_iterations=100, tolerance=1e-6):
    q = qualifying(subset, out_edges)
    targets = {u: sorted({t for t, _ in q[u]}) for u in subset}
    n = len(subset)
    rank = {u: 1.0 / n for u in subset}
    for _ in range(max_iterations):
        mass = 0.0
        for u in subset:
            if not targets[u]:
                mass += rank[u]
        base = (1 - damping) / n + (damping * mass) / n
        new = dict.fromkeys(subset, base)
        for u in subset:
            for v in targets[u]:
                new[v] += (damping * rank[u]) / len(targets[u])
        delta = 0.0
        for u in subset:
            delta += abs(new[u] - rank[u])
        rank = new
        if delta < tolerance:
            break
    return {u: as_f32(r) for u, r in rank.items()}


def model_degree(subset, out_edges):
    q = qualifying(subset, out_edges)
    degree = dict.fromkeys(subset, 0)
    for u in subset:
        for t in {t for t, _ in q[u]}:
            degree[u] += 1
            degree[t] += 1
    return {u: as_f32(d / max(2 * (len(subset) - 1), 1)) for u, d in degree.items()}


def model_wcc(subset, out_edges):
    q = qualifying(subset, out_edges)
    parent = {u: u for u in subset}

    def root(x):
        while parent[x] != x:
            x = parent[x]
        return x

    for u in subset:
        for t, _ in q[u]:
            a, b = root(u), root(t)
            parent[max(a, b)] = min(a, b)
    groups = {}
    for u in subset:
        groups.setdefault(root(u), []).append(u)
    ordered = sorted(groups.values(), key=lambda c: (-len(c), c))
    return {u: k for k, c in enumerate(ordered, 1) for u in c}


def model_label_propagation(subset, out_edges, max_iterations=32):
    q = qualifying(subset, out_edges)
    directed = {u: {} for u in subset}
    for u in subset:
        for t, w in q[u]:
            if w > 0 and math.isfinite(w):
                directed[u][t] = directed[u].get(t, 0.0) + w
    weight = {u: dict(directed[u]) for u in subset}
    for u in subset:
        for v, w in sorted(directed[u].items()):
            weight[v][u] = weight[v][u] + w if u in weight[v] else w
    label = {u: u for u in subset}
    for _ in range(max_iterations):
        new = dict(label)
        for v in subset:
            votes = {}
            for u in sorted(weight[v]):
                votes[label[u]] = votes.get(label[u], 0.0) + weight[v][u]
            if votes:
                new[v] = min(votes, key=lambda lab: (-votes[lab], lab))
        changed = new != label
        label = new
        if not changed:
            break
    number = {lab: k for k, lab in enumerate(sorted(set(label.values())), 1)}
    return {u: number[label[u]] for u in subset}


ANALYTICS = [("pagerank", "graph_score", model_pagerank), ("degree", "graph_score", model_degree),
             ("wcc", "community", model_wcc), ("label_propagation", "community", model_label_propagation)]


def analytics_answers(db, subset):
    start = (f"MATCH (n) WITH _ AS q intersect q IDS [{', '.join(map(str, subset))}] AS a WITH a AS s "
             if subset != db.all_node_ids() else ALL)
    return [{r.row["i"]: r.row["v"] for r in db.uql(start + f"{name} s AS r RETURN r.id AS i, {field}(r) AS v")}
            for name, field, _ in ANALYTICS]


@pytest.mark.parametrize("dtype", ["f32", "f16", "u64"])
def test_analytics_agree_with_models_on_random_graphs(tmp_path, dtype):
    """Self-loops, parallel edges under other labels, zero, negative and tiny weights, replaced edges,
    deleted nodes and subsets of every size; the last graph is large enough for the parallel forms."""
    for seed, (nodes, edge_count) in enumerate([(40, 120)] * 10 + [(5000, 15000)]):
        rng = random.Random(seed)
        path = str(tmp_path / f"{dtype}-{seed}.db")
        db = VizodozAV(path, dim=2, dtype=dtype)
        ids = rng.sample(range(1, 3 * nodes), nodes)
        db.batch_insert_with_ids(ids, [[1, 2] if dtype == "u64" else [1.0, 2.0]] * nodes, [{}] * nodes)
        weights = {}
        for _ in range(edge_count):
            s = rng.choice(ids)
            t = s if rng.random() < 0.1 else rng.choice(ids)
            w, label = rng.choice([1.0, 0.5, 2.0, 0.0, -1.0, 1e-40, rng.uniform(0, 3)]), rng.choice("abc")
            db.link(s, t, label, w)
            weights[(s, t, label)] = as_f32(w)
        for gone in rng.sample(ids, 3):
            db.delete(gone)
        live = db.all_node_ids()
        # Stored order, with the exact weights (the Edge records hand them out rounded).
        out_edges = {u: [(e.target_id, weights[(u, e.target_id, e.label)]) for e in db.get_edges(u)] for u in live}
        subsets = [live] if nodes > 1000 else [live, sorted(rng.sample(live, rng.randint(1, len(live))))]
        for subset in subsets:
            want = [model(subset, out_edges) for _, _, model in ANALYTICS]
            assert analytics_answers(db, subset) == want, seed
        db.close()
        reader = VizodozAV(path, dim=2, dtype=dtype, access_mode="read_only")
        assert analytics_answers(reader, live) == [model(live, out_edges) for _, _, model in ANALYTICS], seed
        reader.close()


# ---- the path stages and sa_ppr against plain-Python models, on random graphs ----

def model_shortest_path(out, into, source, target, label):
    """The bidirectional search: the smaller frontier (the forward one on a tie) grows by a whole level in
    id order, the first discovery of a node fixes its parent, and the shortest meeting of a level wins,
    then the smallest meeting id."""
    if source == target:
        return [source]
    side, frontier, best = [{source: (0, None)}, {target: (0, None)}], [[source], [target]], None
    while best is None or side[0][frontier[0][0]][0] + side[1][frontier[1][0]][0] < best[0]:
        k = 0 if len(frontier[0]) <= len(frontier[1]) else 1
        grown, met = [], []
        for u in frontier[k]:
            for v in sorted({v for v, lab, *_ in (out if k == 0 else into).get(u, []) if label in (None, lab)}):
                if v not in side[k]:
                    side[k][v] = (side[k][u][0] + 1, u)
                    grown.append(v)
                if v in side[1 - k]:
                    met.append(v)
        for m in met:
            best = min(best or (math.inf, 0), (side[0][m][0] + side[1][m][0], m))
        frontier[k] = sorted(set(grown))
        if not frontier[k]:
            break
    if best is None:
        return None
    path, node = [], best[1]
    while node is not None:
        path.insert(0, node)
        node = side[0][node][1]
    node = side[1][best[1]][1]
    while node is not None:
        path.append(node)
        node = side[1][node][1]
    return path


def model_all_paths(out, source, target, depth, max_paths, labels, avoid):
    """Simple paths in depth-first order (edges by target, then label), ending at the first arrival at the
    target, at most `max_paths` of them; each as (nodes, weights)."""
    found = []

    def walk(nodes, weights):
        if nodes[-1] == target:
            found.append((list(nodes), list(weights)))
            return
        hop = len(weights)
        for t, label, w in (sorted(out.get(nodes[-1], [])) if hop < depth else []):
            if len(found) == max_paths:
                return
            if (labels and (hop >= len(labels) or labels[hop] != label)) or t in avoid or t in nodes:
                continue
            walk(nodes + [t], weights + [w])

    walk([source], [])
    return found


def total_order(x):
    """Sort key of a 32-bit float in the IEEE total order (-0.0 below 0.0)."""
    bits = struct.unpack("<i", struct.pack("<f", x))[0]
    return bits ^ 0x7FFFFFFF if bits < 0 else bits


def f32_product(weights):
    p = np.float32(1.0)
    for w in weights:
        p = np.float32(p * np.float32(w))
    return p


def model_path_rows(out, sources_, targets, depth, max_paths, labels, avoid, aggregate):
    rows = {}
    for s in sources_:
        for t in targets:
            paths = sorted(model_all_paths(out, s, t, depth, max_paths, labels, avoid), key=lambda p: p[0])
            if not paths:
                continue
            products = [f32_product(w) for _, w in paths]
            strength = np.float32(-0.0)
            for (_, w), p in zip(paths, products):
                if aggregate == "sum_product":
                    strength = np.float32(strength + p)
                elif aggregate == "average_weight":
                    strength = np.float32(strength + (np.float32(sum(np.float32(x) for x in w) / np.float32(len(w)))
                                                       if w else np.float32(1.0)))
            best = max(products, key=total_order)
            strength = {"max_product": best, "sum_product": strength,
                        "average_weight": np.float32(strength / np.float32(len(paths)))}[aggregate]
            representative = min(p for (p, _), q in zip(paths, products) if total_order(q) == total_order(best))
            row = dict(n=len(paths), path=representative, st=float(strength))
            if t in rows:  # a second source or a repeated target: counts add up, the better of each stays
                old = rows[t]
                row = dict(n=old["n"] + row["n"], path=min(old["path"], row["path"], key=lambda p: (len(p), p)),
                           st=max(old["st"], row["st"]))
            rows[t] = row
    return [dict(t=t, **rows[t]) for t in sorted(rows)]


def model_sa_ppr(out, live, seeds, depth=4, alpha=np.float32(0.15), per_node=64):
    """Four levels of spreading activation from seeds of score 1: a 0.15 share of every node's activation
    back to the seeds, the rest over its usable out-edges (the strongest 64) in proportion to their
    weights, negated over negative weights and edges labelled "inhibition"."""
    share = {s: np.float32(1.0) / np.float32(len(seeds)) for s in seeds}
    total = dict.fromkeys(seeds, np.float32(1.0))
    frontier = dict(total)
    for _ in range(depth):
        nxt = {}

        def add(node, amount):
            nxt[node] = np.float32(nxt.get(node, np.float32(0.0)) + amount)
            total[node] = np.float32(total.get(node, np.float32(0.0)) + amount)

        for node in sorted(frontier):
            a = frontier[node]
            if not a > 0:
                continue
            for s in sorted(share):
                add(s, np.float32(share[s] * np.float32(alpha * a)))
            energy = np.float32(np.float32(1.0 - alpha) * a)
            edges = [e for e in out.get(node, []) if e[2] != 0]
            edges = sorted(edges, key=lambda e: (-abs(e[2]), e[0], e[1]))[:per_node]
            if not edges:
                for s in sorted(share):
                    add(s, np.float32(share[s] * energy))
                continue
            weight_sum = np.float32(0.0)
            for _, _, w in edges:
                weight_sum = np.float32(weight_sum + np.float32(abs(w)))
            for t, label, w in edges:
                sign = -1 if label == "inhibition" or w < 0 else 1
                add(t, np.float32(sign * np.float32(energy * np.float32(np.float32(abs(w)) / weight_sum))))
        frontier = {k: v for k, v in nxt.items() if math.isfinite(v) and v > 0}
        if not frontier:
            break
    return {k: float(v) for k, v in total.items() if k in live}


def path_queries(rng, live):
    """(query, model arguments) pairs over random source sets, target lists, labels and limits."""
    for _ in range(12):
        sources_ = sorted(rng.sample(live, rng.randint(1, 3)))
        targets = [rng.choice(live) for _ in range(rng.randint(1, 4))]
        head = (f"MATCH (n) WITH _ AS q intersect q IDS [{', '.join(map(str, sources_))}] AS a WITH a AS s ")
        label = rng.choice([None, "a", "b"])
        yield (head + f"shortest_paths s TO [{', '.join(map(str, targets))}]" + (f" LABEL {label}" if label else "")
               + " AS p RETURN p.id AS t, path(p) AS path, depth(p) AS d, path_count(p) AS n",
               ("shortest", sources_, targets, label))
        depth, max_paths = rng.randint(0, 4), rng.randint(1, 4)
        labels = rng.choice([None, None, ["a"], ["a", "b"], ["b", "a", "inhibition"]])
        avoid = sorted(rng.sample(live, rng.randint(0, 2)))
        aggregate = rng.choice(["max_product", "sum_product", "average_weight"])
        yield (head + f"all_paths s TO [{', '.join(map(str, targets))}] DEPTH {depth} PATHS {max_paths} "
               f"AGGREGATE {aggregate}" + (f" LABELS [{', '.join(labels)}]" if labels else "")
               + (f" AVOID [{', '.join(map(str, avoid))}]" if avoid else "")
               + " AS p RETURN p.id AS t, path_count(p) AS n, path(p) AS path, path_strength(p) AS st",
               ("all", sources_, targets, depth, max_paths, labels, set(avoid), aggregate))
        yield (head + "sa_ppr s AS r RETURN r.id AS i, graph_score(r) AS g", ("sa_ppr", sources_))


def model_answer(args, out, into, live):
    if args[0] == "shortest":
        _, sources_, targets, label = args
        rows = {}
        for s in sources_:
            for t in targets:
                path = model_shortest_path(out, into, s, t, label)
                if path is not None:
                    old = rows.get(t)
                    rows[t] = dict(t=t, path=min(old["path"], path, key=lambda p: (len(p), p)) if old else path,
                                   n=old["n"] + 1 if old else 1)
        return [dict(r, d=len(r["path"]) - 1) for _, r in sorted(rows.items())]
    if args[0] == "all":
        return model_path_rows(out, *args[1:])
    return [dict(i=i, g=g) for i, g in sorted(model_sa_ppr(out, live, args[1]).items())]


def same_answer(got, want):
    return len(got) == len(want) and all(
        g.keys() == w.keys() and all(g[k] == pytest.approx(w[k], rel=1e-5, abs=1e-6) if isinstance(w[k], float)
                                     else g[k] == w[k] for k in w) for g, w in zip(got, want))


@pytest.mark.parametrize("dtype", ["f32", "f16", "u64"])
def test_path_stages_and_sa_ppr_agree_with_models_on_random_graphs(tmp_path, dtype):
    """Parallel edges under several labels, self-loops, negative and zero weights, replaced and removed
    edges and deleted nodes; the same answers from a read-only handle."""
    for seed in range(4):
        rng = random.Random(100 + seed)
        path = str(tmp_path / f"{dtype}-{seed}.db")
        db = VizodozAV(path, dim=2, dtype=dtype)
        ids = sorted(rng.sample(range(1, 80), 20))
        db.batch_insert_with_ids(ids, [[1, 2] if dtype == "u64" else [1.0, 2.0]] * len(ids), [{}] * len(ids))
        weights = {}
        for _ in range(80):
            s = rng.choice(ids)
            t = s if rng.random() < 0.1 else rng.choice(ids)
            key, w = (s, t, rng.choice(["a", "b", "inhibition"])), rng.choice([1.0, 0.5, 2.0, 0.25, -0.5, 0.0, 3.0])
            db.link(*key, w)
            weights[key] = as_f32(w)
        for key in rng.sample(sorted(weights), 5):
            db.unlink(*key)
            del weights[key]
        for gone in rng.sample(ids, 2):
            db.delete(gone)
        live = db.all_node_ids()
        out, into = {}, {}
        for (s, t, label), w in weights.items():
            if s in live and t in live:
                out.setdefault(s, []).append((t, label, w))
                into.setdefault(t, []).append((s, label))
        queries = list(path_queries(rng, live))
        answers = [[r.row for r in db.uql(q)] for q, _ in queries]
        for (query, args), got in zip(queries, answers):
            assert same_answer(got, model_answer(args, out, into, set(live))), query
        db.close()
        reader = VizodozAV(path, dim=2, dtype=dtype, access_mode="read_only")
        assert [[r.row for r in reader.uql(q)] for q, _ in queries] == answers
        reader.close()
