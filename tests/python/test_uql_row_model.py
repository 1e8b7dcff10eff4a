"""What happens to bound-node rows after the search (grouping and aggregates, DISTINCT, ORDER BY with
LIMIT and OFFSET) and FIND with and without property indexes, checked against a plain-Python model of
the same data. The model takes the rows of the plain query, in the order the search gives them, and
applies to them what the query asks for."""

import functools
import json
import math
import random

import pytest


# ---- the model ----

def runtime(payload, field):
    """A payload member as a scalar: arrays, objects, null and a missing member are null (None)."""
    if not isinstance(payload, dict) or field not in payload:
        return None
    v = payload[field]
    return None if isinstance(v, (list, dict)) else v


def sort_order(x, y):
    """Numbers by value, texts by UTF-8 bytes, null after everything; every other pair is equal."""
    if x is None or y is None:
        return (x is None) - (y is None)
    num = lambda v: isinstance(v, (int, float)) and not isinstance(v, bool)
    if num(x) and num(y):
        return (x > y) - (x < y)
    if isinstance(x, str) and isinstance(y, str):
        a, b = x.encode(), y.encode()
        return (a > b) - (a < b)
    return 0


def stable_sort(rows, keys):
    def cmp(r, s):
        for key, desc in keys:
            c = sort_order(key(r), key(s))
            if c:
                return -c if desc else c
        return 0
    return sorted(rows, key=functools.cmp_to_key(cmp))


def compact(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False, sort_keys=True)


def shown(v):
    """A payload member as a legacy column shows it: an object becomes its compact JSON text."""
    return compact(v) if isinstance(v, dict) else v


def numbers(rows, var, field, payloads):
    out = []
    for r in rows:
        v = payloads[r[var]].get(field) if var in r else None
        if isinstance(v, (int, float)) and not isinstance(v, bool):
            out.append(float(v))
    return out


def total(values):
    s = -0.0
    for v in values:
        s += v
    return s


def model_groups(rows, var, field, payloads):
    """RETURN <var>.<field> AS g, count(*), sum, avg, min, max and collect of b.age / b.name."""
    groups = {}
    for r in rows:
        p = payloads[r[var]]
        member = p.get(field) if isinstance(p, dict) else None
        groups.setdefault(f"{var}.{field}={compact(member)}", []).append(r)
    out = []
    for key in sorted(groups, key=str.encode):
        g = groups[key]
        ages = numbers(g, "b", "age", payloads)
        first = payloads[g[0][var]]
        out.append({
            "g": shown(first.get(field)), "n": len(g), "s": total(ages),
            "v": total(ages) / len(ages) if ages else None,
            "lo": min(ages) if ages else None, "hi": max(ages) if ages else None,
            "names": [payloads[r["b"]]["name"] for r in g if "name" in payloads[r["b"]]],
        })
    return out


def same(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b


# ---- the data ----

def model_data():
    rng = random.Random(11)
    payloads = {}
    for i in range(1, 41):
        p = {"name": rng.choice(["ann", "Bo", "é", "ab", "a", "", "zed"])}
        p["age"] = rng.choice([rng.randint(-3, 40), rng.randint(-3, 40), 1.5, 30.0, -0.0, "30", None, [1], {"x": 1}])
        city = rng.choice(["x", "y", "xy", None, {"q": 1}, 7, "missing"])
        if city != "missing":
            p["city"] = city
        if rng.random() < 0.2:
            del p["age"]
        w = rng.choice([rng.randint(0, 5), 2.5, -0.0, None, [2], "missing"])
        if w != "missing":
            p["w"] = w
        payloads[i] = p
    edges = sorted({(rng.randint(1, 40), rng.randint(1, 40), rng.choice("rs")) for _ in range(110)})
    return payloads, edges


@pytest.mark.parametrize("dtype, indexed, reopen", [
    ("f32", False, False), ("f32", True, True), ("f16", True, False), ("u64", False, True)])
def test_rows_after_the_search_agree_with_the_model(model_store, dtype, indexed, reopen):
    payloads, edges = model_data()
    d = model_store(dtype, payloads, edges, "city" if indexed else None, "age" if indexed else None, reopen)

    pattern = "MATCH (a)-[:r]->(b) WHERE (a.age IS NOT NULL == true) OR b.name == 'zed'"
    base = [{"a": r.row["a"]["id"], "b": r.row["b"]["id"]} for r in d.uql(pattern + " RETURN a, b")]
    want_pairs = [(s, t) for s, t, label in edges if label == "r"
                  and (runtime(payloads[s], "age") is not None or payloads[t]["name"] == "zed")]
    assert sorted((r["a"], r["b"]) for r in base) == sorted(want_pairs)

    # Groups in ascending key order; aggregates over each group's rows in search order.
    items = ("a.city AS g, count(*) AS n, sum(b.age) AS s, avg(b.age) AS v, min(b.age) AS lo, "
             "max(b.age) AS hi, collect(b.name) AS names")
    got = [r.row for r in d.uql(f"{pattern} RETURN {items}")]
    assert same(got, model_groups(base, "a", "city", payloads))

    # ORDER BY over keys of one kind (or null): nulls last ascending and first descending, ties in
    # search order; then OFFSET and LIMIT.
    field = lambda var, f: (lambda r: runtime(payloads[r[var]], f))
    for order, keys in [("b.w DESC, a.name", [(field("b", "w"), True), (field("a", "name"), False)]),
                        ("a.name, b.w", [(field("a", "name"), False), (field("b", "w"), False)]),
                        ("b.id DESC", [(lambda r: r["b"], True)])]:
        want = stable_sort(base, keys)
        for cut, lo, hi in [("", 0, None), (" LIMIT 5", 0, 5), (" LIMIT 4 OFFSET 3", 3, 7)]:
            rows = d.uql(f"{pattern} RETURN a, b ORDER BY {order}{cut}")
            assert [(r.row["a"]["id"], r.row["b"]["id"]) for r in rows] == \
                [(r["a"], r["b"]) for r in want[lo:hi]], order + cut

    # DISTINCT keeps the first row of each value, in search order.
    seen, want = set(), []
    for r in base:
        key = compact(payloads[r["b"]].get("age"))
        if key not in seen:
            seen.add(key)
            want.append((shown(payloads[r["b"]].get("age")), r["a"]))
    rows = d.uql(f"{pattern} RETURN DISTINCT b.age AS x, a")
    assert same([[r.row["x"], r.row["a"]["id"]] for r in rows], [list(w) for w in want])

    # FIND over a range: every match, sorted by ORDER BY with or without the ordered index.
    matches = [i for i, p in payloads.items()
               if isinstance(p.get("age"), (int, float)) and not isinstance(p.get("age"), bool) and p["age"] >= 2]
    rows = d.uql("FIND {age: {$gte: 2}} RETURN n ORDER BY n.age DESC LIMIT 6 OFFSET 2")
    want = stable_sort([{"n": i} for i in matches], [(field("n", "age"), True)])[2:8]
    assert [runtime(payloads[r.row["n"]["id"]], "age") for r in rows] == [payloads[w["n"]]["age"] for w in want]
    got = [r.row for r in d.uql("FIND {age: {$gte: 2}} RETURN n.city AS g, count(*) AS n, sum(n.age) AS s")]
    finds = [{"a": i, "b": i} for i in sorted(matches)]
    want = [{"g": w["g"], "n": w["n"], "s": w["s"]} for w in model_groups(finds, "a", "city", payloads)]
    assert same(got, want)
    d.close()
