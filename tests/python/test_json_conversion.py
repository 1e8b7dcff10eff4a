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


# (object, JSON kind, compact text)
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
    # Beyond 64 bits: the float conversion decides.
    (2**64, "float", "1.8446744073709552e+19"),
    (-(2**63) - 1, "float", "-9.223372036854776e+18"),
    (10**400, "null", "null"),
    (1.0, "float", "1.0"),
    (-0.5, "float", "-0.5"),
    (float("nan"), "null", "null"),
    (float("inf"), "null", "null"),
    (float("-inf"), "null", "null"),
    ("中文", "string", '"中文"'),
    ("\ud800", "null", "null"),  # a lone surrogate cannot be UTF-8
    ((1, 2), "null", "null"),
    ({1, 2}, "null", "null"),
    (b"ab", "null", "null"),
    (object(), "null", "null"),
    ([1, 2], "array", "[1,2]"),
    ([], "array", "[]"),
    ({}, "object", "{}"),
    (MyInt(5), "unsigned", "5"),
    (MyFloat(2.5), "float", "2.5"),
    (MyStr("s"), "string", '"s"'),
    (MyDict(a=1), "object", '{"a":1}'),
    (MyList([None]), "array", "[null]"),
    (Index7(), "unsigned", "7"),
    (BadIndexGoodFloat(), "float", "1.25"),
    (BadFloat(), "null", "null"),
]


@pytest.mark.parametrize("obj,kind,text", TO_JSON, ids=[repr(t[0])[:30] for t in TO_JSON])
def test_python_to_json_rules(vt, obj, kind, text):
    assert vt.json_kind(obj) == kind
    assert vt.to_json(obj) == text


def test_dict_keys_come_back_in_ascending_byte_order(vt):
    d = {"b": 1, "a": 2, "é": 3, "Z": 4, "aa": 5}
    back = vt.roundtrip(d)
    assert list(back) == ["Z", "a", "aa", "b", "é"]
    assert back == d
    nested = vt.roundtrip({"x": {"d": 1, "c": [{"z": 1, "y": 2}]}})
    assert list(nested["x"]) == ["c", "d"] and list(nested["x"]["c"][0]) == ["y", "z"]


def test_non_string_keys_are_skipped(vt):
    assert vt.roundtrip({1: "a", "k": "v", (1,): 2, None: 3}) == {"k": "v"}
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
    ((1, 2), "过滤条件必须是 JSON 对象"),  # a tuple converts to null
    ({"a": {"x": 1}}, "未知操作符: x"),
    ({"a": {"$in": 5}}, "$in 需要数组"),
])
def test_dict_to_filter_reports_the_parser_text_as_value_error(filter_parser, obj, text):
    with pytest.raises(ValueError) as info:
        filter_parser(obj)
    assert str(info.value) == text
