"""Query-language answers that must be right or refused, never plausibly wrong: aggregates over
computed expressions (with and without stages), expressions and scalar aliases naming an earlier row
set of a stage pipeline,
aggregate columns named like a group variable, the row cap of
aggregated queries, zero in ranges on every access path, integers above 2^63-1, prepared queries
that start from a bound id, and ORDER BY over names that RETURN leaves out."""

import math
from collections import Counter

import numpy as np
import pytest

from vizodozav import VizodozAV

EXEC = "查询执行错误 (Query execution error): "
LEGACY_SCALAR = EXEC + "非管线查询暂不支持标量 RETURN (Legacy query scalar RETURN is not supported)"


def earlier_set(var, current):
    return (EXEC + f"表达式变量 {var} 不是当前 NodeSet {current}；管线行只携带当前 NodeSet 的节点 "
            f"(Expression variable {var} is not current NodeSet {current}; a pipeline row carries only "
            f"the current NodeSet's node)")


def error_text(call):
    with pytest.raises(RuntimeError) as e:
        call()
    return str(e.value)


@pytest.fixture
def ages(db_path):
    d = VizodozAV(db_path, dim=2)
    for age in (50, 52, 1):
        d.insert([1.0, 0.0], {"age": age})
    yield d
    d.close()


# ---- aggregates over computed expressions ----

@pytest.mark.parametrize("item, staged", [
    ("count(a.age + 1)", 3),
    ("sum(a.age + 1)", 106.0),
    ("avg(a.age + 1)", 106.0 / 3),
    ("min(a.age + 1)", 2.0),
    ("max(a.age + 1)", 53.0),
    ("collect(a.age + 1)", [51.0, 53.0, 2.0]),
    ("DISTINCT count(a.age * 0)", 1),
    ("sum(coalesce(a.missing, a.age))", 103.0),
])
def test_aggregate_over_expression_answers_as_with_stages(ages, item, staged):
    # MATCH (a) binds each node once, so the aggregate over its rows answers as the staged one over the
    # node set does.
    rows = ages.uql(f"MATCH (a) WITH _ AS a RETURN {item} AS v")
    assert [r.row["v"] for r in rows] == [staged]
    if item.startswith("DISTINCT"):
        return  # without stages DISTINCT is not applied inside an aggregate, over a property neither
    assert [r.row["v"] for r in ages.uql(f"MATCH (a) RETURN {item} AS v")] == [staged]


def test_aggregates_over_properties_still_answer_without_stages(ages):
    row = ages.uql("MATCH (a) RETURN count(a.age) AS c, sum(a.age) AS s, min(a.age) AS lo, collect(a.age) AS l")
    assert [r.row for r in row] == [{"c": 3, "s": 103.0, "lo": 1.0, "l": [50, 52, 1]}]


# A diamond A->B->D, A->C->D, and E->A; C's price is null, D's qty a text, E has no age.
SHOP = {
    1: {"name": "A", "age": 50, "price": 2, "qty": 3},
    2: {"name": "B", "age": 52, "price": 1.5, "qty": 5},
    3: {"name": "C", "age": 1, "price": None, "qty": 2},
    4: {"name": "D", "age": 10, "price": 3, "qty": "x"},
    5: {"name": "E", "price": 4, "qty": 5},
}
SHOP_EDGES = [(1, 2), (1, 3), (2, 4), (3, 4), (5, 1)]


@pytest.fixture
def shop(db_path):
    d = VizodozAV(db_path, dim=2)
    for node_id, payload in SHOP.items():
        assert d.insert([1.0, 0.0], payload) == node_id
    for s, t in SHOP_EDGES:
        d.link(s, t, "r")
    yield d
    d.close()


# The matches of each pattern as the model sees them: one dict per row, variable -> payload (None when
# OPTIONAL MATCH leaves it unbound).
def edge_matches():
    return [{"a": SHOP[s], "b": SHOP[t]} for s, t in SHOP_EDGES]


def walks_from(start, lo, hi):
    rows, frontier = [], [start]
    for hops in range(1, hi + 1):
        frontier = [t for f in frontier for s, t in SHOP_EDGES if s == f]
        if hops >= lo:
            rows += [{"a": SHOP[start], "b": SHOP[t]} for t in frontier]
    return rows


def optional_matches():
    rows = []
    for a in SHOP:
        out = [{"a": SHOP[a], "b": SHOP[t]} for s, t in SHOP_EDGES if s == a]
        rows += out or [{"a": SHOP[a], "b": None}]
    return rows


def nodes(where=lambda p: True):
    return [{"_": p} for p in SHOP.values() if where(p)]


def prop(row, var, field):
    node = row[var]
    return None if node is None else node.get(field)


def number(row, var, field):
    v = prop(row, var, field)
    return float(v) if type(v) in (int, float) else None  # texts, bools, null and missing have no number


def calc(op, x, y):
    return None if x is None or y is None else float(op(x, y))


def coalesce(*values):
    return next((v for v in values if v is not None), None)


def model(func, values):
    present = [v for v in values if v is not None]
    nums = [v for v in present if type(v) in (int, float)]
    if func == "count":
        return len(present)
    if func == "collect":
        return present
    if func in ("sum", "avg"):
        s = -0.0
        for v in nums:
            s += v
        return s if func == "sum" else (s / len(nums) if nums else None)
    return (float(min(nums)) if func == "min" else float(max(nums))) if nums else None


def expected_rows(matches, group, columns):
    groups = {}
    for m in matches:
        groups.setdefault(group[1](m) if group else None, []).append(m)
    if not matches and group is None:
        groups[None] = []
    out = []
    for key, members in groups.items():
        row = {group[0]: key} if group else {}
        for column, (func, value) in columns.items():
            row[column] = model(func, [value(m) for m in members])
        out.append(row)
    return out


def comparable(v):
    # Kinds count (a count is an int, a sum a float, -0.0 is not 0.0); collected values are compared as a
    # multiset, since rows come in the order the search finds them.
    if isinstance(v, list):
        return Counter(comparable(x) for x in v)
    if isinstance(v, float):
        return ("float", v, math.copysign(1.0, v))
    return (type(v).__name__, v)


def b_age_plus_1(m):
    return calc(lambda x, y: x + y, number(m, "b", "age"), 1)


def b_price_qty(m):
    return calc(lambda x, y: x * y, number(m, "b", "price"), number(m, "b", "qty"))


def a_minus_b_age(m):
    return calc(lambda x, y: x - y, number(m, "a", "age"), number(m, "b", "age"))


