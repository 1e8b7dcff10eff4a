"""search_exact and search_graph_first: exact rankings without the pipeline."""

import json
import math
import os

import numpy as np
import pytest

import vizodozav

NOT_FINITE = "非法向量 (Invalid vector): 查询向量包含 NaN 或 Infinity (Query vector contains NaN or Infinity)"


@pytest.fixture
def db(db_path):
    d = vizodozav.VizodozAV(db_path, dim=2)
    for i in range(1, 7):
        a = math.radians((i - 1) * 15)
        d.insert([math.cos(a), math.sin(a)], {"i": i})
    d.delete(4)
    yield d
    d.close()


def ids(hits):
    return [h.id for h in hits]


def test_search_exact_checks_and_order(db, tmp_path):
    with pytest.raises(RuntimeError) as e:
        db.search_exact([1.0], 0)
    assert str(e.value) == "向量维度不匹配 (Vector dimension mismatch): 期望 2，实际 1"
    with pytest.raises(RuntimeError) as e:
        db.search_exact([1.0, 0.0], 0)
    assert str(e.value) == "无效输入 (Invalid input): search_exact 的 top_k 必须大于 0"
    for bad in ([float("nan"), 0.0], [0.0, float("inf")]):
        with pytest.raises(RuntimeError) as e:
            db.search_exact(bad, 3)
        assert str(e.value) == NOT_FINITE
    empty = vizodozav.VizodozAV(str(tmp_path / "empty.db"), dim=2)
    with pytest.raises(RuntimeError, match="search_exact 的 top_k 必须大于 0"):
        empty.search_exact([1.0, 0.0], 0)
    assert empty.search_exact([1.0, 0.0], 3) == []

    hits = db.search_exact([1.0, 0.0], 100)
    assert ids(hits) == [1, 2, 3, 5, 6]
    assert hits[0].payload == {"i": 1} and hits[0].score == pytest.approx(1.0)
    zero = db.search_exact([0.0, 0.0], 2)
    assert ids(zero) == [1, 2] and [h.score for h in zero] == [0.0, 0.0]
    with pytest.raises(TypeError):
        db.search_exact("ab", 1)
    with pytest.raises(TypeError, match="argument 'top_k'"):
        db.search_exact([1.0, 0.0], 1.5)


def test_search_exact_u64_scores(tmp_path):
    d = vizodozav.VizodozAV(str(tmp_path / "u.db"), dim=3, dtype="u64")
    d.insert([1, 2, 2 ** 64 - 1], None)
    d.insert([0, 0, 0], None)
    hits = d.search_exact([1, 2, 2 ** 64 - 1], 2)
    assert ids(hits) == [1, 2]
    assert hits[0].score == 64 * 3
    with pytest.raises(OverflowError):
        d.search_exact([-1, 0, 0], 1)


def test_search_exact_does_not_depend_on_the_worker_count(tmp_path, run_python):
    path = str(tmp_path / "w.db")
    code = f"""
import json, os, random, vizodozav
cpus = sorted(os.sched_getaffinity(0))
os.sched_setaffinity(0, set(cpus[:int(os.environ['VZ_CPUS'])]))
random.seed(3)
d = vizodozav.VizodozAV({path!r}, dim=8)
if len(d) == 0:
    d.batch_insert([[random.choice([0.0, 0.5, 1.0]) for _ in range(8)] for _ in range(3000)], [None] * 3000)
random.seed(4)
out = [[(h.id, h.score) for h in d.search_exact([random.random() for _ in range(8)], 25)] for _ in range(5)]
d.close()
print(json.dumps(out))
"""
    runs = []
    for cpus in ("1", str(min(4, len(os.sched_getaffinity(0))))):
        r = run_python(code, VZ_CPUS=cpus)
        assert r.returncode == 0, r.stderr
        runs.append(json.loads(r.stdout))
    assert runs[0] == runs[1]


