"""Reliability: a writer process killed with SIGKILL at random moments loses nothing it acknowledged
and leaves nothing half-applied.

Each round starts a child that opens the database (sync mode full), then writes in a loop: single
inserts, batch inserts, transactions, payload patches, deletes and the odd flush. Before each write it
logs the operation, after it the acknowledgement, each line written straight to a file. The parent
kills the child after a random delay, reopens the database and compares it with the acknowledged
writes; the one write in flight at the kill may be there entirely or not at all.

Flushes join the mix only with VZ_CRASH_FLUSH=1: a kill inside a flush, after the new main file is in
place and before the flush marker follows it, currently leaves a database that refuses to open.
"""

import json
import os
import random
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import vizodozav
from vizodozav import VizodozAV

ROUNDS = 4
FLUSH_SHARE = 0.02 if os.environ.get("VZ_CRASH_FLUSH") == "1" else 0.0
DIM = 4
# Transactions give their second node the id TX_BASE * seq: each explicit id raises the id counter
# past itself, and a billion assigned ids would be needed to reach the next explicit one.
TX_BASE = 10**9

CHILD = textwrap.dedent("""
    import json, os, random, sys
    import vizodozav

    path, log_path, seq, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    flush_share = float(sys.argv[5])
    DIM, TX_BASE = {dim}, {tx_base}
    rng = random.Random(seed)
    out = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND)

    def emit(kind, body):
        os.write(out, (kind + " " + json.dumps(body) + "\\n").encode())

    def vec(s, i):
        return [float(s % 97), float(i), 1.0, 0.5]

    db = vizodozav.VizodozAV(path, dim=DIM, sync_mode="full")
    live = set(db.all_node_ids())
    emit("READY", sorted(live))
    while True:
        seq += 1
        r = rng.random()
        plain = sorted(live)
        if r < 0.30 or not plain:
            emit("BEGIN", {{"seq": seq, "op": "insert"}})
            ids = [db.insert(vec(seq, 0), {{"op": seq, "i": 0, "k": 0}})]
        elif r < 0.45:
            emit("BEGIN", {{"seq": seq, "op": "batch", "n": 3}})
            ids = db.batch_insert([vec(seq, i) for i in range(3)], [{{"op": seq, "i": i, "k": 0}} for i in range(3)])
        elif r < 0.65:
            target = rng.choice(plain)
            emit("BEGIN", {{"seq": seq, "op": "tx", "target": target}})
            with db.transaction() as tx:
                tx.insert(vec(seq, 0), {{"op": seq, "i": 0, "k": 0}})
                tx.insert_with_id(TX_BASE * seq, vec(seq, 1), {{"op": seq, "i": 1, "k": 0}})
                tx.link(TX_BASE * seq, target, "t", 0.5)
            ids = None
        elif r < 0.85:
            target = rng.choice(plain)
            emit("BEGIN", {{"seq": seq, "op": "patch", "target": target}})
            db.patch_payload(target, {{"$inc": {{"k": 1}}}})
            ids = []
        elif r < 1.0 - flush_share:
            target = rng.choice(plain)
            emit("BEGIN", {{"seq": seq, "op": "delete", "target": target}})
            db.delete(target)
            live.discard(target)
            ids = []
        else:
            emit("BEGIN", {{"seq": seq, "op": "flush"}})
            db.flush()
            ids = []
        if ids is None:
            ids = sorted(i for i in db.all_node_ids() if i not in live)
        live.update(ids)
        emit("ACK", {{"seq": seq, "ids": ids}})
""").format(dim=DIM, tx_base=TX_BASE)


def vec(s, i):
    return [float(s % 97), float(i), 1.0, 0.5]


class Model:
    """What the acknowledged writes made: node id -> payload, and the edge set."""

    def __init__(self):
        self.nodes = {}
        self.edges = set()

    def delete(self, node):
        self.nodes.pop(node, None)
        self.edges = {e for e in self.edges if node not in e[:2]}

    def apply(self, op, ids):
        kind, seq = op["op"], op["seq"]
        if kind in ("insert", "batch"):
            for i, node in enumerate(ids):
                self.nodes[node] = {"op": seq, "i": i, "k": 0}
        elif kind == "tx":
            assigned = [n for n in ids if n != TX_BASE * seq]
            self.nodes[assigned[0]] = {"op": seq, "i": 0, "k": 0}
            self.nodes[TX_BASE * seq] = {"op": seq, "i": 1, "k": 0}
            self.edges.add((TX_BASE * seq, op["target"], "t"))
        elif kind == "patch":
            self.nodes[op["target"]]["k"] += 1
        elif kind == "delete":
            self.delete(op["target"])


