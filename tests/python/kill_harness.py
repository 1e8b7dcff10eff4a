"""A writer process killed with SIGKILL at random moments, saves included, loses nothing it acknowledged
and leaves nothing half-applied; the database always opens.

The parent first fills the database with a bulk of nodes, so that a save takes long enough to be hit.
Each round starts a child that opens the database (sync mode "full" or "normal", alternating) and writes
in a loop: single and batch inserts, transactions with links, unlinks, payload patches, vector updates,
deletes, property index creations and drops (all four kinds), index_text and index_keyword calls, flushes
and close-and-reopen. Before each write it logs the operation, after it the
acknowledgement, each line written straight to a file. The parent kills the child either after a random
delay or a few milliseconds after it announced a flush or close, reopens the database and compares it
with the acknowledged writes, index definitions and text index included (the check closes the reopened
database and reads the text index back from P.text); the one write in flight at the kill may be there
entirely or not at all.

Used by the test suite (a short run) and by scripts/kill_test.py (a long run for release checks).
"""

import json
import os
import random
import signal
import struct
import subprocess
import sys
import textwrap
import time

import vizodozav
from vizodozav import VizodozAV

DIM = 16
# Transactions give their second node the id TX_BASE * seq: each explicit id raises the id counter
# past itself, and a billion assigned ids would be needed to reach the next explicit one.
TX_BASE = 10**9
INDEX_OPS = ("create_index", "drop_index", "index_text", "index_keyword")

CHILD = textwrap.dedent("""
    import json, os, random, sys
    import vizodozav

    path, log_path, seq, seed, sync = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    DIM, TX_BASE = {dim}, {tx_base}
    INDEX_KINDS = [("hash", ["i"]), ("ordered", ["k"]), ("composite", ["op", "i"]), ("bitmap", ["i"]),
                   ("hash", ["k"])]
    CREATE = {{"hash": "create_index", "ordered": "create_ordered_index", "bitmap": "create_bitmap_index"}}
    DROP = {{"hash": "drop_index", "ordered": "drop_ordered_index", "bitmap": "drop_bitmap_index"}}
    rng = random.Random(seed)
    out = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND)

    def emit(kind, body):
        os.write(out, (kind + " " + json.dumps(body) + "\\n").encode())

    def vec(s, i):
        return [float(s % 97), float(i), 1.0, 0.5] + [0.25] * (DIM - 4)

    def open_db():
        return vizodozav.VizodozAV(path, dim=DIM, sync_mode=sync)

    db = open_db()
    live = set(db.all_node_ids())
    edges = set()
    for src in rng.sample(sorted(live), min(50, len(live))):
        for e in db.get_edges(src):
            edges.add((src, e.target_id, e.label))
    emit("READY", len(live))
    while True:
        seq += 1
        r = rng.random()
        plain = sorted(live)
        ids = []
        if r < 0.15 or not plain:
            emit("BEGIN", {{"seq": seq, "op": "insert"}})
            ids = [db.insert(vec(seq, 0), {{"op": seq, "i": 0, "k": 0}})]
        elif r < 0.22:
            emit("BEGIN", {{"seq": seq, "op": "batch", "n": 3}})
            ids = db.batch_insert([vec(seq, i) for i in range(3)], [{{"op": seq, "i": i, "k": 0}} for i in range(3)])
        elif r < 0.34:
            target = rng.choice(plain)
            emit("BEGIN", {{"seq": seq, "op": "tx", "target": target}})
            with db.transaction() as tx:
                tx.insert(vec(seq, 0), {{"op": seq, "i": 0, "k": 0}})
                tx.insert_with_id(TX_BASE * seq, vec(seq, 1), {{"op": seq, "i": 1, "k": 0}})
                tx.link(TX_BASE * seq, target, "t", 0.5)
            ids = None
        elif r < 0.42:
            src, dst = rng.sample(plain, 2) if len(plain) > 1 else (plain[0], plain[0])
            emit("BEGIN", {{"seq": seq, "op": "link", "src": src, "dst": dst}})
            with db.transaction() as tx:
                tx.link(src, dst, "l", 1.0)
            edges.add((src, dst, "l"))
        elif r < 0.47 and edges:
            src, dst, label = rng.choice(sorted(edges))
            emit("BEGIN", {{"seq": seq, "op": "unlink", "src": src, "dst": dst}})
            with db.transaction() as tx:
                tx.unlink(src, dst)
            edges = {{e for e in edges if e[:2] != (src, dst)}}
        elif r < 0.57:
            target = rng.choice(plain)
            emit("BEGIN", {{"seq": seq, "op": "patch", "target": target}})
            db.patch_payload(target, {{"$inc": {{"k": 1}}}})
        elif r < 0.72:
            target = rng.choice(plain)
            emit("BEGIN", {{"seq": seq, "op": "update_vector", "target": target}})
            db.update_vector(vec(seq, 7), target)
        elif r < 0.82:
            target = rng.choice(plain)
            emit("BEGIN", {{"seq": seq, "op": "delete", "target": target}})
            db.delete(target)
            live.discard(target)
            edges = {{e for e in edges if target not in e[:2]}}
        elif r < 0.855:
            kind, fields = rng.choice(INDEX_KINDS)
            emit("BEGIN", {{"seq": seq, "op": "create_index", "kind": kind, "fields": fields}})
            if kind == "composite":
                db.create_composite_index(fields)
            else:
                getattr(db, CREATE[kind])(fields[0])
        elif r < 0.87:
            kind, fields = rng.choice(INDEX_KINDS)
            emit("BEGIN", {{"seq": seq, "op": "drop_index", "kind": kind, "fields": fields}})
            if kind == "composite":
                db.drop_composite_index(fields)
            else:
                getattr(db, DROP[kind])(fields[0])
        elif r < 0.90:
            target = rng.choice(plain)
            emit("BEGIN", {{"seq": seq, "op": "index_text", "target": target}})
            db.index_text(target, "w%d common" % seq)
        elif r < 0.92:
            target = rng.choice(plain)
            emit("BEGIN", {{"seq": seq, "op": "index_keyword", "target": target}})
            db.index_keyword(target, "K%d" % seq)
        elif r < 0.96:
            emit("BEGIN", {{"seq": seq, "op": "flush"}})
            db.flush()
        else:
            emit("BEGIN", {{"seq": seq, "op": "close"}})
            db.close()
            db = open_db()
        if ids is None:
            ids = sorted(i for i in db.all_node_ids() if i not in live)
            edges.add((TX_BASE * seq, target, "t"))
        live.update(ids)
        emit("ACK", {{"seq": seq, "ids": ids}})
""").format(dim=DIM, tx_base=TX_BASE)


