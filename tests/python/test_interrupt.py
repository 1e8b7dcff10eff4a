"""Ctrl-C (SIGINT from another process) ends long calls at safe points: the call raises KeyboardInterrupt,
the database is as it was before the call, and it stays usable.

Each case runs a child interpreter that prepares a database, prints "go" and starts the long call; the test
sends SIGINT shortly after "go". The sizes make each call last well beyond that delay on an idle machine
(a busy one only makes the calls longer), and the child reports what the call left behind.
"""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

PRELUDE = textwrap.dedent("""
    import json, os, sys, time
    import numpy as np
    import vizodozav
    from vizodozav import VizodozAV

    path = sys.argv[1]

    def wal_size():
        return os.path.getsize(path + ".wal")

    def go():
        print("go", flush=True)

    def run(call):
        try:
            call()
        except KeyboardInterrupt:
            print("interrupted", flush=True)
            return True
        print("completed", flush=True)
        return False

    def answer_of(call, missing=None):
        # The call's answer, or `missing` when Ctrl-C stopped it; a signal after the call is not the
        # test's, so later ones are ignored either way.
        import signal
        answer = missing
        try:
            answer = call()
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            print("completed", flush=True)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        return answer

    def report(**fields):
        print("result " + json.dumps(fields), flush=True)
""")

CASES = {
    # The graph index built at the first search of a store of 10,000 or more vectors.
    "index_build": """
        db = VizodozAV(path, dim=64)
        db.batch_insert(np.random.default_rng(1).standard_normal((20000, 64)).astype(np.float32), [None] * 20000)
        db.flush()
        q = np.ones(64, dtype=np.float32)
        go()
        stopped = run(lambda: db.search(q, top_k=3, min_score=-1.0))
        db.flush()
        before = os.path.exists(path + ".duroro")
        hits = db.search(q, top_k=3, min_score=-1.0)
        db.flush()
        report(stopped=stopped, index_after_stop=before, hits=len(hits), index_after_search=os.path.exists(path + ".duroro"))
    """,
    # A compaction of a store whose log holds every write.
    "compact": """
        db = VizodozAV(path, dim=256)
        for k in range(4):
            db.batch_insert(np.random.default_rng(k).standard_normal((30000, 256)).astype(np.float32), [{"k": k}] * 30000)
        wal = wal_size()
        go()
        stopped = run(db.compact)
        same_log = wal_size() == wal
        n = len(db)
        db.close()
        db = VizodozAV(path, dim=256)
        report(stopped=stopped, same_log=same_log, nodes=n, reopened=len(db), payload=db.get_payload(120000))
    """,
    "leiden": """
        db = VizodozAV(path, dim=2)
        n = 200000
        db.batch_insert(np.ones((n, 2), dtype=np.float32), [None] * n)
        rng = np.random.default_rng(3)
        src = rng.integers(1, n + 1, 600000)
        dst = rng.integers(1, n + 1, 600000)
        with db.transaction() as tx:
            for s, d in zip(src.tolist(), dst.tolist()):
                if s != d:
                    tx.link(s, d)
        go()
        stopped = run(lambda: db.leiden_cluster(max_iterations=50, compute_centroids=False))
        small = db.leiden_cluster(max_iterations=1, compute_centroids=False)
        report(stopped=stopped, clusters=small["num_clusters"] > 0, nodes=len(db))
    """,
    # A graph expansion whose levels never repeat bit for bit (800 seeds without edges: each level hands
    # every seed's activation back to all of them, and rounding keeps the sums moving), so every level is
    # walked: about 0.1 ms each, some minutes for this depth.
    "deep_expansion": """
        db = VizodozAV(path, dim=48)
        db.batch_insert(np.random.default_rng(4).random((3000, 48)).astype(np.float32), [None] * 3000)
        q = np.ones(48, dtype=np.float32)
        go()
        stopped = run(lambda: db.search(q, top_k=200, expand_depth=2_000_000, min_score=-1.0))
        hits = db.search(q, top_k=5, expand_depth=2, min_score=-1.0)
        report(stopped=stopped, hits=len(hits), nodes=len(db))
    """,
    "batch_insert": """
        db = VizodozAV(path, dim=64)
        rows = np.random.default_rng(2).standard_normal((200000, 64)).tolist()
        wal = wal_size()
        go()
        stopped = run(lambda: db.batch_insert(rows, [None] * len(rows)))
        n, same_log = len(db), wal_size() == wal
        ids = db.batch_insert(rows[:3], [None] * 3)
        report(stopped=stopped, nodes=n, same_log=same_log, ids=ids)
    """,
}


