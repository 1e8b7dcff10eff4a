"""Maintenance: compact, the auto-compaction thread, publish_generation_manifest and migrate."""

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

READ_ONLY = "只读数据库不允许执行操作 (Read-only database operation denied): {}"
CLOSED = "数据库已关闭 (Database closed)"
WAL_HEADER_BYTES = 6


def thread_count():
    return len(os.listdir("/proc/self/task"))


def filled(db_path, n=3, dim=2, dtype="f32"):
    db = VizodozAV(db_path, dim=dim, dtype=dtype)
    for i in range(1, n + 1):
        db.insert([i] * dim, {"i": i})
    return db


# ---------------------------------------------------------------- compaction


def test_compact_empties_the_log_and_a_reopen_loads_the_image(db_path):
    db = filled(db_path, n=5)
    assert os.path.getsize(db_path + ".wal") > WAL_HEADER_BYTES
    assert db.compact() is None
    assert os.path.getsize(db_path + ".wal") == WAL_HEADER_BYTES
    db.insert([9.0, 9.0], {"i": 9})  # the log keeps working after the clear
    del db
    again = VizodozAV(db_path, dim=2)
    assert again.all_node_ids() == [1, 2, 3, 4, 5, 6]
    assert again.get_payload(6) == {"i": 9}


def test_compaction_refusals(db_path):
    filled(db_path).close()
    reader = VizodozAV(db_path, dim=2, access_mode="read_only")
    with pytest.raises(RuntimeError) as info:
        reader.compact()
    assert type(info.value) is RuntimeError and str(info.value) == READ_ONLY.format("compact")
    with pytest.raises(ValueError) as info:
        reader.enable_auto_compaction()
    assert str(info.value) == READ_ONLY.format("enable_auto_compaction")
    assert reader.disable_auto_compaction() is None
    del reader

    db = VizodozAV(db_path, dim=2)
    with pytest.raises(ValueError) as info:
        db.enable_auto_compaction(0)
    assert str(info.value) == "无效输入 (Invalid input): 自动压缩间隔必须大于 0 秒"
    with pytest.raises(OverflowError):
        db.enable_auto_compaction(-1)
    with pytest.raises(TypeError) as info:
        db.enable_auto_compaction("5")
    assert str(info.value).startswith("argument 'interval_secs': ")
    db.close()
    # A closed handle no longer owns the lock file: it must not rewrite files another handle may hold.
    with pytest.raises(RuntimeError) as info:
        db.compact()
    assert str(info.value) == CLOSED
    with pytest.raises(ValueError) as info:
        db.enable_auto_compaction(10)
    assert str(info.value) == CLOSED
    assert db.disable_auto_compaction() is None


def test_one_compaction_thread_at_a_time(db_path):
    db = filled(db_path)
    base = thread_count()
    assert db.disable_auto_compaction() is None  # nothing running
    db.enable_auto_compaction()
    assert thread_count() == base + 1
    db.enable_auto_compaction(interval_secs=3600)  # replaces the running thread
    assert thread_count() == base + 1
    with pytest.raises(ValueError):
        db.enable_auto_compaction(0)  # a refusal leaves the running thread alone
    assert thread_count() == base + 1
    db.disable_auto_compaction()
    assert thread_count() == base
    db.enable_auto_compaction(60)
    db.close()  # joins it
    assert thread_count() == base


AUTO_CHILD = textwrap.dedent("""
    import os, sys
    import vizodozav

    path, log_path = sys.argv[1], sys.argv[2]
    db = vizodozav.VizodozAV(path, dim=4, sync_mode="full")
    db.enable_auto_compaction(1)
    out = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND)
    os.write(out, b"READY\\n")
    i = 0
    while True:
        i += 1
        if i % 7 == 0:
            os.write(out, f"BEGIN {i}\\n".encode())
            ids = db.batch_insert([[float(i), 2.0, 0.0, 1.0]] * 2, [{"i": i, "j": 0}, {"i": i, "j": 1}])
        else:
            os.write(out, f"BEGIN {i}\\n".encode())
            ids = [db.insert([float(i), 1.0, 0.0, 1.0], {"i": i, "j": 0})]
        os.write(out, ("ACK " + str(i) + " " + ",".join(map(str, ids)) + "\\n").encode())
""")