A_NAME = ("a.name", lambda m: m["a"]["name"])
NO_MATCH = "MATCH (a {id: 99})-[:r]->(b) RETURN "


@pytest.mark.parametrize("query, matches, group, columns", [
    pytest.param("MATCH (a)-[:r]->(b) RETURN sum(b.age + 1) AS v", edge_matches(), None,
                 {"v": ("sum", b_age_plus_1)}, id="one variable"),
    pytest.param("MATCH (a)-[:r]->(b) RETURN sum(a.age * b.age) AS v", edge_matches(), None,
                 {"v": ("sum", lambda m: calc(lambda x, y: x * y, number(m, "a", "age"), number(m, "b", "age")))},
                 id="two variables"),
    pytest.param("MATCH (a)-[:r]->(b) RETURN a.name, sum(b.price * b.qty) AS v", edge_matches(), A_NAME,
                 {"v": ("sum", b_price_qty)}, id="grouped by another variable"),
    pytest.param("MATCH (a {id: 1})-[:r*1..2]->(b) RETURN count(b.age + 1) AS c, sum(b.age + 1) AS s, "
                 "collect(b.age + 1) AS l", walks_from(1, 1, 2), None,
                 {"c": ("count", b_age_plus_1), "s": ("sum", b_age_plus_1), "l": ("collect", b_age_plus_1)},
                 id="a node reached on two paths"),
    pytest.param(NO_MATCH + "count(b.age + 1) AS c, sum(b.age + 1) AS s, avg(b.age + 1) AS m, "
                 "min(b.age + 1) AS lo, max(b.age + 1) AS hi, collect(b.age + 1) AS l", [], None,
                 {c: (f, b_age_plus_1) for c, f in [("c", "count"), ("s", "sum"), ("m", "avg"), ("lo", "min"),
                                                    ("hi", "max"), ("l", "collect")]},
                 id="no matches"),
    pytest.param(NO_MATCH + "a.name, sum(b.age + 1) AS s", [], A_NAME, {"s": ("sum", b_age_plus_1)},
                 id="no matches, grouped"),
    pytest.param("MATCH (a)-[:r]->(b) RETURN count(b.price * b.qty) AS c, collect(b.price * b.qty) AS l, "
                 "avg(b.price * b.qty) AS m", edge_matches(), None,
                 {"c": ("count", b_price_qty), "l": ("collect", b_price_qty), "m": ("avg", b_price_qty)},
                 id="null, text or missing inside the expression"),
    pytest.param("MATCH (a)-[:r]->(b) RETURN min(a.age - b.age) AS lo, max(a.age - b.age) AS hi, "
                 "avg(a.age - b.age) AS m", edge_matches(), None,
                 {"lo": ("min", a_minus_b_age), "hi": ("max", a_minus_b_age), "m": ("avg", a_minus_b_age)},
                 id="min max avg"),
    pytest.param("MATCH (a)-[:r]->(b) RETURN sum(coalesce(b.qty, 0)) AS s, collect(coalesce(b.qty, b.name)) AS l, "
                 "count(b.age IS NULL) AS c, sum(b.age IS NULL) AS t", edge_matches(), None,
                 {"s": ("sum", lambda m: coalesce(prop(m, "b", "qty"), 0)),
                  "l": ("collect", lambda m: coalesce(prop(m, "b", "qty"), prop(m, "b", "name"))),
                  "c": ("count", lambda m: prop(m, "b", "age") is None),
                  "t": ("sum", lambda m: prop(m, "b", "age") is None)},
                 id="texts and truth values are counted and collected, never summed"),
    pytest.param("MATCH (a)-[:r]->(b) RETURN sum(b.age + 1)", edge_matches(), None,
                 {"Sum((b.age Add literal))": ("sum", b_age_plus_1)}, id="column of an item without alias"),
    pytest.param("OPTIONAL MATCH (a)-[:r]->(b) RETURN a.name, count(b.age + 1) AS c, sum(b.age + 1) AS s",
                 optional_matches(), A_NAME, {"c": ("count", b_age_plus_1), "s": ("sum", b_age_plus_1)},
                 id="optional match"),
    pytest.param("FIND {age: {$gt: 5}} RETURN sum(_.age * 2) AS s, collect(_.age - 50) AS l",
                 nodes(lambda p: p.get("age", 0) > 5), None,
                 {"s": ("sum", lambda m: calc(lambda x, y: x * y, number(m, "_", "age"), 2)),
                  "l": ("collect", lambda m: calc(lambda x, y: x - y, number(m, "_", "age"), 50))},
                 id="find"),
    pytest.param("FIND {age: {$gt: 5}} RETURN _.name, sum(_.price * _.qty) AS s",
                 nodes(lambda p: p.get("age", 0) > 5), ("_.name", lambda m: m["_"]["name"]),
                 {"s": ("sum", lambda m: calc(lambda x, y: x * y, number(m, "_", "price"), number(m, "_", "qty")))},
                 id="find, grouped"),
    pytest.param("SEARCH VECTOR [1, 0] TOP 5 RETURN sum(_.age + 1) AS s, count(_.price * 2) AS c", nodes(), None,
                 {"s": ("sum", lambda m: calc(lambda x, y: x + y, number(m, "_", "age"), 1)),
                  "c": ("count", lambda m: calc(lambda x, y: x * y, number(m, "_", "price"), 2))},
                 id="search"),
])
def test_aggregate_over_expression_without_stages(shop, query, matches, group, columns):
    # Each row of the match gives the expression's value, as ORDER BY evaluates it; the aggregate takes
    # the values of its group's rows.
    want = expected_rows(matches, group, columns)
    got = [r.row for r in shop.uql(query)]
    if group:
        got.sort(key=lambda r: r[group[0]])
        want.sort(key=lambda r: r[group[0]])
    assert [{k: comparable(v) for k, v in r.items()} for r in got] == \
        [{k: comparable(v) for k, v in r.items()} for r in want]


def test_aggregate_over_expression_takes_every_match(shop):
    # Per match, as over a property: D, reached through B and through C, counts twice. The staged form
    # aggregates over the node set instead: each node once, the start included.
    q = "MATCH (a {id: 1})-[:r*1..2]->(b) "
    assert [r.row for r in shop.uql(q + "RETURN sum(b.age) AS s, sum(b.age + 1) AS t, count(*) AS n")] == [
        {"s": 73.0, "t": 77.0, "n": 4}]
    assert [r.row for r in shop.uql(q + "WITH _ AS b RETURN sum(b.age + 1) AS t")] == [{"t": 117.0}]


