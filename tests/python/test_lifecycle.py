"""Life cycle of a VizodozAV object: close, flush, the with block, release without close, and the
small accessors (dim, node_count, len, in, repr, dtype)."""

import os
import subprocess
import sys
import textwrap

import pytest

import vizodozav
from vizodozav import VizodozAV


def test_accessors(db_path):
    db = VizodozAV(db_path, dim=3, dtype="u64")
    assert (db.dim(), db.node_count(), len(db)) == (3, 0, 0)
    db.insert([1, 2, 3], None)
    db.insert_with_id(10, [4, 5, 6], None)
    assert (db.node_count(), len(db)) == (2, 2)
    assert 1 in db and 10 in db and 2 not in db and 0 not in db
    assert repr(db) == "VizodozAV(dtype=u64, nodes=2, dim=3)"
    assert db.dtype == "u64"
    with pytest.raises(AttributeError):
        db.dtype = "f32"


def test_membership_converts_like_an_id_argument(db_path):
    db = VizodozAV(db_path, dim=2)
    with pytest.raises(TypeError) as info:
        "1" in db
    assert str(info.value).startswith("argument 'id': ")
    with pytest.raises(OverflowError):
        -1 in db
    with pytest.raises(OverflowError):
        2**64 in db
    assert (2**64 - 1) not in db


def test_enter_returns_the_object_itself(db_path):
    db = VizodozAV(db_path, dim=2)
    assert db.__enter__() is db


def test_release_without_close_keeps_every_write_in_the_log(db_path):
    db = VizodozAV(db_path, dim=2)
    db.insert([1.0, 0.0], {"n": 1})
    with db.transaction() as tx:
        tx.insert([0.0, 1.0], {"n": 2})
        tx.link(1, 2, "next", 0.5)
    del db, tx  # a transaction keeps its database alive
    again = VizodozAV(db_path, dim=2)
    assert again.all_node_ids() == [1, 2]
    assert again.get_payload(2) == {"n": 2}
    assert [(e.target_id, e.label, e.weight) for e in again.get_edges(1)] == [(2, "next", 0.5)]
    assert again.insert([1.0, 1.0], None) == 3


def test_released_at_interpreter_exit(db_path):
    code = textwrap.dedent(f"""
        import vizodozav
        db = vizodozav.VizodozAV({db_path!r}, dim=2, sync_mode="off")
        db.insert([1.0, 2.0], {{"kept": True}})
        keep = db  # still referenced when the interpreter ends
    """)
    subprocess.run([sys.executable, "-c", code], check=True, timeout=60)
    assert VizodozAV(db_path, dim=2).get_payload(1) == {"kept": True}


@pytest.mark.parametrize(
    "daemon",
    [
        "threading.Thread(target=lambda: time.sleep(60), daemon=True).start()",
        "threading.Thread(target=lambda: [db.search([1.0, 2.0], top_k=1) for _ in iter(int, 1)],"
        " daemon=True).start(); time.sleep(0.2)",
    ],
    ids=["sleeping", "searching"],
)
def test_buffered_records_reach_the_log_at_exit_while_a_daemon_thread_lives(tmp_path, daemon):
    # A daemon thread still alive at exit keeps the interpreter from releasing the objects of the main
    # module: the records that sync mode "off" left in the log's buffer must reach the file anyway.
    first, second = str(tmp_path / "a.db"), str(tmp_path / "b.db")
    code = textwrap.dedent(f"""
        import threading, time
        import vizodozav
        db = vizodozav.VizodozAV({first!r}, dim=2, sync_mode="off")
        other = vizodozav.VizodozAV({second!r}, dim=2)
        other.set_sync_mode("off")
        for i in range(3):
            db.insert([1.0, float(i)], {{"i": i}})
            other.insert([float(i), 1.0], {{"j": i}})
        {daemon}
    """)
    subprocess.run([sys.executable, "-c", code], check=True, timeout=60)
    assert [VizodozAV(first, dim=2).get_payload(n) for n in (1, 2, 3)] == [{"i": 0}, {"i": 1}, {"i": 2}]
    assert [VizodozAV(second, dim=2).get_payload(n) for n in (1, 2, 3)] == [{"j": 0}, {"j": 1}, {"j": 2}]


