"""Single-node writes: insert, insert_with_id, upsert_with_id, delete, update_vector, update_payload."""

import math
import os
import re
import struct

import pytest

from vizodozav import VizodozAV

NAN_TEXT = ("非法向量 (Invalid vector): 向量包含 NaN 或 Infinity，已拒绝插入以防止搜索污染 "
            "(Vector contains NaN or Infinity; insert rejected)")
MIB8 = 8388608


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def wal_size(path):
    return os.path.getsize(path + ".wal")


def test_ids_are_assigned_in_order_and_never_reused(db_path):
    db = VizodozAV(db_path, dim=2)
    assert db.insert([1.0, 0.0], {}) == 1
    assert db.insert([1.0, 0.0], {}) == 2
    db.delete(2)
    assert db.insert([1.0, 0.0], {}) == 3
    db.insert_with_id(10, [0.0, 1.0], None)
    assert db.insert([0.0, 1.0], None) == 11
    assert db.all_node_ids() == [1, 3, 10, 11]


# (dtype, given vector, stored vector)
ROUND_TRIPS = [
    ("f32", [0.1, -2.5, 3], [f32(0.1), -2.5, 3.0]),
    ("f16", [1 / 3, 65504.0, 1e-8], [0.333251953125, 65504.0, 0.0]),
    ("f16", [0.1, 2049.0, 2051.0], [0.0999755859375, 2048.0, 2052.0]),  # ties to even
    ("u64", [0, 2**53 + 1, 2**64 - 1], [0, 2**53 + 1, 2**64 - 1]),
]


@pytest.mark.parametrize("dtype,given,stored", ROUND_TRIPS)
def test_vector_round_trip(db_path, dtype, given, stored):
    db = VizodozAV(db_path, dim=3, dtype=dtype)
    i = db.insert(given, {"k": dtype})
    node = db.get(i)
    assert node.vector == stored
    assert all(type(x) is (int if dtype == "u64" else float) for x in node.vector)
    db.update_vector(given[::-1], i)
    assert db.get(i).vector == stored[::-1]


@pytest.mark.parametrize("dtype", ["f32", "f16", "u64"])
def test_sequences_other_than_lists(db_path, dtype):
    db = VizodozAV(db_path, dim=2, dtype=dtype)
    i = db.insert((1, 2), None)
    db.update_vector(range(3, 5), i)
    assert db.get(i).vector == ([3, 4] if dtype == "u64" else [3.0, 4.0])


@pytest.mark.parametrize("dtype,vector,cls", [
    ("f32", [float("nan"), 0.0], None),
    ("f32", [1e39, 0.0], None),  # rounds to infinity in 32 bits
    ("f16", [1e6, 0.0], None),   # beyond the half range
    ("u64", [-1, 0], OverflowError),
    ("u64", [2**64, 0], OverflowError),
    ("u64", [1.0, 0], TypeError),
    ("f32", ["a", 0.0], TypeError),
])
def test_invalid_vectors(db_path, dtype, vector, cls):
    db = VizodozAV(db_path, dim=2, dtype=dtype)
    with pytest.raises(cls or RuntimeError) as info:
        db.insert(vector, None)
    if cls is None:
        assert type(info.value) is RuntimeError and str(info.value) == NAN_TEXT
    assert len(db) == 0


def test_nan_is_not_a_u64_question(db_path):
    db = VizodozAV(db_path, dim=1, dtype="u64")
    db.insert([2**63], None)  # no finiteness test for words
    assert db.get(1).vector == [2**63]


def test_string_vector_is_refused_before_the_handle_is_looked_at(db_path):
    db = VizodozAV(db_path, dim=2)
    with pytest.raises(TypeError) as info:
        db.insert("ab", None)
    assert str(info.value) == "Can't extract `str` to `Vec`"
    with pytest.raises(TypeError):
        db.insert(5, None)


def test_engine_errors_are_runtime_errors_with_the_display_text(db_path):
    db = VizodozAV(db_path, dim=2)
    db.insert_with_id(5, [1.0, 0.0], None)
    cases = [
        (lambda: db.insert([1.0], None), "向量维度不匹配 (Vector dimension mismatch): 期望 2，实际 1"),
        (lambda: db.insert_with_id(0, [1.0, 0.0], None), "无效输入 (Invalid input): 节点 ID 0 为内部保留值"),
        (lambda: db.insert_with_id(5, [1.0, 0.0], None), "节点已存在 (Node already exists): 5"),
        (lambda: db.delete(42), "节点不存在 (Node not found): 42"),
        (lambda: db.update_payload(42, {}), "节点不存在 (Node not found): 42"),
        (lambda: db.update_vector([1.0, 0.0], 42), "节点不存在 (Node not found): 42"),
        (lambda: db.update_vector([1.0], 42), "向量维度不匹配 (Vector dimension mismatch): 期望 2，实际 1"),
        (lambda: db.upsert_with_id(5, [math.inf, 0.0], None),
         "非法向量 (Invalid vector): 向量包含 NaN 或 Infinity (Vector contains NaN or Infinity)"),
    ]
    before = wal_size(db_path)
    for call, text in cases:
        with pytest.raises(RuntimeError) as info:
            call()
        assert type(info.value) is RuntimeError and str(info.value) == text
    assert wal_size(db_path) == before