def test_acknowledged_writes_survive_sigkill_under_auto_compaction(tmp_path):
    path = str(tmp_path / "auto.db")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(vizodozav.__file__) + os.pathsep + env.get("PYTHONPATH", "")
    rng = random.Random(int(os.environ.get("VZ_CRASH_SEED", "7")))
    acked = {}  # node id -> payload
    for round_no in range(3):
        log_path = str(tmp_path / f"round{round_no}.log")
        child = subprocess.Popen([sys.executable, "-c", AUTO_CHILD, path, log_path], env=env,
                                 stderr=subprocess.PIPE)
        deadline = time.monotonic() + 30
        while not (os.path.exists(log_path) and os.path.getsize(log_path) > 0):
            assert child.poll() is None, child.stderr.read().decode()
            assert time.monotonic() < deadline, "child did not open the database"
            time.sleep(0.01)
        time.sleep(rng.uniform(1.1, 2.2))  # past at least one compaction interval
        os.kill(child.pid, signal.SIGKILL)
        child.wait(timeout=30)
        assert child.returncode == -signal.SIGKILL, child.stderr.read().decode()

        inflight = None
        with open(log_path) as f:
            for line in f.read().split("\n")[:-1]:
                kind, *rest = line.split(" ")
                if kind == "BEGIN":
                    inflight = int(rest[0])
                elif kind == "ACK":
                    i = int(rest[0])
                    for j, node in enumerate(int(x) for x in rest[1].split(",")):
                        acked[node] = {"i": i, "j": j}
                    inflight = None
        db = VizodozAV(path, dim=4)
        found = {node: db.get_payload(node) for node in db.all_node_ids()}
        extra = {n: p for n, p in found.items() if n not in acked}
        assert {n: found.get(n) for n in acked} == acked
        assert all(p["i"] == inflight for p in extra.values()), extra
        acked.update(extra)  # the write in flight may have landed whole
        del db
    assert os.path.exists(path), "no compaction wrote the main file"
    assert len(acked) > 0


# ---------------------------------------------------------------- generation manifest


def test_manifest_result_and_immutable_open(db_path):
    db = filled(db_path)
    m = db.publish_generation_manifest("gen-1")
    assert list(m) == ["complete", "dim", "dtype", "files", "format_version", "generation_id", "node_count"]
    assert (m["complete"], m["dim"], m["dtype"], m["format_version"], m["generation_id"], m["node_count"]) == \
        (True, 2, "f32", 2, "gen-1", 3)
    assert [f["suffix"] for f in m["files"]][:3] == ["", ".vec", ".flush_ok"]
    assert all(list(f) == ["crc32", "size", "suffix"] for f in m["files"])
    assert m["files"][0]["size"] == os.path.getsize(db_path)
    assert os.path.getsize(db_path + ".wal") == WAL_HEADER_BYTES
    db.close()
    imm = VizodozAV(db_path, dim=2, access_mode="immutable")
    assert imm.all_node_ids() == [1, 2, 3]
    with pytest.raises(RuntimeError) as info:
        imm.publish_generation_manifest("g")
    assert str(info.value) == READ_ONLY.format("publish_generation_manifest")


def test_manifest_ids_dtypes_and_republish(tmp_path):
    path = str(tmp_path / "m.db")
    db = filled(path, dtype="u64")
    with pytest.raises(RuntimeError) as info:
        db.publish_generation_manifest("   ")
    assert str(info.value) == "无效输入 (Invalid input): generation_id 不能为空"
    assert os.path.getsize(path + ".wal") == WAL_HEADER_BYTES  # the flush happened first
    assert not os.path.exists(path + ".manifest.json")
    assert db.publish_generation_manifest(" padded id ")["generation_id"] == " padded id "
    assert db.publish_generation_manifest(generation_id="second")["dtype"] == "u64"
    with open(path + ".manifest.json") as f:
        assert '"generation_id": "second"' in f.read()
    with pytest.raises(TypeError) as info:
        db.publish_generation_manifest(1)
    assert str(info.value).startswith("argument 'generation_id': ")
    db.close()
    with pytest.raises(RuntimeError) as info:
        db.publish_generation_manifest("after")
    assert str(info.value) == CLOSED

    half = filled(str(tmp_path / "h.db"), dtype="f16")
    assert half.publish_generation_manifest("g")["dtype"] == "f16"
    half.close()
    assert VizodozAV(str(tmp_path / "h.db"), dim=2, dtype="f16", access_mode="immutable").node_count() == 3