def test_search_graph_first(db):
    q = [1.0, 0.0]
    with pytest.raises(RuntimeError) as e:
        db.search_graph_first(q, [5, 3, 5, 9], 10, max_anchor_nodes=2)
    assert str(e.value) == "查询执行错误 (Query execution error): GraphFirst anchor 数量 3 超过预算 2"
    assert ids(db.search_graph_first(q, [5, 3, 5, 9], 10, max_anchor_nodes=3)) == [3, 5]
    assert ids(db.search_graph_first(q, [2] * 200000, 10)) == [2]
    assert db.search_graph_first(q, [4, 40], 10) == []
    ties = db.search_graph_first([0.0, 0.0], [6, 2, 1], 2)
    assert ids(ties) == [1, 2] and [h.score for h in ties] == [0.0, 0.0]
    assert db.search_graph_first(q, [], 1) == []
    with pytest.raises(RuntimeError, match="期望 2，实际 1"):
        db.search_graph_first([1.0], [], 1)
    with pytest.raises(RuntimeError) as e:
        db.search_graph_first(q, [], 0)
    assert str(e.value) == "无效输入 (Invalid input): GraphFirst top_k 和 max_anchor_nodes 必须大于 0"
    with pytest.raises(RuntimeError) as e:
        db.search_graph_first([float("nan"), 0.0], [1], 1)
    assert str(e.value) == NOT_FINITE
    with pytest.raises(TypeError, match="argument 'anchor_ids'"):
        db.search_graph_first(q, "12", 1)
    with pytest.raises(OverflowError):
        db.search_graph_first(q, [-1], 1)
    with pytest.raises(TypeError, match="argument 'max_anchor_nodes'"):
        db.search_graph_first(q, [1], 1, max_anchor_nodes="x")
    db.close()
    with pytest.raises(RuntimeError, match=r"数据库已关闭 \(Database closed\)"):
        db.search_graph_first(q, [1], 1)


def test_cosine_of_very_large_and_very_small_vectors(tmp_path):
    # The squared norms of such vectors leave the range of 32-bit floats (1e20² overflows, 1e-25²
    # underflows); the cosine is still that of the directions: these all point like [1, 1, 0].
    d = vizodozav.VizodozAV(str(tmp_path / "db"), dim=3)
    for v in ([1.0, 1.0, 0.0], [1e20, 1e20, 0.0], [3e38, 3e38, 0.0],
              [1e-25, 1e-25, 0.0], [1e-45, 1e-45, 0.0]):
        d.insert(v, {})
    d.insert([0.0, 0.0, 0.0], {})
    d.insert([-1e20, 0.0, 0.0], {})
    expected = {1: 1.0, 2: 1.0, 3: 1.0, 4: 1.0, 5: 1.0, 6: 0.0, 7: -math.sqrt(0.5)}
    for q in ([1.0, 1.0, 0.0], [2e30, 2e30, 0.0], [1e-30, 1e-30, 0.0]):
        qs = ", ".join(np.format_float_positional(x, trim="0") for x in q)  # UQL has no exponent notation
        for name, scores in (
            ("search_exact", {h.id: h.score for h in d.search_exact(q, 7)}),
            ("RANK", {r.row["s"]["id"]: r.row["sim"] for r in d.uql(
                f"MATCH (n) WITH _ AS s RANK s BY VECTOR [{qs}] TOP 7 RETURN s, similarity(s) AS sim")}),
            ("SEARCH", {r.row["s"]["id"]: r.row["sim"] for r in d.uql(
                f"SEARCH VECTOR [{qs}] TOP 7 AS s RETURN s, similarity(s) AS sim")}),
        ):
            assert scores.keys() == expected.keys(), (name, q)
            for i, s in expected.items():
                assert scores[i] == pytest.approx(s, abs=1e-6), (name, q, i)
    d.close()


def test_u64_stage_search_answers_the_same_with_a_graph_index(tmp_path):
    # u64 stores score by equal bits, and the stage search scans them whether or not a search has built
    # the graph index. The index walks float cosines of the words (full-range words square past the float
    # range), so through it the stage search once answered nothing, or missed the query's own vector.
    rng = np.random.default_rng(5)
    words = rng.integers(0, 2**63 - 1, size=(10000, 16), dtype=np.uint64, endpoint=True)
    d = vizodozav.VizodozAV(str(tmp_path / "db"), dim=16, dtype="u64")
    d.batch_insert(words, [{} for _ in range(len(words))])
    # Query words that survive the query language's float literals unchanged: node 8 is the best match.
    own = [int(np.float32(w)) for w in words[7]]
    d.update_vector(own, 8)
    q = ", ".join(f"{w}.0" for w in own)
    query = f"SEARCH VECTOR [{q}] TOP 5 WITH _ AS s RETURN s, similarity(s) AS sim"

    def answer():
        return [(r.row["s"]["id"], r.row["sim"]) for r in d.uql(query)]

    before = answer()
    d.search([int(w) for w in words[0]], top_k=1)  # builds the graph index (10,000 nodes)
    assert len(d.search([int(w) for w in words[7]], top_k=5, min_score=-1.0)) == 5
    plan = d.uql("EXPLAIN " + query)[0].row["plan"]["payload"]
    assert plan["pipeline_stages"][0]["operator"] == "duroro_vector_search"
    after = answer()
    assert after == before
    assert after[0] == (8, 16 * 64.0)
    assert [s for _, s in after] == sorted((s for _, s in after), reverse=True)
    d.close()