def test_argument_errors_name_the_parameter(db_path):
    db = VizodozAV(db_path, dim=2)
    with pytest.raises(TypeError, match=r"^argument 'id': "):
        db.delete("1")
    with pytest.raises(OverflowError):
        db.delete(-1)
    with pytest.raises(TypeError, match=r"^argument 'id': "):
        db.insert_with_id(1.0, [1.0, 0.0], None)
    # update_vector takes the vector first: an id in its place fails as a vector.
    with pytest.raises(TypeError) as info:
        db.update_vector(1, [1.0, 0.0])
    assert "argument" not in str(info.value)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'payload'"):
        db.insert([1.0, 0.0])


def test_payload_limit_is_8_mib_inclusive(db_path):
    db = VizodozAV(db_path, dim=1)
    fits = "x" * (MIB8 - 2)  # a JSON string prints with its two quotes
    i = db.insert([1.0], fits)
    assert len(db.get_payload(i)) == MIB8 - 2
    too_big = fits + "x"
    for call in (lambda: db.insert([1.0], too_big), lambda: db.insert_with_id(9, [1.0], too_big),
                 lambda: db.update_payload(i, too_big), lambda: db.upsert_with_id(i, [1.0], too_big)):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == "Payload 过大 (Payload too large): 8388609 字节，上限 8388608 字节"
    assert len(db) == 1


def test_budget_is_tested_before_the_dimension(db_path):
    db = VizodozAV(db_path, dim=4, memory_limit_mb=1)
    with pytest.raises(RuntimeError) as info:
        db.insert([0.5] * 300000, {})
    # payload "{}" (2 bytes) + 300000 x 4 + 256
    assert re.fullmatch(r"容量预留被拒绝 \(Capacity reservation rejected\): 请求新增 1 个节点，预计新增 1200258 字节，"
                        r"当前估算 \d+ 字节，内存上限 1048576 字节", str(info.value))
    with pytest.raises(RuntimeError, match="Vector dimension mismatch"):
        db.insert([0.5] * 5, {})


def test_upsert_on_a_store_above_its_budget_fails_for_zero_nodes(db_path):
    db = VizodozAV(db_path, dim=2)
    db.insert([1.0, 0.0], "x" * 1200000)
    del db
    db = VizodozAV(db_path, dim=2, memory_limit_mb=1)
    with pytest.raises(RuntimeError) as info:
        db.upsert_with_id(1, [0.0, 1.0], {})
    assert re.fullmatch(r"容量预留被拒绝 \(Capacity reservation rejected\): 请求新增 0 个节点，预计新增 0 字节，"
                        r"当前估算 \d+ 字节，内存上限 1048576 字节", str(info.value))


def test_upsert_replaces_or_inserts_and_keeps_edges(db_path):
    db = VizodozAV(db_path, dim=2)
    db.insert([1.0, 0.0], {"v": 1})
    db.insert([0.0, 1.0], {"v": 2})
    with db.transaction() as tx:
        tx.link(1, 2, "knows", 0.5)
    db.upsert_with_id(1, [0.5, 0.5], {"v": 10})
    node = db.get(1)
    assert (node.vector, node.payload, node.num_edges) == ([0.5, 0.5], {"v": 10}, 1)
    assert db.get_incoming_edges(2)[0].source_id == 1
    db.upsert_with_id(7, [1.0, 1.0], {"v": 7})
    assert db.all_node_ids() == [1, 2, 7]


def test_delete_removes_the_node_and_its_edges(db_path):
    db = VizodozAV(db_path, dim=1)
    for _ in range(3):
        db.insert([1.0], None)
    with db.transaction() as tx:
        tx.link(1, 2)
        tx.link(2, 3)
        tx.link(3, 2)
    db.delete(2)
    assert db.get(2) is None and 2 not in db
    assert db.get_edges(1) == [] and db.get_edges(3) == [] and db.get_incoming_edges(2) == []


def _delete_directly(db, i):
    db.delete(i)


def _delete_in_a_transaction(db, i):
    with db.transaction() as tx:
        tx.delete(i)


