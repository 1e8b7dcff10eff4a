"""Reliability: writers killed with SIGKILL at random moments, inside saves included, lose nothing they
acknowledged, leave nothing half-applied, and never leave a database that refuses to open.

The rounds are those of kill_harness (see there); CI runs as many as fit in about a minute.
scripts/kill_test.py runs the same harness for longer before a release.
"""

import os
import signal
import subprocess
import sys

import pytest

import vizodozav
from kill_harness import read_text_file, run
from vizodozav import VizodozAV

CI_SECONDS = float(os.environ.get("VZ_KILL_SECONDS", "50"))


def test_acknowledged_writes_survive_sigkill_during_writes_and_saves(tmp_path):
    seed = int(os.environ.get("VZ_CRASH_SEED", "20240601"))
    figures = run(str(tmp_path), rounds=200, bulk=20000, seed=seed, deadline_s=CI_SECONDS)
    print("kill test figures:", figures)
    assert figures["rounds"] >= 4
    assert figures["kills_during_saves"] >= 2
    assert figures["acknowledged"] > 0
    assert figures["index_calls"] > 0
    assert figures["losses"] == 0


CHILD_INDEXES = """
import os, sys
import vizodozav
path, sync = sys.argv[1], sys.argv[2]
db = vizodozav.VizodozAV(path, dim=2, sync_mode=sync)
db.create_index("a")
db.create_ordered_index("a")
db.create_composite_index(["a", "b"])
db.create_bitmap_index("b")
db.create_index("b")
db.drop_index("b")
db.index_text(1, "gamma delta")
db.index_keyword(2, "KeyWord")
db.insert([0.5, 0.5], {"a": 3, "b": "x"})
os.write(1, b"ACK\\n")
sys.stdin.read()  # wait to be killed
"""