def vec(s, i):
    return [float(s % 97), float(i), 1.0, 0.5] + [0.25] * (DIM - 4)


class Model:
    """What the acknowledged writes made: node id -> payload and vector, the edge set, the property
    index definitions (kind, fields) and the text index (term -> ids, keyword -> ids)."""

    def __init__(self):
        self.nodes = {}
        self.vectors = {}
        self.edges = set()
        self.indexes = set()
        self.terms = {}
        self.keywords = {}

    def copy(self):
        m = Model()
        m.nodes = {k: dict(v) for k, v in self.nodes.items()}
        m.vectors = dict(self.vectors)
        m.edges = set(self.edges)
        m.indexes = set(self.indexes)
        m.terms = {k: set(v) for k, v in self.terms.items()}
        m.keywords = {k: set(v) for k, v in self.keywords.items()}
        return m

    def delete(self, node):
        self.nodes.pop(node, None)
        self.vectors.pop(node, None)
        self.edges = {e for e in self.edges if node not in e[:2]}

    def apply(self, op, ids):
        kind, seq = op["op"], op["seq"]
        if kind in ("insert", "batch"):
            for i, node in enumerate(ids):
                self.nodes[node] = {"op": seq, "i": i, "k": 0}
                self.vectors[node] = vec(seq, i)
        elif kind == "tx":
            assigned = [n for n in ids if n != TX_BASE * seq]
            self.nodes[assigned[0]] = {"op": seq, "i": 0, "k": 0}
            self.vectors[assigned[0]] = vec(seq, 0)
            self.nodes[TX_BASE * seq] = {"op": seq, "i": 1, "k": 0}
            self.vectors[TX_BASE * seq] = vec(seq, 1)
            self.edges.add((TX_BASE * seq, op["target"], "t"))
        elif kind == "link":
            self.edges.add((op["src"], op["dst"], "l"))
        elif kind == "unlink":
            self.edges = {e for e in self.edges if e[:2] != (op["src"], op["dst"])}
        elif kind == "patch":
            self.nodes[op["target"]]["k"] += 1
        elif kind == "update_vector":
            self.vectors[op["target"]] = vec(seq, 7)
        elif kind == "delete":
            self.delete(op["target"])
        elif kind == "create_index":
            self.indexes.add((op["kind"], tuple(op["fields"])))
        elif kind == "drop_index":
            self.indexes.discard((op["kind"], tuple(op["fields"])))
        elif kind == "index_text":
            for term in ("w%d" % seq, "common"):
                self.terms.setdefault(term, set()).add(op["target"])
        elif kind == "index_keyword":
            self.keywords.setdefault("k%d" % seq, set()).add(op["target"])


