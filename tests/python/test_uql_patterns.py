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