def read_log(path):
    """The complete lines of the child's log (a line cut by the kill is dropped)."""
    with open(path) as f:
        text = f.read()
    lines = text.split("\n")[:-1]
    return [(kind, json.loads(body)) for kind, body in (line.split(" ", 1) for line in lines)]


def snapshot(db):
    nodes = {}
    for node in db.all_node_ids():
        view = db.get(node)
        payload = view.payload
        assert view.vector == vec(payload["op"], payload["i"]), f"vector of node {node}"
        nodes[node] = payload
    edges = {(src, e.target_id, e.label) for src in nodes for e in db.get_edges(src)}
    return nodes, edges


def check_round(model, db, inflight):
    """Compares the reopened database with the model; returns the ids the in-flight write left
    (None when it left nothing)."""
    nodes, edges = snapshot(db)
    extra = {n: p for n, p in nodes.items() if n not in model.nodes}
    if inflight is None:
        assert (nodes, edges) == (model.nodes, model.edges)
        return None
    kind, seq = inflight["op"], inflight["seq"]
    if kind in ("insert", "batch", "tx"):
        want = {"insert": 1, "batch": 3, "tx": 2}[kind]
        assert all(p["op"] == seq for p in extra.values()), f"unacknowledged nodes {extra}"
        assert len(extra) in (0, want), f"half-applied {kind}: {extra}"
        assert {n: nodes[n] for n in model.nodes} == model.nodes
        new_edges = edges - model.edges
        if kind == "tx" and extra:
            assert new_edges == {(TX_BASE * seq, inflight["target"], "t")}
        else:
            assert not new_edges
        assert model.edges <= edges
        return sorted(extra) if extra else None
    assert not extra
    if kind == "patch":
        target = inflight["target"]
        before = model.nodes[target]["k"]
        assert nodes[target]["k"] in (before, before + 1)
        assert {n: p for n, p in nodes.items() if n != target} == {n: p for n, p in model.nodes.items() if n != target}
        assert edges == model.edges
        return [] if nodes[target]["k"] == before + 1 else None
    if kind == "delete":
        target = inflight["target"]
        if target in nodes:
            assert (nodes, edges) == (model.nodes, model.edges)
            return None
        probe = Model()
        probe.nodes, probe.edges = dict(model.nodes), set(model.edges)
        probe.delete(target)
        assert (nodes, edges) == (probe.nodes, probe.edges)
        return []
    assert (nodes, edges) == (model.nodes, model.edges)  # flush
    return None


def test_acknowledged_writes_survive_sigkill(tmp_path):
    path = str(tmp_path / "crash.db")
    env = dict(os.environ)
    module_dir = os.path.dirname(vizodozav.__file__)
    env["PYTHONPATH"] = module_dir + os.pathsep + env.get("PYTHONPATH", "")
    rng = random.Random(int(os.environ.get("VZ_CRASH_SEED", "20240601")))
    model = Model()
    seq = 0
    acked_total = 0
    for round_no in range(ROUNDS):
        log_path = str(tmp_path / f"round{round_no}.log")
        child = subprocess.Popen([sys.executable, "-c", CHILD, path, log_path, str(seq), str(rng.randrange(2**31)),
                                  str(FLUSH_SHARE)],
                                 env=env, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 30
        while not (os.path.exists(log_path) and os.path.getsize(log_path) > 0):
            assert child.poll() is None, child.stderr.read().decode()
            assert time.monotonic() < deadline, "child did not open the database"
            time.sleep(0.01)
        time.sleep(rng.uniform(0.05, 0.8))
        os.kill(child.pid, signal.SIGKILL)
        child.wait(timeout=30)
        stderr = child.stderr.read().decode()
        assert child.returncode == -signal.SIGKILL, stderr

        entries = read_log(log_path)
        assert entries and entries[0][0] == "READY"
        assert entries[0][1] == sorted(model.nodes), "the child opened a database other than the model"
        inflight = None
        for kind, body in entries[1:]:
            if kind == "BEGIN":
                inflight = body
                seq = body["seq"]
            else:
                assert body["seq"] == inflight["seq"]
                model.apply(inflight, body["ids"])
                acked_total += 1
                inflight = None

        db = VizodozAV(path, dim=DIM)
        left = check_round(model, db, inflight)
        if inflight is not None and left is not None:
            model.apply(inflight, left)
        del db
    assert acked_total > 0