@pytest.mark.parametrize("query", [
    "MATCH (a)-[:r]->(b) RETURN a.age * b.age",
    "MATCH (a)-[:r]->(b) RETURN a.age + 1, count(*)",
    "MATCH (a)-[:r]->(b) RETURN b.age + 1 AS v, sum(b.age + 1) AS s",
    "MATCH (a {id: 99})-[:r]->(b) RETURN a.age + 1, count(*)",
    "OPTIONAL MATCH (a)-[:r]->(b) RETURN coalesce(b.age, 0)",
    "FIND {age: {$gt: 5}} RETURN _.age * 2, sum(_.age)",
    "SEARCH VECTOR [1, 0] TOP 5 RETURN _.age + 1",
])
def test_computed_item_outside_an_aggregate_is_still_refused(shop, query):
    assert error_text(lambda: shop.uql(query)) == LEGACY_SCALAR


@pytest.mark.parametrize("query, name", [
    ("FIND {age: {$gt: 5}} RETURN sum(age * 2) AS s", "age"),
    ("FIND {age: {$gt: 5}} RETURN _.name, count(coalesce(price, _.qty)) AS c", "price"),
])
def test_find_aggregate_over_a_bare_name_is_refused(shop, query, name):
    # A FIND row has no variable of that name: the expression would be null in every row, and the sum
    # -0.0, as if no node had a value.
    assert error_text(lambda: shop.uql(query)) == EXEC + (
        f"FIND 聚合中的裸标识符 `{name}` 不是属性；请写 `_.{name}` "
        f"(Bare identifier `{name}` is not a FIND property; use `_.{name}`)")


# ---- stage rows and earlier aliases ----

@pytest.fixture
def chain(db_path):
    d = VizodozAV(db_path, dim=2)
    for name in ("A", "B", "C", "D"):
        d.insert([1.0, 0.0], {"name": name, "k": 1})
    d.link(1, 2, "r")
    d.link(2, 3, "r")
    d.link(4, 3, "r")
    yield d
    d.close()


EXPANDED = "MATCH (x) WITH _ AS a EXPAND a OUTGOING [*1..2] AS b "


@pytest.mark.parametrize("tail, var", [
    ('WHERE a.name == "A" RETURN b.name', "a"),
    ("RETURN a.name, b.name", "a"),
    ("RETURN b.name ORDER BY a.name", "a"),
    ("RETURN b.name, a.k + 1 AS n", "a"),
    ("RETURN count(a.name) AS c", "a"),
    ("RETURN b.name, depth(a) AS d", "a"),
    ("WHERE a MATCHES {name: 'A'} RETURN b", "a"),
    ("WITH a.name AS n RETURN n", "a"),
    ("WITH a, b RETURN b", "a"),
])
def test_expression_naming_an_earlier_set_is_refused(chain, tail, var):
    # Rows of b carry only b's node: reading a there would silently give b's values.
    assert error_text(lambda: chain.uql(EXPANDED + tail)) == earlier_set(var, "b")


def test_expressions_over_the_current_set_still_answer(chain):
    rows = chain.uql(EXPANDED + 'WHERE b.name == "C" RETURN b.name, depth(b) AS d')
    assert [r.row for r in rows] == [{"name": "C", "d": 1}]
    assert sorted(r.row["name"] for r in chain.uql(EXPANDED + "RETURN b.name")) == ["B", "C"]
    # After a WITH the old names are gone and a new name may take the set again.
    rows = chain.uql(EXPANDED + "WITH b AS c RETURN c.name ORDER BY c.name")
    assert [r.row["name"] for r in rows] == ["B", "C"]
    rows = chain.uql(EXPANDED + "WITH b, b.k + 1 AS n RETURN b.name, n ORDER BY b.name")
    assert [r.row for r in rows] == [{"name": "B", "n": 2.0}, {"name": "C", "n": 2.0}]


SCALARS = "MATCH (x) WITH _ AS a WITH a, a.name AS an, a.k + 1 AS k1, similarity(a) AS s, 5 AS five "


@pytest.mark.parametrize("tail, var", [
    ("EXPAND a OUTGOING [*1..1] AS b RETURN an", "an"),
    ("EXPAND a OUTGOING [*1..1] AS b RETURN b.name, an AS x", "an"),
    ("EXPAND a OUTGOING [*1..1] AS b WHERE an == 'A' RETURN b.name", "an"),
    ("EXPAND a OUTGOING [*1..1] AS b RETURN b.name ORDER BY k1 * 2", "k1"),
    ("EXPAND a OUTGOING [*1..1] AS b RETURN count(an) AS c", "an"),
    ("EXPAND a OUTGOING [*1..1] AS b RETURN b.name AS n, max(s) AS m", "s"),
    ("EXPAND a OUTGOING [*1..1] AS b WITH b, an AS c RETURN c", "an"),
    ("WITH a, an AS again EXPAND a OUTGOING [*1..1] AS b RETURN again", "again"),
    ("union a IDS [1] AS u RETURN an", "an"),
])
def test_scalar_alias_over_an_earlier_set_is_refused(chain, tail, var):
    # A scalar alias is its expression, evaluated on the row that uses it: after EXPAND it read b's name
    # as if it were a's (RETURN an gave B and C, WHERE an == 'A' found nothing).
    current = "u" if "union" in tail else "b"
    assert error_text(lambda: chain.uql(SCALARS + tail)) == earlier_set(var, current)


def test_scalar_aliases_that_still_read_the_current_set_answer(chain):
    rows = chain.uql(SCALARS + "EXPAND a OUTGOING [*1..1] AS b RETURN b.name, five AS f ORDER BY b.name")
    assert [r.row for r in rows] == [{"name": "B", "f": 5}, {"name": "C", "f": 5}]
    # Per-node analytics keep each input node's row, and a WITH after EXPAND defines aliases anew.
    rows = chain.uql(SCALARS + "pagerank a AS r RETURN r.name, an AS n2 ORDER BY r.name")
    assert [r.row["n2"] for r in rows] == ["A", "B", "C", "D"]
    rows = chain.uql(SCALARS + "EXPAND a OUTGOING [*1..1] AS b WITH b, b.name AS bn RETURN bn ORDER BY bn")
    assert [r.row["bn"] for r in rows] == ["B", "C"]


