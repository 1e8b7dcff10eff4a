"""One payload condition asked every way a user can ask it: the payload filter of the searches (exact scan
and default route), FIND, a MATCH node pattern and a MATCHES predicate, with each property index kind built
or none, before and after a reopen and through a read-only handle, on f32 and u64 stores. A small model of
the filter rules is the oracle: kinds matter in equality (1 is not 1.0, true is not 1), -0.0 equals 0.0,
ranges compare numbers with numbers and strings with strings by bytes, a missing field fails everything
but $ne, $nin and {$exists: false}."""

from datetime import datetime

import pytest

from vizodozav import VizodozAV

PAYLOADS = [
    {"n": 1}, {"n": 1.0}, {"n": -0.0}, {"n": 0}, {"n": 0.0}, {"n": -5}, {"n": 2.5}, {"n": 2 ** 53 + 1},
    {"n": 2 ** 64 - 1}, {"n": True}, {"n": None}, {"n": "1"}, {"n": "é"}, {"n": "e\u0301"}, {"n": "ab"},
    {"n": "abc", "m": 1.5}, {"n": "", "m": "x"}, {"n": [1, "x"]}, {"n": [[1], 1.0]}, {"n": []},
    {"n": {"m": 1}}, {"n.m": 1}, {"m": 1}, {"n": 1, "m": "x"}, {"n": 1.0, "m": "x"}, {"n": "ab", "m": None},
    {"n": "2024-01-01T00:00:00Z"}, {"n": "2023-12-31T23:00:00-02:00"}, {}, None, [1, 2], "s", 7,
]

# Every operator, on values of every kind; most conditions also written in the query language below.
CONDITIONS = [
    {"n": 1}, {"n": 1.0}, {"n": 0.0}, {"n": -0.0}, {"n": True}, {"n": None}, {"n": "é"}, {"n": [1, "x"]},
    {"n": {"$eq": {"m": 1}}}, {"n.m": 1}, {"n": 2 ** 64 - 1}, {"n": 2 ** 53 + 1},
    {"n": {"$ne": 1}}, {"n": {"$ne": None}}, {"n": {"$ne": -0.0}},
    {"n": {"$gt": 0}}, {"n": {"$gte": 0}}, {"n": {"$lt": 0}}, {"n": {"$lte": -0.0}}, {"n": {"$gt": 1}},
    {"n": {"$gte": 1.0, "$lt": 2.5}}, {"n": {"$gt": 9007199254740991}}, {"n": {"$gt": 2 ** 53}},
    {"n": {"$lt": "ab"}}, {"n": {"$gte": "ab"}}, {"n": {"$gt": ""}}, {"n": {"$lte": "e"}},
    {"n": {"$in": [1, "é", None]}}, {"n": {"$in": []}}, {"n": {"$in": [[1, "x"], 0.0]}},
    {"n": {"$nin": [1, 1.0]}}, {"n": {"$nin": []}},
    # long lists (tested through a hash of their strings): every kind again among many strings
    {"n": {"$in": [f"v{i}" for i in range(20)] + ["é", "ab", 1, 0.0, None, [1, "x"], 2 ** 64 - 1, True]}},
    {"n": {"$in": [f"v{i}" for i in range(20)] + [2.5, {"m": 1}, [], "", "e"]}},
    {"n": {"$nin": [f"v{i}" for i in range(20)] + ["1", "abc", 1.0, False, -5, [[1], 1.0]]}},
    {"n": {"$in": list(range(-5, 30))}}, {"n": {"$nin": [float(i) for i in range(-5, 30)]}},
    {"n": {"$all": [1]}}, {"n": {"$all": [[1], 1.0]}}, {"n": {"$all": []}},
    {"n": {"$size": 0}}, {"n": {"$size": 2}},
    {"n": {"$exists": True}}, {"n": {"$exists": False}},
    {"n": {"$type": "number"}}, {"n": {"$type": "null"}}, {"n": {"$type": "array"}}, {"n": {"$type": "object"}},
    {"n": {"$type": "boolean"}}, {"n": {"$type": "string"}},
    {"n": {"$startsWith": "a"}}, {"n": {"$startsWith": ""}}, {"n": {"$contains": "b"}}, {"n": {"$contains": "\u0301"}},
    {"n": {"$after": "2024-01-01T00:00:00Z"}}, {"n": {"$afterEq": "2024-01-01T00:00:00Z"}},
    {"n": {"$before": "2024-01-01T01:00:00+01:00"}}, {"n": {"$beforeEq": "2024-01-01T01:00:00+01:00"}},
    {"n": 1, "m": "x"}, {"m": "x", "n": {"$gte": 1}}, {"n": "ab", "m": {"$exists": True}},
    {"$or": [{"n": 1}, {"m": 1}]}, {"$or": []}, {"$and": []}, {"$and": [{"n": {"$ne": 1}}, {"m": {"$exists": False}}]},
    {"$or": [{"n": {"$in": [0]}}, {"$and": [{"m": 1.5}, {"n": {"$startsWith": "a"}}]}]},
    {"$or": [{"n": {"$ne": "ab"}}], "m": {"$nin": ["x"]}},
]

