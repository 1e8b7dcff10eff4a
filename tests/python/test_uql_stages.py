"""WITH stage pipelines from `uql`: every stage kind, the query-level WHERE and RANK after the stages,
scalar aliases in RETURN expressions, DISTINCT and ORDER BY on the stage road, aggregation."""

import pytest

from vizodozav import VizodozAV

EXEC = "查询执行错误 (Query execution error): "


@pytest.fixture
def db(db_path):
    d = VizodozAV(db_path, dim=3)
    d.uql_mut('CREATE (a {name: "Alice", age: 30, cat: "x"})-[:knows]->(b {name: "Bob", age: 20, cat: "y"}), '
              '(c {name: "Cy", age: 41, cat: "x"})')
    d.link(1, 3, "knows")
    d.link(2, 3, "knows")
    yield d
    d.close()


def test_every_stage_kind_runs(db):
    cases = {
        "MATCH (n) WITH _ AS n pagerank n AS r RETURN r.name, graph_score(r) AS s": 3,
        "MATCH (n) WITH _ AS n wcc n AS r RETURN r.name, community(r) AS c": 3,
        "MATCH (n) WITH _ AS n degree n AS r RETURN r": 3,
        "MATCH (n) WITH _ AS n label_propagation n AS r RETURN r": 3,
        "MATCH (n) WITH _ AS n leiden n AS r RETURN r": 3,
        "MATCH (a {id: 1}) WITH _ AS n sa_ppr n AS r RETURN r": 3,
        "MATCH (a {id: 1}) WITH _ AS s EXPAND s OUTGOING [:knows*1..2] AS f RETURN f": 2,
        "MATCH (a {id: 1}) WITH _ AS s shortest_paths s TO [3] AS t RETURN t, path(t) AS p": 1,
        "MATCH (a {id: 1}) WITH _ AS s all_paths s TO [3] DEPTH 3 PATHS 5 AGGREGATE max_product AS t RETURN t": 1,
        "MATCH (a {id: 1}) WITH _ AS s union s IDS [2, 2] AS t RETURN t": 2,
        "MATCH (n) WITH _ AS s except s IDS [2] AS t RETURN t": 2,
        "MATCH (a {id: 1}) WITH _ AS s iterate s EXPAND OUTGOING [:knows*1..1] TIMES 3 AS t RETURN t": None,
        "SEARCH VECTOR [1, 0, 0] TOP 2 WITH _ AS s EXPAND s OUTGOING [:knows*1..1] AS f RETURN f": None,
    }
    for q, n in cases.items():
        rows = db.uql(q)
        if n is not None:
            assert len(rows) == n, q
    path = db.uql("MATCH (a {id: 1}) WITH _ AS s shortest_paths s TO [3] AS t RETURN path(t) AS p")[0].row["p"]
    assert path == [1, 3]


def test_query_level_where_and_rank_after_stages_apply(db):
    # Before, both were dropped and every row came back.
    rows = db.uql("FIND {cat: 'x'} AS s WHERE s.age > 35 RETURN s.name AS n")
    assert [r.row["n"] for r in rows] == ["Cy"]
    rows = db.uql("MATCH (n) AS s RANK s BY VECTOR [1, 0, 0] TOP 1 RETURN s")
    assert len(rows) == 1


def test_scalar_aliases_distinct_and_group_order(db):
    rows = db.uql("MATCH (n) WITH _ AS p WITH p, p.age AS sc RETURN sc * 2 AS d ORDER BY p.age")
    assert [r.row["d"] for r in rows] == [40.0, 60.0, 82.0]  # the alias, not twice the node id
    assert [r.row["cat"] for r in db.uql("MATCH (n) WITH _ AS s RETURN DISTINCT s.cat ORDER BY s.cat")] == ["x", "y"]
    rows = db.uql("MATCH (n) WITH _ AS s RETURN s.cat AS c, count(*) AS k ORDER BY s.cat DESC")
    assert [(r.row["c"], r.row["k"]) for r in rows] == [("y", 1), ("x", 2)]
    rows = db.uql("MATCH (n) WITH _ AS s WHERE s.age > 100 RETURN count(*) AS k, sum(s.age) AS t")
    assert [r.row for r in rows] == [{"k": 0, "t": None}]


