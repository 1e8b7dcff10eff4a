"""search_batch on the process-wide pool, and clear_search_state."""

import math
import os
import threading

import pytest

import vizodozav


@pytest.fixture
def db(db_path):
    d = vizodozav.VizodozAV(db_path, dim=2)
    for i in range(1, 21):
        a = i * 0.3
        d.insert([math.cos(a), math.sin(a)], {"i": i})
    yield d
    d.close()


def ids(hits):
    return [h.id for h in hits]


def queries(n):
    return [[1.0, float(i)] for i in range(1, n + 1)]


def test_results_equal_single_searches_and_run_in_chunks(db):
    assert db.search_batch([]) == []
    one = db.search_batch([[1.0, 0.5]], top_k=3, recall_k=7, rerank_k=5, expand_depth=1, min_score=-1.0)
    assert [ids(l) for l in one] == [ids(db.search([1.0, 0.5], top_k=3, recall_k=7, rerank_k=5, expand_depth=1,
                                                   min_score=-1.0))]
    threads = {}

    class Recorder:
        def on_pre_search(self, q, ctx):
            threads[int(q[1])] = threading.get_ident()
    db.set_hook(Recorder())
    out = db.search_batch(queries(10), top_k=3, min_score=-1.0, parallelism=3)
    assert len(out) == 10
    assert threads[1] == threading.get_ident()
    for first in (2, 5, 8):
        assert threads[first] == threads[first + 1] == threads[first + 2] != threading.get_ident()
    for q, hits in zip(queries(10), out):
        assert ids(hits) == ids(db.search(q, top_k=3, min_score=-1.0))


def test_checks_and_their_order(db, tmp_path):
    nan = float("nan")
    cases = [
        (lambda: db.search_batch([], top_k=0), "批量查询 top_k 必须大于 0"),
        (lambda: db.search_batch([], parallelism=65), "批量查询 parallelism 不得超过 64"),
        (lambda: db.search_batch([[1.0, 0.0], [1.0, 0.0], [1.0]]), "期望 2，实际 1"),
        (lambda: db.search_batch([[nan, 0.0], [1.0], [nan, 1.0]]), "查询向量包含 NaN 或 Infinity"),
    ]
    for call, text in cases:
        with pytest.raises(RuntimeError, match=text):
            call()
    assert db.search_batch([[1.0, 0.0]], parallelism=64)
    with pytest.raises(TypeError):
        db.search_batch(["ab"])
    with pytest.raises(TypeError):
        db.search_batch("ab")
    half = vizodozav.VizodozAV(str(tmp_path / "h.db"), dim=2, dtype="f16")
    with pytest.raises(RuntimeError, match="查询向量包含 NaN 或 Infinity"):
        half.search_batch([[1e6, 0.0]])
    words = vizodozav.VizodozAV(str(tmp_path / "w.db"), dim=2, dtype="u64")
    with pytest.raises(OverflowError):
        words.search_batch([[1, 2], [-1, 2]])
    ran = []

    class Counting:
        def on_pre_search(self, q, ctx):
            ran.append(1)
    db.set_hook(Counting())
    with pytest.raises(RuntimeError):
        db.search_batch([[1.0, 0.0], [1.0, 0.0], [1.0]])
    assert ran == []  # nothing searched before the checks passed

    def fail_third(q, ctx):
        if q[1] == 3.0:
            raise ValueError("third")

    class Failing:
        on_pre_search = staticmethod(fail_third)
    db.set_hook(Failing())
    with pytest.raises(RuntimeError, match="Python Hook on_pre_search 执行失败: ValueError: third"):
        db.search_batch(queries(5), parallelism=2)
    db.close()
    with pytest.raises(RuntimeError, match=r"数据库已关闭 \(Database closed\)"):
        db.search_batch([[1.0, 0.0]])


def test_threads_mixing_batches_and_searches_get_serial_results(db):
    qs = queries(12)
    serial = [ids(db.search(q, top_k=3, min_score=-1.0)) for q in qs]
    results, errors = [], []

    def worker(k):
        try:
            if k % 2:
                results.append([ids(l) for l in db.search_batch(qs, top_k=3, min_score=-1.0, parallelism=3)])
            else:
                results.append([ids(db.search(q, top_k=3, min_score=-1.0)) for q in qs])
        except Exception as e:  # pragma: no cover
            errors.append(e)

    ts = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert not errors
    assert results == [serial] * 4


