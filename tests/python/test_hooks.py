"""Python hooks, search with its context and native hook plug-ins."""

import math
import os
import pathlib
import threading
import time

import pytest

import vizodozav

HOOK_FAILED = "Hook 执行失败 (Hook execution error): "


@pytest.fixture
def db(db_path):
    d = vizodozav.VizodozAV(db_path, dim=2)
    for i in range(1, 7):
        a = math.radians((i - 1) * 15)
        d.insert([math.cos(a), math.sin(a)], {"i": i})
    d.link(1, 5, "related", 1.0)
    yield d
    d.close()


def ids(hits):
    return [h.id for h in hits]


def search(db, **kw):
    kw.setdefault("top_k", 3)
    kw.setdefault("min_score", -1.0)
    return db.search([1.0, 0.0], **kw)


class Hook:
    def __init__(self, **methods):
        for name, fn in methods.items():
            setattr(self, name, fn)


def test_no_methods_or_none_give_hookless_results(db):
    plain = ids(search(db))
    for hook in (object(), None, Hook()):
        db.set_hook(hook)
        assert ids(search(db)) == plain
    db.clear_hook()
    assert ids(search(db)) == plain


@pytest.mark.parametrize("returned, expected", [
    (None, [1, 2, 3]),
    ("abc", [1, 2, 3]),
    ([1.0, "x"], [1, 2, 3]),
    ((0.0, 1.0), [6, 5, 4]),  # a tuple of numbers replaces the query
])
def test_pre_search_return_values(db, returned, expected):
    db.set_hook(Hook(on_pre_search=lambda q, ctx: returned))
    assert ids(search(db)) == expected


def test_pre_search_wrong_length_and_abort(db):
    db.set_hook(Hook(on_pre_search=lambda q, ctx: [1.0, 0.0, 0.0]))
    with pytest.raises(RuntimeError, match="期望 2，实际 3"):
        search(db)

    def abort(q, ctx):
        ctx["abort"] = True
    db.set_hook(Hook(on_pre_search=abort))
    assert search(db) == []

    def one(q, ctx):
        ctx["abort"] = 1
    db.set_hook(Hook(on_pre_search=one))
    assert len(search(db)) == 3


def test_returned_hit_lists(db):
    for returned, expected in [([], []), (({"id": 1},), []), (None, [1, 2, 3])]:
        db.set_hook(Hook(on_post_recall=lambda hits, ctx, r=returned: r))
        assert ids(search(db)) == expected
    rows = [{"id": 0, "score": 1.0}, {"id": 7}, {"id": 2, "score": "x"}, {"id": 3, "score": 1e39},
            {"id": 4, "score": float("nan")}, {"id": -1, "score": 1.0}, {"id": 7.0, "score": 1.0},
            (5, 1.0), {"id": 5, "score": 0.5, "payload": {"a": 1}}]
    seen = {}

    def rerank(hits, ctx):
        seen["in"] = [dict(h) for h in hits]
        return rows
    db.set_hook(Hook(on_rerank=rerank))
    got = search(db, top_k=10)
    # The rerank list replaces the hits as returned: no sort, no liveness test, the hook's payloads.
    assert [(h.id, h.score) for h in got] == [(7, 0.0), (2, 0.0), (5, 0.5)]
    assert [h.payload for h in got] == [None, None, {"a": 1}]
    assert set(seen["in"][0]) == {"id", "score", "payload"} and seen["in"][0]["payload"] == {"i": 1}
    db.set_hook(Hook(on_custom_recall=lambda q, ctx: []))
    assert search(db) == []


def test_exceptions_fail_the_search_at_every_stage(db):
    for stage in ("on_pre_search", "on_custom_recall", "on_post_recall", "on_pre_graph_expand", "on_rerank",
                  "on_post_search"):
        def boom(*args, stage=stage):
            raise ValueError(f"bad {stage}")
        db.set_hook(Hook(**{stage: boom}))
        with pytest.raises(RuntimeError) as e:
            search(db)
        assert str(e.value) == f"{HOOK_FAILED}Python Hook {stage} 执行失败: ValueError: bad {stage}"

    class Unprintable(Exception):
        def __str__(self):
            raise TypeError("no")

    def ugly(hits, ctx):
        raise Unprintable()
    db.set_hook(Hook(on_post_search=ugly))
    with pytest.raises(RuntimeError, match="Unprintable: <exception str\\(\\) failed>"):
        search(db)


