"""A write whose log record cannot be written (here: the file-size limit of the process) fails and changes
nothing: not the store, not its indexes, not what a reopen replays; the next write after it works and
survives a kill.

Each write runs in a child process, which alone lowers its file-size limit; the parent reopens the files the
child left behind when it was killed.
"""

import json

from vizodozav import VizodozAV

CHILD = r"""
import json, os, resource, signal, sys
from vizodozav import VizodozAV

path = sys.argv[1]
BIG = "x" * 65536
V = [0.5, 0.25, 0.125, 1.0]

def tx(db):
    t = db.transaction()
    t.insert(V, {"big": BIG})
    t.delete(5)
    t.link(1, 3, "t")
    t.update_payload(2, {"k": 9})
    return t.commit()

WRITES = [
    ("insert", lambda db: db.insert(V, {"big": BIG})),
    ("insert_with_id", lambda db: db.insert_with_id(50, V, {"big": BIG})),
    ("upsert_with_id", lambda db: db.upsert_with_id(3, V, {"big": BIG})),
    ("update_payload", lambda db: db.update_payload(3, {"big": BIG})),
    ("patch_payload", lambda db: db.patch_payload(3, {"$set": {"big": BIG}})),
    ("link", lambda db: db.link(1, 3, "L" * 60000)),
    ("unlink", lambda db: db.unlink(1, 2, "L" * 65536)),
    ("upsert_edge", lambda db: db.upsert_edge(1, 3, "m", 0.5, {"big": BIG})),
    ("update_edge", lambda db: db.update_edge(1, 2, "next", None, {"big": BIG})),
    ("batch_insert", lambda db: db.batch_insert([V] * 3, [{"big": BIG}] * 3)),
    ("batch_insert_with_ids", lambda db: db.batch_insert_with_ids([60, 61], [V] * 2, [{"big": BIG}] * 2)),
    ("transaction", tx),
    ("uql_mut create", lambda db: db.uql_mut('CREATE (a {big: "%s"})-[:r]->(b)' % BIG)),
    ("uql_mut set", lambda db: db.uql_mut('MATCH (a {k: 1}) SET a.big == "%s"' % BIG)),
]

def state(db):
    nodes = {}
    for i in db.all_node_ids():
        n = db.get(i)
        nodes[str(i)] = [list(n.vector), n.payload,
                         [[e.target_id, e.label, e.weight, e.metadata] for e in db.get_edges(i)]]
    found = sorted(r.row["_"]["id"] for r in db.uql("FIND {k: 1} RETURN _"))
    return {"nodes": nodes, "k1": found, "edges": db.graph_stats()["edge_count"],
            "indexes": sorted(x["kind"] + ":" + x["field"] for x in db.index_info())}

name = sys.argv[2]
write = dict(WRITES)[name]
db = VizodozAV(path, dim=4)
for i in range(1, 7):
    db.insert([float(i), 1.0, 0.0, 0.5], {"k": i % 3, "s": "n%d" % i})
for i in range(1, 6):
    db.link(i, i + 1, "next", 0.5)
db.create_index("k")
db.flush()
db.update_payload(6, {"k": 1, "late": True})
db.delete(4)
before = state(db)

signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize(path + ".wal") + 512, resource.RLIM_INFINITY))
try:
    write(db)
    error = None
except Exception as exc:
    error = type(exc).__name__ + ": " + str(exc)
resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
after = state(db)
later = db.insert([1.0, 1.0, 1.0, 1.0], {"later": True})
print(json.dumps({"error": error, "before": before, "after": after, "later": later}))
sys.stdout.flush()
os._exit(0)
"""

NAMES = ["insert", "insert_with_id", "upsert_with_id", "update_payload", "patch_payload", "link", "unlink",
         "upsert_edge", "update_edge", "batch_insert", "batch_insert_with_ids", "transaction", "uql_mut create",
         "uql_mut set"]


def test_a_write_whose_log_record_does_not_fit_changes_nothing(tmp_path, run_python):
    for name in NAMES:
        path = str(tmp_path / (name.replace(" ", "_") + ".db"))
        done = run_python("import sys\nsys.argv = ['child', %r, %r]\n" % (path, name) + CHILD)
        assert done.returncode == 0, (name, done.stderr)
        out = json.loads(done.stdout)
        assert out["error"] is not None and "(os error 27)" in out["error"], (name, out["error"])
        assert out["after"] == out["before"], name

        db = VizodozAV(path, dim=4)
        try:
            nodes = {int(i): db.get(i) for i in db.all_node_ids()}
            assert nodes.pop(out["later"]).payload == {"later": True}, name
            assert sorted(nodes) == sorted(int(i) for i in out["before"]["nodes"]), name
            for i, (vector, payload, edges) in out["before"]["nodes"].items():
                assert nodes[int(i)].payload == payload, (name, i)
                assert list(nodes[int(i)].vector) == vector, (name, i)
                assert [[e.target_id, e.label, e.weight, e.metadata] for e in db.get_edges(int(i))] == edges, (name, i)
            assert sorted(r.row["_"]["id"] for r in db.uql("FIND {k: 1} RETURN _")) == out["before"]["k1"], name
        finally:
            db.close()
