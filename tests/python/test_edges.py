"""Edge writes: link, unlink, upsert_edge and update_edge."""

import math
import struct
import os

import pytest

from vizodozav import VizodozAV

READ_ONLY = "只读数据库不允许执行操作 (Read-only database operation denied): {}"
CLOSED = "数据库已关闭 (Database closed)"
NOT_FINITE = "无效输入 (Invalid input): 边权重必须是有限浮点数 (Edge weight must be finite)"
NO_EDGE = "无效输入 (Invalid input): 指定边不存在"
LABEL_TOO_LONG = "无效输入 (Invalid input): 边标签 UTF-8 长度不能超过 65535 字节"


def edges(db, node):
    return [(e.target_id, e.label, e.weight, e.metadata) for e in db.get_edges(node)]


def wal_size(path):
    return os.path.getsize(path + ".wal")


def three_nodes(db_path):
    d = VizodozAV(db_path, dim=1)
    for _ in range(3):
        d.insert([1.0], {})
    return d


@pytest.fixture
def db(db_path):
    return three_nodes(db_path)


def test_writes_in_place_and_appends(db):
    db.link(1, 2)
    assert edges(db, 1) == [(2, "related", 1.0, None)]
    db.link(1, 2, "related", 0.5)
    db.upsert_edge(1, 2, "other", 2.0, {"k": [1]})
    assert edges(db, 1) == [(2, "related", 0.5, None), (2, "other", 2.0, {"k": [1]})]
    # link over an edge with metadata resets it, in place.
    db.link(1, 2, "other", weight=3)
    db.link(1, 1, "self", -2.5)
    db.link(src=1, dst=3, label="zero", weight=0)
    assert edges(db, 1) == [(2, "related", 0.5, None), (2, "other", 3.0, None), (1, "self", -2.5, None),
                            (3, "zero", 0.0, None)]
    db.upsert_edge(1, 2, "other", 2.0, {"a": 1})
    db.upsert_edge(1, 2, "other")
    assert edges(db, 1)[1] == (2, "other", 1.0, None)
    db.link(2, 3, weight=True)
    assert edges(db, 2) == [(3, "related", 1.0, None)]


def test_update_edge_merges(db):
    db.upsert_edge(1, 2, "x", 2.0, {"m": 1})
    db.update_edge(1, 2, "x", weight=0.25)
    assert edges(db, 1) == [(2, "x", 0.25, {"m": 1})]
    db.update_edge(1, 2, "x", metadata={"m": 2})
    assert edges(db, 1) == [(2, "x", 0.25, {"m": 2})]
    db.update_edge(1, 2, "x", None, None)
    assert edges(db, 1) == [(2, "x", 0.25, {"m": 2})]
    for src, dst, label in ((1, 2, "y"), (9, 2, "x"), (1, 3, "x")):
        with pytest.raises(RuntimeError) as info:
            db.update_edge(src, dst, label, 1.0)
        assert str(info.value) == NO_EDGE


@pytest.mark.parametrize("call, text", [
    (lambda d: d.link(1, 9, weight=math.nan), "节点不存在 (Node not found): 9"),
    (lambda d: d.link(9, 1), "节点不存在 (Node not found): 9"),
    (lambda d: d.link(1, 2, weight=math.nan), NOT_FINITE),
    (lambda d: d.link(1, 2, weight=math.inf), NOT_FINITE),
    (lambda d: d.link(1, 2, weight=1e39), NOT_FINITE),
    (lambda d: d.link(1, 2, "a" * 65536), LABEL_TOO_LONG),
    (lambda d: d.upsert_edge(1, 2, "x", 1e39), NOT_FINITE),
    (lambda d: d.upsert_edge(1, 9, "x"), "节点不存在 (Node not found): 9"),
    (lambda d: d.unlink(9, 1), "节点不存在 (Node not found): 9"),
])
def test_refusals_change_nothing(db_path, call, text):
    db = three_nodes(db_path)
    before = wal_size(db_path)
    with pytest.raises(RuntimeError) as info:
        call(db)
    assert type(info.value) is RuntimeError
    assert str(info.value) == text
    assert wal_size(db_path) == before
    assert edges(db, 1) == []
    del db, info  # the traceback holds the handle too
    assert edges(VizodozAV(db_path, dim=1), 1) == []