def test_stage_errors(db):
    with pytest.raises(RuntimeError) as e:
        db.uql("MATCH (n) WITH _ AS s union s IDS [1, 99] AS t RETURN t")
    assert str(e.value) == EXEC + "集合运算节点 99 不存在 (Set operation node 99 does not exist)"
    with pytest.raises(RuntimeError) as e:
        db.uql("MATCH (n) WITH _ AS x EXPAND x OUTGOING [:knows*1..1] AS a RETURN a, x")
    assert "RETURN 节点变量 x 不是当前 NodeSet a" in str(e.value)


def test_explain_and_analyze(db):
    for q in ("MATCH (a)-[:knows]->(b) RETURN b.name", "MATCH (n) WITH _ AS s RETURN s.age * 2 AS d",
              "MATCH (n) WITH _ AS s RETURN s.cat, count(*) AS k", "FIND {cat: 'x'} RETURN _"):
        rows = db.uql("EXPLAIN " + q)
        assert len(rows) == 1 and list(rows[0].row) == ["plan"]
        plan = rows[0].row["plan"]
        assert plan["id"] == 0 and plan["num_edges"] == 0
        assert list(plan["payload"]) == sorted(plan["payload"])
        assert plan["payload"]["analyze"] is False
        analysed = db.uql("EXPLAIN ANALYZE " + q)[0].row["plan"]["payload"]
        assert analysed["analyze"] is True and analysed["elapsed_ms"] >= 0
        assert analysed["actual_rows"] == len(db.uql(q))
    with pytest.raises(RuntimeError) as e:
        db.uql("EXPLAIN ANALYZE MATCH (n) WITH _ AS s union s IDS [77] AS t RETURN t")
    assert "集合运算节点 77 不存在" in str(e.value)


@pytest.mark.parametrize("entry", ["FIND {cat: 'x'}", "MATCH (n)"])
def test_expand_then_rank_answers_on_an_empty_store(db_path, entry):
    # On an empty store the plain expansion and the fused expand-and-rerank tie at cost 0 and the plain one
    # is planned; the RANK right after it still brings its own vector, so the query answers like the fused
    # plan it gets on a non-empty store, instead of failing for want of a SEARCH vector.
    q = f"{entry} WITH _ AS a EXPAND a OUTGOING [*1..2] AS b RANK b BY VECTOR [1, 0, 0] TOP 3 RETURN b"
    d = VizodozAV(db_path, dim=3)
    stages = d.uql("EXPLAIN " + q)[0].row["plan"]["payload"]["pipeline_stages"]
    assert [s["operator"] for s in stages][2] == "graph_expand_serial"
    assert d.uql(q) == []
    d.insert([1.0, 0.0, 0.0], {"cat": "x"})
    d.insert([0.0, 1.0, 0.0], {"cat": "x"})
    d.link(1, 2, "knows")
    assert [r.row["b"]["id"] for r in d.uql(q)] == [2]
    d.close()


@pytest.mark.parametrize("first", [
    "MATCH (n) WITH _ AS b RANK b BY VECTOR [1, 0] TOP 4",
    "SEARCH VECTOR [1, 0] TOP 5 WITH _ AS a EXPAND a [*0..0] AS b RANK b BY VECTOR [1, 0] TOP 4",
])
def test_rank_after_a_rank_is_applied(db_path, first):
    # The second RANK follows a stage already in exact similarity order and is planned as
    # rank_already_ordered; it must still rank by its own vector and keep its own top k, as it does when
    # a WITH separates the two.
    d = VizodozAV(db_path, dim=2)
    for v in ([1.0, 0.0], [0.9, 0.1], [0.5, 0.5], [0.1, 0.9], [0.0, 1.0]):
        d.insert(v, {})
    q = first + " RANK b BY VECTOR [0, 1] TOP 2 RETURN b"
    stages = d.uql("EXPLAIN " + q)[0].row["plan"]["payload"]["pipeline_stages"]
    assert stages[-1]["operator"] == "rank_already_ordered"
    separated = first + " WITH b RANK b BY VECTOR [0, 1] TOP 2 RETURN b"
    assert [r.row["b"]["id"] for r in d.uql(q)] == [r.row["b"]["id"] for r in d.uql(separated)] == [4, 3]
    d.close()