@pytest.mark.parametrize("stage", ["pagerank", "wcc", "degree", "label_propagation", "leiden"])
def test_per_node_analytics_keep_the_input_name(chain, stage):
    # These stages give every input node its own row, so the input's name still reads the row's node.
    q = f"MATCH (x) WITH _ AS n {stage} n AS r "
    rows = chain.uql(q + "RETURN n.name, r.name ORDER BY r.name")
    assert [r.row for r in rows] == [{"n.name": v, "r.name": v} for v in "ABCD"]
    rows = chain.uql(q + 'WHERE n.name == "B" RETURN r.name')
    assert [r.row for r in rows] == [{"name": "B"}]


# ---- intersect and except keep their input's rows ----

@pytest.fixture
def grouped(db_path):
    d = VizodozAV(db_path, dim=2)
    for name, g in zip("ABCDE", (1, 2, 1, 1, 2)):
        d.insert([1.0, 0.0], {"name": name, "g": g})
    d.link(1, 2, "r")
    yield d
    d.close()


NAME = dict(enumerate("ABCDE", start=1))
KEEPING_SET_OPS = {"intersect": set.__and__, "except": set.__sub__}


@pytest.mark.parametrize("op", KEEPING_SET_OPS)
@pytest.mark.parametrize("entry, entry_ids", [("MATCH (x)", {1, 2, 3, 4, 5}), ("FIND {g: 1}", {1, 3, 4})])
@pytest.mark.parametrize("ids", [[1, 2], [4], [5, 3, 5, 1], [2, 5]])
def test_intersect_and_except_keep_the_input_name(grouped, op, entry, entry_ids, ids):
    # Both keep or drop rows of their input and add none, so the input's name reads the row's own node
    # as the stage's name does: in RETURN, WHERE, ORDER BY and aggregates. a.name was refused as naming
    # an earlier set.
    want = sorted(KEEPING_SET_OPS[op](entry_ids, set(ids)))
    head = f"{entry} WITH _ AS a {op} a IDS [{', '.join(map(str, ids))}] AS b "
    rows = grouped.uql(head + "RETURN a, b, a.name, b.name ORDER BY a.name")
    assert [(r.row["a"]["id"], r.row["b"]["id"], r.row["a.name"], r.row["b.name"]) for r in rows] == [
        (i, i, NAME[i], NAME[i]) for i in want]
    rows = grouped.uql(head + 'WHERE a.name != "C" RETURN b.name ORDER BY a.name DESC')
    assert [r.row["name"] for r in rows] == [NAME[i] for i in reversed(want) if i != 3]
    rows = grouped.uql(head + "RETURN count(a) AS c, collect(a) AS l, collect(a.name) AS n")
    assert [r.row for r in rows] == [{"c": len(want), "l": want, "n": [NAME[i] for i in want]}]


@pytest.mark.parametrize("head, want", [
    ("MATCH (x) WITH _ AS a intersect a IDS [1, 2, 3] AS b WITH a, b except b IDS [2] AS c", [1, 3]),
    ("MATCH (x) WITH _ AS a, _ AS b except b IDS [2] AS c", [1, 3, 4, 5]),
    ("MATCH (x) WITH _ AS a pagerank a AS b intersect b IDS [1, 3] AS c", [1, 3]),
    ("MATCH (x) WITH _ AS a except a IDS [4] AS b WITH a, b wcc b AS c", [1, 2, 3, 5]),
])
def test_every_name_of_a_chain_of_stages_over_the_same_rows_reads_the_row(grouped, head, want):
    # Each stage keeps its input's rows, so every name given along the chain (and kept by a WITH naming
    # it) still reads the row's node.
    rows = grouped.uql(head + " RETURN a.name, b.name, c.name, c.id AS i ORDER BY a.name")
    assert [r.row for r in rows] == [{"a.name": NAME[i], "b.name": NAME[i], "c.name": NAME[i], "i": i} for i in want]
    rows = grouped.uql(head + ' WHERE a.name != "A" AND b.name != "B" RETURN c.name ORDER BY b.name DESC')
    assert [r.row["name"] for r in rows] == [NAME[i] for i in reversed(want) if i > 2]


def test_a_score_written_before_intersect_stays_refused_under_the_earlier_name(grouped):
    # intersect keeps the rows' PageRank; under the name the PageRank replaced it is refused as before.
    head = "MATCH (x) WITH _ AS a degree a AS d WITH d pagerank d AS p intersect p IDS [1, 2] AS b "
    assert error_text(lambda: grouped.uql(head + "RETURN graph_score(d) AS s")) == earlier_set("d", "p")
    rows = grouped.uql(head + "RETURN b.id AS i, graph_score(b) AS s, graph_score(p) AS t ORDER BY b.id")
    own = grouped.uql("MATCH (x) WITH _ AS a pagerank a AS p RETURN graph_score(p) AS s ORDER BY p.id")
    assert [(r.row["i"], r.row["s"], r.row["t"]) for r in rows] == [(i, own[i - 1].row["s"], own[i - 1].row["s"])
                                                                      for i in (1, 2)]


@pytest.mark.parametrize("stage", [
    "union a IDS [1, 2] AS b",
    "EXPAND a OUTGOING [*1..1] AS b",
    "shortest_paths a TO [2] AS b",
])
def test_stages_that_bring_other_nodes_still_refuse_the_input_name(grouped, stage):
    head = f"MATCH (x) WITH _ AS a {stage} "
    for tail in ("RETURN a.name, b.name", 'WHERE a.name == "A" RETURN b.name', "RETURN b.name ORDER BY a.name",
                 "RETURN count(a.name) AS c"):
        assert error_text(lambda: grouped.uql(head + tail)) == earlier_set("a", "b"), tail
    assert grouped.uql(head + "RETURN b.name")  # the stage itself answers