def test_a_session_that_only_reads_the_text_index_keeps_the_published_generation(db_path):
    # A read-write handle that loads the text index saves it again at close. Written in the order of its
    # hash maps, the same index came out in other bytes after a load, and the published generation that
    # lists P.text no longer opened.
    db = VizodozAV(db_path, dim=2)
    for i in range(60):
        db.insert([1.0, float(i)], {"i": i})
        db.index_text(i + 1, "alpha beta gamma w%d x%d" % (i, i % 7))
    db.build_text_index()
    db.publish_generation_manifest("g1")
    db.close()
    with open(db_path + ".text", "rb") as f:
        published = f.read()
    for _ in range(2):
        rw = VizodozAV(db_path, dim=2, load_text_index=True)
        assert rw.search_hybrid([1.0, 0.0], "w3 x3", top_k=3, min_score=-1.0)
        rw.close()
        with open(db_path + ".text", "rb") as f:
            assert f.read() == published
        imm = VizodozAV(db_path, dim=2, access_mode="immutable", load_text_index=True)
        assert imm.search_hybrid([1.0, 0.0], "w3 x3", top_k=3, min_score=-1.0)[0].id == 4
        imm.close()


# ---------------------------------------------------------------- migration


def example_source(path, dtype):
    db = VizodozAV(path, dim=2, dtype=dtype)
    for node in (1, 2, 5):
        db.insert_with_id(node, [1, 2], {"node": node, "tags": ["a", node]})
    with db.transaction() as tx:
        tx.link(1, 2, "knows", 0.25)
        tx.link(2, 5)
    return db


def edges_of(db, node):
    return [(e.target_id, e.label, e.weight, e.metadata) for e in db.get_edges(node)]


@pytest.mark.parametrize("dtype", ["f32", "f16", "u64"])
def test_migrate_example(tmp_path, dtype):
    src = example_source(str(tmp_path / "src.db"), dtype)
    new_path = str(tmp_path / "out" / "new.db")
    assert src.migrate(new_path, 3) == [1, 2, 5]
    assert src.get(1).vector == [1, 2]  # the source is only read
    new = VizodozAV(new_path, dim=3, dtype=dtype)
    assert new.all_node_ids() == [1, 2, 5]
    for node in (1, 2, 5):
        assert new.get(node).vector == [0, 0, 0]
        assert new.get_payload(node) == {"node": node, "tags": ["a", node]}
        assert edges_of(new, node) == edges_of(src, node)
    assert edges_of(new, 1) == [(2, "knows", 0.25, None)]
    assert new.index_info() == []


def test_migrate_empty_source_and_argument_errors(tmp_path):
    db = VizodozAV(str(tmp_path / "empty.db"), dim=2)
    assert db.migrate(new_path=str(tmp_path / "e2.db"), new_dim=4) == []
    assert VizodozAV(str(tmp_path / "e2.db"), dim=4).node_count() == 0
    with pytest.raises(TypeError) as info:
        db.migrate(1, 3)
    assert str(info.value).startswith("argument 'new_path': ")
    with pytest.raises(OverflowError):
        db.migrate(str(tmp_path / "x.db"), -1)
    for dim, text in [(0, "无效输入 (Invalid input): Vector dimension must be at least 1"),
                      (65537, "无效输入 (Invalid input): Vector dimension 65537 exceeds maximum allowed 65536"),
                      (2**64 - 1, f"无效输入 (Invalid input): Vector dimension {2**64 - 1} exceeds maximum allowed "
                                  f"65536 (would require {(2**64 - 1) >> 18}MB per vector pool page)")]:
        with pytest.raises(RuntimeError) as info:
            db.migrate(str(tmp_path / "sub" / "x.db"), dim)
        assert str(info.value).startswith(text)
    assert not os.path.exists(tmp_path / "sub")


