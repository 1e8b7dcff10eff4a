"""Conversions between Python objects and JSON values, the payload-filter conversion and the
option parsers, through the companion module."""

import math

import pytest


class Index7:
    def __index__(self):
        return 7


class BadIndexGoodFloat:
    def __index__(self):
        raise ValueError("no index")

    def __float__(self):
        return 1.25


class BadFloat:
    def __float__(self):
        raise ValueError("no float")


class MyInt(int):
    pass


class MyFloat(float):
    pass


class MyStr(str):
    pass


class MyDict(dict):
    pass


class MyList(list):
    pass


class Float125:
    """A foreign number that only has __float__ (no __eq__ agreeing with it)."""

    def __float__(self):
        return 1.25


class ExactFloat(Float125):
    def __eq__(self, other):
        return other == 1.25

    __hash__ = object.__hash__


# (object, JSON kind, compact text). Values cross exactly or not at all: the rules of json.dumps where
# they lose nothing (tuples become arrays), exact 64-bit integers.
TO_JSON = [
    (None, "null", "null"),
    (True, "boolean", "true"),
    (False, "boolean", "false"),
    (1, "unsigned", "1"),
    (0, "unsigned", "0"),
    (-1, "integer", "-1"),
    (-(2**63), "integer", "-9223372036854775808"),
    (2**63 - 1, "unsigned", "9223372036854775807"),
    # Unsigned integers up to 2^64-1 are kept exact.
    (2**63, "unsigned", "9223372036854775808"),
    (2**64 - 1, "unsigned", "18446744073709551615"),
    (1.0, "float", "1.0"),
    (-0.5, "float", "-0.5"),
    (1e308, "float", "1e+308"),
    ("中文", "string", '"中文"'),
    ((1, 2), "array", "[1,2]"),
    ((), "array", "[]"),
    ([1, (2, [3])], "array", "[1,[2,[3]]]"),
    ([1, 2], "array", "[1,2]"),
    ([], "array", "[]"),
    ({}, "object", "{}"),
    (MyInt(5), "unsigned", "5"),
    (MyFloat(2.5), "float", "2.5"),
    (MyStr("s"), "string", '"s"'),
    (MyDict(a=1), "object", '{"a":1}'),
    (MyList([None]), "array", "[null]"),
    (Index7(), "unsigned", "7"),
    (ExactFloat(), "float", "1.25"),
]


@pytest.mark.parametrize("obj,kind,text", TO_JSON, ids=[repr(t[0])[:30] for t in TO_JSON])
def test_python_to_json_rules(vt, obj, kind, text):
    assert vt.json_kind(obj) == kind
    assert vt.to_json(obj) == text


# (object, exception, its text). What JSON cannot hold is refused, naming the path to the offending
# element; these used to become null, {} or a rounded float without a word.
NOT_JSON = "无法表示为 JSON (Object of type {0} is not JSON serializable)"
NOT_FINITE = "非有限浮点数无法表示为 JSON (Out of range float values are not JSON compliant): {0}"
INT_RANGE = "整数超出 JSON 可保存的范围 (integer out of range: JSON integers hold -2^63 .. 2^64-1)"
SURROGATE = "字符串无法编码为 UTF-8 (string is not valid UTF-8: it holds a lone surrogate)"
REFUSED = [
    (2**64, ValueError, "value: " + INT_RANGE),
    (-(2**63) - 1, ValueError, "value: " + INT_RANGE),
    (10**400, ValueError, "value: " + INT_RANGE),
    ([1, MyInt(2**70)], ValueError, "value[1]: " + INT_RANGE),
    (float("nan"), ValueError, "value: " + NOT_FINITE.format("nan")),
    (float("inf"), ValueError, "value: " + NOT_FINITE.format("inf")),
    ({"x": [float("-inf")]}, ValueError, 'value["x"][0]: ' + NOT_FINITE.format("-inf")),
    ("\ud800", ValueError, "value: " + SURROGATE),
    ({"tags": ["a", "b", {1, 2}]}, TypeError, 'value["tags"][2]: 类型 set ' + NOT_JSON.format("set")),
    ({"a": {"b": (1, b"x")}}, TypeError, 'value["a"]["b"][1]: 类型 bytes ' + NOT_JSON.format("bytes")),
    (frozenset(), TypeError, "value: 类型 frozenset " + NOT_JSON.format("frozenset")),
    (object(), TypeError, "value: 类型 object " + NOT_JSON.format("object")),
    (Float125(), ValueError, "value: 类型 Float125 的值无法精确表示为 JSON 数字 (value of type Float125 is not exactly a float)"),
    (BadIndexGoodFloat(), ValueError, "value: 类型 BadIndexGoodFloat 的值无法精确表示为 JSON 数字 "
                                      "(value of type BadIndexGoodFloat is not exactly a float)"),
    (BadFloat(), TypeError, "value: 类型 BadFloat " + NOT_JSON.format("BadFloat")),
    ({1: "a", "k": "v"}, TypeError, "value: 对象的键必须是 str (keys must be str, not int)"),
    ({"k": {None: 3}}, TypeError, 'value["k"]: 对象的键必须是 str (keys must be str, not NoneType)'),
    ({"\udc80": 1}, ValueError, "value: 对象的键无法编码为 UTF-8 (key is not valid UTF-8: it holds a lone surrogate)"),
    ({'q"\\': [None, {"t": {2}}]}, TypeError, 'value["q\\"\\\\"][1]["t"]: 类型 set ' + NOT_JSON.format("set")),
]