def _fma32(a, b, c):
    """fma(a, b, c) of float32 arrays, rounded once: the product of two floats is exact in doubles, the
    rounding error of the double sum is recovered, and a double sum that lands on a midpoint between two
    floats is settled by the sign of that error."""
    p = a.astype(np.float64) * b.astype(np.float64)
    c = c.astype(np.float64)
    s = p + c
    t = s - p
    err = (p - (s - t)) + (c - t)
    r = s.astype(np.float32)
    other = np.nextafter(r, np.where(s > r, np.float32(np.inf), np.float32(-np.inf)).astype(np.float32))
    tie = (s != r) & (s - r == other.astype(np.float64) - s) & (err != 0)
    return np.where(tie & (np.sign(err) == np.sign(other.astype(np.float64) - s)), other, r)


def _model_cosines(q, rows):
    """Cosine of q with every row as the scans take it: four lanes of fused multiply-adds over the groups of
    four, lanes summed (l0 + l1) + (l2 + l3), the rest added in order, each square root in floats."""
    q = q.astype(np.float32)
    rows = rows.astype(np.float32)
    m, n = rows.shape
    groups = n // 4 * 4
    dot = np.zeros((m, 4), np.float32)
    nb = np.zeros((m, 4), np.float32)
    na = np.zeros(4, np.float32)
    for i in range(0, groups, 4):
        for lane in range(4):
            x = q[i + lane]
            dot[:, lane] = _fma32(np.full(m, x), rows[:, i + lane], dot[:, lane])
            nb[:, lane] = _fma32(rows[:, i + lane], rows[:, i + lane], nb[:, lane])
            na[lane] = _fma32(np.array([x]), np.array([x]), na[lane:lane + 1])[0]
    d = (dot[:, 0] + dot[:, 1]) + (dot[:, 2] + dot[:, 3])
    sb = (nb[:, 0] + nb[:, 1]) + (nb[:, 2] + nb[:, 3])
    sa = (na[0] + na[1]) + (na[2] + na[3])
    for i in range(groups, n):
        d = d + q[i] * rows[:, i]
        sb = sb + rows[:, i] * rows[:, i]
        sa = sa + q[i] * q[i]
    with np.errstate(invalid="ignore", divide="ignore"):
        out = d / (np.sqrt(sa) * np.sqrt(sb))
    return np.where((sa == 0) | (sb == 0), np.float32(0), out).astype(np.float32)


def _model_equal_bits(q, rows):
    x = np.bitwise_xor(rows, np.asarray(q, np.uint64)[None, :])
    return (64 * rows.shape[1] - np.unpackbits(x.view(np.uint8), axis=1).sum(axis=1)).astype(np.float32)


@pytest.mark.parametrize("dtype", ["f32", "f16", "u64"])
def test_exact_scans_give_the_scores_of_the_model_bit_for_bit(tmp_path, dtype):
    # search_exact and the pipeline's forced exact scan against a model of the score definitions, across
    # deletes, vector updates, a reopen (vectors then read from the mapped file) and updates after it.
    rng = np.random.default_rng(17)
    dim = 7  # one group of four lanes and a tail of three

    def make(count):
        if dtype == "u64":
            return rng.integers(0, 2**64 - 1, size=(count, dim), dtype=np.uint64, endpoint=True)
        v = (rng.standard_normal((count, dim)) * rng.choice([1e-3, 1.0, 1e3], size=(count, 1))).astype(np.float32)
        return v.astype(np.float16).astype(np.float32) if dtype == "f16" else v

    path = str(tmp_path / "m.db")
    d = vizodozav.VizodozAV(path, dim=dim, dtype=dtype)
    first = make(150)
    first[3] = 0
    stored = dict(zip(d.batch_insert(first, [None] * 150), first))

    def rewrite(count):
        for node in rng.choice(sorted(stored), size=count, replace=False):
            node = int(node)
            if rng.random() < 0.5:
                d.delete(node)
                del stored[node]
            else:
                v = make(1)[0]
                d.update_vector(v, node)
                stored[node] = v

    def check():
        nodes = sorted(stored)
        rows = np.array([stored[i] for i in nodes])
        for q in make(4):
            model = _model_equal_bits(q, rows) if dtype == "u64" else _model_cosines(q, rows)
            expected = sorted(zip(nodes, model.tolist()), key=lambda t: (-t[1], t[0]))
            assert [(h.id, h.score) for h in d.search_exact(q, len(nodes) + 5)] == expected
            forced = d.search_advanced(q, top_k=len(nodes) + 5, recall_k=len(nodes) + 5, expand_depth=0,
                                       min_score=-1.0, force_brute_force=True)
            assert sorted((h.id, h.score) for h in forced) == sorted(expected)
            assert [h.score for h in forced] == [s for _, s in expected]

    rewrite(30)
    check()
    d.close()
    d = vizodozav.VizodozAV(path, dim=dim, dtype=dtype)
    check()
    rewrite(30)
    added = make(1)[0]
    stored[d.insert(added, None)] = added
    check()
    d.close()
