"""Property index methods (create_* / drop_*) with index_info, and the text index methods
(index_text, index_keyword, build_text_index)."""

import os

import numpy as np
import pytest

import vizodozav
from vizodozav import VizodozAV

READ_ONLY = "只读数据库不允许执行操作 (Read-only database operation denied): {}"
COMPOSITE_TEXT = "复合索引至少需要两个字段 (Composite index requires at least two fields)"


def make_db(path, payloads, dim=2):
    db = VizodozAV(path, dim=dim)
    for p in payloads:
        db.insert([1.0] * dim, p)
    return db


def stats(db):
    """(kind, fields) -> (entry_count, distinct_count, null_count)."""
    return {(r["kind"], tuple(r["fields"])): (r["entry_count"], r["distinct_count"], r["null_count"])
            for r in db.index_info()}


def test_listing_order_keys_and_record_shape(db_path):
    db = make_db(db_path, [{"n": 1, "m": "a"}])
    assert db.index_info() == []
    db.create_index("n")
    db.create_ordered_index("n")
    db.create_composite_index(["n", "m"])
    db.create_bitmap_index("n")
    info = db.index_info()
    assert [r["kind"] for r in info] == ["bitmap", "composite", "hash", "ordered"]
    assert all(list(r) == ["distinct_count", "entry_count", "field", "fields", "kind", "null_count"] for r in info)
    composite = info[1]
    assert (composite["field"], composite["fields"]) == ("n,m", ["n", "m"])
    assert info[2]["fields"] == ["n"]


@pytest.mark.parametrize("values, hash_counts, ordered_counts", [
    # the integer 1 and the float 1.0 are two hash keys but one ordered key
    ([1, 1.0, None], (3, 3, 1), (2, 1, 0)),
    ([None, None, 3], (3, 2, 2), (1, 1, 0)),
    ([True, "x", [1], {"a": 1}], (2, 2, 0), (1, 1, 0)),
])
def test_keys_by_kind(db_path, values, hash_counts, ordered_counts):
    db = make_db(db_path, [{"n": v} for v in values] + [{"other": 1}, None, [1, 2]])
    db.create_index("n")
    db.create_ordered_index("n")
    db.create_bitmap_index("n")
    s = stats(db)
    assert s[("hash", ("n",))] == hash_counts
    assert s[("bitmap", ("n",))] == hash_counts
    assert s[("ordered", ("n",))] == ordered_counts


def test_composite_skips_missing_fields_and_containers(db_path):
    db = make_db(db_path, [{"x": None, "y": True}, {"x": 1}, {"x": 1, "y": [1]}, {"x": 1, "y": {"z": 1}},
                           {"x": 2.5, "y": "s"}])
    db.create_composite_index(["x", "y"])
    assert stats(db)[("composite", ("x", "y"))] == (2, 2, 0)
    db.create_composite_index(("y", "x"))  # another order is another index; any sequence is accepted
    assert ("composite", ("y", "x")) in stats(db)


def test_dotted_field_is_a_top_level_key(db_path):
    db = make_db(db_path, [{"a": {"b": 1}}, {"a.b": 2}, {"a": {"b": 3}}])
    db.create_index("a.b")
    assert stats(db)[("hash", ("a.b",))] == (1, 1, 0)
    db.create_index("a")  # an object value gets no key
    assert stats(db)[("hash", ("a",))] == (0, 0, 0)


def test_create_is_idempotent_and_indexes_follow_writes(db_path):
    db = make_db(db_path, [{"n": 1}])
    assert db.create_index("n") is None
    db.insert([0.0, 1.0], {"n": 2})
    assert db.create_index("n") is None
    assert stats(db) == {("hash", ("n",)): (2, 2, 0)}
    db.delete(1)
    assert stats(db) == {("hash", ("n",)): (1, 1, 0)}
    db.create_index("missing")
    assert stats(db)[("hash", ("missing",))] == (0, 0, 0)