@pytest.mark.parametrize("obj,error,text", REFUSED, ids=[repr(t[0])[:30] for t in REFUSED])
def test_what_json_cannot_hold_is_refused_with_its_path(vt, obj, error, text):
    with pytest.raises(error) as info:
        vt.to_json(obj)
    assert type(info.value) is error
    assert str(info.value) == text


def test_standard_library_and_numpy_values(vt):
    import datetime
    import decimal
    import fractions
    import uuid
    for obj, name in [(datetime.datetime(2020, 1, 1), "datetime"), (datetime.date(2020, 1, 1), "date"),
                      (uuid.UUID(int=1), "UUID"), (bytearray(b"x"), "bytearray"), ({1}, "set")]:
        with pytest.raises(TypeError) as info:
            vt.to_json({"v": obj})
        assert str(info.value) == f'value["v"]: 类型 {name} ' + NOT_JSON.format(name)
    # Numbers that only have __float__ cross when they are exactly that float.
    assert vt.to_json([decimal.Decimal("0.5"), fractions.Fraction(3, 4)]) == "[0.5,0.75]"
    for inexact in (decimal.Decimal("0.1"), fractions.Fraction(1, 3)):
        with pytest.raises(ValueError, match=r"^value\[0\]: .*is not exactly a float\)$"):
            vt.to_json([inexact])
    with pytest.raises(ValueError, match="Out of range float"):
        vt.to_json(decimal.Decimal("NaN"))
    np = pytest.importorskip("numpy")
    assert vt.to_json([np.int64(-3), np.uint64(2**64 - 1), np.float32(0.5), np.float64(0.1), np.bool_(True)]) == (
        "[-3,18446744073709551615,0.5,0.1,true]")
    assert vt.to_json(np.float32(0.1)) == "0.10000000149011612"  # exactly the float32 value
    for arr in (np.array([1.5]), np.array(2), np.zeros((2, 2))):
        with pytest.raises(TypeError) as info:
            vt.to_json({"a": [arr]})
        assert str(info.value) == 'value["a"][0]: 类型 ndarray ' + NOT_JSON.format("ndarray")
    with pytest.raises(ValueError, match=r"^value: .*Out of range float.*: nan$"):
        vt.to_json(np.float32("nan"))


def test_dict_keys_come_back_in_ascending_byte_order(vt):
    d = {"b": 1, "a": 2, "é": 3, "Z": 4, "aa": 5}
    back = vt.roundtrip(d)
    assert list(back) == ["Z", "a", "aa", "b", "é"]
    assert back == d
    nested = vt.roundtrip({"x": {"d": 1, "c": [{"z": 1, "y": 2}]}})
    assert list(nested["x"]) == ["c", "d"] and list(nested["x"]["c"][0]) == ["y", "z"]


def test_str_subclass_keys_are_strings(vt):
    # Keys that are not a str are refused (they used to be skipped silently): see REFUSED.
    assert vt.roundtrip({MyStr("s"): 1}) == {"s": 1}


def test_number_kinds_round_trip(vt):
    back = vt.roundtrip([True, 1, -1, 1.0, 2**64 - 1, 2**63, -(2**63)])
    assert back == [True, 1, -1, 1.0, 2**64 - 1, 2**63, -(2**63)]
    assert [type(x) for x in back] == [bool, int, int, float, int, int, int]