def test_the_cycle_collector_sleeps_while_a_batchs_hits_are_made_and_is_left_as_found(db):
    import gc

    qs = queries(300)  # 300 queries x 20 hits, far beyond the collector's threshold
    expected = [[(h.id, h.score, h.payload) for h in db.search(q, top_k=20, min_score=-1.0)] for q in qs]
    starts = []

    def count(phase, info):
        if phase == "start":
            starts.append(info["generation"])

    was_enabled, threshold = gc.isenabled(), gc.get_threshold()
    gc.callbacks.append(count)
    try:
        gc.set_threshold(100, 10, 10)
        for enabled in (True, False):
            (gc.enable if enabled else gc.disable)()
            del starts[:]
            out = db.search_batch(qs, top_k=20, min_score=-1.0, parallelism=4)
            during = len(starts)  # read before anything else makes an object (that may start the deferred one)
            assert during == 0
            assert gc.isenabled() is enabled
            assert [[(h.id, h.score, h.payload) for h in l] for l in out] == expected
            # Dict payloads can lead back to their hit: those hits stay with the collector.
            assert all(gc.is_tracked(h) for l in out for h in l)
            # A failing batch leaves it as found too.
            with pytest.raises(RuntimeError):
                db.search_batch(qs + [[1.0]], top_k=20, min_score=-1.0)
            assert gc.isenabled() is enabled
        gc.enable()
        del out
        gc.collect()
        assert starts  # the collector runs again
    finally:
        gc.callbacks.remove(count)
        gc.set_threshold(*threshold)
        (gc.enable if was_enabled else gc.disable)()


def test_clear_search_state(db):
    assert db.clear_search_state() is None
    first = ids(db.search_advanced([1.0, 0.0], top_k=3, expand_depth=1, enable_refractory_fatigue=True))
    db.clear_search_state()
    again = ids(db.search_advanced([1.0, 0.0], top_k=3, expand_depth=1, enable_refractory_fatigue=True))
    assert again == first
    db.close()
    assert db.clear_search_state() is None


INTERRUPT_CHILD = r"""
import os, random, signal, threading, time
import vizodozav
db = vizodozav.VizodozAV(os.path.join(os.environ["DB_DIR"], "batch.db"), dim=16)
rng = random.Random(3)
db.batch_insert([[rng.random() for _ in range(16)] for _ in range(5000)], [None] * 5000)
queries = [[rng.random() for _ in range(16)] for _ in range(1000)]
# Grow the batch until one call takes a couple of seconds, so the signal lands inside it.
while True:
    t0 = time.perf_counter()
    db.search_batch(queries, 10)
    if time.perf_counter() - t0 > 2.0 or len(queries) > 2_000_000:
        break
    queries = queries * 2
threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
t0 = time.perf_counter()
try:
    db.search_batch(queries, 10)
    print("finished")
except KeyboardInterrupt:
    print("interrupted", time.perf_counter() - t0)
print("usable", len(db.search_batch(queries[:3], 5)))
"""


def test_ctrl_c_stops_a_running_batch(tmp_path):
    import subprocess
    import sys

    out = subprocess.run([sys.executable, "-c", INTERRUPT_CHILD], env={**os.environ, "DB_DIR": str(tmp_path)},
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.split("\n")
    assert lines[0].startswith("interrupted"), out.stdout
    # Stopped well before the batch would have ended, and the database still answers.
    assert float(lines[0].split()[1]) < 1.5
    assert lines[1] == "usable 3"



BATCH_IN_FORKED_CHILD = """
import json, os, random, signal, time, vizodozav
db = vizodozav.VizodozAV(os.environ["VZ_PATH"], dim=16)
rnd = random.Random(3)
for i in range(1, 3001):
    db.insert_with_id(i, [rnd.random() for _ in range(16)], {"i": i})
queries = [[rnd.random() for _ in range(16)] for _ in range(24)]
before = [[h.id for h in hits] for hits in db.search_batch(queries, top_k=4, min_score=0.0)]
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    got = [[h.id for h in hits] for hits in db.search_batch(queries, top_k=4, min_score=0.0)]
    os.write(w, json.dumps(got).encode())
    os._exit(0)
os.close(w)
deadline = time.monotonic() + 20
while os.waitpid(pid, os.WNOHANG) == (0, 0):
    if time.monotonic() > deadline:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        print(json.dumps("hung"))
        os._exit(0)
    time.sleep(0.02)
print(json.dumps(json.loads(os.read(r, 1 << 20).decode()) == before))
"""


def test_a_batch_search_in_a_process_forked_after_the_pool_started_runs_and_agrees(tmp_path, run_python):
    """The batch pool's workers stay behind in the parent when the process forks: a batch in the child
    must still run (on its calling thread) and give the parent's answers, instead of waiting forever for
    tasks no thread will take."""
    import json

    p = run_python(BATCH_IN_FORKED_CHILD, VZ_PATH=str(tmp_path / "fork.db"))
    assert p.returncode == 0, p.stderr
    assert json.loads(p.stdout.strip().splitlines()[-1]) is True