def test_migrate_to_its_own_path_is_refused_on_every_access_mode(db_path):
    db = filled(db_path)
    db.publish_generation_manifest("g")
    canonical = os.path.realpath(db_path)
    text = f"数据库已锁定 (Database locked): Database '{canonical}' is already opened with an incompatible access mode"
    with pytest.raises(RuntimeError) as info:
        db.migrate(db_path, 4)
    assert str(info.value) == text
    db.close()
    for mode in ("read_only", "immutable"):
        h = VizodozAV(db_path, dim=2, access_mode=mode)
        before = {name: os.path.getsize(os.path.join(os.path.dirname(db_path), name))
                  for name in os.listdir(os.path.dirname(db_path))}
        with pytest.raises(RuntimeError) as info:
            h.migrate(db_path, 4)
        assert str(info.value) == text
        after = {name: os.path.getsize(os.path.join(os.path.dirname(db_path), name))
                 for name in os.listdir(os.path.dirname(db_path))}
        assert after == before
        del h
    assert VizodozAV(db_path, dim=2).all_node_ids() == [1, 2, 3]


def test_migrate_into_a_database_holding_a_source_id(tmp_path):
    src = example_source(str(tmp_path / "src.db"), "f32")
    target = str(tmp_path / "target.db")
    t = VizodozAV(target, dim=3)
    t.insert_with_id(5, [1, 1, 1], {"mine": True})
    t.insert_with_id(7, [2, 2, 2], None)
    del t  # only the log holds them
    log = open(target + ".wal", "rb").read()
    with pytest.raises(RuntimeError) as info:
        src.migrate(target, 3)
    assert str(info.value) == "节点已存在 (Node already exists): 5"
    assert open(target + ".wal", "rb").read() == log
    t = VizodozAV(target, dim=3)
    assert t.all_node_ids() == [5, 7]
    assert t.get_payload(5) == {"mine": True}


def test_a_failed_migration_through_a_missing_folder_keeps_the_database_it_reaches(tmp_path, monkeypatch):
    # "new/../t.db" cannot be resolved before the open creates "new", yet it names the existing t.db: the
    # failure must not take that database for one the migration created and remove its files.
    target = str(tmp_path / "t.db")
    t = VizodozAV(target, dim=3)
    t.insert([1, 1, 1], {"mine": True})
    t.close()
    src = VizodozAV(str(tmp_path / "src.db"), dim=2)
    src.insert([1, 0], {"theirs": True})
    with pytest.raises(RuntimeError) as info:
        src.migrate(str(tmp_path / "new" / ".." / "t.db"), 3)
    assert str(info.value) == "节点已存在 (Node already exists): 1"
    assert VizodozAV(target, dim=3).get_payload(1) == {"mine": True}
    # An immutable source holds no lock: the same spelling of its own path is refused before any open.
    src.publish_generation_manifest("g")
    src.close()
    reader = VizodozAV(str(tmp_path / "src.db"), dim=2, access_mode="immutable")
    monkeypatch.chdir(tmp_path)
    for spelling in (str(tmp_path / "other" / ".." / "src.db"), os.path.join("again", "..", "src.db")):
        with pytest.raises(RuntimeError) as info:
            reader.migrate(spelling, 3)
        assert str(info.value).startswith("数据库已锁定 (Database locked): "), spelling
    reader.close()
    assert VizodozAV(str(tmp_path / "src.db"), dim=2).get_payload(1) == {"theirs": True}