def test_json_to_python_kinds(vt):
    assert vt.from_json('{"n":null,"t":true,"i":-1,"u":18446744073709551615,"f":1.0,"s":"x","a":[1]}') == {
        "a": [1], "f": 1.0, "i": -1, "n": None, "s": "x", "t": True, "u": 18446744073709551615}
    # Unsigned values above the signed range reach Python as exact ints.
    big = vt.from_json("18446744073709551615")
    assert big == 2**64 - 1 and type(big) is int
    assert vt.from_json("9223372036854775808") == 2**63
    assert type(vt.from_json("1.0")) is float
    assert type(vt.from_json("1")) is int


def test_each_conversion_makes_new_containers(vt):
    d = {"a": [1]}
    back = vt.roundtrip(d)
    assert back == d and back is not d and back["a"] is not d["a"]


def test_dict_that_changes_size_while_walked_is_refused(vt):
    d = {}

    class Grower:
        def __index__(self):
            d["grown"] = 1
            return 1

    d["a"] = Grower()
    with pytest.raises(RuntimeError, match="changed size"):
        vt.to_json(d)


def test_list_that_shrinks_while_walked_is_refused_without_a_crash(vt):
    victim = [None]

    class Shrinker:
        def __float__(self):
            victim.clear()
            return 1.0

        def __eq__(self, other):
            return other == 1.0

        __hash__ = object.__hash__

    items = [Shrinker(), "x" * 100, ["payload"]]
    victim = items
    with pytest.raises(RuntimeError, match="changed size"):
        vt.to_json(items)


def test_value_released_by_its_own_conversion_stays_alive(vt):
    d = {}

    class Dropper:
        def __float__(self):
            # Replace (same size) the item being converted: the walk holds its own reference.
            d["a"] = None
            return 3.5

        def __eq__(self, other):
            return other == 3.5

        __hash__ = object.__hash__

    d["a"] = Dropper()
    assert vt.to_json(d) == '{"a":3.5}'


def test_self_reference_raises_recursion_error(vt):
    lst = []
    lst.append(lst)
    with pytest.raises(RecursionError):
        vt.to_json(lst)
    d = {}
    d["self"] = d
    with pytest.raises(RecursionError):
        vt.to_json(d)


def nested(depth):
    v = []
    for _ in range(depth - 1):
        v = [v]
    return v


def test_depth_limit_is_128(vt):
    assert vt.to_json(nested(128)).count("[") == 128
    with pytest.raises(RecursionError):
        vt.to_json(nested(129))
    with pytest.raises(RecursionError):
        vt.to_json({"a": nested(128)})
    with pytest.raises(RecursionError):
        vt.to_json(nested(100000))


def test_deep_json_to_python_raises_instead_of_crashing(vt):
    assert vt.roundtrip(nested(128)) == nested(128)
    assert vt.nested_json(128) == nested(128)
    with pytest.raises(RecursionError):
        vt.nested_json(200000)


SYNC_MODES = [("full", 0), ("normal", 1), ("off", 2)]


@pytest.mark.parametrize("text,code", SYNC_MODES)
def test_parse_sync_mode(vt, text, code):
    assert vt.parse_sync_mode(text) == code


@pytest.mark.parametrize("text", ["Full", "NORMAL", "Off", "", "full ", "none"])
def test_parse_sync_mode_refuses(vt, text):
    with pytest.raises(ValueError) as info:
        vt.parse_sync_mode(text)
    assert str(info.value) == f"不支持的同步模式 (Unsupported sync_mode): '{text}'。请使用 'full', 'normal' 或 'off'"


@pytest.mark.parametrize("text,code", [("out", 0), ("outgoing", 0), ("in", 1), ("incoming", 1), ("both", 2)])
def test_parse_edge_direction(vt, text, code):
    assert vt.parse_edge_direction(text) == code


@pytest.mark.parametrize("text", ["OUT", "out ", "Both", "", "inout"])
def test_parse_edge_direction_refuses(vt, text):
    with pytest.raises(ValueError) as info:
        vt.parse_edge_direction(text)
    assert str(info.value) == "edge_direction 必须是 out / in / both"


@pytest.fixture
def filter_parser(vt):
    return vt.dict_to_filter