@pytest.mark.parametrize("call, error", [
    (lambda d: d.link(-1, 2), OverflowError),
    (lambda d: d.link(1, 2**64), OverflowError),
    (lambda d: d.link(1, 2, None), TypeError),
    (lambda d: d.link(1, 2, "x", None), TypeError),
    (lambda d: d.upsert_edge(1, 2, None), TypeError),
    (lambda d: d.upsert_edge(1, 2, "x", None), TypeError),
    (lambda d: d.unlink(1, 2, 5), TypeError),
    (lambda d: d.link("1", 2), TypeError),
])
def test_argument_errors(db, call, error):
    with pytest.raises(error):
        call(db)


def test_unlink(db, db_path):
    db.link(1, 2, "a")
    db.link(1, 2, "b")
    db.link(1, 3, "a")
    before = wal_size(db_path)
    db.unlink(2, 3)  # no edge: still logged
    db.unlink(1, 99)  # missing target
    assert wal_size(db_path) > before
    db.unlink(1, 2, "a")
    assert edges(db, 1) == [(2, "b", 1.0, None), (3, "a", 1.0, None)]
    db.unlink(1, 2, None)
    assert edges(db, 1) == [(3, "a", 1.0, None)]
    db.unlink(1, 3)
    assert edges(db, 1) == []
    assert db.get_incoming_edges(2) == []


def test_edge_writes_survive_a_drop_without_close(db_path):
    db = VizodozAV(db_path, dim=1)
    db.insert([1.0], {})
    db.insert([1.0], {})
    db.link(1, 2, "a", 0.5)
    db.upsert_edge(2, 1, "b", 2.0, {"m": True})
    db.update_edge(2, 1, "b", weight=3.0)
    db.link(1, 2, "c")
    db.unlink(1, 2, "c")
    del db
    again = VizodozAV(db_path, dim=1)
    assert edges(again, 1) == [(2, "a", 0.5, None)]
    assert edges(again, 2) == [(1, "b", 3.0, {"m": True})]


def test_read_only_and_closed_handles(db_path):
    db = VizodozAV(db_path, dim=1)
    db.insert([1.0], {})
    db.insert([1.0], {})
    db.link(1, 2, "x")
    db.close()
    for call in (lambda: db.link(1, 2), lambda: db.unlink(1, 2), lambda: db.upsert_edge(1, 2, "x"),
                 lambda: db.update_edge(1, 2, "x", 2.0)):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == CLOSED
    reader = VizodozAV(db_path, dim=1, access_mode="read_only")
    with pytest.raises(TypeError):
        reader.link("a", 2)
    for call, word in ((lambda: reader.link(1, 2), "link"), (lambda: reader.unlink(1, 2), "unlink"),
                       (lambda: reader.upsert_edge(1, 2, "x"), "upsert_edge"),
                       (lambda: reader.update_edge(1, 2, "x", 2.0), "upsert_edge")):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == READ_ONLY.format(word)
    with pytest.raises(RuntimeError) as info:
        reader.update_edge(1, 2, "absent")
    assert str(info.value) == NO_EDGE



# ---- edge writes and reads against a model ----
#
# The model: per source, its out-edges in stored order as [target, label, weight, metadata]; a write of an
# existing (target, label) keeps its place, any other is appended; deleting a node takes every edge in
# and out of it. Reads are derived from it alone.

MODEL_LABELS = ["a", "b", "", "é", "ab"]


def stored_weight(w):
    return struct.unpack("f", struct.pack("f", w))[0]


def reported_weight(w):
    x = stored_weight(w) * 1000000.0
    return math.copysign(math.floor(abs(x) + 0.5), x) / 1000000.0