def test_hooks_reading_and_writing_their_database(db):
    payloads = []

    def rerank(hits, ctx):
        payloads.append(db.get_payload(hits[0]["id"]))
        db.insert([0.0, 1.0], None)
    db.set_hook(Hook(on_rerank=rerank))
    with pytest.raises(RuntimeError, match="Already borrowed"):
        search(db)
    assert payloads == [{"i": 1}]


def test_removing_a_method_takes_effect_next_search(db):
    class H:
        def on_post_search(self, hits, ctx):
            return []
    db.set_hook(H())
    assert search(db) == []
    del H.on_post_search
    assert len(search(db)) == 3


def test_search_with_context(db):
    hits, ctx = db.search_with_context([1.0, 0.0], top_k=2, expand_depth=0, min_score=-1.0)
    assert ids(hits) == [1, 2]
    assert ctx.custom_data is None and ctx.aborted is False
    assert list(ctx.timings)[0] == "hook_pre_search"
    assert all(isinstance(v, float) for v in ctx.timings.values())
    assert "graph_expand" in ctx.timings
    assert all(isinstance(v, int) for v in ctx.counts.values())
    assert ctx.observations["node_count"] == 6

    def abort(q, c):
        c["abort"] = True
    db.set_hook(Hook(on_pre_search=abort))
    hits, ctx = db.search_with_context([1.0, 0.0])
    assert hits == [] and ctx.aborted is True and list(ctx.timings) == ["hook_pre_search"]

    # Each stage gets a fresh dict: what a hook writes under "custom_data" is not handed to the next
    # stage, which sees the search's custom data again; the last write is what the context reports.
    seen = []

    def write(name):
        def stage(first, c):
            seen.append((name, c["custom_data"]))
            c["custom_data"] = {"tag": [1, 2], "by": name}
        return stage
    stages = ["on_pre_search", "on_custom_recall", "on_post_recall", "on_pre_graph_expand", "on_rerank",
              "on_post_search"]
    db.set_hook(Hook(**{name: write(name) for name in stages}))
    hits, ctx = db.search_with_context([1.0, 0.0], min_score=-1.0)
    assert seen == [(name, None) for name in stages]
    assert ctx.custom_data == {"tag": [1, 2], "by": "on_post_search"} and ids(hits)

    # One stage writing is enough to be reported; a value that is not JSON-compatible is neither reported
    # nor a failure.
    for value, reported in (({"n": 1.5}, {"n": 1.5}), ([None, "x"], [None, "x"]), ({1, 2}, None)):
        def pre(q, c, value=value):
            c["custom_data"] = value
        db.set_hook(Hook(on_pre_search=pre))
        hits, ctx = db.search_with_context([1.0, 0.0], min_score=-1.0)
        assert ctx.custom_data == reported and ids(hits)
    db.clear_hook()
    with pytest.raises(ValueError, match="min_score"):
        db.search_with_context([1.0, 0.0], min_score=float("nan"))


def _leave_with_block(db):
    with db:
        pass


@pytest.mark.parametrize("call", [
    lambda db: db.insert([1.0, 1.0], None),
    lambda db: db.close(),
    _leave_with_block,
], ids=["insert", "close", "with-exit"])
def test_write_or_close_during_a_released_search_is_already_borrowed(db, call):
    """close() does not wait for a running search: it is refused like a write, and the handle stays
    open, so it can be closed once the search is done."""
    started = threading.Event()
    found = []

    def slow(q, ctx):
        started.set()
        time.sleep(0.3)
    db.set_hook(Hook(on_pre_search=slow))
    t = threading.Thread(target=lambda: found.append(ids(search(db))))
    t.start()
    started.wait(5)
    with pytest.raises(RuntimeError, match="Already borrowed"):
        call(db)
    t.join()
    assert found == [[1, 2, 3]]
    db.clear_hook()
    assert db.insert([1.0, 1.0], None) == 7
    db.close()
    with pytest.raises(RuntimeError, match="Database closed"):
        search(db)