@pytest.mark.parametrize("sync", ["off", "normal"])
def test_writes_of_exit_functions_that_run_after_the_module_s_own_reach_the_log(tmp_path, sync):
    # Exit functions registered before the import (a logging shutdown, a framework's cleanup) run after
    # the module's own, and a daemon thread may still write while they run: what lands in the log's
    # buffer then must reach the file as well.
    path = str(tmp_path / "a.db")
    code = textwrap.dedent(f"""
        import atexit, threading, time
        def late():
            for i in range(3):
                db.insert([2.0, float(i)], {{"late": i}})
        atexit.register(late)
        import vizodozav
        db = vizodozav.VizodozAV({path!r}, dim=2, sync_mode={sync!r})
        db.insert([1.0, 1.0], {{"early": True}})
        threading.Thread(target=lambda held: time.sleep(60), args=(db,), daemon=True).start()
    """)
    subprocess.run([sys.executable, "-c", code], check=True, timeout=60)
    again = VizodozAV(path, dim=2)
    assert [again.get_payload(n) for n in (1, 2, 3, 4)] == [{"early": True}, {"late": 0}, {"late": 1}, {"late": 2}]


def test_a_forked_child_ending_normally_writes_nothing_of_its_copy_of_the_buffer(db_path):
    # The child's exit functions run too (it ends through sys.exit): they must leave the log alone.
    code = textwrap.dedent(f"""
        import os, sys, vizodozav
        db = vizodozav.VizodozAV({db_path!r}, dim=2, sync_mode="off")
        for i in range(3):
            db.insert([1.0, float(i)], {{"i": i}})
        go, wait = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(wait)
            os.read(go, 1)
            sys.exit(0)
        os.close(go)
        db.delete(2)
        db.set_sync_mode("normal")
        db.insert([0.0, 1.0], {{"i": 3}})
        size = os.path.getsize({db_path!r} + ".wal")
        os.write(wait, b"x")
        _, status = os.waitpid(pid, 0)
        print(status == 0 and os.path.getsize({db_path!r} + ".wal") == size)
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True"]
    assert VizodozAV(db_path, dim=2).all_node_ids() == [1, 3, 4]


def test_a_forked_child_releasing_its_copy_of_a_handle_writes_nothing(db_path):
    """A child forked while writes sat in the log buffer (sync mode "off") holds a copy of that buffer.
    When the child releases its copy after the parent went on writing, the copy must not reach the log:
    replayed after the parent's later records, it would bring a deleted node back."""
    code = textwrap.dedent(f"""
        import os, vizodozav
        db = vizodozav.VizodozAV({db_path!r}, dim=2, sync_mode="off")
        for i in range(3):
            db.insert([1.0, float(i)], {{"i": i}})
        go, wait = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(wait)
            os.read(go, 1)  # until the parent's later writes are in the file
            del db          # the child releases its copy of the handle
            os._exit(0)
        os.close(go)
        db.delete(2)
        db.set_sync_mode("normal")
        db.insert([0.0, 1.0], {{"i": 3}})  # pushes the buffer out
        size = os.path.getsize({db_path!r} + ".wal")
        os.write(wait, b"x")
        _, status = os.waitpid(pid, 0)
        assert status == 0
        print(os.path.getsize({db_path!r} + ".wal") == size)
        del db
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True"]
    again = VizodozAV(db_path, dim=2)
    assert again.all_node_ids() == [1, 3, 4]
    assert [again.get_payload(n)["i"] for n in (1, 3, 4)] == [0, 2, 3]


@pytest.mark.parametrize("call", ["search", "search_batch"])
@pytest.mark.parametrize("hook", [0, 500, 1_000_000], ids=["no_hook", "python_hook", "slow_python_hook"])
def test_interpreter_exit_while_daemon_threads_search(db_path, call, hook):
    # Daemon threads are still searching (the lock released, or a hook taking it back on a search or
    # pool thread, long enough for the interpreter to take the lock from it in the middle) when the
    # interpreter ends: the process ends normally, and what was written is kept.
    code = textwrap.dedent(f"""
        import threading
        import vizodozav
        db = vizodozav.VizodozAV({db_path!r}, dim=4)
        db.batch_insert([[float(i % 7), float(i % 5), 1.0, float(i % 3)] for i in range(2000)], [{{}}] * 2000)
        db.flush()
        db.insert([1.0, 2.0, 3.0, 4.0], {{"late": True}})
        class Hook:
            def on_post_recall(self, hits, ctx):
                return sum(range({hook!r})) and None
        if {hook!r}:
            db.set_hook(Hook())
        started = [threading.Event() for _ in range(3)]
        def loop(ready):
            while True:
                if {call!r} == "search":
                    db.search([1.0, 0.0, 1.0, 0.0], top_k=5, min_score=-1.0)
                else:
                    db.search_batch([[1.0, 0.0, 1.0, 0.0]] * 8, top_k=5, min_score=-1.0, parallelism=4)
                ready.set()
        for ready in started:
            threading.Thread(target=loop, args=(ready,), daemon=True).start()
        for ready in started:
            ready.wait()
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    again = VizodozAV(db_path, dim=4)
    assert len(again) == 2001 and again.get_payload(2001) == {"late": True}


def test_finaliser_searching_while_the_interpreter_ends(db_path):
    # The thread that ends the interpreter may still search from a finaliser after the exit functions.
    code = textwrap.dedent(f"""
        import os
        import vizodozav
        class Last:
            def __init__(self, db):
                self.db = db
            def __del__(self):
                hits = self.db.search([1.0, 0.0], top_k=1, min_score=-1.0)
                os.write(1, ("found %d" % hits[0].id).encode())
        db = vizodozav.VizodozAV({db_path!r}, dim=2)
        db.insert([1.0, 0.0], {{}})
        last = Last(db)
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout == "found 1"


def test_close_twice(db_path):
    db = VizodozAV(db_path, dim=2)
    assert db.close() is None
    assert db.close() is None

def test_closed_handle_refuses_counted_operations_and_still_answers_reads(db_path):
    db = VizodozAV(db_path, dim=2)
    db.insert([1.0, 0.0], {"a": 1})
    db.close()
    closed = "数据库已关闭 (Database closed)"
    for call in (lambda: db.flush(), lambda: db.insert([1.0, 0.0], None),
                 lambda: db.insert_with_id(5, [1.0, 0.0], None), lambda: db.delete(1),
                 lambda: db.update_vector([0.0, 1.0], 1), lambda: db.update_payload(1, {}),
                 lambda: db.patch_payload(1, {"$set": {"b": 2}}), lambda: db.upsert_with_id(1, [1.0, 0.0], {}),
                 lambda: db.batch_insert([[1.0, 0.0]], [None]), lambda: db.transaction().commit()):
        with pytest.raises(RuntimeError) as info:
            call()
        assert type(info.value) is RuntimeError and str(info.value) == closed
    assert (len(db), db.dim(), db.node_count(), 1 in db) == (1, 2, 1, True)
    assert repr(db) == "VizodozAV(dtype=f32, nodes=1, dim=2)"
    assert db.get_payload(1) == {"a": 1} and db.get(1).vector == [1.0, 0.0]

def test_closed_handle_releases_the_lock(db_path):
    db = VizodozAV(db_path, dim=2)
    db.insert([1.0, 0.0], {"a": 1})
    db.close()
    other = VizodozAV(db_path, dim=2)
    assert other.get_payload(1) == {"a": 1}
    # The closed handle writes nothing any more, so the new owner's files stay its own.
    with pytest.raises(RuntimeError, match="Database closed"):
        db.update_payload(1, {"stale": True})
    assert other.get_payload(1) == {"a": 1}

def open_files_of(db_path):
    names = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue  # the descriptor of the listing itself
        if target.startswith(db_path):
            names.append(target[len(db_path):])
    return sorted(names)

def test_closed_handles_kept_by_the_caller_hold_no_descriptor(db_path):
    # A long-running service may keep its closed handles around (in a cache, a registry): each one must give
    # its files back at close, not when the object goes.
    kept = []
    for i in range(3):
        path = f"{db_path}.{i}"
        db = VizodozAV(path, dim=2)
        db.insert([1.0, 0.0], {"i": i})
        assert open_files_of(path) != []
        db.close()
        assert open_files_of(path) == []
        kept.append(db)
    for i, db in enumerate(kept):
        assert db.get_payload(1) == {"i": i}
        with pytest.raises(RuntimeError, match="Database closed"):
            db.insert([1.0, 0.0], None)
    del kept, db
    for i in range(3):
        assert VizodozAV(f"{db_path}.{i}", dim=2).get_payload(1) == {"i": i}

def test_with_block_closes_and_lets_exceptions_through(db_path):
    with VizodozAV(db_path, dim=2) as db:
        db.insert([1.0, 0.0], {"a": 1})
    with pytest.raises(RuntimeError, match="Database closed"):
        db.flush()
    with pytest.raises(KeyError):
        with VizodozAV(db_path, dim=2) as db:
            assert len(db) == 1
            raise KeyError("boom")
    with pytest.raises(RuntimeError, match="Database closed"):
        db.insert([1.0, 0.0], None)
    assert db.__exit__(None, None, None) is False

def test_reopen_after_close(db_path):
    for dtype, vector in (("f32", [0.5, -2.0]), ("f16", [0.333251953125, 2.0]), ("u64", [2**64 - 1, 7])):
        path = db_path + "." + dtype
        db = VizodozAV(path, dim=2, dtype=dtype)
        db.insert(vector, {"dtype": dtype})
        db.close()
        again = VizodozAV(path, dim=2, dtype=dtype)
        node = again.get(1)
        assert (node.vector, node.payload) == (vector, {"dtype": dtype})

def test_flush_then_release(db_path):
    db = VizodozAV(db_path, dim=2)
    db.insert([1.0, 0.0], {"a": 1})
    db.flush()
    db.insert([0.0, 1.0], {"b": 2})
    del db
    again = VizodozAV(db_path, dim=2)
    assert again.all_node_ids() == [1, 2]

def test_reader_handle(db_path):
    VizodozAV(db_path, dim=2).close()
    before = sorted(os.listdir(os.path.dirname(db_path)))
    reader = VizodozAV(db_path, dim=2, access_mode="read_only")
    with pytest.raises(RuntimeError) as info:
        reader.flush()
    # A plain method: RuntimeError, not the mapped ReadOnlyError.
    assert type(info.value) is RuntimeError
    assert str(info.value) == "只读数据库不允许执行操作 (Read-only database operation denied): flush"
    reader.close()
    assert sorted(os.listdir(os.path.dirname(db_path))) == before
    VizodozAV(db_path, dim=2)  # the shared lock is gone


def test_close_after_only_reading_rewrites_no_file(db_path):
    # A session that only reads (the first search builds the graph index in memory) must leave every file
    # as it was: same names, same inodes (no atomic replace), same times and bytes. Edges and a text index
    # give the store its graph block and text sidecars, a payload index its property sidecar.
    db = VizodozAV(db_path, dim=4)
    rows = [[float(i % 7), float(i % 5) - 2.0, float(i % 3), 1.0] for i in range(300)]
    ids = db.batch_insert(rows, [None if i % 2 else {"i": i, "tag": "x" * (i % 40)} for i in range(300)])
    db.link(ids[0], ids[1], "next", 1.0)
    db.index_text(ids[3], "a short text")
    db.index_keyword(ids[4], "kw")
    db.create_index("i")
    db.close()
    folder = os.path.dirname(db_path)

    def files():
        out = {}
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            st = os.stat(path)
            with open(path, "rb") as f:
                out[name] = (st.st_ino, st.st_mtime_ns, f.read())
        return out

    before = files()
    for mode in ("read_write", "read_only"):
        again = VizodozAV(db_path, dim=4, access_mode=mode)
        assert [h.id for h in again.search(rows[10], top_k=3, min_score=-1.0)][0] in ids
        assert again.get(ids[2]).payload == {"i": 2, "tag": "xx"}
        assert again.all_node_ids() == ids
        again.close()
        assert files() == before, mode


FORKED_CHILD = """
import json, os, vizodozav
path, action = os.environ["VZ_PATH"], os.environ["VZ_ACTION"]
db = vizodozav.VizodozAV(path, dim=4, sync_mode="full")
for i in range(1, 11):
    db.insert_with_id(i, [1.0, 2.0, 3.0, float(i)], {"i": i})
go_r, go_w = os.pipe()
res_r, res_w = os.pipe()
pid = os.fork()
if pid == 0:
    os.read(go_r, 1)  # the parent has written more since the fork
    results = {}
    for step in action.split("+"):
        try:
            if step == "insert":
                db.insert_with_id(100, [1.0, 1.0, 1.0, 1.0], {"child": True})
            elif step == "publish":
                db.publish_generation_manifest("child")
            else:
                getattr(db, step)()
            results[step] = "ok"
        except RuntimeError as e:
            results[step] = str(e)
    os.write(res_w, json.dumps(results).encode())
    os._exit(0)
for i in range(11, 21):
    db.insert_with_id(i, [1.0, 2.0, 3.0, float(i)], {"i": i})
os.write(go_w, b"x")
os.waitpid(pid, 0)
print(os.read(res_r, 65536).decode())
print(json.dumps([db.node_count(), 100 in db]))
os._exit(0)  # the parent ends without closing: its writes since the flush live only in its log
"""


@pytest.mark.parametrize("action", ["flush", "compact", "close", "publish", "insert+close", "enable_auto_compaction+close"])
def test_a_forked_child_cannot_save_over_or_write_into_its_parents_database(tmp_path, run_python, action):
    """A process forked while it holds a writable handle: the child may read its copy, but a flush,
    compaction or close in the child must not replace the image and empty the log under the parent (which
    would lose the parent's acknowledged writes), and the child's writes must not land in the parent's
    log. Its writes and saves are refused as with a closed log; its close releases only its copies."""
    import json

    path = str(tmp_path / "fork.db")
    p = run_python(FORKED_CHILD, VZ_PATH=path, VZ_ACTION=action)
    assert p.returncode == 0, p.stderr
    child, parent = (json.loads(line) for line in p.stdout.strip().splitlines()[-2:])
    closed = "WAL 写入器已关闭，无法执行写操作 (WAL writer is closed)"
    for step, outcome in child.items():
        assert outcome == ("ok" if step in ("close", "enable_auto_compaction") else closed), (step, outcome)
    assert parent == [20, False]
    db = VizodozAV(path, dim=4)
    assert sorted(db.all_node_ids()) == list(range(1, 21))
    assert db.get_payload(20) == {"i": 20}
    db.close()


LOCK_AFTER_FORK = """
import json, os, vizodozav
path, mode, child = os.environ["VZ_PATH"], os.environ["VZ_MODE"], os.environ["VZ_CHILD"]
def try_open(access):
    try:
        vizodozav.VizodozAV(path, dim=4, access_mode=access).close()
        return "opened"
    except RuntimeError as e:
        return "locked" if "Database locked" in str(e) else str(e)
db = vizodozav.VizodozAV(path, dim=4, access_mode=mode)
go_r, go_w = os.pipe()
done_r, done_w = os.pipe()
pid = os.fork()
if pid == 0:
    if child == "close":
        db.close()  # the child releases its copy: the parent's lock must stay
    os.write(done_w, b"x")
    os.read(go_r, 1)  # and lives on until the parent is done
    os._exit(0)
os.read(done_r, 1)
held = try_open("read_write")
db.close()
freed = try_open("read_write")  # the child still lives, holding its copy of the descriptor
os.write(go_w, b"x")
os.waitpid(pid, 0)
print(json.dumps([held, freed]))
"""


@pytest.mark.parametrize("child", ["hold", "close"])
@pytest.mark.parametrize("mode", ["read_write", "read_only"])
def test_the_lock_follows_the_process_that_opened_the_handle_not_its_forked_child(tmp_path, run_python, mode,
                                                                                  child):
    """flock is shared by the descriptor a forked child inherits. Closing the child's copy must leave the
    parent's lock held, and closing the parent's handle must free the database while the child lives."""
    import json

    path = str(tmp_path / "lock.db")
    VizodozAV(path, dim=4).close()
    p = run_python(LOCK_AFTER_FORK, VZ_PATH=path, VZ_MODE=mode, VZ_CHILD=child)
    assert p.returncode == 0, p.stderr
    assert json.loads(p.stdout.strip().splitlines()[-1]) == ["locked", "opened"]


@pytest.mark.parametrize("removed", [[""], [".vec"], [".flush_ok"], ["", ".vec", ".flush_ok"]])
@pytest.mark.parametrize("write_after", [False, True])
def test_flush_and_close_write_the_image_again_when_its_files_were_removed(db_path, removed, write_after):
    # The store in memory is whole; a flush that reports success must leave an image the next open reads,
    # also when files of the saved image were removed behind the handle's back (nothing written since,
    # or a write that would only append to the vector file).
    db = VizodozAV(db_path, dim=2)
    want = {1: [1.0, 0.0], 2: [0.5, 0.25]}
    for i, v in want.items():
        db.insert_with_id(i, v, {"i": i})
    db.link(1, 2, "next", 0.5)
    db.flush()
    for suffix in removed:
        os.remove(db_path + suffix)
    if write_after:
        db.insert_with_id(3, [0.0, 1.0], {"i": 3})
        want[3] = [0.0, 1.0]
    db.flush()
    db.close()
    again = VizodozAV(db_path, dim=2, access_mode="read_only")
    assert {i: again.get(i).vector for i in again.all_node_ids()} == want
    assert again.get(2).payload == {"i": 2}
    assert [(e.target_id, e.label) for e in again.get_edges(1)] == [(2, "next")]
    again.close()