def test_a_with_item_naming_the_rows_returns_their_node(db):
    # Every name one WITH gives the set, and the input's name kept by a per-node analytics stage, are
    # names of the rows: RETURN gives the node, as for the set's own name, not its id as a number or an
    # error.
    node_of = {r.row["s"]["id"]: r.row["s"] for r in db.uql("MATCH (n) WITH _ AS s RETURN s")}
    for q in ("MATCH (n) WITH _ AS a WITH a AS b, a AS c RETURN b, c",
              "MATCH (n) WITH _ AS c, _ AS b RETURN b, c",
              "MATCH (n) WITH _ AS c WITH c, c AS b RETURN b, c",
              "MATCH (n) WITH _ AS c, _ AS b WITH b, c AS z RETURN b, z AS c",
              "MATCH (n) WITH _ AS a WITH a AS b, a AS c RETURN b, c AS c ORDER BY c.age",
              "MATCH (n) WITH _ AS a wcc a AS b WITH b, a AS c RETURN b, c",
              "MATCH (n) WITH _ AS b wcc b AS x WITH x, b AS c RETURN x AS b, c"):
        rows = [r.row for r in db.uql(q)]
        assert len(rows) == 3, q
        for row in rows:
            assert row["c"] == row["b"] == node_of[row["b"]["id"]], q
    rows = db.uql("MATCH (n) WITH _ AS a wcc a AS b WITH a, community(b) AS k RETURN a, k ORDER BY a.age")
    assert [(r.row["a"]["id"], r.row["k"]) for r in rows] == [(2, 1), (1, 1), (3, 1)]
    # Grouped: the group column holds the node; the key (the node id) and the counts are unchanged.
    rows = db.uql("MATCH (n) WITH _ AS a WITH a AS b, a AS c RETURN c, count(*) AS k, collect(c) AS l")
    assert [(r.row["c"], r.row["k"], r.row["l"]) for r in rows] == [(node_of[i], 1, [i]) for i in (1, 2, 3)]
    # In expressions the name still reads the row's id, like the set's own name.
    rows = db.uql("MATCH (n) WITH _ AS a WITH a AS b, a AS c WHERE c == 2 RETURN c + 1 AS d, b + 1 AS e")
    assert [r.row for r in rows] == [{"d": 3.0, "e": 3.0}]


def _alias_chain(stages, ops):
    """WITH stages each adding `ops` levels of `+ 1` to the previous alias; the last alias is x{stages}."""
    return "MATCH (n) WITH _ AS s WITH s.age AS x0 " + " ".join(
        f"WITH x{i}{' + 1' * ops} AS x{i + 1}" for i in range(stages))


def _alias_doubling(stages):
    """WITH stages each doubling the previous alias: x{k} stands for an expression of 2^(k+1) - 1 nodes."""
    return "MATCH (n) WITH _ AS s WITH s.age AS x0 " + " ".join(
        f"WITH x{i} + x{i} AS x{i + 1}" for i in range(stages))