def _detach_delete_in_uql(db, i):
    assert db.uql_mut(f"MATCH (n {{n: {i}}}) DETACH DELETE n")["affected"] == 1


@pytest.mark.parametrize("delete", [_delete_directly, _delete_in_a_transaction, _detach_delete_in_uql])
def test_a_node_given_a_deleted_nodes_id_starts_rested(tmp_path, delete):
    # The refractory mark a search left on a node must go with it: a node given its id later was never
    # ranked, so a fatigue search scores it as in a store that never held the first one.
    kw = dict(top_k=5, expand_depth=1, min_score=-1.0, enable_refractory_fatigue=True,
              force_brute_force=True, enable_advanced_pipeline=False)

    def fill(db):
        db.insert_with_id(1, [1.0, 0.0], {"n": 1})
        db.insert_with_id(2, [0.9, 0.1], {"n": 2})
        db.link(1, 2)

    fresh = VizodozAV(str(tmp_path / "fresh.db"), dim=2)
    fill(fresh)
    reused = VizodozAV(str(tmp_path / "reused.db"), dim=2)
    fill(reused)
    assert [h.id for h in reused.search_advanced([1.0, 0.0], **kw)] == [2, 1]  # marks both
    for i in (2, 1):
        delete(reused, i)
    fill(reused)
    hits = lambda db: [(h.id, h.score) for h in db.search_advanced([1.0, 0.0], **kw)]
    assert hits(reused) == hits(fresh)


def test_update_payload_replaces_the_whole_payload(db_path):
    db = VizodozAV(db_path, dim=1)
    db.insert([1.0], {"a": 1, "b": 2})
    db.update_payload(1, [1, "x"])
    assert db.get_payload(1) == [1, "x"]


def test_reader_handle_refusals_name_the_operation(db_path):
    db = VizodozAV(db_path, dim=2)
    db.insert([1.0, 0.0], {})
    db.close()
    reader = VizodozAV(db_path, dim=2, access_mode="read_only")
    prefix = "只读数据库不允许执行操作 (Read-only database operation denied): "
    for word, call in (("insert", lambda: reader.insert([1.0, 0.0], None)),
                       ("insert_with_id", lambda: reader.insert_with_id(3, [1.0, 0.0], None)),
                       ("upsert_with_id", lambda: reader.upsert_with_id(1, [1.0, 0.0], None)),
                       ("delete", lambda: reader.delete(1)),
                       ("update_vector", lambda: reader.update_vector([1.0, 0.0], 1)),
                       ("update_payload", lambda: reader.update_payload(1, None))):
        with pytest.raises(RuntimeError) as info:
            call()
        assert type(info.value) is RuntimeError and str(info.value) == prefix + word
    # Conversion comes before the handle is looked at.
    with pytest.raises(TypeError, match="Can't extract"):
        reader.insert("x", None)


def test_numpy_arrays_are_sequences(db_path):
    np = pytest.importorskip("numpy")
    db = VizodozAV(db_path, dim=3)
    i = db.insert(np.array([0.5, 1.5, -2.0], dtype=np.float32), {"n": np.int64(3)})
    db.update_vector(np.array([1.0, 2.0, 3.0]), i)
    assert db.get(i).vector == [1.0, 2.0, 3.0] and db.get_payload(i) == {"n": 3}
    words = VizodozAV(db_path + ".u64", dim=2, dtype="u64")
    words.insert(np.array([2**64 - 1, 5], dtype=np.uint64), None)
    assert words.get(1).vector == [2**64 - 1, 5]


def test_calls_back_into_the_object_during_a_write_are_refused(db_path):
    db = VizodozAV(db_path, dim=2)
    db.insert([1.0, 0.0], None)

    class ReadsDuringConversion:
        def __float__(self):
            return float(len(db))  # shared use while insert holds exclusive use

    with pytest.raises(RuntimeError) as info:
        db.insert([ReadsDuringConversion(), 0.0], None)
    assert str(info.value) == "Already mutably borrowed"

    class WritesDuringConversion:
        def __index__(self):
            db.delete(1)  # exclusive use while get holds shared use
            return 1

    with pytest.raises(RuntimeError) as info:
        db.get(WritesDuringConversion())
    assert str(info.value) == "Already borrowed"
    assert db.all_node_ids() == [1]
    assert db.insert([1.0, 0.0], None) == 2  # both uses were given back


def _stored(dtype, vector):
    """A vector as the store keeps it: 32-bit floats, binary16 reached through them, or exact words."""
    if dtype == "u64":
        return list(vector)
    fmt = "e" if dtype == "f16" else "f"
    return [struct.unpack(fmt, struct.pack(fmt, f32(x)))[0] for x in vector]


