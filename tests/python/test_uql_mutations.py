"""uql_mut against a plain-Python model of the store: CREATE, SET, DELETE and DETACH DELETE over
MATCH rows, the counts returned, reads through the other methods, reopen and a killed writer."""

import json
import math
import os
import random
import signal
import subprocess
import sys

import pytest

from vizodozav import VizodozAV

DIM = 3
LABELS = ("R", "S", "T")


def same_json(a, b):
    """Equality where kinds matter (1 is not 1.0, -0.0 is not 0.0)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)
    if isinstance(a, list):
        return len(a) == len(b) and all(same_json(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same_json(a[k], b[k]) for k in a)
    return a == b


def store_state(db):
    nodes = {i: db.get_payload(i) for i in db.all_node_ids()}
    edges = {(i, e.target_id, e.label): (e.weight, e.metadata) for i in nodes for e in db.get_edges(i)}
    return nodes, edges


class Model:
    """Nodes (id -> payload) and edges ((source, target, label) -> (weight, metadata)), changed the way
    each statement is expected to change the store."""

    def __init__(self):
        self.nodes, self.edges, self.next_id = {}, {}, 1

    def create(self, entries, edge_entries, bound):
        ids, created = [], {}
        for var, payload in entries:
            if var in bound:
                continue
            created[var] = self.next_id
            self.nodes[self.next_id] = payload
            ids.append(self.next_id)
            self.next_id += 1
        for src, dst, label, weight, meta in edge_entries:
            key = (bound.get(src) or created[src], bound.get(dst) or created[dst], label)
            self.edges[key] = (weight, meta)
        return {"affected": len(ids) + len(edge_entries), "created_ids": ids}

    def set(self, rows, assignments):
        working, count = {}, 0
        for row in rows:
            for var, field, value in assignments:
                if var not in row:
                    continue
                payload = working.setdefault(row[var]["id"], row[var]["payload"])
                if isinstance(payload, dict):
                    payload[field] = value
                count += 1
        self.nodes.update(working)
        return {"affected": count, "created_ids": []}

    def delete(self, rows, variables):
        taken = []
        for row in rows:
            for var in variables:
                if var in row and row[var]["id"] not in taken:
                    taken.append(row[var]["id"])
        for node in taken:
            del self.nodes[node]
            for key in [k for k in self.edges if node in k[:2]]:
                del self.edges[key]
        return {"affected": len(taken), "created_ids": []}

    def check(self, db, where):
        nodes, edges = store_state(db)
        assert sorted(nodes) == sorted(self.nodes), where
        assert len(db) == len(self.nodes), where
        for i, payload in nodes.items():
            assert same_json(payload, self.nodes[i]), (where, i, payload, self.nodes[i])
            assert db.get(i).vector == [0] * DIM, where
        assert edges == self.edges, where
        incoming = {(e.source_id, i, e.label): e.weight for i in nodes for e in db.get_incoming_edges(i)}
        assert incoming == {k: w for k, (w, _) in self.edges.items()}, where


class Statements:
    """Random statements in UQL text, with the values the text stands for."""

    def __init__(self, seed):
        self.rng = random.Random(seed)

    def literal(self):
        rng = self.rng
        kind = rng.randrange(7)
        if kind == 0:
            v = rng.choice([0, 2, -5, 2 ** 63 - 1, -(2 ** 63) + 1, 10 ** 12])
            return str(v), v
        if kind == 1:
            v = rng.choice([0.5, -2.25, 3.0, 0.001, -0.0])
            return repr(v), v
        if kind == 2:
            v = rng.choice(["", "x", "日本", "a b", 'q"t', "back\\s", "nl\nx"])
            return json.dumps(v, ensure_ascii=False), v
        if kind == 3:
            v = rng.choice([True, False])
            return str(v).lower(), v
        if kind == 4:
            return "null", None
        if kind == 5:
            items = [self.literal() for _ in range(rng.randrange(3))]
            return "[" + ", ".join(t for t, _ in items) + "]", [v for _, v in items]
        v = rng.randrange(4)
        return str(v), v

    def payload(self):
        parts, obj = [], {}
        for _ in range(self.rng.randrange(4)):
            key = self.rng.choice(["k", "f", "g", "name"])
            if key == "k":
                value = self.rng.randrange(4)
                text = str(value)
            else:
                text, value = self.literal()
            parts.append(f"{key}: {text}")
            obj[key] = value
        return (" {" + ", ".join(parts) + "}" if parts else ""), obj

    def create(self, bound_vars=()):
        """CREATE text, node entries [(variable, payload)] and edge entries."""
        rng = self.rng
        entries, order, edges, items = {}, [], [], []

        def node():
            if bound_vars and rng.random() < 0.3:
                var = rng.choice(bound_vars)
            else:
                var = None if rng.random() < 0.2 else rng.choice("abcd")
            text, obj = self.payload()
            name = var if var is not None else f"_auto_{len(order)}"
            if name in entries and entries[name] and obj and not same_json(entries[name], obj):
                text, obj = "", {}  # a second, different payload would be refused
            if name not in entries:
                entries[name] = obj
                order.append(name)
            elif obj and not entries[name]:
                entries[name] = obj
            return (var or "") + text, name

        for _ in range(rng.randrange(1, 4)):
            text, prev = node()
            item = "(" + text + ")"
            for _ in range(rng.randrange(3)):
                label = rng.choice(LABELS + ("",))
                props, weight, meta = [], 1.0, None
                if rng.random() < 0.4:
                    w = rng.choice([2, 0.5, -1, 0])
                    props.append(f"weight: {w}")
                    weight = float(w)
                if rng.random() < 0.3:
                    t, v = self.literal()
                    props.append(f"m: {t}")
                    meta = {"m": v}
                inner = (":" + label if label else "") + (" {" + ", ".join(props) + "}" if props else "")
                text, cur = node()
                item += f"-[{inner}]->({text})"
                edges.append((prev, cur, label, weight, meta))
                prev = cur
            items.append(item)
        return "CREATE " + ", ".join(items), [(v, entries[v]) for v in order], edges

    def match(self):
        rng = self.rng
        return rng.choice([
            ("MATCH (n)", ["n"]),
            (f"MATCH (n {{k: {rng.randrange(4)}}})", ["n"]),
            (f"MATCH (n) WHERE n.k > {rng.randrange(4)}", ["n"]),
            (f"MATCH (n)-[:{rng.choice(LABELS)}]->(m)", ["n", "m"]),
            (f"MATCH (n {{k: {rng.randrange(4)}}})-[]->(m)", ["n", "m"]),
            (f"MATCH (n)<-[:{rng.choice(LABELS)}]-(m)", ["n", "m"]),
            (f"MATCH (n)-[:{rng.choice(LABELS)}]->(m)-[]->(o)", ["n", "m", "o"]),
            (f"MATCH (n {{k: {rng.randrange(4)}}})-[*0..2]->(m)", ["n", "m"]),
        ])


def rows_of(db, match):
    return [r.row for r in db.uql(match + " RETURN *")]


@pytest.mark.parametrize("dtype, seed", [("f32", 1), ("f16", 2), ("u64", 3), ("f32", 4)])
def test_statements_against_a_model_across_reopen(tmp_path, dtype, seed):
    path = str(tmp_path / "m.db")
    db = VizodozAV(path, dim=DIM, dtype=dtype)
    model, gen = Model(), Statements(seed)
    for step in range(150):
        kind = gen.rng.choice(["create", "create", "set", "delete", "match_create"])
        if kind == "create" or not model.nodes:
            text, entries, edges = gen.create()
            expected = model.create(entries, edges, {})
        elif kind == "set":
            match, variables = gen.match()
            assignments = [(gen.rng.choice(variables + ["zz"]), gen.rng.choice(["f", "g", "k", "new"]),
                            *gen.literal()) for _ in range(gen.rng.randrange(1, 3))]
            text = match + " SET " + ", ".join(f"{v}.{f} == {t}" for v, f, t, _ in assignments)
            expected = model.set(rows_of(db, match), [(v, f, value) for v, f, _, value in assignments])
        elif kind == "delete":
            match, variables = gen.match()
            names = [gen.rng.choice(variables + ["zz"]) for _ in range(gen.rng.randrange(1, 3))]
            text = match + gen.rng.choice([" DELETE ", " DETACH DELETE "]) + ", ".join(names)
            expected = model.delete(rows_of(db, match), names)
        else:
            match, variables = gen.match()
            create, entries, edges = gen.create(tuple(variables))
            text = match + " " + create
            rows = rows_of(db, match)
            expected = model.create(entries, edges, {v: n["id"] for v, n in rows[0].items()} if rows else {})
        assert db.uql_mut(text) == expected, text
        model.check(db, (step, text))
        if step % 40 == 39:
            db.close()
            db = VizodozAV(path, dim=DIM, dtype=dtype)
            model.check(db, ("reopen", step))
    db.close()


def nested(depth):
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


@pytest.mark.parametrize("template", [
    "CREATE (a {{k: 1, x: {v}}})",
    "MATCH (a {{k: 0}}) SET a.x == {v}",
    "MATCH (a {{k: 0}}) CREATE (a)-[:R {{m: {v}}}]->(b {{k: 1}})",
])
def test_values_nested_past_the_readable_depth_are_refused(tmp_path, template):
    # A value of 128 arrays sits 129 levels deep in its payload or metadata object, one more than
    # anything can read back; 127 arrays is the deepest that may be written.
    path = str(tmp_path / "n.db")
    db = VizodozAV(path, dim=DIM)
    db.uql_mut("CREATE (a {k: 0}), (b {k: 0})")
    before, log_size = store_state(db), os.path.getsize(path + ".wal")
    with pytest.raises(RuntimeError, match=r"JSON nesting deeper than 128 levels"):
        db.uql_mut(template.format(v="[" * 128 + "]" * 128))
    assert store_state(db) == before and os.path.getsize(path + ".wal") == log_size
    db.uql_mut(template.format(v="[" * 127 + "]" * 127))
    for _ in range(2):
        nodes, edges = store_state(db)
        written = [p["x"] for p in nodes.values() if "x" in p] + [m["m"] for _, m in edges.values() if m]
        assert written == [nested(127)] * (2 if " SET " in template else 1)
        db.close()
        db = VizodozAV(path, dim=DIM)
    db.close()


KILLED_WRITER = """
import os, signal, sys
from vizodozav import VizodozAV
db = VizodozAV(sys.argv[1], dim=3, dtype=sys.argv[2], sync_mode=sys.argv[3])
for statement in sys.argv[4:]:
    db.uql_mut(statement)