def test_each_drop_removes_only_its_own_kind(db_path):
    db = make_db(db_path, [{"n": 1, "m": 2}])
    all_kinds = {("hash", ("n",)), ("ordered", ("n",)), ("bitmap", ("n",)), ("composite", ("n", "m"))}

    def create_all():
        db.create_index("n")
        db.create_ordered_index("n")
        db.create_bitmap_index("n")
        db.create_composite_index(["n", "m"])

    create_all()
    assert db.drop_composite_index(["m", "n"]) is None  # the reversed definition is another index
    assert db.drop_composite_index(["n"]) is None  # no count check on a drop: finds nothing
    assert db.drop_composite_index([]) is None
    assert set(stats(db)) == all_kinds
    for drop, gone in [(lambda: db.drop_index("n"), ("hash", ("n",))),
                       (lambda: db.drop_ordered_index("n"), ("ordered", ("n",))),
                       (lambda: db.drop_bitmap_index("n"), ("bitmap", ("n",))),
                       (lambda: db.drop_composite_index(("n", "m")), ("composite", ("n", "m")))]:
        assert drop() is None
        assert set(stats(db)) == all_kinds - {gone}
        create_all()
    assert db.drop_index("never") is None


def test_cross_modal_figures_follow_the_hash_index_through_a_drop(db_path):
    # EXPLAIN lists cross-modal figures only for fields with a hash index; a drop changes no node, so
    # a figure kept from before it must not outlive the index.
    db = make_db(db_path, [{"c": "a"}, {"c": "a"}, {"c": "b"}])
    db.link(1, 2)
    query = 'EXPLAIN MATCH (a) WITH _ AS a WHERE a.c == "a" RETURN a'

    def figures():
        return db.uql(query)[0].row["plan"]["payload"]["cross_modal_stats"]

    assert figures() == []
    db.create_index("c")
    [entry] = figures()
    assert (entry["field"], entry["value"], entry["stats"]["sampled"]) == ("c", "a", 2)
    assert entry["stats"]["degree_skew"] == 1.5  # mean out-degree 1/2 against 1/3 over the store
    db.drop_index("c")
    assert figures() == []
    db.create_index("c")
    assert figures() == [entry]


def test_cross_modal_density_appears_once_a_search_builds_the_graph_index(db_path):
    # The first search of a store of 10,000 nodes builds the graph index without changing a node; the
    # density figure must show up then, as it does after a reopen that loads the index.
    rng = np.random.default_rng(7)
    n = 10_000
    db = VizodozAV(db_path, dim=4)
    db.batch_insert(rng.standard_normal((n, 4)).astype(np.float32), [{"c": i % 5} for i in range(n)])
    db.create_index("c")
    query = "EXPLAIN MATCH (a) WITH _ AS a WHERE a.c == 3 RETURN a"

    def figures(handle):
        [entry] = handle.uql(query)[0].row["plan"]["payload"]["cross_modal_stats"]
        return entry["stats"]

    assert figures(db)["vector_density_skew"] is None
    db.search([1.0, 0.0, 0.0, 0.0], top_k=1)
    assert db.storage_info()["sidecars"][".duroro"] is False
    live = figures(db)
    assert isinstance(live["vector_density_skew"], float)
    db.close()
    with VizodozAV(db_path, dim=4, access_mode="read_only") as reader:
        assert reader.storage_info()["sidecars"][".duroro"] is True
        again = figures(reader)
    assert {k: again[k] for k in ("vector_density_skew", "sampled")} == {
        k: live[k] for k in ("vector_density_skew", "sampled")}