def test_close_inside_a_hook_is_already_borrowed(db):
    refused = []

    def pre(q, ctx):
        with pytest.raises(RuntimeError, match="Already borrowed") as info:
            db.close()
        refused.append(str(info.value))
    db.set_hook(Hook(on_pre_search=pre))
    assert ids(search(db)) == [1, 2, 3]
    assert refused == ["Already borrowed"]


class Releasing:
    """A hook that notes when it is released and then uses its database, as a finaliser may."""

    def __init__(self, db, released):
        self.db, self.released = db, released

    def on_pre_search(self, q, ctx):
        return None

    def __del__(self):
        self.released.append(len(search(self.db)))


@pytest.mark.parametrize("replace", [
    lambda db: db.clear_hook(),
    lambda db: db.set_hook(None),
    lambda db: db.set_hook(Hook()),
    lambda db: db.load_ffi_hook(plugin("nothing")),
], ids=["clear_hook", "set_hook(None)", "set_hook(other)", "load_ffi_hook"])
@pytest.mark.parametrize("searched_on", ["nowhere", "this thread", "another thread", "a batch"])
def test_a_replaced_hook_is_released_before_the_call_returns(db, replace, searched_on):
    released = []
    db.set_hook(Releasing(db, released))
    if searched_on == "this thread":
        search(db)
    elif searched_on == "another thread":
        t = threading.Thread(target=search, args=(db,))
        t.start()
        t.join()
    elif searched_on == "a batch":
        db.search_batch([[1.0, 0.0]] * 6, parallelism=3)
    assert released == []
    replace(db)
    assert released == [3]


def lock_is_free(path):
    import fcntl
    with open(path + ".lock", "rb") as f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        fcntl.flock(f, fcntl.LOCK_UN)
        return True


@pytest.mark.parametrize("closed_first", [False, True], ids=["dropped", "closed then dropped"])
def test_a_hook_is_released_with_the_database_object_holding_it(tmp_path, closed_first):
    # The hook holds another open database: once the object holding the hook is gone, that database must be
    # released too (its lock file free), without waiting for some later call into the module.
    inner_path = str(tmp_path / "inner.db")
    inner = vizodozav.VizodozAV(inner_path, dim=2)
    inner.insert([1.0, 0.0], {})
    outer = vizodozav.VizodozAV(str(tmp_path / "outer.db"), dim=2)
    released = []
    outer.set_hook(Releasing(inner, released))
    search(outer)
    del inner
    if closed_first:
        outer.close()
    assert not lock_is_free(inner_path)
    del outer
    assert released == [1]
    assert lock_is_free(inner_path)


HOOK_DIR = pathlib.Path(os.environ.get("VIZODOZAV_TESTING_BUILD_DIR", "")) / "test_hooks"


def plugin(name):
    p = HOOK_DIR / f"test_hook_{name}.so"
    if not p.exists():
        pytest.skip("test plug-ins not built")
    return str(p)


def test_load_ffi_hook(db):
    db.load_ffi_hook(plugin("v2"))
    db.load_ffi_hook(plugin("version3"))
    for name, actual in (("v2_noversion", "None"), ("v2_version1", "Some(1)")):
        with pytest.raises(RuntimeError) as e:
            db.load_ffi_hook(plugin(name))
        assert str(e.value) == ("加载 FFI Hook 失败: Hook 加载失败 (Hook load error): "
                                f"FFI Hook ABI 版本不匹配：期望 2，实际 {actual}")
    db.load_ffi_hook(plugin("nothing"))
    plain = ids(search(db))
    with pytest.raises(RuntimeError, match="加载 FFI Hook 失败: .*Failed to load FFI Hook library"):
        db.load_ffi_hook("/nonexistent/x.so")
    assert ids(search(db)) == plain  # the previous hook keeps working
    with pytest.raises(RuntimeError) as e:
        db.load_ffi_hook("/tmp/a\0b.so")
    assert str(e.value).endswith("'/tmp/a\0b.so': could not create a C string from bytes")
    with pytest.raises(TypeError, match="argument 'lib_path'"):
        db.load_ffi_hook(5)
    db.load_ffi_hook(plugin("rerank"))
    db.clear_hook()