INDEXES = {
    "hash": lambda d: d.create_index("n"),
    "ordered": lambda d: d.create_ordered_index("n"),
    "bitmap": lambda d: (d.create_bitmap_index("n"), d.create_bitmap_index("m")),
    "composite": lambda d: (d.create_composite_index(["n", "m"]), d.create_composite_index(["m", "n"])),
    "all": lambda d: [INDEXES[k](d) for k in ("hash", "ordered", "bitmap", "composite")],
}

MISSING = object()


def kind(v):
    return {type(None): "null", bool: "boolean", int: "int", float: "float", str: "string", list: "array",
            dict: "object"}[type(v)]


def equal(a, b):
    if kind(a) != kind(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(equal(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(equal(a[k], b[k]) for k in a)
    return a == b


def order(v, bound):
    if isinstance(bound, str):
        return None if not isinstance(v, str) else (v.encode() > bound.encode()) - (v.encode() < bound.encode())
    if kind(v) not in ("int", "float"):
        return None
    x, y = (v, bound) if kind(v) == kind(bound) == "int" else (float(v), float(bound))
    return (x > y) - (x < y)


def instant(text):
    """Seconds of the few date-times used here (all of the full form with an offset), else None."""
    try:
        return datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()
    except (AttributeError, ValueError):
        return None


def holds(op, x, v):
    present = v is not MISSING
    if op == "$eq":
        return present and equal(v, x)
    if op == "$ne":
        return not present or not equal(v, x)
    if op in ("$gt", "$gte", "$lt", "$lte"):
        o = order(v, x) if present else None
        return o is not None and {"$gt": o > 0, "$gte": o >= 0, "$lt": o < 0, "$lte": o <= 0}[op]
    if op in ("$after", "$afterEq", "$before", "$beforeEq"):
        t = instant(v) if present else None
        b = instant(x)
        return t is not None and {"$after": t > b, "$afterEq": t >= b, "$before": t < b, "$beforeEq": t <= b}[op]
    if op == "$in":
        return present and any(equal(v, y) for y in x)
    if op == "$nin":
        return not present or not any(equal(v, y) for y in x)
    if op == "$all":
        return present and isinstance(v, list) and all(any(equal(e, w) for e in v) for w in x)
    if op == "$size":
        return present and isinstance(v, list) and len(v) == x
    if op == "$exists":
        return present == x
    if op == "$type":
        return present and x == {"int": "number", "float": "number"}.get(kind(v), kind(v))
    if op == "$startsWith":
        return present and isinstance(v, str) and v.startswith(x)
    return present and isinstance(v, str) and x in v  # $contains


def matches(flt, payload):
    for key, cond in flt.items():
        if key in ("$and", "$or"):
            parts = [matches(c, payload) for c in cond]
            if not (all(parts) if key == "$and" else any(parts)):
                return False
            continue
        v = payload.get(key, MISSING) if isinstance(payload, dict) else MISSING
        ops = cond.items() if isinstance(cond, dict) else [("$eq", cond)]
        if not all(holds(op, x, v) for op, x in ops):
            return False
    return True


def literal(x):
    if x is None or isinstance(x, bool):
        return {None: "null", True: "true", False: "false"}[x]
    if isinstance(x, list):
        return "[" + ", ".join(literal(e) for e in x) + "]"
    if isinstance(x, str):
        return '"' + x.replace("\\", "\\\\").replace('"', '\\"') + '"'
    return repr(x)


def document(flt):
    """The filter in the query language, or None when a value has no literal there."""
    def writable(x):
        if isinstance(x, list):
            return all(writable(e) for e in x)
        return not isinstance(x, dict) and not (isinstance(x, int) and not isinstance(x, bool) and x >= 2 ** 63)

    entries = []
    for key, cond in flt.items():
        if key in ("$and", "$or"):
            docs = [document(c) for c in cond]
            if None in docs:
                return None
            entries.append(f"{key}: [{', '.join(docs)}]")
        elif isinstance(cond, dict):
            if not all(writable(x) for x in cond.values()):
                return None
            entries.append(f'"{key}": {{{", ".join(f"{op}: {literal(x)}" for op, x in cond.items())}}}')
        else:
            if not writable(cond):
                return None
            entries.append(f'"{key}": {literal(cond)}')
    return "{" + ", ".join(entries) + "}"


def answers(d, query):
    out = {}
    for flt in CONDITIONS:
        name = repr(flt)
        out[("exact scan", name)] = sorted(
            h.id for h in d.search_advanced(query, top_k=100, expand_depth=0, min_score=-1.0, payload_filter=flt,
                                            force_brute_force=True, enable_advanced_pipeline=False))
        out[("search", name)] = sorted(h.id for h in d.search(query, top_k=100, min_score=-1.0, payload_filter=flt))
        doc = document(flt)
        if doc is not None:
            out[("FIND", name)] = sorted(r.row["_"]["id"] for r in d.uql(f"FIND {doc} RETURN _"))
            out[("MATCH", name)] = sorted(r.row["n"]["id"] for r in d.uql(f"MATCH (n {doc}) RETURN n"))
            rows = d.uql(f"MATCH (n) WHERE n MATCHES {doc} RETURN n")
            out[("MATCHES", name)] = sorted(r.row["n"]["id"] for r in rows)
    return out


@pytest.mark.parametrize("dtype", ["f32", "u64"])
@pytest.mark.parametrize("indexes", [None] + sorted(INDEXES))
def test_a_condition_selects_the_same_nodes_every_way(db_path, dtype, indexes):
    vector, query = ([1, 3], [1, 3]) if dtype == "u64" else ([1.0, 0.5], [1.0, 0.5])
    d = VizodozAV(db_path, dim=2, dtype=dtype)
    if indexes == "all":
        INDEXES[indexes](d)  # built before the nodes: kept up to date by the inserts
    ids = d.batch_insert([vector] * len(PAYLOADS), PAYLOADS)
    if indexes not in (None, "all"):
        INDEXES[indexes](d)  # built over the stored nodes
    payload_of = dict(zip(ids, PAYLOADS))
    want = {}
    for flt in CONDITIONS:
        chosen = sorted(i for i, p in payload_of.items() if matches(flt, p))
        for way in ("exact scan", "search", "FIND", "MATCH", "MATCHES"):
            want[(way, repr(flt))] = chosen

    def check(tag):
        got = answers(d, query)
        wrong = {k: (got[k], want[k]) for k in got if got[k] != want[k]}
        assert not wrong, (tag, wrong)

    check("written")
    d.close()
    d = VizodozAV(db_path, dim=2, dtype=dtype)
    check("reopened")
    d.close()
    d = VizodozAV(db_path, dim=2, dtype=dtype, access_mode="read_only")
    check("read-only")
    d.close()