def test_indexes_survive_reopen_and_a_drop_after_reopen_sticks(db_path):
    db = make_db(db_path, [{"n": 1, "m": "a"}, {"n": None, "m": "b"}])
    db.create_index("n")
    db.create_ordered_index("m")
    db.create_composite_index(["n", "m"])
    db.create_bitmap_index("m")
    before = db.index_info()
    db.close()

    db = VizodozAV(db_path, dim=2)  # the registry comes back from P.pidx
    assert db.index_info() == before
    pidx = open(db_path + ".pidx", "rb").read()
    db.drop_index("n")
    assert ("hash", ("n",)) not in stats(db)
    db.close()
    assert open(db_path + ".pidx", "rb").read() != pidx
    reader = VizodozAV(db_path, dim=2, access_mode="read_only")
    assert ("hash", ("n",)) not in stats(reader)
    assert len(reader.index_info()) == 3


# Values whose keys differ between kinds: integers beside equal floats, -0.0, null, booleans, strings,
# containers (never keyed) and integers that one 64-bit float cannot tell apart.
MIXED = [0, 1, 1.0, -0.0, 2.5, -1, True, False, None, "a", "b", "", [1], {"x": 1}, 2**53, 2**53 + 1]
MIXED_QUERIES = [
    "FIND {n: 1} RETURN _", "FIND {n: 0} RETURN _", "FIND {n: null} RETURN _", "FIND {n: true} RETURN _",
    'FIND {n: "a"} RETURN _', "FIND {n: 9007199254740993} RETURN _", "FIND {n: {$gt: 0}} RETURN _",
    "FIND {n: {$lte: 1}} RETURN _", 'FIND {n: {$gte: ""}} RETURN _', "FIND {n: {$in: [1, null, \"b\"]}} RETURN _",
    'FIND {n: 1, m: "a"} RETURN _', "FIND {n: null, m: true} RETURN _", 'FIND {n: 1, m: {$gt: "a"}} RETURN _',
    'MATCH (x {n: 1, m: "a"}) RETURN x', "MATCH (x {n: 0}) RETURN x", "MATCH (x {m: null}) RETURN x",
    "FIND {n: {$gte: -1}} RETURN _.n ORDER BY _.n DESC LIMIT 5",
]
INDEX_KINDS = {
    "hash": (lambda d: d.create_index("n"), lambda d: d.drop_index("n")),
    "ordered": (lambda d: (d.create_ordered_index("n"), d.create_ordered_index("m")),
                lambda d: (d.drop_ordered_index("n"), d.drop_ordered_index("m"))),
    "bitmap": (lambda d: (d.create_bitmap_index("n"), d.create_bitmap_index("m")),
               lambda d: (d.drop_bitmap_index("n"), d.drop_bitmap_index("m"))),
    "composite": (lambda d: d.create_composite_index(["n", "m"]), lambda d: d.drop_composite_index(["n", "m"])),
}


def answers(db):
    out = {}
    for q in MIXED_QUERIES:
        rows = [next(iter(r.row.values())) for r in db.uql(q)]
        out[q] = [repr(v) for v in rows] if "ORDER" in q else sorted(v["id"] for v in rows)
    return out


