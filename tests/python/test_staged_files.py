"""The staged names a save writes first (P.tmp, P.vec.tmp, the sidecars' temporaries...) and what sits
there. A save replaces a stale file, link or FIFO at a staged name, but cannot unlink a directory: a
writable open refuses one, naming it, before it changes any file, and a directory made there while the
handle is open fails each save with its path while the log keeps every write."""

import hashlib
import os
import pathlib
import re
import shutil
import stat

import pytest

from kill_harness import read_text_file
from vizodozav import VizodozAV

# Every name a save (or the log upgrade of an open, or a published manifest) writes before renaming it.
STAGED = [".tmp", ".vec.tmp", ".flush_ok.tmp", ".duroro.tmp", ".duroro.meta.tmp", ".text.tmp",
          ".text.meta.tmp", ".pidx.tmp", ".gidx.tmp", ".manifest.json.tmp", ".wal.upgrade.tmp"]
# The staged names an open reads (what an interrupted save left): refused by every open, a reader's too.
READ_BY_OPEN = {".vec.tmp", ".flush_ok.tmp", ".text.meta.tmp"}
REFUSED = "不是普通文件，已拒绝 (not a regular file; refused)"


def disk_state(directory):
    """Every entry of the directory by name: its kind, and the bytes' hash of a file, the target of a link,
    the entries of a directory (recursively)."""
    out = {}
    for name in sorted(os.listdir(directory)):
        full = os.path.join(directory, name)
        st = os.lstat(full)
        if stat.S_ISREG(st.st_mode):
            with open(full, "rb") as f:
                out[name] = ("file", hashlib.sha256(f.read()).hexdigest())
        elif stat.S_ISDIR(st.st_mode):
            out[name] = ("dir", disk_state(full))
        elif stat.S_ISLNK(st.st_mode):
            out[name] = ("link", os.readlink(full))
        else:
            out[name] = ("other", stat.S_IFMT(st.st_mode))
    return out


def _directory(target, elsewhere):
    os.mkdir(target)


def _non_empty_directory(target, elsewhere):
    os.mkdir(target)
    os.mkdir(os.path.join(target, "inner"))
    with open(os.path.join(target, "inner", "keep"), "wb") as f:
        f.write(b"not the database's")


def _fifo(target, elsewhere):
    os.mkfifo(target)


def _symlink_to_directory(target, elsewhere):
    os.makedirs(elsewhere, exist_ok=True)
    os.symlink(elsewhere, target)


OBSTACLES = {"directory": _directory, "non-empty directory": _non_empty_directory, "fifo": _fifo,
             "symlink to a directory": _symlink_to_directory}


def _remove_obstacle(target):
    if os.path.isdir(target) and not os.path.islink(target):
        shutil.rmtree(target)
    else:
        os.remove(target)


def _saved_then_logged(path):
    """Two nodes with a property index, a text and an edge saved; then an insert, a vector update, a
    delete, a text and an edge only in the log, which ends in the first bytes of a record a crash cut
    short. Returns what every later open must show: id -> (vector, payload), and the edges."""
    db = VizodozAV(path, dim=2, load_text_index=True)
    db.insert_with_id(1, [1.0, 0.0], {"k": "a"})
    db.insert_with_id(2, [0.0, 1.0], {"k": "b"})
    db.create_index("k")
    db.index_text(1, "alpha beta")
    db.link(1, 2, "next", 1.0)
    db.close()
    db = VizodozAV(path, dim=2, load_text_index=True)
    db.insert_with_id(3, [1.0, 1.0], {"k": "c"})
    db.update_vector([0.5, 0.25], 1)
    db.delete(2)
    db.index_text(3, "gamma")
    db.link(1, 3, "later", 1.0)
    del db  # released without close: these writes live only in the log
    with open(path + ".wal", "ab") as f:
        f.write(b"\x07\x00\x00")
    return {1: ([0.5, 0.25], {"k": "a"}), 3: ([1.0, 1.0], {"k": "c"})}, {(1, 3, "later")}


def _expect_store(path, expected, edges):
    """Opens the database at `path` (recovering its log), compares it with `expected` (id -> vector and
    payload) and `edges`, and closes it; the text file that close saves holds the term "gamma" for node 3."""
    db = VizodozAV(path, dim=2, load_text_index=True)
    try:
        assert sorted(db.all_node_ids()) == sorted(expected)
        for node, (vector, payload) in expected.items():
            got = db.get(node)
            assert (got.vector, got.payload) == (vector, payload), node
        assert {(n, e.target_id, e.label) for n in expected for e in db.get_edges(n)} == edges
        assert [r["fields"] for r in db.index_info()] == [["k"]]
        assert [r.row["n"]["id"] for r in db.uql("MATCH (n) WHERE n.k == 'c' RETURN n")] == [3]
    finally:
        db.close()
    assert read_text_file(path + ".text")[1]["gamma"] == {3}