@pytest.mark.parametrize("first, second, read", [
    ("degree", "pagerank", "graph_score"),
    ("pagerank", "degree", "graph_score"),
    ("wcc", "label_propagation", "community"),
    ("label_propagation", "leiden", "community"),
    ("leiden", "wcc", "community"),
])
def test_a_score_a_later_analytics_stage_replaces_is_refused_under_the_earlier_name(chain, first, second, read):
    # The second stage writes the same score of the same rows: read under the first stage's name, or
    # through an alias taken before it, the value was the second stage's (graph_score(dg) gave the
    # PageRank after degree dg AS ... pagerank ...).
    head = f"MATCH (x) WITH _ AS a {first} a AS f WITH f"
    for tail, var in [
        (f" {second} f AS s RETURN {read}(f) AS v", "f"),
        (f" {second} f AS s RETURN s.name, {read}(f) + 1 AS v", "f"),
        (f", {read}(f) AS v {second} f AS s RETURN v", "v"),
        (f", {read}(f) AS v {second} f AS s RETURN count(v) AS c", "v"),
        (f" {second} f AS s WHERE {read}(f) > 0 RETURN s.name", "f"),
        (f" {second} f AS s RETURN s.name ORDER BY {read}(f)", "f"),
        (f" {second} f AS s RETURN max({read}(f)) AS m", "f"),
        (f" {second} f AS s WITH f, s RETURN {read}(f) AS v", "f"),
        (f" {second} f AS s WITH f, s, {read}(f) AS v RETURN v", "f"),
        (f" {second} f AS s WITH s, f AS y RETURN {read}(y) AS v", "y"),
    ]:
        assert error_text(lambda: chain.uql(head + tail)) == earlier_set(var, "s"), tail
    # What the second stage wrote, read under its own name, and what it left alone still answer.
    rows = chain.uql(head + f", f.name AS n {second} f AS s RETURN n, {read}(s) AS v, f.name AS fn ORDER BY s.name")
    own = chain.uql(f"MATCH (x) WITH _ AS a {second} a AS s RETURN s.name, {read}(s) AS v ORDER BY s.name")
    assert [(r.row["n"], r.row["fn"], r.row["v"]) for r in rows] == [(r.row["name"], r.row["name"], r.row["v"])
                                                                      for r in own]
    other = "community" if read == "graph_score" else "graph_score"
    rows = chain.uql(head + f" {second} f AS s RETURN {other}(f) AS o ORDER BY f.name")
    assert [r.row["o"] for r in rows] == [r.row["o"] for r in chain.uql(
        f"MATCH (x) WITH _ AS a {first} a AS f RETURN {other}(f) AS o ORDER BY f.name")]


def test_a_similarity_alias_taken_before_a_rank_is_refused_after_it(db_path):
    # RANK scores the rows against its own vector: an alias taken before it reported the new similarity
    # under the old meaning (node 5 showed 1.0 for the vector [1, 0], and rows kept by WHERE s > 0.5
    # came back with s = 0.0).
    d = VizodozAV(db_path, dim=2)
    for v in ([1.0, 0.0], [0.9, 0.1], [0.5, 0.5], [0.1, 0.9], [0.0, 1.0]):
        d.insert(v, {})
    head = "SEARCH VECTOR [1, 0] TOP 5 WITH _ AS a WITH a, similarity(a) AS s "
    for tail in ("RANK a BY VECTOR [0, 1] TOP 3 RETURN a, s",
                 "WHERE s > 0.5 RANK a BY VECTOR [0, 1] TOP 3 RETURN s * 2 AS t",
                 "RANK a BY VECTOR [0, 1] TOP 3 WITH a, s AS again RETURN again",
                 "RANK a BY VECTOR [0, 1] TOP 3 RETURN a.id AS i ORDER BY s"):
        assert error_text(lambda: d.uql(head + tail)) == earlier_set("s", "a"), tail
    # Before the RANK the alias answers; after it similarity(a) is the RANK's own score.
    rows = d.uql(head + "WHERE s > 0.5 WITH a, s AS kept RETURN a.id AS i, kept ORDER BY a.id")
    assert [(r.row["i"], round(r.row["kept"], 4)) for r in rows] == [(1, 1.0), (2, 0.9939), (3, 0.7071)]
    rows = d.uql(head + "RANK a BY VECTOR [0, 1] TOP 2 RETURN a.id AS i, similarity(a) AS now")
    assert [(r.row["i"], round(r.row["now"], 4)) for r in rows] == [(5, 1.0), (4, 0.9939)]
    d.close()


def test_same_field_of_two_names_gives_two_columns(chain):
    rows = chain.uql("MATCH (x {id: 1}) WITH _ AS a, _ AS b RETURN a.name, b.name")
    assert [r.row for r in rows] == [{"a.name": "A", "b.name": "A"}]
    rows = chain.uql("MATCH (x {id: 1}) WITH _ AS a RETURN a.name, a.name AS again")
    assert [r.row for r in rows] == [{"name": "A", "again": "A"}]


# ---- aggregate columns named like a group variable ----

@pytest.mark.parametrize("query, want", [
    ("MATCH (n) RETURN n.city AS city, count(*) AS n", [{"city": "x", "n": 2}, {"city": "y", "n": 1}]),
    ("MATCH (n) RETURN count(*) AS n, n.city AS city", [{"n": 2, "city": "x"}, {"n": 1, "city": "y"}]),
    ("MATCH (n) RETURN n.city, sum(n.age) AS n ORDER BY n", [{"n.city": "y", "n": 3.0}, {"n.city": "x", "n": 6.0}]),
    ("MATCH (n) RETURN n.city AS c, count(*) AS n ORDER BY n.city DESC", [{"c": "y", "n": 1}, {"c": "x", "n": 2}]),
    ("FIND {age: 3} RETURN _.city AS city, count(*) AS _", [{"city": "x", "_": 2}, {"city": "y", "_": 1}]),
    ("FIND {age: 3} RETURN n.city AS city, collect(n.age) AS n", [{"city": "x", "n": [3, 3]}, {"city": "y", "n": [3]}]),
])
def test_aggregate_named_like_a_group_variable_keeps_the_group_columns(db_path, query, want):
    # The aggregate's column took the group variable's place in the row, so n.city read the count's
    # carrier and came back null for every group (and ORDER BY n.city did not sort).
    d = VizodozAV(db_path, dim=1)
    d.batch_insert([[1.0]] * 3, [{"city": "x", "age": 3}, {"city": "y", "age": 3}, {"city": "x", "age": 3}])
    assert [r.row for r in d.uql(query)] == want
    assert [r.row for r in d.execute_prepared_uql(d.prepare_uql(query), {})] == want
    d.close()


# ---- row cap of aggregated queries ----

@pytest.fixture
def hub(db_path):
    d = VizodozAV(db_path, dim=1)
    ids = d.batch_insert([[1.0]] * 5003, [{"g": i % 3} for i in range(5003)])
    with d.transaction() as tx:
        for dst in ids[1:]:
            tx.link(ids[0], dst, "r")
    d.close()
    return db_path