def test_migrate_works_from_a_reader(db_path, tmp_path):
    filled(db_path).close()
    reader = VizodozAV(db_path, dim=2, access_mode="read_only")
    assert reader.migrate(str(tmp_path / "r.db"), 5) == [1, 2, 3]
    assert VizodozAV(str(tmp_path / "r.db"), dim=5).get_payload(2) == {"i": 2}


def all_edges(db):
    return sorted((node, e.target_id, e.label, e.weight, repr(e.metadata))
                  for node in db.all_node_ids() for e in db.get_edges(node))


@pytest.mark.parametrize("dtype", ["f32", "f16", "u64"])
def test_migrate_carries_every_edge_from_every_kind_of_handle(tmp_path, dtype):
    # Readers serve the edges of a saved graph from its sidecar; deleted nodes and their edges stay behind.
    path = str(tmp_path / "src.db")
    db = VizodozAV(path, dim=2, dtype=dtype)
    for i in range(40):
        db.insert([1, 2], {"i": i})
    for i in range(1, 40):
        db.upsert_edge(i, i + 1, f"l{i % 3}", i / 8, {"k": i} if i % 2 else None)
    db.link(5, 5, "self", -1.0)
    db.link(7, 20, "x", 0.5)
    db.delete(20)
    want = all_edges(db)
    stats = db.graph_stats()
    db.publish_generation_manifest("g")
    db.close()
    for mode in ("read_write", "read_only", "immutable"):
        source = VizodozAV(path, dim=2, dtype=dtype, access_mode=mode)
        target_path = str(tmp_path / f"{mode}.db")
        assert source.migrate(target_path, 3) == source.all_node_ids()
        source.close()
        target = VizodozAV(target_path, dim=3, dtype=dtype)
        assert all_edges(target) == want, mode
        assert target.graph_stats() == stats, mode
        assert target.get_payload(21) == {"i": 20}
        target.close()


def test_interrupted_migration_into_a_fresh_path_leaves_no_database(tmp_path):
    n = 4000
    src = VizodozAV(str(tmp_path / "big.db"), dim=2, sync_mode="off")
    src.batch_insert([[1.0, 0.0]] * n, [{"k": i} for i in range(n)])
    with src.transaction() as tx:
        for i in range(1, n):
            tx.link(i, i + 1)

    fired = []

    def on_alarm(signum, frame):
        if not fired:
            fired.append(True)
            raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, on_alarm)
    try:
        for attempt in range(6):
            fired.clear()
            target = tmp_path / f"fresh{attempt}" / "t.db"
            signal.setitimer(signal.ITIMER_REAL, 0.002 * (attempt + 1), 0.002)
            try:
                src.migrate(str(target), 3)
                interrupted = False
            except KeyboardInterrupt:
                interrupted = True
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
            if interrupted and os.path.exists(str(target) + ".lock"):  # stopped after the open
                break
        else:
            pytest.skip("the alarm never landed inside the migration")
    finally:
        signal.signal(signal.SIGALRM, previous)
    leftovers = sorted(os.listdir(target.parent))
    assert leftovers == ["t.db.lock"]
    assert VizodozAV(str(target), dim=3).node_count() == 0


def test_ctrl_c_during_the_final_flush_of_a_migration_never_costs_the_ids(tmp_path):
    # The target's flush looks for no signal: a Ctrl-C that lands there (the alarm below raises once the
    # target's main file exists) must not be raised after a migration that finished.
    n = 100000
    src = VizodozAV(str(tmp_path / "src.db"), dim=4, sync_mode="off")
    src.batch_insert([[1.0, 0.0, 0.0, 0.0]] * n, [None] * n)
    target = str(tmp_path / "target.db")
    raised = []

    def on_alarm(signum, frame):
        if os.path.exists(target):
            signal.setitimer(signal.ITIMER_REAL, 0)
            raised.append(True)
            raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, on_alarm)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)
        try:
            ids = src.migrate(target, 2)
        except KeyboardInterrupt:
            ids = None
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
    finally:
        signal.signal(signal.SIGALRM, previous)
    assert raised, "the migration ended before the alarm: make the source larger"
    assert VizodozAV(target, dim=2).node_count() == n
    assert ids == list(range(1, n + 1))