class EdgeModel:
    def __init__(self):
        self.nodes = set()
        self.out = {}

    def link(self, s, d, label, w, meta=None):
        lst = self.out.setdefault(s, [])
        for e in lst:
            if e[0] == d and e[1] == label:
                e[2], e[3] = stored_weight(w), meta
                return
        lst.append([d, label, stored_weight(w), meta])

    def unlink(self, s, d, label=None):
        self.out[s] = [e for e in self.out.get(s, []) if not (e[0] == d and label in (None, e[1]))]

    def delete(self, n):
        self.nodes.discard(n)
        self.out.pop(n, None)
        for s in self.out:
            self.out[s] = [e for e in self.out[s] if e[0] != n]

    def edges(self, n):
        return [(t, label, reported_weight(w), meta) for t, label, w, meta in self.out.get(n, [])]

    def incoming(self, n, label=None):
        rows = [(s, n, e[1], reported_weight(e[2]), e[3]) for s in self.out for e in self.out[s]
                if e[0] == n and label in (None, e[1])]
        return sorted(rows, key=lambda r: (r[0], r[2].encode()))

    def neighbors(self, start, depth, labels):
        hops = {start: 0}
        queue = [start]
        for n in queue:
            if hops[n] >= depth:
                continue
            for t, label, _, _ in self.out.get(n, []):
                if (labels is None or label in labels) and t not in hops:
                    hops[t] = hops[n] + 1
                    queue.append(t)
        del hops[start]
        return [n for _, n in sorted((h, n) for n, h in hops.items())]

    def stats(self):
        bounds = [0, 1, 2, 4, 8, 16, 64, 2**64 - 1]

        def histogram(degrees):
            counts = [0] * 8
            for d in degrees:
                counts[next(i for i, b in enumerate(bounds) if d <= b)] += 1
            return [{"upper_bound": b, "node_count": c} for b, c in zip(bounds, counts)]

        out_deg = {n: len(self.out.get(n, [])) for n in self.nodes}
        in_deg = {n: 0 for n in self.nodes}
        pairs = {}
        for s in self.nodes:
            for t, label, _, _ in self.out.get(s, []):
                in_deg[t] += 1
                pairs.setdefault(label, []).append((s, t))
        edge_count = sum(out_deg.values())
        avg = edge_count / len(self.nodes) if self.nodes else 0.0
        return {
            "node_count": len(self.nodes), "edge_count": edge_count,
            "isolated_node_count": sum(1 for n in self.nodes if out_deg[n] == 0 and in_deg[n] == 0),
            "label_count": len(pairs), "avg_out_degree": avg, "avg_in_degree": avg,
            "max_out_degree": max(out_deg.values(), default=0), "max_in_degree": max(in_deg.values(), default=0),
            "label_stats": {label: {"edge_count": len(p), "distinct_source_count": len({s for s, _ in p}),
                                    "distinct_target_count": len({t for _, t in p})} for label, p in pairs.items()},
            "out_degree_histogram": histogram(out_deg.values()),
            "in_degree_histogram": histogram(in_deg.values()),
        }


def assert_agrees(d, model, phase):
    assert d.all_node_ids() == sorted(model.nodes), phase
    probes = sorted(model.nodes | {0, 99})
    for n in probes:
        want = model.edges(n)
        assert edges(d, n) == want, (phase, n)
        view = d.get(n)
        if n in model.nodes:
            assert [(e.target_id, e.label, e.weight, e.metadata) for e in view.edges] == want, (phase, n)
            assert view.num_edges == len(want), (phase, n)
        else:
            assert view is None, (phase, n)
        for label in [None] + MODEL_LABELS:
            got = [(e.source_id, e.target_id, e.label, e.weight, e.metadata) for e in d.get_incoming_edges(n, label)]
            assert got == model.incoming(n, label), (phase, n, label)
        for depth in (1, 2, 5):
            for labels in (None, ["a"], ["b", "é"], [""]):
                assert d.neighbors(n, depth, labels) == model.neighbors(n, depth, labels), (phase, n, depth, labels)
        for t in probes:
            for label in MODEL_LABELS[:3]:
                got = d.get_edge(n, t, label)
                want_edge = [e for e in model.edges(n) if e[0] == t and e[1] == label]
                assert (got and (got.target_id, got.label, got.weight, got.metadata)) == \
                    (want_edge[0] if want_edge else None), (phase, n, t, label)
    assert d.graph_stats() == model.stats(), phase