@pytest.mark.parametrize("options", [{}, {"row_overflow": "break"}])
def test_aggregate_over_more_matches_than_the_cap(hub, options):
    d = VizodozAV(hub, dim=1, **options)
    assert [r.row for r in d.uql("MATCH (h)-[:r]->(x) RETURN count(*) AS c")] == [{"c": 5002}]
    rows = d.uql("MATCH (h)-[:r]->(x) RETURN x.g, count(*) AS c ORDER BY c DESC LIMIT 2")
    assert [r.row["c"] for r in rows] == [1668, 1667]
    # Plain rows keep the cap.
    if options:
        assert len(d.uql("MATCH (h)-[:r]->(x) RETURN x")) == 5000
    else:
        assert "UQL result exceeds row limit 5000" in error_text(lambda: d.uql("MATCH (h)-[:r]->(x) RETURN x"))
    d.close()


def test_row_cap_applies_to_aggregated_rows(hub):
    d = VizodozAV(hub, dim=1, max_query_rows=2)
    assert "UQL result exceeds row limit 2" in error_text(lambda: d.uql("MATCH (h)-[:r]->(x) RETURN x.g, count(*)"))
    assert len(d.uql("MATCH (h)-[:r]->(x) RETURN x.g, count(*) LIMIT 2")) == 2
    assert [r.row["c"] for r in d.uql("MATCH (h)-[:r]->(x) RETURN count(x) AS c")] == [5002]
    d.close()
    d = VizodozAV(hub, dim=1, max_query_rows=2, row_overflow="break")
    rows = d.uql("MATCH (h)-[:r]->(x) RETURN x.g AS g, count(*) AS c ORDER BY g")
    assert [r.row for r in rows] == [{"g": 0, "c": 1667}, {"g": 1, "c": 1668}]
    d.close()


# ---- zero in ranges, with and without an ordered index ----

ZERO_CASES = [
    ("{x: {$lt: 0}}", "a.x < 0", lambda x: x < 0),
    ("{x: {$gte: 0}}", "a.x >= 0", lambda x: x >= 0),
    ("{x: {$lte: 0}}", "a.x <= 0", lambda x: x <= 0),
    ("{x: {$gt: 0}}", "a.x > 0", lambda x: x > 0),
    ("{x: {$lt: -0.0}}", "a.x < -0.0", lambda x: x < 0),
    ("{x: {$gte: 0.0}}", "a.x >= 0.0", lambda x: x >= 0),
]


@pytest.mark.parametrize("indexed", [False, True])
def test_zero_compares_alike_on_every_access_path(db_path, indexed):
    d = VizodozAV(db_path, dim=1)
    values = [-0.0, 0.0, 0, -1, 1, -0.5, 2.5, -0.0, 0] * 3
    d.batch_insert([[1.0]] * len(values), [{"x": v} for v in values])
    if indexed:
        d.create_ordered_index("x")
    for doc, where, holds in ZERO_CASES:
        want = sum(1 for v in values if holds(v))
        assert len(d.uql(f"FIND {doc} RETURN _")) == want, doc
        assert len(d.uql(f"MATCH (a {doc}) RETURN a")) == want, doc
        assert len(d.uql(f"MATCH (a) WHERE {where} RETURN a")) == want, where
        assert len(d.uql(f"MATCH (a) WITH _ AS a WHERE {where} RETURN a")) == want, where
    d.close()


# ---- ORDER BY served by an ordered index, where integers share a key ----

# The ordered index keys numbers as 64-bit floats: 2^63 - 1, 2^63 and 2^63 + 1 share one key, and so do
# 2^53 and 2^53 + 1; the rows must still come out in the exact order a plain sort gives.
SHARED_KEY_VALUES = [2 ** 63 + 1, 2 ** 63, 2 ** 63 - 1, 2 ** 53 + 1, 2 ** 53, 2.5, 1.0, 1, -0.0, 0, 2 ** 64 - 1,
                     2 ** 63 + 1, 2 ** 53]


def test_order_by_on_an_ordered_index_is_exact_where_keys_are_shared(db_path):
    answers = {}
    for indexed in (False, True):
        d = VizodozAV(f"{db_path}{indexed}", dim=1)
        d.batch_insert([[1.0]] * len(SHARED_KEY_VALUES), [{"a": v} for v in SHARED_KEY_VALUES])
        if indexed:
            d.create_ordered_index("a")
        for order in ("", " DESC"):
            for tail in ["", " LIMIT 1", " LIMIT 2", " LIMIT 4", " LIMIT 1 OFFSET 1", " LIMIT 7", " LIMIT 9"]:
                q = f"FIND {{a: {{$gte: 0}}}} RETURN _ ORDER BY _.a{order}{tail}"
                answers.setdefault(q, []).append([r.row["_"]["id"] for r in d.uql(q)])
        d.close()
    for q, (plain, indexed) in answers.items():
        assert indexed == plain, q
    by_value = sorted(range(len(SHARED_KEY_VALUES)), key=lambda i: SHARED_KEY_VALUES[i])
    assert answers["FIND {a: {$gte: 0}} RETURN _ ORDER BY _.a LIMIT 1"][1] == [by_value[0] + 1]
    assert answers["FIND {a: {$gte: 0}} RETURN _ ORDER BY _.a"][1] == [i + 1 for i in by_value]


def test_grouped_find_is_sorted_when_an_ordered_index_serves_its_order_by(db_path):
    # Aggregation regroups the index-ordered rows (by the text of the group key: 1, 10, 2), so the
    # groups must still be sorted by ORDER BY.
    answers = {}
    for indexed in (False, True):
        d = VizodozAV(f"{db_path}{indexed}", dim=1)
        d.batch_insert([[1.0]] * 6, [{"a": v} for v in [10, 2, 1, "x", 2, 1.5]])
        if indexed:
            d.create_ordered_index("a")
        for q in ["FIND {a: {$gte: 0}} RETURN _.a, count(*) AS c ORDER BY _.a",
                  "FIND {a: {$gte: 0}} RETURN _.a, count(*) AS c ORDER BY _.a DESC LIMIT 3"]:
            answers.setdefault(q, []).append([r.row for r in d.uql(q)])
        d.close()
    for q, (plain, indexed) in answers.items():
        assert indexed == plain, q
    assert [r["_.a"] for r in answers["FIND {a: {$gte: 0}} RETURN _.a, count(*) AS c ORDER BY _.a"][1]] == [1, 1.5, 2, 10]


# ---- integers above 2^63-1 ----

BIG = 2 ** 64 - 1