def read_log(path):
    """The complete lines of the child's log (a line cut by the kill is dropped)."""
    with open(path) as f:
        text = f.read()
    lines = text.split("\n")[:-1]
    return [(kind, json.loads(body)) for kind, body in (line.split(" ", 1) for line in lines)]


def observe(db, path):
    """The reopened database as a model. Closes it: the close saves the text index to P.text, which is
    read back from there (the text index has no reading method)."""
    m = Model()
    for node in db.all_node_ids():
        view = db.get(node)
        m.nodes[node] = view.payload
        m.vectors[node] = view.vector
        for e in db.get_edges(node):
            m.edges.add((node, e.target_id, e.label))
    m.indexes = {(r["kind"], tuple(r["fields"])) for r in db.index_info()}
    db.close()
    if os.path.exists(path + ".text"):
        m.keywords, m.terms = read_text_file(path + ".text")
    return m


def read_text_file(path):
    """keyword -> ids and term -> ids of a text index file ("UIDX", version 2, record encoding)."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"UIDX" and struct.unpack_from("<I", data, 4)[0] == 2
    pos = 8

    def u64():
        nonlocal pos
        v = struct.unpack_from("<Q", data, pos)[0]
        pos += 8
        return v

    def text():
        nonlocal pos
        n = u64()
        s = data[pos:pos + n].decode()
        pos += n
        return s

    keywords = {}
    for _ in range(u64()):
        k = text()
        keywords[k] = {u64() for _ in range(u64())}
    terms = {}
    for _ in range(u64()):
        term = text()
        ids = set()
        for _ in range(u64()):
            ids.add(u64())
            u64()
        terms[term] = ids
    return keywords, terms


def same(a, b):
    return (a.nodes == b.nodes and a.vectors == b.vectors and a.edges == b.edges and a.indexes == b.indexes
            and a.terms == b.terms and a.keywords == b.keywords)


def explain(want, got):
    lines = []
    for node in sorted(set(want.nodes) | set(got.nodes)):
        if want.nodes.get(node) != got.nodes.get(node) or want.vectors.get(node) != got.vectors.get(node):
            lines.append(f"node {node}: want {want.nodes.get(node)} {want.vectors.get(node)}, "
                         f"got {got.nodes.get(node)} {got.vectors.get(node)}")
            if len(lines) > 5:
                break
    if want.edges != got.edges:
        lines.append(f"edges missing {sorted(want.edges - got.edges)[:5]}, extra {sorted(got.edges - want.edges)[:5]}")
    if want.indexes != got.indexes:
        lines.append(f"indexes want {sorted(want.indexes)}, got {sorted(got.indexes)}")
    if want.terms != got.terms:
        missing = sorted(t for t in want.terms if want.terms[t] != got.terms.get(t))[:5]
        extra = sorted(t for t in got.terms if t not in want.terms)[:5]
        lines.append(f"text terms differ: {missing}, extra {extra}")
    if want.keywords != got.keywords:
        lines.append(f"keywords want {sorted(want.keywords.items())[:5]}, got {sorted(got.keywords.items())[:5]}")
    return "; ".join(lines)


def check_round(model, got, inflight):
    """Compares the reopened database with the model. Returns the model after the round: the in-flight
    write applied when it left its effect, else unchanged."""
    if same(model, got):
        return model
    assert inflight is not None, "acknowledged state differs: " + explain(model, got)
    kind = inflight["op"]
    candidates = []
    if kind in ("insert", "batch", "tx"):
        extra = sorted(n for n in got.nodes if n not in model.nodes)
        want = {"insert": 1, "batch": 3, "tx": 2}[kind]
        assert len(extra) == want, f"half-applied {kind}: {extra}"
        probe = model.copy()
        probe.apply(inflight, extra)
        candidates.append(probe)
    elif kind in ("link", "unlink", "patch", "update_vector", "delete", "create_index", "drop_index",
                  "index_text", "index_keyword"):
        probe = model.copy()
        probe.apply(inflight, [])
        candidates.append(probe)
    for probe in candidates:
        if same(probe, got):
            return probe
    raise AssertionError(f"in-flight {kind} left a state that is neither before nor after it: "
                         + explain(candidates[0] if candidates else model, got))


def fill(path, bulk):
    """The bulk the rounds start from, saved; returns its model."""
    model = Model()
    db = VizodozAV(path, dim=DIM)
    ids = db.batch_insert([vec(0, i) for i in range(bulk)], [{"op": 0, "i": i, "k": 0} for i in range(bulk)])
    for i, node in enumerate(ids):
        model.nodes[node] = {"op": 0, "i": i, "k": 0}
        model.vectors[node] = vec(0, i)
    with db.transaction() as tx:
        for a, b in zip(ids[:200], ids[1:201]):
            tx.link(a, b, "l", 1.0)
            model.edges.add((a, b, "l"))
    db.close()
    return model


def run(directory, rounds, bulk, seed, deadline_s=None):
    """Runs the kill rounds; returns the figures (rounds, kills during saves, acknowledged writes,
    losses — always 0, a loss fails an assertion)."""
    path = os.path.join(directory, "kill.db")
    env = dict(os.environ)
    module_dir = os.path.dirname(vizodozav.__file__)
    env["PYTHONPATH"] = module_dir + os.pathsep + env.get("PYTHONPATH", "")
    rng = random.Random(seed)
    model = fill(path, bulk)
    seq = 0
    figures = {"rounds": 0, "kills_during_saves": 0, "acknowledged": 0, "losses": 0, "index_calls": 0,
               "kills_during_index_calls": 0}
    start = time.monotonic()
    for round_no in range(rounds):
        if deadline_s is not None and time.monotonic() - start > deadline_s and round_no >= 4:
            break
        log_path = os.path.join(directory, f"round{round_no}.log")
        sync = "full" if round_no % 2 == 0 else "normal"
        child = subprocess.Popen([sys.executable, "-c", CHILD, path, log_path, str(seq), str(rng.randrange(2**31)), sync],
                                 env=env, stderr=subprocess.PIPE)
        limit = time.monotonic() + 60
        while not (os.path.exists(log_path) and os.path.getsize(log_path) > 0):
            assert child.poll() is None, child.stderr.read().decode()
            assert time.monotonic() < limit, "child did not open the database"
            time.sleep(0.005)
        if round_no % 2 == 1:
            time.sleep(rng.uniform(0.02, 0.6))
        else:
            # Wait for a save to begin, then kill inside it.
            while True:
                assert child.poll() is None, child.stderr.read().decode()
                assert time.monotonic() < limit, "child announced no save"
                with open(log_path, "rb") as f:
                    f.seek(max(0, os.path.getsize(log_path) - 200))
                    tail = f.read().decode(errors="replace")
                last = tail.rstrip("\n").rsplit("\n", 1)[-1]
                if last.startswith("BEGIN") and ('"flush"' in last or '"close"' in last):
                    break
                time.sleep(0.0005)
            time.sleep(rng.uniform(0.0, 0.03))
        os.kill(child.pid, signal.SIGKILL)
        child.wait(timeout=30)
        stderr = child.stderr.read().decode()
        assert child.returncode == -signal.SIGKILL, stderr

        entries = read_log(log_path)
        assert entries and entries[0][0] == "READY"
        assert entries[0][1] == len(model.nodes), "the child opened a database other than the model"
        inflight = None
        index_seqs = set()
        for kind, body in entries[1:]:
            if kind == "BEGIN":
                inflight = body
                seq = body["seq"]
                if body["op"] in INDEX_OPS:
                    index_seqs.add(seq)
            else:
                assert body["seq"] == inflight["seq"]
                model.apply(inflight, body["ids"])
                figures["acknowledged"] += 1
                inflight = None
        if inflight is not None and inflight["op"] in ("flush", "close"):
            figures["kills_during_saves"] += 1

        db = VizodozAV(path, dim=DIM)  # must open whatever the kill interrupted
        try:
            model = check_round(model, observe(db, path), inflight)
        finally:
            del db
        figures["rounds"] += 1
        if inflight is not None and inflight["op"] in INDEX_OPS:
            figures["kills_during_index_calls"] += 1
        figures["index_calls"] += sum(1 for kind, body in entries if kind == "ACK" and body["seq"] in index_seqs)
    return figures