@pytest.mark.parametrize("kind", sorted(INDEX_KINDS))
def test_indexed_answers_match_a_scan_through_writes_and_reopen(db_path, kind):
    create, drop = INDEX_KINDS[kind]
    db = make_db(db_path, [{"n": v, "m": w} for v in MIXED for w in (None, True, "a", "b", 1)][::3])
    ids = db.all_node_ids()

    def scan_then_indexed(tag):
        kept = (answers(db), db.index_info())
        drop(db)
        scan = answers(db)
        create(db)
        # The executor re-checks candidates, so a stale id shows only in the counts, a missing one in both.
        assert kept == (scan, db.index_info()), tag

    create(db)
    scan_then_indexed("built")
    # Every kind of write, each moving ids between keys of the live index.
    for i, v in zip(ids[:8], MIXED):
        db.update_payload(i, {"n": v, "m": "a"})
    db.update_payload(ids[8], None)
    db.update_payload(ids[9], [1, 2])
    db.patch_payload(ids[10], {"$set": {"n": 1, "m": "a"}})
    db.patch_payload(ids[11], {"$unset": ["n"]})
    db.delete(ids[12])
    db.upsert_with_id(ids[13], [0.0, 1.0], {"n": 0, "m": None})
    db.uql_mut('MATCH (x {n: 2.5}) SET x.n == 1, x.m == "a"')
    with db.transaction() as tx:
        tx.update_payload(ids[14], {"n": True, "m": None})
        tx.delete(ids[15])
        tx.insert([1.0, 1.0], {"n": 1, "m": "a"})
    tx = db.transaction()
    tx.update_payload(ids[16], {"n": "a"})
    tx.rollback()
    maintained = answers(db)
    scan_then_indexed("after writes")
    assert answers(db) == maintained
    db.close()

    db = VizodozAV(db_path, dim=2)
    assert answers(db) == maintained
    db.update_payload(ids[17], {"n": 1, "m": "a"})
    scan_then_indexed("written after reopen")
    db.close()
    reader = VizodozAV(db_path, dim=2, access_mode="read_only")
    reader_answers = answers(reader)
    reader.close()
    db = VizodozAV(db_path, dim=2)
    drop(db)
    assert reader_answers == answers(db)


def test_argument_errors(db_path):
    db = make_db(db_path, [{"n": 1}])
    with pytest.raises(TypeError) as info:
        db.create_composite_index("nm")
    assert str(info.value) == "argument 'fields': Can't extract `str` to `Vec`"
    with pytest.raises(TypeError) as info:
        db.drop_composite_index("nm")
    assert str(info.value).startswith("argument 'fields': ")
    with pytest.raises(TypeError) as info:
        db.create_composite_index(["n", 1])
    assert str(info.value).startswith("argument 'fields': ")
    with pytest.raises(TypeError) as info:
        db.create_index(1)
    assert str(info.value).startswith("argument 'field': ")
    with pytest.raises(ValueError) as info:
        db.create_composite_index(["n"])
    assert str(info.value) == COMPOSITE_TEXT
    with pytest.raises(ValueError) as info:
        db.create_composite_index(["n", "m", "n"])  # keys of repeated parts could outgrow the sidecar's limit
    assert str(info.value) == "复合索引字段不能重复 (Composite index fields must not repeat)"
    assert db.index_info() == []
    assert db.create_index(field="n") is None
    assert db.index_info()[0]["fields"] == ["n"]


def test_more_indexes_than_nodes_survive_reopen(db_path):
    # More indexes than the node count + 1024: the saved sidecar must open again, read-write and read-only.
    db = make_db(db_path, [{"f0": 1}])
    for i in range(1030):
        db.create_index(f"f{i}")
    db.create_ordered_index("f0")
    before = db.index_info()
    db.close()
    db = VizodozAV(db_path, dim=2)
    assert db.index_info() == before
    assert [r.row["_"]["id"] for r in db.uql("FIND {f0: 1} RETURN _")] == [1]
    db.delete(1)  # no node left at all
    after = db.index_info()
    db.close()
    db = VizodozAV(db_path, dim=2)
    assert db.index_info() == after
    db.close()
    reader = VizodozAV(db_path, dim=2, access_mode="read_only")
    assert [r["fields"] for r in reader.index_info()] == [["f0"]]  # empty mapped hash indexes leave nothing
    reader.close()


def test_read_only_handles_refuse_every_index_method(db_path):
    make_db(db_path, [{"n": 1}]).close()
    reader = VizodozAV(db_path, dim=2, access_mode="read_only")
    for name, arg in [("create_index", "n"), ("create_ordered_index", "n"), ("create_composite_index", ["n"]),
                      ("create_bitmap_index", "n"), ("drop_index", "n"), ("drop_ordered_index", "n"),
                      ("drop_composite_index", ["n", "m"]), ("drop_bitmap_index", "n")]:
        with pytest.raises(vizodozav.ReadOnlyError) as info:
            getattr(reader, name)(arg)
        assert str(info.value) == READ_ONLY.format(name)
    assert reader.index_info() == []


