"""NumPy arrays (and other buffers) as vectors and vector batches: read in place, with the results and the
errors of the same rows given as lists."""

import array
import math

import numpy as np
import pytest

from vizodozav import VizodozAV

NAN_TEXT = "非法向量 (Invalid vector): 向量包含 NaN 或 Infinity (Vector contains NaN or Infinity)"


def stored(db, ids):
    return [db.get(i).vector for i in ids]


def rows_f32(n, dim, seed=7):
    return np.random.default_rng(seed).standard_normal((n, dim)).astype(np.float32)


@pytest.mark.parametrize("dtype,array_dtype", [
    ("f32", np.float32), ("f32", np.float64), ("f16", np.float32), ("f16", np.float64), ("u64", np.uint64),
])
def test_array_batch_stores_what_the_list_stores(tmp_path, dtype, array_dtype):
    if dtype == "u64":
        arr = np.array([[0, 1, 2**64 - 1], [2**53 + 1, 7, 3]], dtype=np.uint64)
    else:
        # Values that round differently through float32 and binary16, and a large one f16 cannot hold.
        arr = np.array([[1 / 3, 0.1, -2.5], [1e-8, 65504.0, 3.0000001]], dtype=array_dtype)
    as_list = [[(int(x) if dtype == "u64" else float(x)) for x in row] for row in arr]
    a = VizodozAV(str(tmp_path / "a.db"), dim=3, dtype=dtype)
    b = VizodozAV(str(tmp_path / "b.db"), dim=3, dtype=dtype)
    ids_a = a.batch_insert(arr, [None, {"k": 1}])
    ids_b = b.batch_insert(as_list, [None, {"k": 1}])
    assert ids_a == ids_b == [1, 2]
    assert stored(a, ids_a) == stored(b, ids_b)
    # The same for batch_insert_with_ids, single inserts, transactions and search queries.
    a.batch_insert_with_ids(np.array([10, 11], dtype=np.uint64), arr, [None, None])
    b.batch_insert_with_ids([10, 11], as_list, [None, None])
    assert stored(a, [10, 11]) == stored(b, [10, 11])
    assert a.insert(arr[1], None) == b.insert(as_list[1], None)
    with a.transaction() as ta, b.transaction() as tb:
        ta.insert(arr[0], None)
        tb.insert(as_list[0], None)
    assert stored(a, a.all_node_ids()) == stored(b, b.all_node_ids())
    if dtype != "u64":
        ra = a.search_batch(arr, top_k=3, min_score=-1.0)
        rb = b.search_batch(as_list, top_k=3, min_score=-1.0)
        assert [[(h.id, h.score) for h in hits] for hits in ra] == [[(h.id, h.score) for h in hits] for hits in rb]
        assert [h.id for h in a.search(arr[0], top_k=3, min_score=-1.0)] == \
               [h.id for h in b.search(as_list[0], top_k=3, min_score=-1.0)]


def test_layouts_that_are_walked_give_the_same_vectors(db_path):
    db = VizodozAV(db_path, dim=4)
    base = rows_f32(6, 8)
    expected = [[float(x) for x in row[::2]] for row in base]
    # A strided view, a Fortran-ordered copy, a big-endian array, a list of rows and a tuple of tuples.
    variants = [base[:, ::2], np.asfortranarray(base[:, ::2]), base[:, ::2].astype(">f4"),
                list(base[:, ::2]), tuple(tuple(float(x) for x in row) for row in base[:, ::2])]
    for v in variants:
        ids = db.batch_insert(v, [None] * 6)
        assert stored(db, ids) == expected
    ints = np.arange(8, dtype=np.int64).reshape(2, 4)
    assert stored(db, db.batch_insert(ints, [None, None])) == [[0.0, 1.0, 2.0, 3.0], [4.0, 5.0, 6.0, 7.0]]
    # array.array and memoryview export buffers too.
    assert stored(db, [db.insert(array.array("f", [1.5, 2, 3, 4]), None)]) == [[1.5, 2.0, 3.0, 4.0]]
    mv = memoryview(np.ones((2, 4), dtype=np.float64))
    assert stored(db, db.batch_insert(mv, [None, None])) == [[1.0] * 4] * 2


def test_array_errors_match_list_errors(db_path):
    db = VizodozAV(db_path, dim=2)
    arr = np.ones((1000, 2), dtype=np.float32)
    arr[500, 1] = np.nan
    with pytest.raises(RuntimeError) as info:
        db.batch_insert(arr, [None] * 1000)
    assert str(info.value) == NAN_TEXT
    with pytest.raises(RuntimeError, match="期望 2，实际 3"):
        db.batch_insert(np.ones((2, 3), dtype=np.float32), [None, None])
    with pytest.raises(ValueError) as info:
        db.batch_insert(np.ones((2, 2), dtype=np.float32), [None])
    assert str(info.value) == "vectors and payloads must have the same length"
    with pytest.raises(ValueError) as info:
        db.batch_insert_with_ids([1, 2], np.ones((3, 2), dtype=np.float32), [None, None])
    assert str(info.value) == "ids, vectors and payloads must have the same length"
    # Not a 2-D array: refused as any non-list is.
    for bad in (np.ones(2, dtype=np.float32), np.ones((1, 1, 2), dtype=np.float32)):
        with pytest.raises(TypeError, match=r"^argument 'vectors': .*cannot be converted to 'list'"):
            db.batch_insert(bad, [None])
    with pytest.raises(RuntimeError, match="查询向量包含 NaN"):
        db.search_batch(np.array([[1.0, 0.0], [np.inf, 0.0]]), top_k=1)
    assert len(db) == 0


def test_u64_database_refuses_float_arrays_like_float_rows(db_path):
    db = VizodozAV(db_path, dim=2, dtype="u64")
    arr = np.array([[1.0, 2.0]], dtype=np.float64)
    with pytest.raises(TypeError) as from_array:
        db.batch_insert(arr, [None])
    with pytest.raises(TypeError) as from_rows:
        db.batch_insert(list(arr), [None])
    assert str(from_array.value) == str(from_rows.value)
    with pytest.raises(TypeError):
        db.insert(arr[0], None)
    assert len(db) == 0


def test_large_float32_batch_round_trips(db_path):
    arr = rows_f32(2000, 16)
    db = VizodozAV(db_path, dim=16)
    ids = db.batch_insert(arr, [{"i": i} for i in range(2000)])
    assert ids == list(range(1, 2001))
    got = np.array(stored(db, ids[::97]), dtype=np.float32)
    assert np.array_equal(got, arr[::97])
    assert all(math.isfinite(x) for x in db.get(2000).vector)