def test_load_ffi_hook_refuses_files_the_loader_must_not_get(tmp_path, run_python):
    """An empty path (the loader would return the main program), a FIFO (the open would block with the
    interpreter lock held), a library cut short (mapping it ends the process with SIGBUS) and a file
    that is no shared object of this machine are refused with a RuntimeError, in a process that
    survives; the previous hook stays installed."""
    good = pathlib.Path(plugin("v2")).read_bytes()
    (tmp_path / "half.so").write_bytes(good[: len(good) // 2])
    (tmp_path / "text.so").write_bytes(b"just text, no ELF header here" * 4)
    (tmp_path / "exec.so").write_bytes(good[:16] + b"\x02\x00" + good[18:])
    os.mkfifo(tmp_path / "pipe.so")
    code = f"""
import vizodozav
db = vizodozav.VizodozAV({str(tmp_path / 'h.db')!r}, dim=2)
db.insert_with_id(1, [1.0, 0.0], None)
db.load_ffi_hook({plugin("nothing")!r})
for name in ["", {str(tmp_path / 'pipe.so')!r}, {str(tmp_path / 'half.so')!r}, {str(tmp_path / 'text.so')!r},
             {str(tmp_path / 'exec.so')!r}]:
    try:
        db.load_ffi_hook(name)
        print("LOADED", repr(name))
    except RuntimeError as e:
        print("REFUSED", str(e))
print("HITS", [h.id for h in db.search([1.0, 0.0], top_k=1)])
"""
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert [l.split(" ")[0] for l in lines[:5]] == ["REFUSED"] * 5, done.stdout
    for line, reason in zip(lines, ["empty path", "not a regular file", "truncated", "not an ELF file",
                                    "not an ELF shared object"]):
        assert line.startswith("REFUSED 加载 FFI Hook 失败: Hook 加载失败 (Hook load error): "
                               "无法加载外置 Hook 动态库 (Failed to load FFI Hook library) '"), line
        assert reason in line, line
    assert lines[5] == "HITS [1]"


def test_clear_search_state_waits_without_the_interpreter_lock(tmp_path, run_python):
    code = f"""
import threading, time, vizodozav
db = vizodozav.VizodozAV({str(tmp_path / 'f.db')!r}, dim=2)
for i in range(1, 5):
    db.insert([1.0, i / 10], None)
class Slow:
    def on_post_search(self, hits, ctx):
        time.sleep(0.5)
db.set_hook(Slow())
t = threading.Thread(target=lambda: db.search_advanced([1.0, 0.0], enable_refractory_fatigue=True, min_score=-1.0))
t.start()
time.sleep(0.1)
db.clear_search_state()
t.join()
print("done")
"""
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "done"


def test_a_fatigue_search_hook_may_reset_the_state_or_search_again(tmp_path, run_python):
    # The hook runs on the thread that holds the fatigue search's state: a reset or another fatigue search
    # from it must run, not wait for that thread. Afterwards the database works as before.
    code = f"""
import threading, os, vizodozav
db = vizodozav.VizodozAV({str(tmp_path / 'n.db')!r}, dim=2)
for i in range(1, 6):
    db.insert([1.0, i / 10], None)
db.link(1, 2, "r", 1.0)
seen = []
class H:
    def __init__(self, nested):
        self.nested = nested
    def on_post_recall(self, hits, ctx):
        if self.nested == "reset":
            db.clear_search_state()
            seen.append("reset")
        elif self.nested == "search":
            self.nested = None  # the nested search runs this hook too
            seen.append(len(db.search_advanced([1.0, 0.0], enable_refractory_fatigue=True, min_score=-1.0)))
def run():
    for nested in ("reset", "search"):
        db.set_hook(H(nested))
        db.search_advanced([1.0, 0.0], enable_refractory_fatigue=True, min_score=-1.0)
    db.clear_hook()
    db.clear_search_state()
    seen.append(len(db.search_advanced([1.0, 0.0], enable_refractory_fatigue=True, min_score=-1.0)))
t = threading.Thread(target=run, daemon=True)
t.start()
t.join(30)
print("hung" if t.is_alive() else seen, flush=True)
if t.is_alive():
    os._exit(3)
db.close()
"""
    r = run_python(code)
    assert r.returncode == 0, r.stdout + r.stderr
    out = r.stdout.strip()
    assert out.startswith("['reset', ") and out != "hung", r.stderr[-2000:]
    nested_hits, after = eval(out)[1:]
    assert nested_hits > 0 and after > 0


def test_a_batch_from_a_fatigue_search_hook_may_reset_the_state_or_search_again(tmp_path, run_python):
    # The batch's queries run on pool threads on behalf of the hook's thread, which holds the fatigue
    # search's state until the batch returns: a reset or a fatigue search from their hooks must run under
    # that hold, not wait for it.
    code = f"""
import threading, os, vizodozav
db = vizodozav.VizodozAV({str(tmp_path / 'b.db')!r}, dim=2)
for i in range(1, 6):
    db.insert([1.0, i / 10], None)
seen = []
inside = threading.local()
class H:
    def __init__(self, nested):
        self.nested = nested
        self.batched = False
    def on_post_recall(self, hits, ctx):
        if not self.batched:
            self.batched = True
            seen.append(len(db.search_batch([[1.0, 0.0]] * 8, min_score=-1.0, parallelism=4)))
        elif not getattr(inside, "busy", False):
            inside.busy = True  # the nested fatigue search runs this hook too
            try:
                if self.nested == "reset":
                    db.clear_search_state()
                else:
                    db.search_advanced([1.0, 0.0], enable_refractory_fatigue=True, min_score=-1.0)
            finally:
                inside.busy = False
def run():
    for nested in ("reset", "search"):
        db.set_hook(H(nested))
        seen.append(len(db.search_advanced([1.0, 0.0], enable_refractory_fatigue=True, min_score=-1.0)))
    db.clear_hook()
t = threading.Thread(target=run, daemon=True)
t.start()
t.join(20)
print("hung" if t.is_alive() else seen, flush=True)
if t.is_alive():
    os._exit(3)
db.close()
"""
    r = run_python(code)
    assert r.returncode == 0, r.stdout + r.stderr
    batch_reset, outer_reset, batch_search, outer_search = eval(r.stdout.strip())
    assert batch_reset == batch_search == 8 and outer_reset > 0 and outer_search > 0


def test_a_batch_from_a_fatigue_search_hook_while_pool_hooks_wait_for_its_state(tmp_path, run_python):
    # Another batch's queries occupy the pool, their hooks waiting for the state the fatigue search holds;
    # the batch its hook starts then cannot count on the pool and still returns.
    code = f"""
import os, threading, time, vizodozav
db = vizodozav.VizodozAV({str(tmp_path / 'p.db')!r}, dim=2)
for i in range(1, 6):
    db.insert([1.0, i / 10], None)
fatigue_in_hook = threading.Event()
pool_waits = threading.Event()
seen = []
class H:
    def on_post_recall(self, hits, ctx):
        name = threading.current_thread().name
        if name == "fatigue" and not fatigue_in_hook.is_set():
            fatigue_in_hook.set()
            pool_waits.wait(10)
            time.sleep(0.5)  # the pool's workers now wait for the state
            seen.append(len(db.search_batch([[1.0, 0.0]] * 4, min_score=-1.0, parallelism=2)))
        elif name not in ("fatigue", "other batch"):
            pool_waits.set()
            db.clear_search_state()
db.set_hook(H())
f = threading.Thread(target=lambda: db.search_advanced([1.0, 0.0], enable_refractory_fatigue=True, min_score=-1.0),
                     name="fatigue", daemon=True)
f.start()
fatigue_in_hook.wait(10)
def other_batch():
    seen.append(len(db.search_batch([[1.0, 0.0]] * 64, min_score=-1.0, parallelism=64)))
b = threading.Thread(target=other_batch, name="other batch", daemon=True)
b.start()
f.join(20)
b.join(10)
hung = f.is_alive() or b.is_alive()
print("hung" if hung else sorted(seen), flush=True)
os._exit(3 if hung else 0)
"""
    r = run_python(code)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.strip() == "[4, 64]"


def test_a_reset_from_a_search_hook_while_a_fatigue_search_must_refresh(tmp_path, run_python):
    # A reopened store with its graph index and one node written since: a plain search walks the index and
    # leaves the merged copy of the vectors stale, which a filtered fatigue search then needs renewed under
    # the write lock. The fatigue search takes the state while the plain search's hook holds the read lock
    # and then resets the state: neither may wait for the other for good.
    path = str(tmp_path / "w.db")
    code = f"""
import os, random, threading, time, vizodozav
r = random.Random(1)
db = vizodozav.VizodozAV({path!r}, dim=4)
db.batch_insert([[r.uniform(-1, 1) for _ in range(4)] for _ in range(10000)], [{{"g": i % 3}} for i in range(10000)])
db.search([1.0, 0.0, 0.0, 0.0])  # builds the graph index
db.close()
db = vizodozav.VizodozAV({path!r}, dim=4)
db.insert([0.5, 0.5, 0.0, 0.0], {{"g": 1}})
in_hook = threading.Event()
seen = []
class H:
    def on_post_recall(self, hits, ctx):
        if threading.current_thread().name == "plain" and not in_hook.is_set():
            in_hook.set()
            time.sleep(0.5)  # meanwhile the fatigue search takes the state
            db.clear_search_state()
            seen.append("reset")
db.set_hook(H())
def plain():
    seen.append(len(db.search([1.0, 0.0, 0.0, 0.0], min_score=-1.0)))
def fatigue():
    seen.append(len(db.search_advanced([1.0, 0.0, 0.0, 0.0], enable_refractory_fatigue=True,
                                       payload_filter={{"g": 1}}, min_score=-1.0)))
p = threading.Thread(target=plain, name="plain", daemon=True)
p.start()
in_hook.wait(10)
f = threading.Thread(target=fatigue, daemon=True)
f.start()
p.join(20)
f.join(5)
hung = p.is_alive() or f.is_alive()
print("hung" if hung else sorted(map(str, seen)), flush=True)
os._exit(3 if hung else 0)
"""
    r = run_python(code)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.strip() == "['5', '5', 'reset']"


def test_a_hook_holding_its_database_is_collected(tmp_path, run_python):
    path = str(tmp_path / "c.db")
    code = f"""
import gc, vizodozav
db = vizodozav.VizodozAV({path!r}, dim=2)
class H:
    def __init__(self, db):
        self.db = db
db.set_hook(H(db))
del db
gc.collect()
again = vizodozav.VizodozAV({path!r}, dim=2)
print("reopened")
"""
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert "reopened" in r.stdout


def test_a_hook_may_search_its_database_where_the_search_must_scan(tmp_path, run_python):
    # A reopened store reads its vectors from the mapped file and has its graph index, so a plain search
    # scans nothing; a search from its hook with a payload filter or a forced exact scan finds the merged
    # copy of the vectors out of date, which only the write lock could renew. The hook's searches run and
    # answer as the same searches made outside any hook.
    path = str(tmp_path / "m.db")
    code = f"""
import os, random, threading, vizodozav
db = vizodozav.VizodozAV({path!r}, dim=4)
rnd = random.Random(7)
db.batch_insert([[rnd.random() - 0.5 for _ in range(4)] for _ in range(10000)], [{{"k": i % 3}} for i in range(10000)])
db.flush()
db.close()
db = vizodozav.VizodozAV({path!r}, dim=4)
q = [0.3, -0.2, 0.4, 0.1]
nested = {{
    "filter": lambda: db.search(q, top_k=4, payload_filter={{"k": 1}}),
    "exact scan": lambda: db.search_advanced(q, top_k=4, force_brute_force=True),
    "both": lambda: db.search_advanced(q, top_k=4, force_brute_force=True, payload_filter={{"k": 2}}),
}}
seen = {{}}
class H:
    busy = False
    def on_post_search(self, hits, ctx):
        if self.busy:
            return None
        self.busy = True
        try:
            for name, run in nested.items():
                seen[name] = [(h.id, h.score) for h in run()]
        finally:
            self.busy = False
def run():
    db.set_hook(H())
    db.search(q, top_k=4)
    db.clear_hook()
t = threading.Thread(target=run, daemon=True)
t.start()
t.join(60)
if t.is_alive():
    print("hung", flush=True)
    os._exit(3)
print(sorted(seen) == sorted(nested) and all(seen[n] == [(h.id, h.score) for h in run()] for n, run in nested.items()))
print(all(len(v) == 4 for v in seen.values()))
"""
    r = run_python(code)
    assert r.returncode == 0, r.stdout + r.stderr[-2000:]
    assert r.stdout.split() == ["True", "True"], r.stdout + r.stderr[-2000:]


def test_a_hook_of_a_batch_query_may_run_a_batch(tmp_path, run_python):
    # Every worker of the batch pool may be inside a hook at once; a batch started there must not wait for
    # pool workers that are all waiting in the same way. Its answers are those of the same batch run alone.
    path = str(tmp_path / "b.db")
    code = f"""
import os, threading, vizodozav
db = vizodozav.VizodozAV({path!r}, dim=2)
for i in range(1, 50):
    db.insert([1.0, i / 50], {{"i": i}})
inner = [[1.0, 0.1], [0.5, 1.0], [1.0, 0.9], [0.2, 0.3]]
answers = []
class H:
    def on_post_search(self, hits, ctx):
        if len(hits) == 2:  # a query of the outer batch (top_k 2), not of the inner ones (top_k 3)
            answers.append([[h.id for h in hs] for hs in db.search_batch(inner, top_k=3, parallelism=4)])
def run():
    db.set_hook(H())
    outer = db.search_batch([[1.0, i / 40] for i in range(40)], top_k=2, parallelism=16)
    answers.append(len(outer))
t = threading.Thread(target=run, daemon=True)
t.start()
t.join(60)
if t.is_alive():
    print("hung", flush=True)
    os._exit(3)
db.clear_hook()
alone = [[h.id for h in hs] for hs in db.search_batch(inner, top_k=3, parallelism=4)]
print(answers[-1], len(answers) - 1, all(a == alone for a in answers[:-1]))
"""
    r = run_python(code)
    assert r.returncode == 0, r.stdout + r.stderr[-2000:]
    assert r.stdout.split() == ["40", "40", "True"], r.stdout + r.stderr[-2000:]


@pytest.mark.parametrize("given, refused", [
    ([65504.0, 0.0], False),  # the largest half-precision value
    ([1e6, 0.0], True),
    ([0.5, 70000.0], True),
    ([float("inf"), 0.0], True),
])
def test_a_hook_query_half_precision_cannot_hold_is_refused_as_a_given_one_is(db_path, given, refused):
    db = vizodozav.VizodozAV(db_path, dim=2, dtype="f16")
    for i in range(1, 5):
        db.insert([1.0, i / 4], None)
    db.set_hook(Hook(on_pre_search=lambda q, ctx: given))
    if refused:
        with pytest.raises(RuntimeError, match="Hook 修改后的查询向量包含 NaN 或 Infinity"):
            db.search([1.0, 0.0], min_score=-1.0)
        db.clear_hook()
        with pytest.raises(RuntimeError, match="查询向量包含 NaN 或 Infinity"):
            db.search(given, min_score=-1.0)
    else:
        hooked = [(h.id, h.score) for h in db.search([1.0, 0.0], min_score=-1.0)]
        db.clear_hook()
        assert hooked == [(h.id, h.score) for h in db.search(given, min_score=-1.0)] and len(hooked) == 4
    db.close()
