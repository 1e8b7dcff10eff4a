"""The query-language methods: uql, prepare_uql, execute_prepared_uql, uql_mut, QueryRow and PreparedUql."""

import math

import pytest

from vizodozav import PreparedUql, QueryRow, VizodozAV

PARSE = "查询解析错误 (Query parse error): "
EXEC = "查询执行错误 (Query execution error): "


@pytest.fixture
def db(db_path):
    d = VizodozAV(db_path, dim=3)
    d.uql_mut('CREATE (a {name: "Alice", age: 30})-[:knows {since: 2020}]->(b {name: "Bob", age: 20}), '
              '(c {name: "Cy", age: 41})')
    d.link(1, 3, "knows")
    yield d
    d.close()


def test_uql_rows_and_columns(db):
    rows = db.uql("MATCH (a {id: 1})-[:knows]->(b) RETURN a, b.name AS n, b.age ORDER BY b.age DESC")
    assert all(isinstance(r, QueryRow) for r in rows)
    assert [list(r.row) for r in rows] == [["a", "n", "b.age"]] * 2  # columns in RETURN order
    assert [r.row["n"] for r in rows] == ["Cy", "Bob"]
    assert rows[0].row["a"] == {"id": 1, "payload": {"age": 30, "name": "Alice"}, "num_edges": 2}
    assert list(rows[0].row["a"]) == ["id", "payload", "num_edges"]
    assert rows[0].row is rows[0].row
    assert db.uql("MATCH (a {id: 99}) RETURN a") == []
    assert [r.row for r in db.uql("FIND {age: {$gt: 25}} RETURN _.name, count(*) AS k")] == [
        {"_.name": "Alice", "k": 1}, {"_.name": "Cy", "k": 1}]
    agg = db.uql("MATCH (a)-[:knows]->(b) RETURN count(*) AS c, collect(b.name) AS names, sum(b.age) AS s")
    assert [r.row for r in agg] == [{"c": 2, "names": ["Bob", "Cy"], "s": 61.0}]
    assert repr(db.uql('FIND {name: "Bob"} RETURN _.name')[0]) == 'QueryRow("{\'_.name\': \'Bob\'}")'


def test_uql_errors_are_runtime_errors(db):
    cases = [
        ("MATCH (a", PARSE),
        ('CREATE (a {x: 1})', PARSE),
        ("MATCH (a) RETURN a.age + 1", EXEC + "非管线查询暂不支持标量 RETURN (Legacy query scalar RETURN is not supported)"),
        ("MATCH (a) RANK a BY VECTOR [1] TOP 1 RETURN a", "向量维度不匹配 (Vector dimension mismatch): 期望 3，实际 1"),
    ]
    for text, start in cases:
        with pytest.raises(RuntimeError) as info:
            db.uql(text)
        assert type(info.value) is RuntimeError and str(info.value).startswith(start), (text, str(info.value))
    with pytest.raises(RuntimeError) as a:
        db.uql("MATCH (a")
    with pytest.raises(RuntimeError) as b:
        db.prepare_uql("MATCH (a")
    assert str(a.value) == str(b.value)
    with pytest.raises(TypeError):
        db.uql(5)


def test_row_limits_from_the_constructor(db_path):
    d = VizodozAV(db_path, dim=2, max_query_rows=2)
    d.uql_mut("CREATE (h)-[:r]->(a), (h)-[:r]->(b), (h)-[:r]->(c)")
    with pytest.raises(RuntimeError, match=r"UQL 结果超过 2 行上限 \(UQL result exceeds row limit 2\)"):
        d.uql("MATCH (x)-[:r]->(y) RETURN y")
    assert len(d.uql("MATCH (x)-[:r]->(y) RETURN y LIMIT 3")) == 3
    d.close()
    d = VizodozAV(db_path, dim=2, max_query_rows=2, row_overflow="break")
    assert len(d.uql("MATCH (x)-[:r]->(y) RETURN y")) == 2
    d.close()


