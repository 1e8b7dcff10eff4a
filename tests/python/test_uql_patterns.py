"""MATCH pattern search checked against a plain-Python model of its matches, and node ids in pattern
filters."""

import pytest

from vizodozav import VizodozAV


def ids_of(rows):
    return sorted(tuple(sorted((k, v["id"]) for k, v in r.row.items())) for r in rows)


# ---- node ids in pattern filters ----

def test_id_in_a_node_filter_names_that_node_only(db_path):
    # A negative number is no node id: read as an unsigned id it would name a node above 2^63-1.
    big = 2 ** 63 + 5
    d = VizodozAV(db_path, dim=1)
    d.insert_with_id(big, [1.0], {"w": 1})
    small = 7
    d.insert_with_id(small, [1.0], {"w": 2})
    d.link(small, big, "r")
    d.link(big, small, "r")
    wrapped = big - 2 ** 64
    for q in [f"MATCH (a {{id: {wrapped}}}) RETURN a",
              f"MATCH (a {{id: {wrapped}}})-[:r]->(b) RETURN a, b",
              f"MATCH (b)-[:r]->(a {{id: {wrapped}}}) RETURN a, b",
              f"MATCH (a {{$or: [{{id: {wrapped}}}, {{id: -1}}]}}) RETURN a",
              f"OPTIONAL MATCH (a {{id: {wrapped}}})-[:r]->(b) RETURN a, b",
              f"MATCH (a) WHERE a.id == {wrapped} RETURN a"]:
        assert d.uql(q) == [], q
    # The ids that can be written still name their nodes.
    assert ids_of(d.uql(f"MATCH (a {{id: {small}}})-[:r]->(b) RETURN a, b")) == [(("a", small), ("b", big))]
    assert ids_of(d.uql(f"MATCH (a)-[:r]->(b {{id: {small}}}) RETURN a, b")) == [(("a", big), ("b", small))]
    d.close()


def test_optional_match_from_an_id_answers_above_the_step_budget(db_path):
    # More nodes than the step budget: a walk that tried every node as a start would fail.
    d = VizodozAV(db_path, dim=1)
    ids = d.batch_insert([[1.0]] * 100_010, [{"w": i} for i in range(100_010)])
    d.link(ids[7], ids[9], "r")
    cases = [
        (f"(a {{id: {ids[7]}}})-[:r]->(b)", [(("a", ids[7]), ("b", ids[9]))]),
        (f"(a {{id: {ids[8]}}})-[:r]->(b)", [(("a", ids[8]),)]),
        (f"(a {{w: 8, id: {ids[8]}}})-[:r]->(b)", [(("a", ids[8]),)]),
        (f"(a {{id: {ids[8]}, w: 7}})-[:r]->(b)", []),
        (f"(a {{id: {10 ** 9}}})-[:r]->(b)", []),
    ]
    for pattern, want in cases:
        assert ids_of(d.uql(f"OPTIONAL MATCH {pattern} RETURN a, b")) == want, pattern
    plan = d.uql(f"EXPLAIN OPTIONAL MATCH (a {{id: {ids[7]}}})-[:r]->(b) RETURN a, b")[0].row["plan"]["payload"]
    assert plan["access_path"]["kind"] == "primary_key" and plan["reversed"] is False
    d.close()


def test_first_node_filter_answers_above_the_step_budget(db_path):
    # More nodes than the step budget. A filter on the first node that no index answers, or that an
    # index answers with every node, must not make the walk try every node: the same query answers
    # with the filter in WHERE or at the other end.
    d = VizodozAV(db_path, dim=1)
    ids = d.batch_insert([[1.0]] * 100_010, [{"z": i % 3, "k": "p"} for i in range(100_010)])
    d.create_index("k")
    for i in range(40):
        d.link(ids[i], ids[i + 1], "r")
    d.link(ids[50], ids[51], "s")
    want = [(("a", ids[i]), ("b", ids[i + 1])) for i in range(40) if i % 3 == 1]
    forms = ["MATCH (a {z: 1})-[:r]->(b) RETURN a, b",
             "MATCH (a {k: 'p', z: 1})-[:r]->(b) RETURN a, b",
             "MATCH (b)<-[:r]-(a {z: 1}) RETURN a, b",
             "MATCH (a)-[:r]->(b) WHERE a.z == 1 RETURN a, b",
             "MATCH (a {z: 1})-[:r|s*1..1]->(b) WHERE b.z != 9 RETURN a, b"]
    for q in forms:
        assert ids_of(d.uql(q)) == want, q
    # The rows come in the order of a walk over every node.
    rows = d.uql("MATCH (a {z: 1})-[:r]->(b) RETURN a, b")
    assert [r.row["a"]["id"] for r in rows] == [ids[i] for i in range(40) if i % 3 == 1]
    plan = d.uql("EXPLAIN MATCH (a {z: 1})-[:r]->(b) RETURN a, b")[0].row["plan"]["payload"]
    assert plan["access_path"] == {"kind": "edge_label_index", "labels": ["r"]}
    assert plan["estimated_rows"] == 40
    d.close()


# ---- pattern search against a model ----
#
# The model: a node pattern tests its filter; a variable named twice must bind the same node; an edge
# pattern without a range steps over one edge (one match per edge, so two edges to the same node give two
# matches, and a both-ways step lists the out-edges and then the in-edges); a range walks paths that pass
# no node twice, the start included, and each path end is a match of its own.

