"""Log replay at open: a process that ends without close (os._exit) leaves its writes in the log only, and
the next open must rebuild exactly what the writer acknowledged. Checked against a plain-Python model of
the store, for transactions that mix every operation kind on the same ids, and for logs cut at every byte
of their tail."""

import os
import pickle
import random
import subprocess
import sys

import numpy as np
import pytest

from vizodozav import VizodozAV

MAX_ID = 2**64 - 1


def vector_of(dtype, k):
    return [k % 7, k % 5 + 1] if dtype == "u64" else [float(k % 7 - 3), float(k % 5 + 1)]


def state_of(db):
    """Nodes {id: (vector, payload)} and edges {(src, dst, label): weight}; checks that the incoming
    lists, the graph statistics and the node counts agree with the outgoing lists."""
    ids = sorted(db.all_node_ids())
    nodes = {i: (list(db.get(i).vector), db.get_payload(i)) for i in ids}
    edges = {(i, e.target_id, e.label): e.weight for i in ids for e in db.get_edges(i)}
    incoming = {(e.source_id, i, e.label): e.weight for i in ids for e in db.get_incoming_edges(i)}
    assert incoming == edges
    assert db.graph_stats()["edge_count"] == len(edges)
    assert len(db) == db.storage_info()["node_count"] == len(ids)
    return nodes, edges


class Model:
    """The store as a commit leaves it: validation of the whole list first, then every operation."""

    def __init__(self):
        self.nodes, self.edges, self.next_id = {}, {}, 1

    def commit(self, ops):
        """The ids the commit returns, or None when it must be refused (and change nothing)."""
        created, deleted, candidate, ids = set(), set(), self.next_id, []

        def present(i):
            return i not in deleted and (i in created or i in self.nodes)

        for op in ops:
            kind = op[0]
            if kind == "insert":
                ids.append(candidate)
                created.add(candidate)
                candidate += 1
            elif kind == "insert_with_id":
                i = op[1]
                if i not in deleted and (i in created or i in self.nodes):
                    return None
                # A delete earlier in the list frees the id for one new node, live from here on.
                deleted.discard(i)
                created.add(i)
                ids.append(i)
                candidate = max(candidate, i + 1)
            elif kind == "link":
                if not (present(op[1]) and present(op[2])):
                    return None
            elif kind == "delete":
                if not present(op[1]):
                    return None
                deleted.add(op[1])
            elif not present(op[1]):  # unlink, update_payload, update_vector
                return None
        new_ids = iter(ids)
        for op in ops:
            kind = op[0]
            if kind in ("insert", "insert_with_id"):
                i = next(new_ids)
                self.nodes[i] = (op[-2], op[-1])
                self.next_id = max(self.next_id, i + 1)
            elif kind == "link":
                self.edges[op[1:4]] = op[4]
            elif kind == "delete":
                del self.nodes[op[1]]
                self.edges = {e: w for e, w in self.edges.items() if op[1] not in e[:2]}
            elif kind == "unlink":
                _, s, d, label = op
                self.edges = {e: w for e, w in self.edges.items()
                              if not (e[:2] == (s, d) and label in (None, e[2]))}
            elif kind == "update_payload":
                self.nodes[op[1]] = (self.nodes[op[1]][0], op[2])
            else:
                self.nodes[op[1]] = (op[2], self.nodes[op[1]][1])
        return ids


def random_ops(rng, dtype):
    ops = []
    for _ in range(rng.randint(1, 6)):
        i, j = rng.randint(1, 6), rng.randint(1, 6)
        v = vector_of(dtype, rng.randrange(1000))
        p = rng.choice([None, {"a": rng.randint(0, 5)}, {"t": "x" * rng.randint(0, 3)}])
        kind = rng.choice(["insert", "insert_with_id", "insert_with_id", "link", "link", "delete", "unlink",
                           "update_payload", "update_vector"])
        ops.append({
            "insert": ("insert", v, p),
            "insert_with_id": ("insert_with_id", i, v, p),
            "link": ("link", i, j, rng.choice("ab"), float(rng.randint(1, 4))),
            "delete": ("delete", i),
            "unlink": ("unlink", i, j, rng.choice([None, "a", "b"])),
            "update_payload": ("update_payload", i, p),
            "update_vector": ("update_vector", i, v),
        }[kind])
    return ops