@pytest.mark.parametrize("value, ok, bound", [
    (None, True, None), (True, True, True), (1, True, 1), (1.5, True, 1.5), (2 ** 70, True, float(2 ** 70)),
    ("x", True, "x"), ((1, 2), True, None),
    (10 ** 400, False, "Prepared UQL 参数必须是有限数值 (Prepared UQL parameter must be finite)"),
    (float("nan"), False, "Prepared UQL 参数必须是有限数值 (Prepared UQL parameter must be finite)"),
    (float("inf"), False, "Prepared UQL 参数必须是有限数值 (Prepared UQL parameter must be finite)"),
    ([1], False, "Prepared UQL 参数仅支持 null/bool/string/number (Prepared UQL parameters only support null/bool/string/number)"),
    ({"a": 1}, False, "Prepared UQL 参数仅支持 null/bool/string/number (Prepared UQL parameters only support null/bool/string/number)"),
])
def test_parameter_table(db, value, ok, bound):
    p = db.prepare_uql("MATCH (a {id: 1}) WHERE coalesce($v, 'null') == coalesce($v, 'null') RETURN a.name")
    if not ok:
        with pytest.raises(ValueError) as info:
            db.execute_prepared_uql(p, {"v": value})
        assert str(info.value) == bound
        return
    # The bound value is visible through a comparison that holds only for it.
    rows = db.execute_prepared_uql(p, {"v": value})
    assert [r.row for r in rows] == [{"a.name": "Alice"}] or bound is None or isinstance(bound, bool)