def test_big_integers_come_back_exact(db_path):
    d = VizodozAV(db_path, dim=1)
    d.insert_with_id(2 ** 63 + 5, [1.0], {"big": BIG, "edge": 2 ** 63, "small": 7})
    d.insert_with_id(2, [1.0], {"big": 1})
    d.link(2 ** 63 + 5, 2, "r")
    big_node = "MATCH (a) WITH _ AS a WHERE a.id > 9223372036854775807 "
    cases = [
        ("MATCH (a) WHERE a.small == 7 RETURN a.big, a.edge, a.small",
         {"a.big": BIG, "a.edge": 2 ** 63, "a.small": 7}),
        ("MATCH (a)-[:r]->(b) RETURN collect(a.big) AS l, collect(a) AS ids", {"l": [BIG], "ids": [2 ** 63 + 5]}),
        (big_node + "RETURN a.id, a.big, a.edge", {"id": 2 ** 63 + 5, "big": BIG, "edge": 2 ** 63}),
        (big_node + "WITH a, a.big AS b, coalesce(a.none, a.big) AS c RETURN b, c", {"b": BIG, "c": BIG}),
        (big_node + "RETURN a.big AS g, count(*) AS k", {"g": BIG, "k": 1}),
        ("MATCH (a) WITH _ AS a RETURN collect(a.big) AS l, collect(a.id) AS i, max(a.id) AS m",
         {"l": [1, BIG], "i": [2, 2 ** 63 + 5], "m": float(2 ** 63 + 5)}),
        ("MATCH (a) WITH _ AS a RETURN a.id AS i ORDER BY a.id DESC", {"i": 2 ** 63 + 5}),
        ("MATCH (a) WITH _ AS a WHERE a.big > 9223372036854775807 RETURN a.id", {"id": 2 ** 63 + 5}),
    ]
    for q, want in cases:
        got = d.uql(q)[0].row
        assert got == want, q
        for k, v in want.items():
            assert type(got[k]) is type(v), (q, k)
        # The JSON route of prepared queries gives the same values.
        assert d.execute_prepared_uql(d.prepare_uql(q), {})[0].row == want, q
    # The node itself, as before.
    assert d.uql(big_node + "RETURN a")[0].row["a"]["id"] == 2 ** 63 + 5
    d.close()


# ---- prepared queries starting from a bound id ----

def test_bound_id_plans_like_the_literal(db_path):
    d = VizodozAV(db_path, dim=1)
    ids = d.batch_insert([[1.0]] * 100_010, [{"w": i} for i in range(100_010)])
    d.link(ids[7], ids[9], "r")
    d.link(ids[100_005], ids[9], "r")
    literal = d.uql(f"MATCH (a)-[:r]->(b) WHERE a.id == {ids[7]} RETURN b.w")
    p = d.prepare_uql("MATCH (a)-[:r]->(b) WHERE a.id == $x RETURN b.w")
    assert [r.row for r in d.execute_prepared_uql(p, {"x": ids[7]})] == [r.row for r in literal] == [{"b.w": 9}]
    assert [r.row for r in d.execute_prepared_uql(p, {"x": ids[100_005]})] == [{"b.w": 9}]
    assert d.execute_prepared_uql(p, {"x": 10 ** 9}) == []
    # Either side, inside an AND, on the far node (planned from the reversed pattern), and in EXPLAIN.
    for q, params in [("MATCH (a)-[:r]->(b) WHERE $x == a.id AND b.w > 0 RETURN b.w", {"x": ids[7]}),
                      ("MATCH (a)-[:r]->(b) WHERE b.id == $x RETURN a.w", {"x": ids[9]})]:
        rows = d.execute_prepared_uql(d.prepare_uql(q), params)
        assert len(rows) >= 1, q
        plan = d.execute_prepared_uql(d.prepare_uql("EXPLAIN " + q), params)[0].row["plan"]["payload"]
        assert plan["access_path"]["kind"] == "primary_key", plan["access_path"]
    # Without a label the walk would start from every node and meet the step budget: the bound id
    # starts it from one node, while an OR (no pin) still meets the budget.
    p = d.prepare_uql("MATCH (a)-[]->(b) WHERE a.id == $x RETURN b.w")
    assert [r.row for r in d.execute_prepared_uql(p, {"x": ids[100_005]})] == [{"b.w": 9}]
    assert "budget" in error_text(lambda: d.uql(
        f"MATCH (a)-[]->(b) WHERE a.id == {ids[7]} OR a.w == -1 RETURN b.w"))
    d.close()


# Bound integers above 2^63-1 stay exact: bound as floats, 2^63 + 5 and 2^63 + 11 were one value, so
# `a.id == $x` matched both nodes and `a.v > $x` missed the larger one.
BIG_IDS = [2 ** 63 + 5, 2 ** 63 + 11, 2 ** 64 - 2, 3]


@pytest.mark.parametrize("query, x, want", [
    ("MATCH (a) WHERE a.id == $x RETURN a.v", 2 ** 63 + 11, [2 ** 63 + 11]),
    ("MATCH (a) WHERE $x == a.id RETURN a.v", 2 ** 64 - 2, [2 ** 64 - 2]),
    ("MATCH (a)-[:r]->(b) WHERE a.id == $x RETURN b.v", 2 ** 63 + 5, [3]),
    ("MATCH (a)-[:r]->(b) WHERE b.id == $x RETURN a.v", 3, [2 ** 63 + 5]),
    ("MATCH (a) WHERE a.v == $x RETURN a.v", 2 ** 63 + 5, [2 ** 63 + 5]),
    ("MATCH (a) WHERE a.v > $x RETURN a.v", 2 ** 63 + 5, [2 ** 63 + 11, 2 ** 64 - 2]),
    ("MATCH (a) WHERE a.v < $x RETURN a.v", 2 ** 63 + 11, [3, 2 ** 63 + 5]),
    ("MATCH (a) WHERE a.id == $x RETURN a.v", 2 ** 63, []),
    ("MATCH (a) WITH _ AS a WHERE a.id == $x RETURN a.v", 2 ** 63 + 11, [2 ** 63 + 11]),
    ("MATCH (a) WITH _ AS a WHERE a.v >= $x RETURN a.v", 2 ** 63 + 11, [2 ** 63 + 11, 2 ** 64 - 2]),
    ("MATCH (a) WITH _ AS a, coalesce($x, 0) AS y WHERE a.v == y RETURN a.v", 2 ** 63 + 11, [2 ** 63 + 11]),
    ("MATCH (a) WITH _ AS a WHERE a.id == 3 RETURN $x AS v", 2 ** 64 - 1, [2 ** 64 - 1]),
])
@pytest.mark.parametrize("index", [None, "create_index", "create_ordered_index"])
def test_bound_integers_above_2_63_compare_exactly(db_path, query, x, want, index):
    d = VizodozAV(db_path, dim=1)
    for i in BIG_IDS:
        d.insert_with_id(i, [1.0], {"v": i})
    d.link(2 ** 63 + 5, 3, "r")
    if index:
        getattr(d, index)("v")
    p = d.prepare_uql(query)
    for bound in (x, np.uint64(x)) if 0 <= x < 2 ** 64 else (x,):
        rows = d.execute_prepared_uql(p, {"x": bound})
        assert sorted(next(iter(r.row.values())) for r in rows) == want, (query, bound)
    d.close()