def test_dict_to_filter_parses_converted_values(filter_parser):
    # Members are visited in name order whatever order the dict gave them in.
    assert filter_parser({"b": 2, "a": 1}) == filter_parser({"a": 1, "b": 2})
    assert filter_parser({"n": {"$gte": 1}}) != filter_parser({"n": {"$gte": 2}})


@pytest.mark.parametrize("obj,text", [
    ({}, "过滤条件不能为空"),
    ([1], "过滤条件必须是 JSON 对象"),
    ((1, 2), "过滤条件必须是 JSON 对象"),  # a tuple converts to an array
    ({"a": {"x": 1}}, "未知操作符: x"),
    ({"a": {"$in": 5}}, "$in 需要数组"),
])
def test_dict_to_filter_reports_the_parser_text_as_value_error(filter_parser, obj, text):
    with pytest.raises(ValueError) as info:
        filter_parser(obj)
    assert str(info.value) == text


# ---------------------------------------------------------------- every write that takes JSON values

BAD = {"name": "n", "tags": ["a", "b", {1, 2}]}  # tags[2] is a set
SET_TEXT = "类型 set " + NOT_JSON.format("set")


def _tx(call):
    def run(db):
        tx = db.transaction()
        call(tx)  # refused while buffering: nothing reaches commit
        assert tx.pending_count() == 0
        tx.commit()
    return run


# (write, the path its refusal names). Each write is refused before anything is written.
WRITES = [
    (lambda db: db.insert([1.0], BAD), 'payload["tags"][2]'),
    (lambda db: db.insert_with_id(9, [1.0], BAD), 'payload["tags"][2]'),
    (lambda db: db.upsert_with_id(1, [1.0], BAD), 'payload["tags"][2]'),
    (lambda db: db.update_payload(1, BAD), 'payload["tags"][2]'),
    (lambda db: db.batch_insert([[1.0], [1.0], [1.0]], [{}, None, BAD]), 'payloads[2]["tags"][2]'),
    (lambda db: db.batch_insert_with_ids([8, 9], [[1.0], [1.0]], [BAD, {}]), 'payloads[0]["tags"][2]'),
    (lambda db: db.upsert_edge(1, 2, "r", metadata=BAD), 'metadata["tags"][2]'),
    (lambda db: db.update_edge(1, 2, "related", metadata=BAD), 'metadata["tags"][2]'),
    (lambda db: db.patch_payload(1, {"$set": BAD}), 'patch["$set"]["tags"][2]'),
    (_tx(lambda tx: tx.insert([1.0], BAD)), 'payload["tags"][2]'),
    (_tx(lambda tx: tx.insert_with_id(9, [1.0], BAD)), 'payload["tags"][2]'),
    (_tx(lambda tx: tx.update_payload(1, BAD)), 'payload["tags"][2]'),
]


def _state(db):
    return (len(db), db.get_payload(1), db.get_payload(2), db.get_payload(8), db.get_payload(9),
            [(e.target_id, e.label, e.weight, e.metadata) for e in db.get_edges(1)])


@pytest.mark.parametrize("write,path", WRITES, ids=[p + str(i) for i, (_, p) in enumerate(WRITES)])
def test_writes_refuse_values_json_cannot_hold(db_path, write, path):
    import os

    from vizodozav import VizodozAV
    db = VizodozAV(db_path, dim=1)
    db.insert([1.0], {"k": 1})
    db.insert([1.0], {"k": 2})
    db.link(1, 2)
    before, wal = _state(db), os.path.getsize(db_path + ".wal")
    with pytest.raises(TypeError) as info:
        write(db)
    assert str(info.value) == f"{path}: {SET_TEXT}"
    assert _state(db) == before
    assert os.path.getsize(db_path + ".wal") == wal


def test_writes_keep_exact_values(db_path):
    from vizodozav import VizodozAV
    db = VizodozAV(db_path, dim=1)
    value = {"t": (1, (2.5, "x")), "big": 2**64 - 1, "neg": -(2**63), "n": None}
    i = db.insert([1.0], value)
    j = db.insert([1.0], {})
    db.upsert_edge(i, j, "r", metadata={"pair": (1, 2)})
    expected = {"t": [1, [2.5, "x"]], "big": 2**64 - 1, "neg": -(2**63), "n": None}
    assert db.get_payload(i) == expected
    assert db.get_edge(i, j, "r").metadata == {"pair": [1, 2]}
    db.close()
    again = VizodozAV(db_path, dim=1)
    assert again.get_payload(i) == expected and type(again.get_payload(i)["big"]) is int
