"""Node ids at the ends of the id space given to every call that takes one, directly and in a
transaction: 0 (never a node), 2^63, 2^64 - 2 (the last id a node may take) and 2^64 - 1 (which no node
ever takes, and which the log's reader refuses in every record but an unlink). Whatever a call answers,
it must not leave a record behind that the next open refuses: each call is followed by an acknowledged
insert, the handle is released without close (or the writer killed), and the next open must bring back
every acknowledged write."""

import os
import pickle
import signal

import pytest

from test_log_replay import state_of
from vizodozav import VizodozAV

RESERVED = 2**64 - 1
IDS = [0, 2**63, 2**64 - 2, RESERVED]
AFTER = 10  # the id of the acknowledged insert after each call
V = [0.5, 0.25]


def in_transaction(buffer):
    """A call made inside a transaction beside an insert and a payload update of node 2, which commit
    with it when it is accepted."""

    def call(db, node_id):
        tx = db.transaction()
        tx.insert([0.25, 0.5], {"tx": "insert"})
        buffer(tx, node_id)
        tx.update_payload(2, {"tx": "update"})
        return tx.commit()

    return call


CALLS = {
    "insert_with_id": lambda db, i: db.insert_with_id(i, V, {"n": i}),
    "upsert_with_id": lambda db, i: db.upsert_with_id(i, V, {"n": i}),
    "batch_insert_with_ids": lambda db, i: db.batch_insert_with_ids([i], [V], [{"n": i}]),
    "delete": lambda db, i: db.delete(i),
    "update_payload": lambda db, i: db.update_payload(i, {"u": 1}),
    "update_vector": lambda db, i: db.update_vector(V, i),
    "patch_payload": lambda db, i: db.patch_payload(i, {"$set": {"p": 1}}),
    "link src": lambda db, i: db.link(i, 2, "r"),
    "link dst": lambda db, i: db.link(1, i, "r"),
    "upsert_edge src": lambda db, i: db.upsert_edge(i, 2, "r", 2.0, {"m": 1}),
    "upsert_edge dst": lambda db, i: db.upsert_edge(1, i, "r", 2.0, {"m": 1}),
    "update_edge src": lambda db, i: db.update_edge(i, 2, "r", 3.0),
    "update_edge dst": lambda db, i: db.update_edge(1, i, "r", 3.0),
    "unlink src": lambda db, i: db.unlink(i, 2),
    "unlink dst": lambda db, i: db.unlink(1, i),
    "unlink src label": lambda db, i: db.unlink(i, 2, "r"),
    "unlink dst label": lambda db, i: db.unlink(1, i, "r"),
    "index_text": lambda db, i: db.index_text(i, "alpha beta"),
    "index_keyword": lambda db, i: db.index_keyword(i, "Keyword"),
    "uql set": lambda db, i: db.uql_mut(f"MATCH (n) WHERE n.id == {i} SET n.p == 1"),
    "uql delete": lambda db, i: db.uql_mut(f"MATCH (n) WHERE n.id == {i} DETACH DELETE n"),
    "tx insert_with_id": in_transaction(lambda tx, i: tx.insert_with_id(i, V, {"n": i})),
    "tx delete": in_transaction(lambda tx, i: tx.delete(i)),
    "tx update_payload": in_transaction(lambda tx, i: tx.update_payload(i, {"u": 1})),
    "tx update_vector": in_transaction(lambda tx, i: tx.update_vector(i, V)),
    "tx link src": in_transaction(lambda tx, i: tx.link(i, 2, "r")),
    "tx link dst": in_transaction(lambda tx, i: tx.link(1, i, "r")),
    "tx unlink src": in_transaction(lambda tx, i: tx.unlink(i, 2)),
    "tx unlink dst": in_transaction(lambda tx, i: tx.unlink(1, i)),
    "tx unlink src label": in_transaction(lambda tx, i: tx.unlink(i, 2, "r")),
    "tx unlink dst label": in_transaction(lambda tx, i: tx.unlink(1, i, "r")),
}