os.kill(os.getpid(), signal.SIGKILL)
"""


@pytest.mark.parametrize("dtype, sync", [("f32", "normal"), ("f16", "full"), ("u64", "normal")])
def test_statements_survive_a_writer_killed_after_they_return(tmp_path, dtype, sync):
    statements = [
        'CREATE (a {name: "A", n: 1})-[:R {weight: 0.5, m: "x"}]->(b {name: "B", arr: [1, 2.5, "s", null]}), '
        '(c {name: "C"})',
        'MATCH (x {name: "A"}) SET x.n == 2, x.t == true',
        'MATCH (x {name: "A"}) CREATE (x)-[:S]->(d {name: "D"})',
        'MATCH (x {name: "C"}) DELETE x',
        'MATCH (x)-[:R]->(y) DETACH DELETE y',
    ]
    for upto in (1, 3, 5):
        path = str(tmp_path / f"k{upto}.db")
        child = subprocess.run([sys.executable, "-c", KILLED_WRITER, path, dtype, sync, *statements[:upto]],
                               capture_output=True, text=True)
        assert child.returncode == -signal.SIGKILL, child.stderr
        reference = VizodozAV(str(tmp_path / f"r{upto}.db"), dim=DIM, dtype=dtype)
        for statement in statements[:upto]:
            reference.uql_mut(statement)
        db = VizodozAV(path, dim=DIM, dtype=dtype)
        assert store_state(db) == store_state(reference), upto
        db.close()
        reference.close()


def test_detach_delete_of_a_hub_matches_delete(tmp_path):
    # A delete takes every edge of its node, so DETACH DELETE ends where DELETE ends and logs no more:
    # a record per edge of a hub would cost a walk of the hub's edges and of the label's pairs each.
    logs, states = {}, {}
    for verb in ("DELETE", "DETACH DELETE"):
        path = str(tmp_path / f"{verb.split()[0].lower()}.db")
        db = VizodozAV(path, dim=DIM)
        db.uql_mut("CREATE (h {hub: true}), (o {k: 1})")
        with db.transaction() as tx:
            for i in range(300):
                tx.insert_with_id(10 + i, [1.0, 0.0, 0.0], {"i": i})
                tx.link(10 + i, 1, "in")
                tx.link(1, 10 + i, "out" if i % 2 else "in")
            tx.link(2, 1, "in")
        before = os.path.getsize(path + ".wal")
        assert db.uql_mut(f"MATCH (h {{hub: true}}) {verb} h") == {"affected": 1, "created_ids": []}
        logs[verb] = os.path.getsize(path + ".wal") - before
        assert db.validate_graph()["valid"]
        states[verb] = store_state(db)
        db.close()
        db = VizodozAV(path, dim=DIM)
        assert store_state(db) == states[verb]
        db.close()
    assert states["DELETE"] == states["DETACH DELETE"]
    assert 1 not in states["DELETE"][0] and states["DELETE"][1] == {}
    assert logs["DELETE"] == logs["DETACH DELETE"]


def test_set_reaching_a_node_in_many_rows_writes_it_once(tmp_path):
    # Every row binding the hub counts, but each update replaces the whole payload: logging one
    # copy of a large payload per row would grow the log by rows x payload for one final value.
    path = str(tmp_path / "s.db")
    db = VizodozAV(path, dim=DIM)
    db.uql_mut('CREATE (h {hub: true, blob: "%s"})' % ("x" * 4000))
    with db.transaction() as tx:
        for i in range(500):
            tx.insert_with_id(10 + i, [1.0, 0.0, 0.0], {"i": i})
            tx.link(1, 10 + i, "out")
    growth = {}
    for match, rows in (("MATCH (h {hub: true})", 1), ("MATCH (h {hub: true})-[:out]->(b)", 500)):
        before = os.path.getsize(path + ".wal")
        assert db.uql_mut(match + " SET h.v == 1, h.w == 2") == {"affected": 2 * rows, "created_ids": []}
        growth[rows] = os.path.getsize(path + ".wal") - before
    assert growth[500] == growth[1]
    assert db.get_payload(1) == {"blob": "x" * 4000, "hub": True, "v": 1, "w": 2}
    db.close()
    db = VizodozAV(path, dim=DIM)
    assert db.get_payload(1) == {"blob": "x" * 4000, "hub": True, "v": 1, "w": 2}
    db.close()