@pytest.mark.parametrize("query", [
    # Nested 40000 levels deep once substituted: evaluating it overflowed the stack and crashed.
    _alias_chain(400, 100) + " RETURN x400 AS z",
    # Doubled at every stage: 2^18 - 1 nodes here, and a few more stages ran out of time and memory.
    _alias_doubling(17) + " RETURN x17 AS z",
    # Each alias within the bounds, but combined past them where they are used.
    _alias_doubling(15) + " WHERE x15 + x15 > 0 RETURN x15 AS z",
    _alias_doubling(15) + " RETURN x15 + x15 AS z",
    _alias_doubling(15) + " RETURN sum(x15 + x15) AS z",
    _alias_doubling(15) + " RETURN x15 AS z ORDER BY x15 + x15",
], ids=["deep", "doubled", "where", "return", "aggregate", "order-by"])
def test_alias_expressions_past_the_substitution_bounds_are_refused(db, query):
    with pytest.raises(RuntimeError) as e:
        db.uql(query)
    assert str(e.value) == EXEC + ("代入 WITH 别名后的表达式超过上限（2048 层或 100000 个节点） (Expression exceeds 2048 "
                                   "levels or 100000 nodes once WITH aliases are substituted)")


def test_alias_expressions_within_the_substitution_bounds_answer(db):
    ages = sorted(r.row["a"] for r in db.uql("MATCH (n) RETURN n.age AS a"))
    # 20 stages of 100 levels: 2001 levels deep.
    rows = db.uql(_alias_chain(20, 100) + " WHERE x20 > 0 RETURN x20 AS z ORDER BY x20")
    assert [r.row["z"] for r in rows] == [a + 2000.0 for a in ages]
    # 2^16 - 1 nodes, combined with a literal where it is used.
    rows = db.uql(_alias_doubling(15) + " RETURN x15 + 1 AS z, count(*) AS k ORDER BY x15")
    assert sorted((r.row["z"], r.row["k"]) for r in rows) == [(a * 32768.0 + 1, 1) for a in ages]



@pytest.mark.parametrize("entry", ["MATCH (n {i: 1})", "FIND {i: 1}"])
@pytest.mark.parametrize("between, want", [
    ("", [3, 4]),
    ("WITH b ", [3, 4]),
    ("WHERE b.i > 2 ", [3, 4]),
    ("WHERE b.i < 4 ", [3, 2]),
    ("WITH b WHERE b.i < 4 WITH b ", [3, 2]),
])
def test_rank_after_an_expansion_brings_its_own_vector(db_path, entry, between, want):
    # The RANK rescores every row with its own vector, so it needs no SEARCH vector, whatever filters or
    # identity WITHs stand between it and the expansion. Before, only a RANK right after the expansion
    # answered; with anything between, the query failed for want of a SEARCH vector.
    d = VizodozAV(db_path, dim=2)
    for i, v in enumerate(([0.0, 1.0], [0.0, 1.0], [1.0, 0.1], [1.0, 0.5]), 1):
        assert d.insert(v, {"i": i}) == i
    for target in (2, 3, 4):
        d.link(1, target, "knows")
    q = (f"{entry} WITH _ AS a EXPAND a OUTGOING [*1..1] AS b {between}RANK b BY VECTOR [1, 0] TOP 2 "
         "RETURN b.i AS i, similarity(b) AS s ORDER BY similarity(b) DESC")
    rows = [r.row for r in d.uql(q)]
    assert [r["i"] for r in rows] == want
    assert rows[0]["s"] == pytest.approx(1 / (1 + 0.1 ** 2) ** 0.5, rel=1e-6)
    # A stage that reads the similarity the rows carry still has none to read.
    with pytest.raises(RuntimeError) as e:
        d.uql(f"{entry} WITH _ AS a EXPAND a OUTGOING [*1..1] AS b WHERE similarity(b) > 0 "
              "RANK b BY VECTOR [1, 0] TOP 2 RETURN b")
    assert "Pipeline has no query vector for similarity()" in str(e.value)
    d.close()