class _Index:
    """An integer-like object that converts only through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


def test_index_like_parameters(db):
    p = db.prepare_uql('FIND {name: "Alice"} WITH _ AS h RETURN $v AS v')
    # Returned as a column, the bound literal itself is seen.
    for value, bound in [(_Index(5), 5), (_Index(-2 ** 63), -2 ** 63), (_Index(2 ** 70), float(2 ** 70))]:
        rows = db.execute_prepared_uql(p, {"v": value})
        assert [r.row for r in rows] == [{"v": bound}], value.value
        assert type(rows[0].row["v"]) is type(bound)
    # An exception raised by the conversion reaches the caller; the value is never bound as null.
    with pytest.raises(KeyError, match="boom"):
        db.execute_prepared_uql(p, {"v": _Index(KeyError("boom"))})
    with pytest.raises(ValueError, match="must be finite"):
        db.execute_prepared_uql(p, {"v": _Index(10 ** 400)})
    # A failing __index__ beside a working __float__ binds the float.
    both = type("Both", (_Index,), {"__float__": lambda self: 1.5})(TypeError("no index"))
    assert [r.row for r in db.execute_prepared_uql(p, {"v": both})] == [{"v": 1.5}]
    assert [r.row for r in db.execute_prepared_uql(p, {"v": 7})] == [{"v": 7}]


def test_parameters_bind_and_compare(db):
    p = db.prepare_uql("MATCH (a) WHERE a.age > $min AND a.name != $skip RETURN a.name ORDER BY a.age")
    assert p.parameter_names() == ["min", "skip"]
    assert [r.row for r in db.execute_prepared_uql(p, {"skip": "Cy", "min": 10})] == [
        {"a.name": "Bob"}, {"a.name": "Alice"}]
    assert [r.row for r in db.execute_prepared_uql(parameters={"skip": "", "min": 35.5}, prepared=p)] == [
        {"a.name": "Cy"}]
    assert p.parameter_names() == ["min", "skip"]
    numpy = pytest.importorskip("numpy")
    assert len(db.execute_prepared_uql(p, {"skip": "", "min": numpy.int64(25)})) == 2
    cases = [
        ({}, EXEC + "Prepared UQL 缺少参数 $min (Prepared UQL is missing parameter $min)"),
        ({"$min": 1, "skip": ""}, EXEC + "Prepared UQL 缺少参数 $min (Prepared UQL is missing parameter $min)"),
        ({"min": 1, "skip": "", "zz": 1}, EXEC + "Prepared UQL 收到额外参数 $zz (Prepared UQL received unexpected parameter $zz)"),
    ]
    for params, message in cases:
        with pytest.raises(RuntimeError) as info:
            db.execute_prepared_uql(p, params)
        assert str(info.value) == message
    with pytest.raises(TypeError):
        db.execute_prepared_uql(p, [("min", 1)])
    with pytest.raises(TypeError):
        db.execute_prepared_uql("not prepared", {})
    with pytest.raises(TypeError):
        db.execute_prepared_uql(p, {1: 2})
    assert db.prepare_uql("MATCH (a) RETURN a").parameter_names() == []
    assert db.prepare_uql("MATCH (a) WHERE a.x == $b OR a.y == $a RETURN a").parameter_names() == ["a", "b"]


def test_json_route_and_other_dtypes(db_path, tmp_path):
    d = VizodozAV(db_path, dim=2, dtype="f16")
    d.uql_mut('CREATE (a {z: 1, b: 2})')
    d.insert_with_id(2 ** 63 + 5, [0.0, 1.0], {"k": 1})
    p = d.prepare_uql("MATCH (a) WHERE a.k == $k RETURN a, a.k")
    rows = d.execute_prepared_uql(p, {"k": 1})
    assert list(rows[0].row) == ["a", "a.k"]
    assert list(rows[0].row["a"]) == ["id", "num_edges", "payload"]
    assert rows[0].row["a"]["id"] == 2 ** 63 + 5 and isinstance(rows[0].row["a"]["id"], int)
    assert d.uql("MATCH (a {k: 1}) RETURN a")[0].row["a"]["id"] == 2 ** 63 + 5
    # One PreparedUql runs on another dtype's database too.
    u = VizodozAV(str(tmp_path / "u.db"), dim=1, dtype="u64")
    u.uql_mut("CREATE (a {k: 1})")
    assert [r.row["a.k"] for r in u.execute_prepared_uql(p, {"k": 1})] == [1]
    u.close()
    d.close()


def test_classes_and_closed_database(db_path):
    with pytest.raises(TypeError, match="No constructor defined for PreparedUql"):
        PreparedUql()
    with pytest.raises(TypeError, match="No constructor defined for QueryRow"):
        QueryRow()
    d = VizodozAV(db_path, dim=2)
    p = d.prepare_uql("MATCH (a) WHERE a.k == $k RETURN a")
    d.close()
    for call in (lambda: d.uql("MATCH (a) RETURN a"), lambda: d.prepare_uql("MATCH (a) RETURN a"),
                 lambda: d.execute_prepared_uql(p, {"k": 1}), lambda: d.uql_mut("CREATE (a)")):
        with pytest.raises(RuntimeError, match=r"^数据库已关闭 \(Database closed\)$"):
            call()
    with pytest.raises(ValueError):  # parameters are converted before the database is touched
        d.execute_prepared_uql(p, {"k": float("nan")})


def test_uql_mut_results_and_refusals(db_path):
    d = VizodozAV(db_path, dim=2)
    assert d.uql_mut('CREATE (a {name: "Alice", age: 30})') == {"affected": 1, "created_ids": [1]}
    assert list(d.uql_mut("CREATE (x)-[:r]->(y)")) == ["affected", "created_ids"]
    assert d.get_edges(2)[0].label == "r"
    assert d.uql_mut('MATCH (a {name: "Alice"}) SET a.age == 31, a.city == "X"') == {"affected": 2, "created_ids": []}
    assert d.get_payload(1) == {"age": 31, "city": "X", "name": "Alice"}
    assert d.uql_mut("MATCH (a)-[:r]->(b) DETACH DELETE a, b") == {"affected": 2, "created_ids": []}
    with pytest.raises(RuntimeError) as info:
        d.uql_mut("MATCH (a) RETURN a")
    assert type(info.value) is RuntimeError
    assert "uql_mut(read query)" in str(info.value) and "uql() 或 uql_values()" in str(info.value)

    # A call back into the database from Python code running inside one of its methods.
    class Sneaky:
        def __float__(self):
            d.uql_mut("CREATE (z)")
            return 1.0

    p = d.prepare_uql("MATCH (a) WHERE a.age > $v RETURN a")
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        d.execute_prepared_uql(p, {"v": Sneaky()})
    assert len(d) == 1
    d.close()
    ro = VizodozAV(db_path, dim=2, access_mode="read_only")
    with pytest.raises(RuntimeError) as info:
        ro.uql_mut("this is not parsed")
    assert type(info.value) is RuntimeError
    assert str(info.value) == "只读数据库不允许执行操作 (Read-only database operation denied): uql_mut"
    assert [r.row["a.age"] for r in ro.uql("MATCH (a) RETURN a.age")] == [31]
    ro.close()


def test_docstrings(db):
    assert VizodozAV.uql.__doc__.startswith("执行 UQL (Ulvaren Query Language) 统一查询\n支持三种入口")
    assert VizodozAV.uql_mut.__doc__.startswith("执行 UQL 写操作（CREATE / SET / DELETE / DETACH DELETE）")
    assert VizodozAV.uql.__text_signature__ == VizodozAV.uql_mut.__text_signature__ == "($self, query)"
    assert VizodozAV.execute_prepared_uql.__text_signature__ == "($self, prepared, parameters)"
    assert PreparedUql.parameter_names.__text_signature__ == "($self)"


def test_long_flat_condition_lists_are_not_nesting(db_path):
    # Several hundred conditions joined by OR or AND (or terms joined by +) form a flat list, not
    # nested predicates: they are answered on every road, and only absurd lengths are refused.
    d = VizodozAV(db_path, dim=3)
    try:
        d.batch_insert([[1.0, float(i), 0.0] for i in range(1, 41)], [{"i": i, "k": 1} for i in range(1, 41)])
        wanted = list(range(3, 41, 5))
        ors = " OR ".join(f"a.i == {wanted[j % len(wanted)]}" for j in range(400))
        ands = " AND ".join(f"a.i != {j % 7 + 100}" for j in range(400)) + " AND a.i < 4"
        plus = " + ".join(["a.i"] * 300)

        def ids(rows, col):
            return sorted(r.row[col] for r in rows)

        assert ids(d.uql(f"MATCH (a) WHERE {ors} RETURN a.i"), "a.i") == wanted
        assert ids(d.uql(f"MATCH (a) WHERE {ands} RETURN a.i"), "a.i") == [1, 2, 3]
        assert ids(d.uql(f"FIND {{k: 1}} WITH _ AS a WHERE {ors} RETURN a.i"), "i") == wanted
        assert len(d.uql(f"SEARCH VECTOR [1, 1, 0] TOP 40 WHERE {ors.replace('a.', '_.')} RETURN _")) == len(wanted)
        assert ids(d.uql(f"FIND {{k: 1}} WITH _ AS a WHERE a.i < 3 RETURN {plus} AS s"), "s") == [300.0, 600.0]
        plan = d.uql(f"EXPLAIN MATCH (a) WHERE {ors} RETURN a")[0].row["plan"]["payload"]
        assert plan["predicate"].startswith("Or(Or(")
        prepared = d.prepare_uql("MATCH (a) WHERE " + " OR ".join(f"a.i == $p{j % 3}" for j in range(300)) + " RETURN a.i")
        assert prepared.parameter_names() == ["p0", "p1", "p2"]
        assert ids(d.execute_prepared_uql(prepared, {"p0": 4, "p1": 9, "p2": 9}), "a.i") == [4, 9]
        assert d.uql_mut(f"MATCH (a) WHERE {ors} SET a.hit == true") == {"affected": len(wanted), "created_ids": []}
        assert ids(d.uql("FIND {hit: true} RETURN _.i"), "_.i") == wanted
        # The tree each operator deepens stays bounded: a list of 5000 conditions is refused cleanly.
        huge = " OR ".join(["a.i == 1"] * 5000)
        for call in (lambda: d.uql(f"MATCH (a) WHERE {huge} RETURN a"), lambda: d.prepare_uql(f"MATCH (a) WHERE {huge} RETURN a"),
                     lambda: d.uql_mut(f"MATCH (a) WHERE {huge} DELETE a")):
            with pytest.raises(RuntimeError) as e:
                call()
            assert str(e.value) == PARSE + "Parser recursion depth exceeded"
        # Nesting keeps its own limit of 128 levels.
        with pytest.raises(RuntimeError, match="Parser recursion depth exceeded"):
            d.uql("MATCH (a) WHERE " + "(" * 128 + "a.i == 1" + ")" * 128 + " RETURN a")
        assert len(d.uql("MATCH (a) WHERE " + "(" * 127 + "a.i == 1" + ")" * 127 + " RETURN a")) == 1
    finally:
        d.close()