@pytest.mark.parametrize("sync", ["full", "normal"])
def test_index_definitions_and_texts_survive_sigkill_after_the_call_returns(tmp_path, sync):
    path = str(tmp_path / "idx.db")
    db = VizodozAV(path, dim=2)
    db.insert_with_id(1, [1.0, 0.0], {"a": 1, "b": "x"})
    db.insert_with_id(2, [0.0, 1.0], {"a": 2, "b": "y"})
    db.index_text(1, "stored before")
    db.close()
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(vizodozav.__file__) + os.pathsep + env.get("PYTHONPATH", "")
    child = subprocess.Popen([sys.executable, "-c", CHILD_INDEXES, path, sync], env=env,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        line = child.stdout.readline()
        assert line == b"ACK\n", child.stderr.read().decode()
        os.kill(child.pid, signal.SIGKILL)
    finally:
        child.wait(timeout=30)
    assert child.returncode == -signal.SIGKILL

    db = VizodozAV(path, dim=2, load_text_index=True)
    assert sorted((r["kind"], tuple(r["fields"])) for r in db.index_info()) == [
        ("bitmap", ("b",)), ("composite", ("a", "b")), ("hash", ("a",)), ("ordered", ("a",))]
    assert sorted(db.all_node_ids()) == [1, 2, 3]
    # The node inserted after the definitions was replayed into them.
    assert {r["kind"]: r["entry_count"] for r in db.index_info() if r["fields"] == ["a"]} == {"hash": 3, "ordered": 3}
    db.close()  # writes the text index to P.text
    keywords, postings = read_text_file(path + ".text")
    assert keywords == {"keyword": {2}}
    assert postings["gamma"] == {1} and postings["stored"] == {1}


def _edge_view(db, ids):
    out_edges = {(n, e.target_id, e.label, e.weight) for n in ids for e in db.get_edges(n)}
    in_edges = {(e.source_id, n, e.label, e.weight) for n in ids for e in db.get_incoming_edges(n)}
    by_label = sorted(r.row["y"]["id"] for r in db.uql("MATCH (x)-[:new]->(y) RETURN y"))
    return out_edges, in_edges, by_label


@pytest.mark.parametrize("grow", [False, True], ids=["same node count", "one node more"])
def test_a_reader_answers_with_the_saved_edges_beside_a_graph_sidecar_of_the_save_before(tmp_path, grow):
    """A kill after a save renamed the new main file into place but before it renamed the new graph
    sidecar (P.gidx) leaves the sidecar of the save before beside it; with sync mode "off" the log may
    hold nothing more. A reader must then answer with the edges of the main file, as a writer does: it
    neither serves the old edges nor refuses the sound database."""
    path = str(tmp_path / "g.db")
    db = VizodozAV(path, dim=2)
    a, b, c = (db.insert(v, {}) for v in ([1.0, 0.0], [0.0, 1.0], [1.0, 1.0]))
    db.link(a, b, "old", 1.0)
    db.close()
    older_sidecar = open(path + ".gidx", "rb").read()
    db = VizodozAV(path, dim=2, sync_mode="off")
    db.unlink(a, b)
    db.link(a, c, "new", 2.0)
    ids = [a, b, c]
    if grow:
        ids.append(db.insert([0.5, 0.5], {}))
    db.close()
    open(path + ".gidx", "wb").write(older_sidecar)  # the state the kill leaves

    reader = VizodozAV(path, dim=2, access_mode="read_only")
    seen_by_reader = _edge_view(reader, ids)
    reader.close()
    writer = VizodozAV(path, dim=2)
    assert _edge_view(writer, ids) == seen_by_reader == (
        {(a, c, "new", 2.0)}, {(a, c, "new", 2.0)}, [c])
    writer.close()  # the next save writes the sidecar of this image
    reader = VizodozAV(path, dim=2, access_mode="read_only")
    assert _edge_view(reader, ids) == seen_by_reader


CHILD_SAVE_CUT_SHORT = """
import os, signal, sys, time
import vizodozav
path = sys.argv[1]
db = vizodozav.VizodozAV(path, dim=2, sync_mode="off")
db.insert_with_id(1, [1.0, 0.0], {"g": 1})
db.flush()
db.create_index("g")
db.index_text(1, "alpha")
db.insert_with_id(2, [0.0, 1.0], {"g": 1})
db.drop_index("g")
db.create_ordered_index("g")
db.insert_with_id(3, [1.0, 1.0], {"g": 2})
os.mkdir(path + sys.argv[3])  # this sidecar cannot be written: the save fails after the image
if sys.argv[2] == "auto_compaction":
    image = os.stat(path).st_ino
    db.enable_auto_compaction(1)
    while os.stat(path).st_ino == image:  # the thread's save has replaced the image
        time.sleep(0.01)
    os.write(1, b"FAILED\\n")  # or about to: the sidecar's turn comes before the log is cleared
else:
    try:
        getattr(db, sys.argv[2])()
        os.write(1, b"SAVED\\n")
    except RuntimeError:
        os.write(1, b"FAILED\\n")
os.kill(os.getpid(), signal.SIGKILL)
"""


@pytest.mark.parametrize("blocked", [".pidx.tmp", ".text.tmp"], ids=["property sidecar", "text sidecar"])
@pytest.mark.parametrize("save", ["flush", "compact", "auto_compaction"])
def test_a_save_cut_short_under_sync_off_recovers_what_was_logged_before_the_image(tmp_path, save, blocked):
    """With sync mode "off" the last records may wait in the log's buffer. A save that replaced the
    image but died before its sidecars leaves the new image beside the older sidecars, and the log is
    all that can bring back what the sidecars miss: the index definitions and texts made since the last
    save must not vanish while the writes made after them stay."""
    path = str(tmp_path / "cut.db")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(vizodozav.__file__) + os.pathsep + env.get("PYTHONPATH", "")
    child = subprocess.run([sys.executable, "-c", CHILD_SAVE_CUT_SHORT, path, save, blocked], env=env,
                           capture_output=True, timeout=60)
    assert child.returncode == -signal.SIGKILL, child.stderr.decode()
    assert child.stdout == b"FAILED\n"
    os.rmdir(path + blocked)

    db = VizodozAV(path, dim=2, load_text_index=True)
    assert db.all_node_ids() == [1, 2, 3]
    assert [(r["kind"], r["fields"], r["entry_count"]) for r in db.index_info()] == [("ordered", ["g"], 3)]
    assert sorted(r.row["n"]["id"] for r in db.uql("MATCH (n) WHERE n.g == 1 RETURN n")) == [1, 2]
    db.close()
    keywords, postings = read_text_file(path + ".text")
    assert postings == {"alpha": {1}}