def open_store(path):
    """Nodes 1 and 2 and the edge 1 -> 2 "r", in the log of a handle that syncs every write."""
    db = VizodozAV(path, dim=2, sync_mode="full")
    db.insert([1.0, 0.0], {"a": 1})
    db.insert([0.0, 1.0], {"b": 2})
    db.link(1, 2, "r")
    return db


def write_and_ack(path, call, node_id):
    """Makes the call on a fresh store, then an acknowledged insert. Returns the handle, the call's
    answer and what the handle holds then."""
    db = open_store(path)
    try:
        answer = ("returned", CALLS[call](db, node_id))
    except RuntimeError as e:
        answer = ("raised", str(e))
    db.insert_with_id(AFTER, [1.0, 1.0], {"after": True})
    return db, answer, state_of(db)


def id_name(node_id):
    return {0: "0", 2**63: "2^63", 2**64 - 2: "2^64-2", RESERVED: "2^64-1"}[node_id]


@pytest.mark.parametrize("node_id", IDS, ids=id_name)
@pytest.mark.parametrize("call", CALLS)
def test_every_acknowledged_write_opens_again_whatever_a_call_given_such_an_id_answered(tmp_path, call, node_id):
    path = str(tmp_path / "db")
    db, answer, state = write_and_ack(path, call, node_id)
    assert AFTER in state[0]
    del db  # released without close: the writes live only in the log
    db = VizodozAV(path, dim=2)
    assert state_of(db) == state, answer
    db.close()


KILLED_WRITER = """
import os, pickle, signal
from test_reserved_ids import write_and_ack
db, answer, state = write_and_ack({path!r}, {call!r}, {node_id!r})
with open({out!r}, "wb") as f:
    pickle.dump((answer, state), f)
os.kill(os.getpid(), signal.SIGKILL)
"""


@pytest.mark.parametrize("call", ["unlink dst", "tx unlink dst label"])
def test_every_acknowledged_write_opens_again_after_the_writer_is_killed(tmp_path, run_python, call):
    path, out = str(tmp_path / "db"), str(tmp_path / "state.pkl")
    child = run_python(KILLED_WRITER.format(path=path, call=call, node_id=RESERVED, out=out))
    assert child.returncode == -signal.SIGKILL, child.stderr
    with open(out, "rb") as f:
        answer, state = pickle.load(f)
    assert answer[0] == "returned"
    db = VizodozAV(path, dim=2)
    assert state_of(db) == state
    assert AFTER in state[0]
    db.close()


def unlink_alone(db, dst, label):
    return db.unlink(1, dst, label)


def unlink_in_transaction(db, dst, label):
    tx = db.transaction()
    tx.unlink(1, dst, label)
    return tx.commit()


@pytest.mark.parametrize("label", [None, "r"])
@pytest.mark.parametrize("unlink", [unlink_alone, unlink_in_transaction])
def test_an_unlink_towards_the_reserved_id_answers_as_towards_an_absent_node_and_logs_nothing(tmp_path, unlink, label):
    """The reserved id is never a node, so no edge ends there: the unlink matches nothing."""
    path = str(tmp_path / "db")
    db = open_store(path)
    absent = unlink(db, 999, label)
    before = os.path.getsize(path + ".wal")
    assert unlink(db, RESERVED, label) == absent
    assert os.path.getsize(path + ".wal") == before
    assert [(e.target_id, e.label) for e in db.get_edges(1)] == [(2, "r")]
    # Beside other operations of a transaction: those commit.
    assert CALLS["tx unlink dst label" if label else "tx unlink dst"](db, RESERVED) == [3]
    assert (db.get_payload(3), db.get_payload(2)) == ({"tx": "insert"}, {"tx": "update"})
    state = state_of(db)
    del db
    db = VizodozAV(path, dim=2)
    assert state_of(db) == state
    db.close()