@pytest.mark.parametrize("tail", [
    "WHERE similarity(t) > 0.5 RETURN t.i AS i, similarity(t) AS m ORDER BY t.i",
    "RETURN t.i AS i, similarity(t) AS m ORDER BY similarity(t) DESC, t.i",
])
def test_similarity_after_an_expansion_survives_an_exhausted_optimizer(db_path, tail):
    # 130 identity WITHs use up the optimizer's 128 memo groups, so the expansion is planned by the
    # fallback; its rows must still be rescored against the SEARCH vector, not read as null similarity.
    d = VizodozAV(db_path, dim=2)
    for i in range(8):
        d.insert([1.0, float(i % 3)], {"i": i})
    for i in range(1, 8):
        d.link(i, i + 1, "k")
    answers = []
    for pad in (0, 130):
        q = "SEARCH VECTOR [1, 0] TOP 3 WITH _ AS s" + " WITH s" * pad + " EXPAND s OUTGOING [*1..1] AS t " + tail
        plan = d.uql("EXPLAIN " + q)[0].row["plan"]["payload"]
        assert plan["optimizer_status"] == ("fallback" if pad else "complete")
        answers.append([r.row for r in d.uql(q)])
    assert answers[0] and all(r["m"] is not None for r in answers[0])
    assert answers[1] == answers[0]
    # Without a SEARCH vector both plans refuse the query instead of answering with null similarities.
    for pad in (0, 130):
        with pytest.raises(RuntimeError) as e:
            d.uql("MATCH (n) WITH _ AS s" + " WITH s" * pad + " EXPAND s OUTGOING [*1..1] AS t " + tail)
        assert "Pipeline has no query vector for similarity()" in str(e.value)
    d.close()

@pytest.mark.parametrize("stage", ["pagerank", "wcc", "degree", "label_propagation", "leiden"])
def test_the_input_name_of_a_per_node_analytics_stage_returns_its_node(db, stage):
    # The stage gives each input node its own row and its input's name reads that row (n.name answers);
    # named bare it is the row's node as well: right after the stage, after an identity WITH n (which
    # the plan drops) and inside aggregates. Before, these were refused as not naming the current set.
    node_of = {r.row["s"]["id"]: r.row["s"] for r in db.uql("MATCH (n) WITH _ AS s RETURN s")}
    head = f"MATCH (x) WITH _ AS n {stage} n AS r "
    rows = [r.row for r in db.uql(head + "RETURN n, r, n.name AS name")]
    assert sorted(row["n"]["id"] for row in rows) == [1, 2, 3]
    for row in rows:
        assert row["n"] == row["r"] == node_of[row["n"]["id"]] and row["name"] == row["n"]["payload"]["name"]
    rows = [r.row for r in db.uql(head + "WITH n RETURN n ORDER BY n.age")]
    assert [row["n"] for row in rows] == [node_of[i] for i in (2, 1, 3)]
    rows = [r.row for r in db.uql(head + "RETURN count(n) AS c, collect(n) AS l")]
    assert rows == [{"c": 3, "l": [1, 2, 3]}]


REPLACING_STAGES = [
    "EXPAND b OUTGOING [*1..1] AS e",
    "sa_ppr b AS e",
    "all_paths b TO [3] DEPTH 2 PATHS 5 AGGREGATE max_product AS e",
    "shortest_paths b TO [3] AS e",
    "union b IDS [3] AS e",
    "iterate b EXPAND OUTGOING [*1..1] TIMES 2 AS e",
]


@pytest.mark.parametrize("names, stage", [
    *[("WITH _ AS a, _ AS b", s) for s in REPLACING_STAGES],
    *[("WITH _ AS x wcc x AS b WITH b, x AS a", s) for s in REPLACING_STAGES],
    *[("WITH _ AS x intersect x IDS [1, 2, 3] AS b WITH b, x AS a", s) for s in REPLACING_STAGES],
    # In one segment an analytics stage comes after EXPAND and sa_ppr.
    *[("WITH _ AS a pagerank a AS b", s) for s in REPLACING_STAGES[2:]],
])
def test_another_name_of_the_rows_is_an_earlier_set_after_a_stage_that_replaces_them(db, names, stage):
    # `a` names the rows up to the stage; the stage's rows are other nodes (EXPAND gave 2 and 3 as `a`,
    # shortest_paths gave 3), so named bare afterwards it is refused as every earlier set's name is,
    # as a.name already was.
    q = f"MATCH (n) {names} {stage} "

    def error(tail):
        with pytest.raises(RuntimeError) as e:
            db.uql(q + tail)
        return str(e.value)

    assert error("RETURN a") == EXEC + "RETURN 节点变量 a 不是当前 NodeSet e (RETURN node variable a is not current NodeSet e)"
    assert error("RETURN DISTINCT a") == error("RETURN e, a")
    for tail in ("RETURN count(a) AS c", "RETURN collect(a) AS c"):
        assert error(tail) == EXEC + "未知管线别名 a"
    assert error("RETURN a.name") == EXEC + (
        "表达式变量 a 不是当前 NodeSet e；管线行只携带当前 NodeSet 的节点 (Expression variable a is not current "
        "NodeSet e; a pipeline row carries only the current NodeSet's node)")
    assert [r.row["e"]["id"] for r in db.uql(q + "RETURN e")]  # the stage itself answers