@pytest.mark.parametrize("dtype, hub", [("f32", False), ("f16", False), ("u64", False), ("f32", True)])
def test_edges_agree_with_a_model_across_saves_replays_and_reader_handles(db_path, dtype, hub):
    """Random edge and node writes (accepted and refused, single and in transactions) against the model,
    checked live, after a flush, after a replay of the log, through a reader of the saved graph sidecar,
    after a compaction and through an immutable handle of a published generation. With `hub`, most
    writes start at node 1 and reach 30 nodes, so its list grows past thirty edges."""
    import random

    rnd = random.Random(24)
    targets = 31 if hub else 9

    def source():
        return 1 if hub and rnd.random() < 0.7 else rnd.randrange(1, targets)
    vector = [3, 5] if dtype == "u64" else [0.5, -0.25]

    def open_writer():
        return VizodozAV(db_path, dim=2, dtype=dtype)

    def attempt(call, accepted):
        """Runs a write the model accepts or refuses; a refusal must be a RuntimeError."""
        if accepted:
            call()
        else:
            with pytest.raises(RuntimeError):
                call()
        return accepted

    def transaction(d, model, w):
        # A transaction applies entirely or not at all: the ops are run on a copy of the model.
        after = EdgeModel()
        after.nodes = set(model.nodes)
        after.out = {s: [list(e) for e in lst] for s, lst in model.out.items()}
        valid = True
        tx = d.transaction()
        for _ in range(rnd.randrange(1, 5)):
            x, y, lab = source(), rnd.randrange(1, targets), rnd.choice(MODEL_LABELS)
            q = rnd.random()
            if q < 0.2:
                tx.insert_with_id(x, vector, {})
                valid = valid and x not in after.nodes
                after.nodes.add(x)
            elif q < 0.35:
                tx.delete(x)
                valid = valid and x in after.nodes
                after.delete(x)
            elif q < 0.75:
                tx.link(x, y, lab, w)
                valid = valid and x in after.nodes and y in after.nodes
                after.link(x, y, lab, w)
            else:
                which = rnd.choice([None, lab])
                tx.unlink(x, y, which)
                valid = valid and x in after.nodes
                after.unlink(x, y, which)
        if attempt(tx.commit, valid):
            model.nodes, model.out = after.nodes, after.out

    def writes(d, model, count):
        for _ in range(count * (3 if hub else 1)):
            a, b = source(), rnd.randrange(1, targets)
            doomed = rnd.randrange(2 if hub else 1, targets)  # the hub itself stays
            label = rnd.choice(MODEL_LABELS)
            w = rnd.choice([1.0, 0.0, -2.5, 0.1, 0.0078125, rnd.uniform(-5, 5)])
            ends = a in model.nodes and b in model.nodes
            r = rnd.random()
            if r < 0.12:
                if attempt(lambda: d.insert_with_id(a, vector, {}), a not in model.nodes):
                    model.nodes.add(a)
            elif r < 0.18:
                if attempt(lambda: d.delete(doomed), doomed in model.nodes):
                    model.delete(doomed)
            elif r < 0.45:
                if attempt(lambda: d.link(a, b, label, w), ends):
                    model.link(a, b, label, w)
            elif r < 0.55:
                meta = rnd.choice([None, {"k": [1, 2]}, "s"])
                if attempt(lambda: d.upsert_edge(a, b, label, w, meta), ends):
                    model.link(a, b, label, w, meta)
            elif r < 0.62:
                stored = [e for e in model.out.get(a, []) if e[0] == b and e[1] == label]
                new_w, new_meta = rnd.choice([None, w]), rnd.choice([None, {"u": 1}])
                if attempt(lambda: d.update_edge(a, b, label, new_w, new_meta), bool(stored)):
                    if new_w is not None:
                        stored[0][2] = stored_weight(new_w)
                    if new_meta is not None:
                        stored[0][3] = new_meta
            elif r < 0.75:
                which = rnd.choice([None, label])
                if attempt(lambda: d.unlink(a, b, which), a in model.nodes):
                    model.unlink(a, b, which)
            elif r < 0.85:
                transaction(d, model, w)
            elif attempt(lambda: d.link(a, a, label, w), a in model.nodes):
                model.link(a, a, label, w)

    model = EdgeModel()
    d = open_writer()
    if hub:
        for n in range(1, targets):
            d.insert_with_id(n, vector, {})
            model.nodes.add(n)
    writes(d, model, 120)
    assert_agrees(d, model, "live")
    d.flush()
    writes(d, model, 60)
    assert_agrees(d, model, "after a flush")
    del d  # dropped without a save: the next open replays the log over the flushed image
    d = open_writer()
    assert_agrees(d, model, "after a replay")
    writes(d, model, 80)
    d.close()
    reader = VizodozAV(db_path, dim=2, dtype=dtype, access_mode="read_only")
    assert_agrees(reader, model, "read-only reader")
    reader.close()
    d = open_writer()
    writes(d, model, 80)
    d.compact()
    assert_agrees(d, model, "after a compaction")
    d.publish_generation_manifest("g1")
    frozen = VizodozAV(db_path, dim=2, dtype=dtype, access_mode="immutable")
    assert_agrees(frozen, model, "immutable handle")
    d.close()