@pytest.mark.parametrize("dtype", ["f32", "f16", "u64"])
def test_writes_agree_with_a_model_across_reopens(db_path, dtype):
    """Every write method, accepted and refused, against a dict model; reads compared after each reopen."""
    import random

    rnd = random.Random(7)
    dim = 3
    db = VizodozAV(db_path, dim=dim, dtype=dtype)
    model = {}  # id -> (vector, payload)
    next_id = 1

    def vec():
        if dtype == "u64":
            return [rnd.choice([0, 7, 2**53 + 1, 2**64 - 1]) for _ in range(dim)]
        return [rnd.uniform(-4, 4) for _ in range(dim)]

    def maybe_bad(v):
        return v[:-1] if rnd.random() < 0.15 else v  # a wrong length refuses the whole write

    def pay():
        return rnd.choice([None, [1, None], "s", {"a": 1, "b": {"c": [2.5]}}, {"b": -3}, {}])

    def ok(v):
        return len(v) == dim

    def check():
        assert db.all_node_ids() == sorted(model)
        for i, (v, p) in model.items():
            assert db.get(i).vector == _stored(dtype, v)
            assert db.get_payload(i) == p

    for step in range(160):
        op = rnd.randrange(9)
        ids = sorted(model)
        if op == 0:
            v, p = maybe_bad(vec()), pay()
            if ok(v):
                assert db.insert(v, p) == next_id
                model[next_id] = (v, p)
                next_id += 1
            else:
                with pytest.raises(RuntimeError):
                    db.insert(v, p)
        elif op == 1:
            i = rnd.choice(ids + [next_id + 2, 0]) if ids else next_id + 2
            v, p = maybe_bad(vec()), pay()
            if ok(v) and i not in model and i != 0:
                db.insert_with_id(i, v, p)
                model[i] = (v, p)
                next_id = max(next_id, i + 1)
            else:
                with pytest.raises(RuntimeError):
                    db.insert_with_id(i, v, p)
        elif op == 2:
            i = rnd.choice(ids + [next_id]) if ids else next_id
            v, p = maybe_bad(vec()), pay()
            if ok(v):
                db.upsert_with_id(i, v, p)
                model[i] = (v, p)
                next_id = max(next_id, i + 1)
            else:
                with pytest.raises(RuntimeError):
                    db.upsert_with_id(i, v, p)
        elif op == 3 and ids:
            i = rnd.choice(ids + [next_id])
            if i in model:
                db.delete(i)
                del model[i]
            else:
                with pytest.raises(RuntimeError):
                    db.delete(i)
        elif op == 4 and ids:
            i, v = rnd.choice(ids), maybe_bad(vec())
            if ok(v):
                db.update_vector(v, i)
                model[i] = (v, model[i][1])
            else:
                with pytest.raises(RuntimeError):
                    db.update_vector(v, i)
        elif op == 5 and ids:
            i, p = rnd.choice(ids), pay()
            db.update_payload(i, p)
            model[i] = (model[i][0], p)
        elif op == 6 and ids:
            i = rnd.choice(ids)
            patch = {"$set": {"a": 5, "n": {"x": None}}, "$unset": {"b": 0}}
            if isinstance(model[i][1], dict):
                db.patch_payload(i, patch)
                after = {k: v for k, v in model[i][1].items() if k != "b"}
                after.update(a=5, n={"x": None})
                model[i] = (model[i][0], after)
            else:
                with pytest.raises(RuntimeError):
                    db.patch_payload(i, patch)
        elif op == 7:
            vs = [maybe_bad(vec()) for _ in range(rnd.randrange(4))]
            ps = [pay() for _ in vs]
            if all(ok(v) for v in vs):
                got = db.batch_insert(vs, ps)
                assert got == list(range(next_id, next_id + len(vs)))
                model.update(zip(got, zip(vs, ps)))
                next_id += len(vs)
            else:
                with pytest.raises(RuntimeError):
                    db.batch_insert(vs, ps)
        elif op == 8:
            given = [next_id + rnd.randrange(4) for _ in range(rnd.randrange(1, 4))]
            vs = [vec() for _ in given]
            if len(set(given)) == len(given):
                db.batch_insert_with_ids(given, vs, [None] * len(given))
                model.update((i, (v, None)) for i, v in zip(given, vs))
                next_id = max(given) + 1
            else:
                with pytest.raises(RuntimeError):
                    db.batch_insert_with_ids(given, vs, [None] * len(given))
        if step % 40 == 39:
            check()
            db.close()
            db = VizodozAV(db_path, dim=dim, dtype=dtype)
            check()
    assert db.insert(vec(), None) == next_id