def commit(db, ops):
    tx = db.transaction()
    for op in ops:
        getattr(tx, op[0])(*op[1:])
    return tx.commit()


WRITER = """
import os, pickle, random, sys
sys.path.insert(0, {tests!r})
from test_log_replay import Model, commit, random_ops, state_of
from vizodozav import VizodozAV
rng = random.Random({seed})
db = VizodozAV({path!r}, dim=2, dtype={dtype!r})
model = Model()
for round_ in range(60):
    ops = random_ops(rng, {dtype!r})
    before = state_of(db)
    expected = model.commit(ops)
    try:
        got = commit(db, ops)
    except RuntimeError:
        got = None
        assert state_of(db) == before, ops
    assert got == expected, (ops, got, expected)
    assert state_of(db) == (model.nodes, model.edges), ops
    if round_ % 17 == 16:
        db.flush()
with open({out!r}, "wb") as f:
    pickle.dump((model.nodes, model.edges, model.next_id), f)
os._exit(0)
"""


@pytest.mark.parametrize("dtype", ["f32", "f16", "u64"])
@pytest.mark.parametrize("seed", [1, 2])
def test_mixed_transactions_match_a_model_live_after_replay_and_after_reopen(tmp_path, dtype, seed):
    path, out = str(tmp_path / "db"), str(tmp_path / "model.pkl")
    code = WRITER.format(tests=os.path.dirname(__file__), seed=seed, path=path, dtype=dtype, out=out)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    with open(out, "rb") as f:
        nodes, edges, next_id = pickle.load(f)
    db = VizodozAV(path, dim=2, dtype=dtype)
    assert state_of(db) == (nodes, edges)
    # Replay raises the next id past every id the log inserted, also ids deleted again since.
    assert db.insert(vector_of(dtype, 0), None) == next_id
    nodes[next_id] = (vector_of(dtype, 0), None)
    db.close()
    db = VizodozAV(path, dim=2, dtype=dtype)
    assert state_of(db) == (nodes, edges)
    db.close()


TORN_WRITER = """
import json, os, sys
sys.path.insert(0, {tests!r})
from test_log_replay import vector_of
from vizodozav import VizodozAV
V = lambda k: vector_of({dtype!r}, k)
db = VizodozAV({path!r}, dim=2, dtype={dtype!r}, sync_mode="full")
ends = [os.path.getsize({path!r} + ".wal")]
def step():
    ends.append(os.path.getsize({path!r} + ".wal"))
db.insert(V(1), {{"a": 1}}); step()
db.insert_with_id(10, V(2), None); step()
tx = db.transaction()
tx.insert(V(3), {{"t": 1}}); tx.link(1, 10, "x", 2.0); tx.delete(1); tx.update_payload(10, {{"u": 2}})
tx.commit(); step()
db.update_vector(V(5), 10); step()
db.link(10, 11, "y", 3.0); step()
print(json.dumps(ends), flush=True)
os._exit(0)
"""


@pytest.mark.parametrize("dtype", ["f32", "u64"])
def test_a_log_cut_at_any_byte_replays_exactly_its_whole_acknowledged_writes(tmp_path, dtype):
    import json

    path = str(tmp_path / "db")
    code = TORN_WRITER.format(tests=os.path.dirname(__file__), path=path, dtype=dtype)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    ends = json.loads(done.stdout)
    V = lambda k: vector_of(dtype, k)  # noqa: E731
    # What the store holds once the log is read up to each acknowledged write, and the next free id.
    after = [
        ({}, {}, 1),
        ({1: (V(1), {"a": 1})}, {}, 2),
        ({1: (V(1), {"a": 1}), 10: (V(2), None)}, {}, 11),
        ({10: (V(2), {"u": 2}), 11: (V(3), {"t": 1})}, {}, 12),
        ({10: (V(5), {"u": 2}), 11: (V(3), {"t": 1})}, {}, 12),
        ({10: (V(5), {"u": 2}), 11: (V(3), {"t": 1})}, {(10, 11, "y"): 3.0}, 12),
    ]
    with open(path + ".wal", "rb") as f:
        log = f.read()
    assert len(log) == ends[-1]
    for cut in range(ends[0], len(log) + 1):
        copy = str(tmp_path / f"cut{cut}")
        with open(copy + ".wal", "wb") as f:
            f.write(log[:cut])
        whole = max(k for k, end in enumerate(ends) if end <= cut)
        nodes, edges, next_id = after[whole]
        db = VizodozAV(copy, dim=2, dtype=dtype)
        assert state_of(db) == (nodes, edges), cut
        # The torn record is cut away, so the next write follows the last whole one.
        assert os.path.getsize(copy + ".wal") == ends[whole], cut
        assert db.insert(V(9), None) == next_id, cut
        db.close()
        db = VizodozAV(copy, dim=2, dtype=dtype)
        assert next_id in db.all_node_ids(), cut
        db.close()