def _equal_bits(a, b):
    return sum(64 - bin(x ^ y).count("1") for x, y in zip(a, b))


@pytest.mark.parametrize("query", [
    [2 ** 24 + 1, 0],          # the smallest word a 32-bit float cannot hold
    [2 ** 53 - 1, 3],
    [2 ** 53, 3],
    [2 ** 40 + 12345, 7],
    [0, 2 ** 64 - 1],          # written as a float literal below: beyond the integer literals
    # Beyond 2^53 a double no longer holds every integer: these were taken as their neighbours.
    [2 ** 53 + 1, 3],
    [2 ** 63 - 1, 5],
    [2 ** 62 + 12345, 2 ** 60 + 1],
])
def test_word_vectors_in_queries_score_as_written(db_path, query):
    # Integer literals of a SEARCH or RANK vector are the words of a u64 store as written: every way of
    # asking ranks by the exact equal-bit count the Python-side search gives for the same words.
    words = {1: [2 ** 24 + 1, 0], 2: [2 ** 24, 0], 3: [2 ** 53 - 1, 3], 4: [2 ** 53, 3],
             5: [2 ** 40 + 12345, 7], 6: [2 ** 40 + 12344, 6], 7: [5, 2 ** 64 - 1],
             8: [2 ** 53 + 1, 3], 9: [2 ** 63 - 1, 5], 10: [2 ** 63 - 2, 5], 11: [2 ** 62 + 12345, 2 ** 60 + 1],
             12: [2 ** 62 + 12344, 2 ** 60]}
    d = VizodozAV(db_path, dim=2, dtype="u64")
    for i, w in words.items():
        d.insert_with_id(i, w, {})
    want = {i: _equal_bits(query, w) for i, w in words.items()}
    assert {h.id: h.score for h in d.search_exact(query, len(words))} == want
    text = "[%d, %s]" % (query[0], "18446744073709551616.0" if query[1] == 2 ** 64 - 1 else query[1])
    top = len(words)
    asks = {
        "search": f"SEARCH VECTOR {text} TOP {top} WITH _ AS a WITH a, similarity(a) AS s RETURN a.id AS i, s",
        "rank": f"MATCH (n) WITH _ AS a RANK a BY VECTOR {text} TOP {top} RETURN a.id AS i, similarity(a) AS s",
        "expand then rank": f"MATCH (n) WITH _ AS a EXPAND a [*0..0] AS b RANK b BY VECTOR {text} TOP {top} "
                            "RETURN b.id AS i, similarity(b) AS s",
    }
    for name, q in asks.items():
        got = {r.row["i"]: r.row["s"] for r in d.uql(q)}
        assert got == want, name
    ranked = sorted(want, key=lambda i: (-want[i], i))
    assert [r.row["n"]["id"] for r in d.uql(f"MATCH (n) RANK n BY VECTOR {text} TOP {top} RETURN n")] == ranked
    assert [r.row["_"]["id"] for r in d.uql(f"SEARCH VECTOR {text} TOP {top} RETURN _")] == ranked
    best = max(want.values())
    assert {r.row["a"]["id"] for r in d.uql(f"SEARCH VECTOR {text} TOP 1 AS a RETURN a")} <= \
        {i for i, s in want.items() if s == best}
    d.close()