@pytest.mark.parametrize("obstacle", list(OBSTACLES))
@pytest.mark.parametrize("suffix", STAGED)
def test_a_writable_open_refuses_what_a_save_could_not_replace_at_a_staged_name(tmp_path, run_python, suffix,
                                                                               obstacle):
    """Refused by stat alone, naming the path, before the lock file, the log cut or any other change: every
    entry of the directory stays as it was. Run in a child process, so that an open that waited on the FIFO
    would time out instead of hanging the suite. Once the obstacle is gone, every acknowledged write is there."""
    directory = pathlib.Path(os.path.realpath(tmp_path)) / "db"  # the open names the resolved path
    directory.mkdir()
    path = str(directory / "s.db")
    expected, edges = _saved_then_logged(path)
    target = path + suffix
    OBSTACLES[obstacle](target, str(tmp_path / "elsewhere"))
    before = disk_state(directory)
    done = run_python(f"""
import vizodozav
try:
    vizodozav.VizodozAV({path!r}, dim=2, load_text_index=True)
    print("OPENED")
except Exception as e:
    print("REFUSED", type(e).__name__, str(e))
""")
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("REFUSED RuntimeError "), done.stdout
    assert f"{target}: {REFUSED}" in done.stdout, done.stdout
    assert disk_state(directory) == before
    _remove_obstacle(target)
    _expect_store(path, expected, edges)


@pytest.mark.parametrize("suffix", STAGED)
def test_a_reader_opens_beside_a_directory_at_a_staged_name_it_does_not_read(tmp_path, suffix):
    """A reader never saves: a directory at a name only a save writes does not concern it. One at a name
    the open reads is refused as for a writer."""
    path = str(tmp_path / "r.db")
    db = VizodozAV(path, dim=2)
    db.insert_with_id(1, [1.0, 0.0], {"k": "a"})
    db.close()
    os.mkdir(path + suffix)
    before = disk_state(tmp_path)
    if suffix in READ_BY_OPEN:
        with pytest.raises(RuntimeError, match=re.escape(REFUSED)):
            VizodozAV(path, dim=2, access_mode="read_only")
    else:
        with VizodozAV(path, dim=2, access_mode="read_only") as reader:
            assert reader.get(1).payload == {"k": "a"}
    assert disk_state(tmp_path) == before


# The staged names a flush, compaction or close writes on its way to a store with an index, a text and an
# edge, never saved before (so the vector file is written whole, through P.vec.tmp). The index's own
# temporaries are left out: a save that cannot write the index file goes on without it (it is rebuilt from
# the vectors). The manifest's temporary is written by a publication.
SAVE_CASES = [(suffix, op) for suffix in (".tmp", ".vec.tmp", ".flush_ok.tmp", ".text.tmp", ".text.meta.tmp",
                                          ".pidx.tmp", ".gidx.tmp")
              for op in ("flush", "compact", "close")] + [(".manifest.json.tmp", "publish")]


@pytest.mark.parametrize("suffix, op", SAVE_CASES)
def test_a_directory_made_at_a_staged_name_after_the_open_fails_the_save_naming_it(tmp_path, suffix, op):
    """The save fails with the directory's path and loses nothing: the handle still answers, the log keeps
    every write (a process ending here recovers them), the directory is left as it is, and once it is gone
    the same call succeeds."""
    directory = pathlib.Path(os.path.realpath(tmp_path)) / "db"  # the open names the resolved path
    directory.mkdir()
    path = str(directory / "a.db")
    db = VizodozAV(path, dim=2, load_text_index=True)
    db.insert_with_id(1, [1.0, 0.0], {"k": "a"})
    db.insert_with_id(3, [1.0, 1.0], {"k": "c"})
    db.create_index("k")
    db.index_text(3, "gamma")
    db.link(1, 3, "next", 1.0)
    expected = {1: ([1.0, 0.0], {"k": "a"}), 3: ([1.0, 1.0], {"k": "c"})}
    target = path + suffix
    _non_empty_directory(target, None)
    wal_size = os.path.getsize(path + ".wal")
    call = {"flush": db.flush, "compact": db.compact, "close": db.close,
            "publish": lambda: db.publish_generation_manifest("g1")}[op]

    with pytest.raises(RuntimeError) as info:
        call()
    assert f"{target}: {REFUSED}" in str(info.value)
    assert os.path.isfile(os.path.join(target, "inner", "keep"))
    if op != "publish":  # a publication saves the image (and clears the log) before it writes the manifest
        assert os.path.getsize(path + ".wal") == wal_size
    assert db.get(3).payload == {"k": "c"}
    # The files as a process ending now leaves them recover every acknowledged write.
    crashed = tmp_path / "crashed"
    crashed.mkdir()
    for name in os.listdir(directory):
        if os.path.isfile(directory / name):
            shutil.copyfile(directory / name, crashed / name)
    _expect_store(str(crashed / "a.db"), expected, {(1, 3, "next")})

    _remove_obstacle(target)
    call()
    db.close()
    assert not os.path.exists(target)
    _expect_store(path, expected, {(1, 3, "next")})