# Saved vectors are read through a private copy-on-write mapping of the vector file, and a store of
# 10,000 nodes or more searches through its graph index. Writes made after a reopen change mapped pages
# that the file does not hold yet; they must read back, be found by the approximate search, survive a
# flush and a process that ends without close, and look the same to a read-only handle.

INDEXED_N = 10_050  # enough for the first search to build the graph index
INDEXED_DIM = 8


def random_vectors(dtype, seed, n):
    rng = np.random.default_rng(seed)
    if dtype == "u64":
        rows = rng.integers(0, 2**63, (n, INDEXED_DIM), dtype=np.uint64)
        return [[int(x) for x in row] for row in rows]
    rows = rng.standard_normal((n, INDEXED_DIM)).astype(np.float32)
    if dtype == "f16":
        rows = rows.astype(np.float16).astype(np.float32)
    return rows.tolist()


MAPPED_WRITER = """
import pickle, sys
sys.path.insert(0, {tests!r})
from test_log_replay import INDEXED_DIM as DIM, random_vectors as vectors
from vizodozav import VizodozAV
import os
model, dead = pickle.load(open({model!r}, "rb"))
db = VizodozAV({path!r}, dim=DIM, dtype={dtype!r}, sync_mode="full")
def writes(seed):
    new = vectors({dtype!r}, seed, 300)
    for k in range(200):  # saved slots: their pages are copied on write
        i = 1 + (seed * 7 + k * 37) % {n}
        if i in model:
            db.update_vector(new[k], i)
            model[i] = new[k]
    for k in range(200, 260):
        i = 1 + (seed * 11 + k * 53) % {n}
        if i in model:
            db.delete(i)
            del model[i]
            dead.add(i)
    for k in range(260, 300):  # new nodes, some of them in freed slots
        i = db.insert(new[k], None)
        model[i] = new[k]
        dead.discard(i)
writes(1)
db.search(model[next(iter(model))], top_k=1)  # builds the graph index
db.flush()
writes(2)
pickle.dump((model, dead), open({model!r}, "wb"))
os._exit(0)
"""


def check_mapped(db, model, dead):
    ids = sorted(model)
    for i in ids[:: len(ids) // 400]:
        assert list(db.get(i).vector) == model[i], i
        hits = db.search(model[i], top_k=3, recall_k=64, min_score=-1.0)
        assert hits[0].id == i, i
        assert db.search_exact(model[i], 1)[0].id == i, i
        assert not dead & {h.id for h in hits}
    for i in sorted(dead):
        assert db.get(i) is None and i not in db, i
    assert len(db) == len(model)


@pytest.mark.parametrize("dtype", ["f32", "f16", "u64"])
def test_writes_to_saved_vectors_survive_flush_exit_and_reader(tmp_path, dtype):
    path = str(tmp_path / "db")
    initial = random_vectors(dtype, 0, INDEXED_N)
    db = VizodozAV(path, dim=INDEXED_DIM, dtype=dtype)
    assert db.batch_insert(initial, [None] * INDEXED_N) == list(range(1, INDEXED_N + 1))
    db.close()
    model_file = str(tmp_path / "model.pkl")
    with open(model_file, "wb") as f:
        pickle.dump(({i + 1: v for i, v in enumerate(initial)}, set()), f)

    code = MAPPED_WRITER.format(tests=os.path.dirname(__file__), model=model_file, path=path, dtype=dtype,
                                n=INDEXED_N)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    with open(model_file, "rb") as f:
        model, dead = pickle.load(f)
    assert dead

    db = VizodozAV(path, dim=INDEXED_DIM, dtype=dtype)  # replays the writes made after the flush
    check_mapped(db, model, dead)
    db.flush()
    check_mapped(db, model, dead)
    db.close()
    reader = VizodozAV(path, dim=INDEXED_DIM, dtype=dtype, access_mode="read_only")
    check_mapped(reader, model, dead)
    reader.close()