def test_point_reads_of_a_hub_find_each_edge_its_list_holds(db_path):
    """get_edge and update_edge of every edge of a long out-list (read through its lookup table, which
    unlinks drop and later links rebuild) agree with the list itself, live, after unlinks and after a
    reopen; a target under another label, a label to another target and a node without edges find
    nothing."""
    d = VizodozAV(db_path, dim=1)
    for n in range(1, 122):
        d.insert_with_id(n, [1.0], {})
    for t in range(2, 122):
        d.link(1, t, "r", float(t))
    for i in range(40):  # one pair under many labels
        d.upsert_edge(1, 7, f"l{i}", -float(i), {"i": i})

    def check(phase):
        listed = d.get_edges(1)
        for e in listed:
            got = d.get_edge(1, e.target_id, e.label)
            assert (got.target_id, got.label, got.weight, got.metadata) == \
                (e.target_id, e.label, e.weight, e.metadata), (phase, e.target_id, e.label)
        held = {(e.target_id, e.label) for e in listed}
        for t, label in [(7, "l40"), (8, "l1"), (122, "r"), (0, "r"), (7, "R"), (7, "")]:
            assert ((t, label) in held) == (d.get_edge(1, t, label) is not None), (phase, t, label)
        assert d.get_edge(2, 1, "r") is None
        return listed

    check("live")
    for t in range(2, 122, 3):
        d.unlink(1, t, "r")
    d.unlink(1, 7, "l5")
    check("after unlinks")
    d.link(1, 2, "r", 0.5)
    d.update_edge(1, 7, "l9", 9.5, {"u": 1})
    assert d.get_edge(1, 7, "l9").weight == 9.5 and d.get_edge(1, 7, "l9").metadata == {"u": 1}
    before = [(e.target_id, e.label, e.weight, e.metadata) for e in check("after relinks")]
    d.close()
    d = VizodozAV(db_path, dim=1)
    assert [(e.target_id, e.label, e.weight, e.metadata) for e in check("after a reopen")] == before
    d.close()
    reader = VizodozAV(db_path, dim=1, access_mode="read_only")
    d = reader
    assert [(e.target_id, e.label, e.weight, e.metadata) for e in check("reader")] == before
    reader.close()