def test_docstrings(db_path):
    assert VizodozAV.create_index.__text_signature__ == "($self, field)"
    assert VizodozAV.create_index.__doc__.startswith("创建属性索引：对指定 payload 字段建立倒排索引")
    assert VizodozAV.drop_index.__doc__ == "删除属性索引（查询仍可用，退化为全扫描）"
    assert VizodozAV.create_composite_index.__text_signature__ == "($self, fields)"


# ---------------------------------------------------------------- text index


def sidecars(db):
    return db.storage_info()["sidecars"]


def test_text_index_reaches_disk_only_for_live_nodes(db_path):
    db = make_db(db_path, [{"n": 1}])
    assert db.index_text(99, "ghost words") is None
    assert db.index_keyword(99, "ghost") is None
    db.delete(1)
    db.index_text(1, "deleted node")
    db.flush()
    assert not sidecars(db)[".text"]  # nothing was added
    db.insert([1.0, 1.0], None)
    db.index_text(id=2, text="alpha beta")
    db.index_keyword(2, "Alpha")
    db.build_text_index()
    db.flush()
    assert sidecars(db)[".text"] and sidecars(db)[".text.meta"]


def test_text_methods_refusals(db_path):
    db = make_db(db_path, [{"n": 1}])
    with pytest.raises(TypeError) as info:
        db.index_text("1", "x")
    assert str(info.value).startswith("argument 'id': ")
    with pytest.raises(OverflowError):
        db.index_keyword(-1, "x")
    with pytest.raises(TypeError) as info:
        db.index_keyword(1, b"x")
    assert str(info.value).startswith("argument 'keyword': ")
    db.close()
    with pytest.raises(RuntimeError) as info:
        db.index_keyword(1, "x")
    assert str(info.value) == "数据库已关闭 (Database closed)"
    with pytest.raises(RuntimeError) as info:
        db.build_text_index()  # refusals reach the caller instead of a silent None
    assert str(info.value) == "数据库已关闭 (Database closed)"
    assert db.index_text(1, "after close") is None  # not counted in

    reader = VizodozAV(db_path, dim=2, access_mode="read_only")
    for call, word in [(lambda: reader.index_text(1, "x"), "index_text"),
                       (lambda: reader.index_keyword(1, "x"), "index_keyword"),
                       (lambda: reader.build_text_index(), "build_text_index")]:
        with pytest.raises(RuntimeError) as info:
            call()
        assert type(info.value) is RuntimeError
        assert str(info.value) == READ_ONLY.format(word)


def test_handle_without_the_loaded_index_keeps_stored_texts(db_path):
    db = make_db(db_path, [{"n": 1}, {"n": 2}])
    db.index_text(1, "alpha")
    db.close()
    stored = open(db_path + ".text", "rb").read()

    db = VizodozAV(db_path, dim=2)  # load_text_index=False
    db.index_text(2, "beta")
    db.close()
    merged = open(db_path + ".text", "rb").read()
    assert len(merged) > len(stored) and b"alpha" in merged and b"beta" in merged


def test_unreadable_stored_index_fails_the_call(db_path):
    make_db(db_path, [{"n": 1}]).close()
    with open(db_path + ".text", "wb") as f:
        f.write(b"UIDX\x02\x00\x00\x00\xff\xff")
    db = VizodozAV(db_path, dim=2)
    with pytest.raises(RuntimeError) as info:
        db.index_text(1, "alpha")
    # A stored index that cannot be read is damaged: the error names it, and nothing is acknowledged.
    assert str(info.value).startswith("文件损坏 (Corrupted file): ")
    assert os.path.realpath(db_path) + ".text" in str(info.value)
    with pytest.raises(RuntimeError):
        db.index_keyword(1, "alpha")
    db.close()
    assert open(db_path + ".text", "rb").read() == b"UIDX\x02\x00\x00\x00\xff\xff"