def test_bound_id_above_2_63_starts_the_match(db_path):
    # The pinned start works for every id a node can have, not only for those below 2^63.
    d = VizodozAV(db_path, dim=1)
    for i in BIG_IDS:
        d.insert_with_id(i, [1.0], {"v": i})
    d.link(2 ** 63 + 11, 3, "r")
    p = d.prepare_uql("EXPLAIN MATCH (a)-[]->(b) WHERE a.id == $x RETURN b.v")
    plan = d.execute_prepared_uql(p, {"x": 2 ** 63 + 11})[0].row["plan"]["payload"]
    assert plan["access_path"] == {"kind": "primary_key", "id": 2 ** 63 + 11}
    p = d.prepare_uql("MATCH (a)-[]->(b) WHERE a.id == $x RETURN b.v")
    assert [r.row for r in d.execute_prepared_uql(p, {"x": 2 ** 63 + 11})] == [{"b.v": 3}]
    assert d.execute_prepared_uql(p, {"x": 2 ** 63 + 5}) == []
    d.close()


# ---- ORDER BY over names that RETURN leaves out ----

@pytest.fixture
def pairs(db_path):
    # 1 -> 6, 2 -> 5, 3 -> 4: sorting by the far end reverses the order in which the rows are found.
    d = VizodozAV(db_path, dim=2)
    for i in range(1, 7):
        d.insert([1.0, float(i)], {"name": f"n{i}"})
    for a, b in ((1, 6), (2, 5), (3, 4)):
        d.link(a, b, "r")
    yield d
    d.close()


@pytest.mark.parametrize("query, want", [
    ("MATCH (a)-[]->(b) RETURN a.name ORDER BY b.name", [{"a.name": "n3"}, {"a.name": "n2"}, {"a.name": "n1"}]),
    ("MATCH (a)-[]->(b) RETURN a.name AS x ORDER BY b.name LIMIT 2", [{"x": "n3"}, {"x": "n2"}]),
    ("MATCH (a)-[]->(b) RANK b BY VECTOR [1, 0] TOP 2 RETURN a.name ORDER BY b.name DESC", [{"a.name": "n2"}, {"a.name": "n3"}]),
    ("FIND {name: {$gte: 'n4'}} RETURN n.name AS x ORDER BY _.name DESC", [{"x": "n6"}, {"x": "n5"}, {"x": "n4"}]),
    ("FIND {name: {$gte: 'n4'}} RETURN DISTINCT name ORDER BY m.name DESC", [{"name": "n6"}, {"name": "n5"}, {"name": "n4"}]),
])
def test_order_by_a_name_return_leaves_out_still_sorts(pairs, query, want):
    # Before, the sort key read an unbound name, so every key was null and the rows kept search order.
    assert [r.row for r in pairs.uql(query)] == want
    assert [r.row for r in pairs.execute_prepared_uql(pairs.prepare_uql(query), {})] == want


@pytest.mark.parametrize("query, column, want", [
    ("MATCH (a)-[]->(b) RETURN b AS m ORDER BY m.name", "m", [4, 5, 6]),
    ("MATCH (a)-[]->(b) RETURN a AS m ORDER BY m.id * -1", "m", [3, 2, 1]),
    ("MATCH (a)-[]->(b) RETURN b AS m, count(*) AS k ORDER BY m.name DESC", "m", [6, 5, 4]),
    ("MATCH (a)-[]->(b) RETURN b.name AS y ORDER BY coalesce(y, 'z')", "y", ["n4", "n5", "n6"]),
    ("MATCH (a)-[]->(b) RETURN b.name AS y, count(*) AS k ORDER BY coalesce(y, 'z') DESC", "y",
     ["n6", "n5", "n4"]),
    # A FIND variable item shows the payload member of its name; ORDER BY sorts by what it shows.
    ("FIND {name: {$gte: 'n3'}} RETURN DISTINCT name ORDER BY name DESC", "name", ["n6", "n5", "n4", "n3"]),
    ("FIND {name: {$gte: 'n3'}} RETURN DISTINCT name AS x ORDER BY x DESC", "x", ["n6", "n5", "n4", "n3"]),
    # Two items under one alias: the column shows the later one, and ORDER BY sorts by what it shows
    # (before, by the earlier one, so the column came back in reverse).
    ("MATCH (a)-[]->(b) RETURN a.name AS y, b.name AS y ORDER BY y DESC", "y", ["n6", "n5", "n4"]),
    ("MATCH (a)-[]->(b) RETURN a AS m, b AS m ORDER BY m.name", "m", [4, 5, 6]),
])
def test_order_by_reads_return_aliases_inside_expressions(pairs, query, column, want):
    # Before, m.name, the alias inside an expression and the FIND item read an unbound name or a node:
    # every key was null and the rows kept search order.
    for rows in (pairs.uql(query), pairs.execute_prepared_uql(pairs.prepare_uql(query), {})):
        got = [r.row[column]["id"] if column == "m" else r.row[column] for r in rows]
        assert got == want, query


def test_order_by_alias_of_id_sorts_the_column_it_names(db_path):
    # Without stages RETURN n.id is the payload member; ORDER BY its alias sorted by the node id instead,
    # so the column came back unsorted (30, 10, 20).
    d = VizodozAV(db_path, dim=2)
    for v in (30, 10, 20):
        d.insert([1.0, 0.0], {"id": v, "k": 1})
    for query in ("MATCH (n) RETURN n.id AS i ORDER BY i", "FIND {k: 1} RETURN _.id AS i ORDER BY i",
                  "MATCH (n) RETURN n.id AS i, count(*) AS c ORDER BY i"):
        assert [r.row["i"] for r in d.uql(query)] == [10, 20, 30], query
    d.close()


def test_order_by_carried_variable_is_not_a_column(pairs):
    rows = pairs.uql("MATCH (a)-[]->(b) RETURN a ORDER BY b.name")
    assert [list(r.row) for r in rows] == [["a"]] * 3
    assert [r.row["a"]["id"] for r in rows] == [3, 2, 1]