def interrupt(tmp_path, case, delay=0.1):
    """Runs the case; returns (seconds from SIGINT to KeyboardInterrupt or None, the child's report)."""
    code = PRELUDE + textwrap.dedent(CASES[case])
    env = dict(os.environ)
    env.pop("SPDLOG_LEVEL", None)
    p = subprocess.Popen([sys.executable, "-c", code, str(tmp_path / "db" / "t.db")], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert p.stdout.readline().strip() == "go", p.stderr.read()
        time.sleep(delay)
        sent = time.monotonic()
        p.send_signal(signal.SIGINT)
        outcome = p.stdout.readline().strip()
        reaction = time.monotonic() - sent
        result = p.stdout.readline().strip()
        p.wait(timeout=300)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode == 0, p.stderr.read()
    assert outcome in ("interrupted", "completed")
    assert result.startswith("result "), result
    print(f"{case}: {outcome} {reaction:.3f} s after SIGINT")
    return (reaction if outcome == "interrupted" else None), json.loads(result[len("result "):])


def test_index_build_stops_and_the_next_search_builds_it(tmp_path):
    reaction, r = interrupt(tmp_path, "index_build")
    assert r["stopped"], "the build ended before the signal: make the store larger"
    assert r == {"stopped": True, "index_after_stop": False, "hits": 3, "index_after_search": True}


def test_compaction_stops_before_its_rename(tmp_path):
    reaction, r = interrupt(tmp_path, "compact")
    assert r["stopped"], "the compaction ended before the signal: make the store larger"
    assert r == {"stopped": True, "same_log": True, "nodes": 120000, "reopened": 120000, "payload": {"k": 3}}


def test_leiden_stops_between_sweeps(tmp_path):
    reaction, r = interrupt(tmp_path, "leiden")
    assert r["stopped"], "the clustering ended before the signal: make the graph larger"
    assert r == {"stopped": True, "clusters": True, "nodes": 200000}


def test_a_deep_expansion_stops_between_levels(tmp_path):
    reaction, r = interrupt(tmp_path, "deep_expansion", delay=0.3)
    assert r["stopped"], "the expansion ended before the signal: its levels repeated"
    assert r == {"stopped": True, "hits": 5, "nodes": 3000}


def test_batch_insert_stops_before_its_commit(tmp_path):
    reaction, r = interrupt(tmp_path, "batch_insert", delay=0.05)
    assert r["stopped"], "the batch ended before the signal: make it larger"
    assert r["nodes"] == 0 and r["same_log"]
    assert r["ids"] == [1, 2, 3]


CASES["batch_insert_any_moment"] = """
    db = VizodozAV(path, dim=64)
    rows = np.random.default_rng(2).standard_normal((300000, 64)).tolist()
    go()
    ids = answer_of(lambda: db.batch_insert(rows, [None] * len(rows)))
    n = len(db)
    db.close()
    report(nodes=n, ids=len(ids) if ids is not None else None, first=ids[0] if ids else None)
"""


@pytest.mark.parametrize("delay", [0.02, 0.1, 0.3, 0.6])
def test_batch_insert_either_writes_nothing_or_returns_every_id(tmp_path, delay):
    # Whenever the signal lands, the caller never loses committed ids: an interrupted batch wrote
    # nothing, and a batch that committed returns its ids (a late Ctrl-C is consumed, not raised).
    reaction, r = interrupt(tmp_path, "batch_insert_any_moment", delay=delay)
    if reaction is not None:
        assert r == {"nodes": 0, "ids": None, "first": None}
    else:
        assert r == {"nodes": 300000, "ids": 300000, "first": 1}


CASES["uql_mut_any_moment"] = """
    db = VizodozAV(path, dim=4)
    n = 200000
    db.batch_insert(np.ones((n, 4), dtype=np.float32), [{"k": i % 2} for i in range(n)])
    go()
    answer = answer_of(lambda: db.uql_mut("MATCH (a {k: 1}) SET a.q == 1"))
    changed = sum(1 for i in range(1, 2001) if "q" in db.get_payload(i))
    db.close()
    db = VizodozAV(path, dim=4)
    report(answer=answer, changed=changed, reopened=sum(1 for i in range(1, 2001) if "q" in db.get_payload(i)))
"""


CASES["insert_any_moment"] = """
    db = VizodozAV(path, dim=4)
    payload = {"items": [{"a": i, "b": [i, i + 1]} for i in range(200000)]}  # converts for a while
    go()
    answer = answer_of(lambda: db.insert([1.0, 2.0, 3.0, 4.0], payload))
    n = len(db)
    db.close()
    report(answer=answer, nodes=n, reopened=len(VizodozAV(path, dim=4)))
"""


CASES["patch_any_moment"] = """
    db = VizodozAV(path, dim=4)
    db.insert([1.0, 2.0, 3.0, 4.0], {"k": 1})
    patch = {"$set": {"items": [{"a": i, "b": [i, i + 1]} for i in range(200000)]}}
    go()
    answer = answer_of(lambda: db.patch_payload(1, patch), missing="not returned")
    changed = "items" in db.get_payload(1)
    db.close()
    report(answer=answer, changed=changed, reopened="items" in VizodozAV(path, dim=4).get_payload(1))
"""


# (child script, its answer when stopped, what a stopped call leaves, what a call that ended gives, delays)
WRITES_AT_ANY_MOMENT = [
    ("uql_mut_any_moment", None, {"changed": 0, "reopened": 0},
     {"answer": {"affected": 100000, "created_ids": []}, "changed": 1000, "reopened": 1000}, (0.02, 0.1)),
    ("insert_any_moment", None, {"nodes": 0, "reopened": 0}, {"answer": 1, "nodes": 1, "reopened": 1}, (0.01, 0.05)),
    ("patch_any_moment", "not returned", {"changed": False, "reopened": False},
     {"answer": None, "changed": True, "reopened": True}, (0.01, 0.15)),
]


@pytest.mark.parametrize(
    "case, missing, nothing, answered, delay",
    [(c, m, n, a, d) for c, m, n, a, delays in WRITES_AT_ANY_MOMENT for d in delays],
)
def test_a_write_either_changes_nothing_or_answers(tmp_path, case, missing, nothing, answered, delay):
    # A write stopped by Ctrl-C wrote nothing; one that committed returns its answer (a Ctrl-C that came
    # too late to stop it is consumed, not raised, which would lose the answer of a done change).
    reaction, r = interrupt(tmp_path, case, delay=delay)
    if r["answer"] == missing:
        assert reaction is not None
        assert r == {"answer": missing, **nothing}
    else:
        assert r == answered


# A Ctrl-C that lands once the log holds the commit, and another one while the call frees its work and
# makes its id list: a timer runs the KeyboardInterrupt handler every 0.5 ms, which lets the call go on
# while the log is empty and raises once the log has grown (then once more, 0.1 ms later).
LATE_CTRL_C = textwrap.dedent("""
    import json, os, signal, sys
    import numpy as np
    from vizodozav import VizodozAV

    path, kind = sys.argv[1], sys.argv[2]
    n = 300000
    db = VizodozAV(path, dim=4)
    rows = np.random.default_rng(2).standard_normal((n, 4)).tolist()
    ids, payloads = list(range(1, n + 1)), [None] * n  # named: freeing them is not the call's time
    wal, empty = path + ".wal", os.path.getsize(path + ".wal")
    late = []

    def handler(signum, frame):
        if os.path.getsize(wal) == empty:
            return
        late.append(1)
        if len(late) == 1:
            signal.setitimer(signal.ITIMER_REAL, 0.0001)
        raise KeyboardInterrupt

    signal.signal(signal.SIGALRM, handler)
    if kind == "transaction":
        tx = db.transaction()
        for row in rows:
            tx.insert(row, None)
    result = None
    signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)
    try:
        if kind == "batch_insert":
            result = db.batch_insert(rows, payloads)
        elif kind == "batch_insert_with_ids":
            db.batch_insert_with_ids(ids, rows, payloads)
            result = ids
        else:
            result = tx.commit()
    except KeyboardInterrupt:
        result = "interrupted"
    signal.setitimer(signal.ITIMER_REAL, 0)
    print(json.dumps({"nodes": len(db), "late": len(late),
                      "ids": result if isinstance(result, str) else [len(result), result[0], result[-1]]}))
""")


@pytest.mark.parametrize("kind", ["batch_insert", "batch_insert_with_ids", "transaction"])
def test_ctrl_c_after_the_commit_never_costs_the_ids(tmp_path, kind):
    # Whether the timer lands after the commit depends on the machine's scheduling: a run in which it
    # did not shows nothing and is tried again.
    for attempt in range(4):
        done = subprocess.run([sys.executable, "-c", LATE_CTRL_C, str(tmp_path / f"t{attempt}.db"), kind],
                              capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        r = json.loads(done.stdout)
        assert r == {"nodes": 300000, "late": r["late"], "ids": [300000, 1, 300000]}
        if r["late"] >= 1:
            return
    pytest.fail("the call ended before the timer in every attempt: make the batch larger")