def model_matches(payloads, edges, pattern, where=None):
    nodes, steps = pattern
    out_of = {n: [] for n in payloads}
    into = {n: [] for n in payloads}
    for s, t, label in edges:
        out_of[s].append((t, label))
        into[t].append((s, label))

    def neighbours(n, labels, direction):
        found = []
        if direction in ("out", "both"):
            found += [t for t, label in out_of[n] if not labels or label in labels]
        if direction in ("in", "both"):
            found += [s for s, label in into[n] if not labels or label in labels]
        return found

    def passes(n, flt):
        return flt is None or all(n == v if k == "id" else payloads[n].get(k) == v for k, v in flt.items())

    rows = []

    def at(pos, n, bound):
        var, flt = nodes[pos]
        if not passes(n, flt) or bound.get(var, n) != n:
            return
        bound = {**bound, var: n}
        if pos == len(steps):
            if where is None or where(bound, payloads):
                rows.append(tuple(sorted(bound.items())))
            return
        labels, direction, hops = steps[pos]
        if hops is None:
            for m in neighbours(n, labels, direction):
                at(pos + 1, m, bound)
            return

        def walk(cur, walked, on_path):
            if walked >= hops[0]:
                at(pos + 1, cur, bound)
            if walked < hops[1]:
                for m in neighbours(cur, labels, direction):
                    if m not in on_path:
                        walk(m, walked + 1, on_path | {m})

        walk(n, 0, {n})

    for n in payloads:
        at(0, n, {})
    return sorted(rows)


def pattern_text(pattern):
    nodes, steps = pattern

    def node(var, flt):
        return f"({var} {{{', '.join(f'{k}: {v}' for k, v in flt.items())}}})" if flt else f"({var})"

    text = node(*nodes[0])
    arrows = {"out": ("-[", "]->"), "in": ("<-[", "]-"), "both": ("-[", "]-")}
    for (labels, direction, hops), nxt in zip(steps, nodes[1:]):
        inner = (":" + "|".join(labels) if labels else "") + (f"*{hops[0]}..{hops[1]}" if hops else "")
        left, right = arrows[direction]
        text += left + inner + right + node(*nxt)
    return text


def model_graph():
    # Node i+1 for payload i; node 1 is a hub whose long out-list holds two edges to some of its targets.
    import random
    rng = random.Random(5)
    payloads = {i: {"w": rng.randint(0, 4), "g": rng.randint(0, 2)} for i in range(1, 91)}
    edges = set()
    for t in range(2, 91):
        edges.add((1, t, "r"))
        if t % 3 == 0:
            edges.add((1, t, "s"))
    for _ in range(160):
        edges.add((rng.randint(1, 90), rng.randint(1, 90), rng.choice("rst")))
    return payloads, sorted(edges)


def pattern_cases(hub_target):
    n, e = (lambda v, f=None: (v, f)), (lambda labels=(), d="out", hops=None: (list(labels), d, hops))
    return [
        ([n("a")], []),
        ([n("a", {"g": 1}), n("b")], [e()]),
        ([n("a"), n("b", {"w": 3})], [e(d="in")]),
        ([n("a", {"id": hub_target}), n("b")], [e(d="in")]),
        ([n("a", {"id": hub_target}), n("b")], [e(("s",), "both")]),
        ([n("a"), n("b", {"id": hub_target})], [e(("r", "s"), "out")]),
        ([n("a", {"w": 0}), n("b"), n("c", {"g": 2})], [e(("t",), "out"), e(d="in")]),
        ([n("a"), n("b"), n("a")], [e(("s", "t")), e(("s", "t"))]),
        ([n("a", {"g": 0}), n("b"), n("c"), n("a")], [e(), e(), e()]),
        ([n("a"), n("a")], [e(d="both")]),
        ([n("a", {"w": 1}), n("b", {"g": 1})], [e(("t",), "both", (1, 3))]),
        ([n("a", {"w": 2}), n("b")], [e(("s",), "in", (0, 2))]),
        ([n("a", {"id": 1}), n("b", {"w": 4})], [e(("r", "t"), "out", (2, 3))]),
        ([n("a", {"g": 2}), n("b"), n("c", {"w": 1})], [e(("t",), "out", (1, 2)), e(("s",), "in")]),
    ]


WHERES = [
    (None, None),
    ("a.w > b.w", lambda b, p: p[b["a"]]["w"] > p[b["b"]]["w"]),
    ("b.id == 4 OR a.g == 1", lambda b, p: b["b"] == 4 or p[b["a"]]["g"] == 1),
]


@pytest.mark.parametrize("dtype, indexed, reopen", [
    ("f32", False, False), ("f32", True, False), ("f16", True, True), ("u64", False, True)])
def test_pattern_search_agrees_with_the_model(model_store, dtype, indexed, reopen):
    payloads, edges = model_graph()
    d = model_store(dtype, payloads, edges, "g" if indexed else None, "w" if indexed else None, reopen)
    hub_target = 9  # a target of two hub edges (r and s)
    for pattern in pattern_cases(hub_target):
        text = "MATCH " + pattern_text(pattern)
        variables = {v for v, _ in pattern[0]}
        for where, check in WHERES:
            if where and not {"a", "b"} <= variables:
                continue
            want = [tuple((v, n) for v, n in row) for row in model_matches(payloads, edges, pattern, check)]
            query = text + (f" WHERE {where}" if where else "")
            assert ids_of(d.uql(query + " RETURN *")) == want, query
            assert d.uql(query + " RETURN count(*) AS c")[0].row["c"] == len(want), query
            prepared = d.prepare_uql(query.replace(" 4 ", " $x ") + " RETURN *")
            params = {"x": 4} if prepared.parameter_names() else {}
            assert ids_of(d.execute_prepared_uql(prepared, params)) == want, query
    d.close()
