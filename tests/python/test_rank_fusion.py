"""The recall half of the pipeline from Python, checked against a plain model: the vector ranking (exact
scan), the text ranking, their reciprocal-rank fusion (constant 60, the text side weighted by text_boost),
the sparse-residual shadow query and its bonus, seed aggregation (min_score, payload filter, the rerank
size) and diversity selection. expand_depth is 0, so the final hits are the seeds (or the diversity pick
among them). Each element type, before and after a reopen.

The model reproduces the float operations in their order where a decision hangs on them (the solver's
residual against the threshold, the diversity gains); the store is built so that no two text scores and no
two vector similarities tie, except u64 equal-bit counts, whose ties the exact scan breaks by slot order."""

import random

import numpy as np
import pytest

import vizodozav

from test_text_ranking import TextModel

F = np.float32
DIM = 3
WORDS = ["alpha", "beta", "gamma"]


def cosine(a, b):
    d = na = nb = F(0)
    for x, y in zip(a, b):
        d, na, nb = F(d + F(x * y)), F(na + F(x * x)), F(nb + F(y * y))
    if na == 0 or nb == 0:
        return F(0)
    return F(d / F(F(np.sqrt(na)) * F(np.sqrt(nb))))


def similarity(dtype, q, v):
    if dtype == "u64":
        return F(sum(64 - bin(x ^ y).count("1") for x, y in zip(q, v)))
    return cosine(np.asarray(q, F), np.asarray(v, F))


def sizes(top_k, recall_k, rerank_k):
    top_k = max(top_k, 1)
    r = max(recall_k, top_k) if recall_k else max(8 * top_k, 64)
    s = max(rerank_k, top_k) if rerank_k else max(4 * top_k, 32)
    return top_k, r, min(r, s)


def vector_ranking(dtype, nodes, q, min_score, k, keep):
    """nodes in slot order; equal scores stay in slot order."""
    scored = [(i, similarity(dtype, q, v)) for i, v in nodes if keep(i)]
    scored = [(i, s) for i, s in scored if s >= F(min_score)]
    scored.sort(key=lambda p: -p[1])
    return scored[:k]


def rrf(rank, weight=F(60)):
    return F(weight / F(F(F(rank) + F(60)) + F(1)))


def fuse(vector, text, boost):
    w = F(boost) if boost > 0 else F(0)
    if not text:
        return dict(vector)
    if not vector:
        return {i: rrf(r, F(F(60) * w)) for r, (i, _) in enumerate(text)}
    fused = {}
    for r, (i, _) in enumerate(vector):
        fused[i] = F(fused.get(i, F(0)) + rrf(r))
    for r, (i, _) in enumerate(text):
        fused[i] = F(fused.get(i, F(0)) + rrf(r, F(F(60) * w)))
    return fused


def dots(a, rows):
    """a · every row, each summed in component order."""
    out = np.full(len(rows), -0.0, F)
    for d in range(len(a)):
        out = (out + F(a[d]) * rows[:, d]).astype(F)
    return out


def fista_residual(q, cands, lam):
    """The solver's residual and its norm (80 accelerated soft-threshold steps)."""
    c = np.asarray(cands, F)
    q = np.asarray(q, F)
    n = len(c)
    g = np.stack([dots(c[i], c) for i in range(n)])
    b = dots(q, c)
    row_sum = np.zeros(n, F)
    for j in range(n):
        row_sum = (row_sum + np.abs(g[j])).astype(F)
    big_l = F(max(row_sum.max(), F(0)))
    norm = lambda v: F(np.sqrt(F(sum((F(x * x) for x in v), F(-0.0)))))
    if big_l < F(1e-10):
        return q.copy(), norm(q)
    step = F(F(1) / big_l)
    tau = F(F(lam) * step)
    x = np.zeros(n, F)
    y = np.zeros(n, F)
    t = F(1)
    for _ in range(80):
        grad = np.full(n, -0.0, F)
        for j in range(n):
            grad = (grad + g[j] * y[j]).astype(F)
        z = (y - step * (grad - b).astype(F)).astype(F)
        shrunk = (np.abs(z) - tau).astype(F)
        x_next = np.where(np.abs(z) > tau, np.where(z > 0, shrunk, -shrunk), F(0)).astype(F)
        t_next = F(F(F(np.sqrt(F(F(t * F(t * F(4))) + F(1)))) + F(1)) * F(0.5))
        y = (x_next + F(F(t - F(1)) / t_next) * (x_next - x).astype(F)).astype(F)
        x, t = x_next, t_next
    rec = np.zeros(len(q), F)
    for i in range(n):
        if abs(x[i]) > F(1e-10):
            rec = (rec + x[i] * c[i]).astype(F)
    res = (q - rec).astype(F)
    return res, norm(res)


def to_element(dtype, v):
    if dtype == "f32":
        return [float(x) for x in v]
    if dtype == "f16":
        return [float(np.float16(x)) for x in v]
    return [0 if not x > 0 else min(int(x), 2 ** 64 - 1) for x in map(float, v)]


def dpp_picks(vectors, scores, k, weight):
    n = len(scores)
    units = []
    for v in np.asarray(vectors, F):
        length = max(F(np.sqrt(F(sum((F(x * x) for x in v), F(-0.0))))), F(1e-10))
        units.append((v / length).astype(F))
    units = np.asarray(units, F)
    quality = [F(1) if weight == 0 else max(F(s), F(1e-10)) for s in scores]
    gain = np.array([F(F(q * q) + F(1e-8)) for q in quality], F)
    rows, picks = [], []
    for t in range(k):
        j = max((i for i in range(n) if i not in picks), key=lambda i: (gain[i], -i))
        picks.append(j)
        if t == k - 1 or gain[j] < F(1e-10):
            break
        e = np.array([F(F(quality[j] * d) * quality[i]) for i, d in enumerate(dots(units[j], units))], F)
        for row in rows:
            e = (e + F(-row[j]) * row).astype(F)
        e = (e * F(F(1) / F(np.sqrt(gain[j])))).astype(F)
        gain = np.maximum((gain - e * e).astype(F), F(0))
        rows.append(e)
    return picks


class Store:
    def __init__(self, path, dtype, rng):
        self.path, self.dtype = path, dtype
        db = vizodozav.VizodozAV(path, dim=DIM, dtype=dtype)
        self.nodes, self.payloads, self.text = [], {}, TextModel()
        for i in range(40):
            if dtype == "u64":
                v = [rng.getrandbits(20) for _ in range(DIM)]
            else:
                v = [float(np.float16(rng.gauss(0, 1))) for _ in range(DIM)]
            p = {"g": i % 3}
            node = db.insert(v, p)
            self.nodes.append((node, v))
            self.payloads[node] = p
        # Distinct (term count, length) pairs: no two nodes share a text score.
        for k, (node, _) in enumerate(self.nodes[:24]):
            words = [WORDS[k % 3]] * (1 + k // 6) + ["pad"] * (k // 3 % 2 + 2 * (k % 2))
            text = " ".join(words)
            db.index_text(node, text)
            self.text.add_text(node, text)
        db.build_text_index()
        db.close()

    def text_ranking(self, query, k):
        scores = self.text.scores(query) if query is not None else {}
        ranked = sorted(scores.items(), key=lambda p: -p[1])
        assert len({s for _, s in ranked}) == len(ranked), "the fixture must not tie text scores"
        return ranked[:k]

    def expected(self, q, top_k=5, recall_k=0, rerank_k=0, min_score=0.1, text=None, text_boost=1.5, flt=None,
                 residual=None, dpp_weight=None):
        keep = (lambda i: True) if flt is None else (lambda i: self.payloads[i]["g"] == flt["g"])
        top_k, r, rr = sizes(top_k, recall_k, rerank_k)
        fused = fuse(vector_ranking(self.dtype, self.nodes, q, min_score, r, keep), self.text_ranking(text, r),
                     text_boost)
        if residual is not None and fused:
            lam, threshold = residual
            vectors = dict(self.nodes)
            cands = [i for i in sorted(fused) if keep(i)]
            if cands:
                res, norm = fista_residual(q, [vectors[i] for i in cands], max(F(lam), F(1e-5)))
                if norm > F(threshold):
                    shadow = vector_ranking(self.dtype, self.nodes, to_element(self.dtype, res), -1.0, rr, keep)
                    for rank, (i, _) in enumerate(shadow):
                        fused[i] = F(fused.get(i, F(0)) + F(F(30) / F(F(rank) + F(61))))
        seeds = sorted(((i, s) for i, s in fused.items() if s >= F(min_score) and keep(i)), key=lambda p: -p[1])
        seeds = seeds[:rr]
        if dpp_weight is None or len(seeds) <= top_k:
            return seeds[:top_k], fused
        window = seeds[:3 * top_k]
        vectors = dict(self.nodes)
        picks = dpp_picks([vectors[i] for i, _ in window], [s for _, s in window], top_k, dpp_weight)
        return sorted((window[p] for p in picks), key=lambda p: -p[1]), fused


def assert_hits(hits, expected, fused, payloads):
    got = [(h.id, F(h.score)) for h in hits]
    assert len({i for i, _ in got}) == len(got)
    # Seeds of equal score come in no defined order: each hit carries its own fused score, and the score
    # sequence is the model's.
    assert [s for _, s in got] == pytest.approx([s for _, s in expected], rel=1e-6)
    for i, s in got:
        assert s == pytest.approx(fused[i], rel=1e-6), i
    assert {i for i, s in got if s != got[-1][1]} == {i for i, s in expected if s != got[-1][1]}
    assert all(h.payload == payloads[h.id] for h in hits)


def query(dtype, rng):
    if dtype == "u64":
        return [rng.getrandbits(20) for _ in range(DIM)]
    return [float(np.float16(rng.gauss(0, 1))) for _ in range(DIM)]


CONFIGS = [
    dict(),
    dict(text="alpha", min_score=-1.0),
    dict(text="alpha beta", text_boost=3.0, top_k=10, recall_k=12, rerank_k=6),
    dict(text="gamma", text_boost=0.0, min_score=0.0),
    dict(text="gamma pad", text_boost=-2.0, min_score=-1.0, top_k=3),
    dict(text="zzz", min_score=0.2),
    dict(text="", min_score=-1.0),
    dict(text="beta", text_boost=100.0, min_score=2.0),  # no vector hit: the text side alone
    dict(text="alpha", flt={"g": 1}, min_score=-1.0, top_k=8),
    dict(residual=(0.1, 0.0), min_score=-1.0, top_k=8),
    dict(residual=(0.01, 0.3), text="beta gamma", top_k=6, rerank_k=10),
    dict(residual=(1.0, 0.0), flt={"g": 2}, min_score=-1.0),
    dict(dpp_weight=1.0, min_score=-1.0, top_k=2),
    dict(dpp_weight=0.0, min_score=-1.0, top_k=2, text="alpha"),
    dict(dpp_weight=1.0, residual=(0.1, 0.0), min_score=0.0, top_k=2, flt={"g": 0}),
]


@pytest.mark.parametrize("dtype", ["f32", "f16", "u64"])
def test_recall_fusion_residual_and_diversity_follow_the_model(tmp_path, dtype):
    rng = random.Random(dtype)
    store = Store(str(tmp_path / "f.db"), dtype, rng)
    queries = [query(dtype, rng) for _ in range(3)]
    if dtype == "u64":  # equal-bit counts: a min_score of 2 would keep every node
        configs = [dict(c, min_score=1e6) if c.get("min_score") == 2.0 else c for c in CONFIGS]
    else:
        configs = CONFIGS
    for reopen in (False, True):
        db = vizodozav.VizodozAV(store.path, dim=DIM, dtype=dtype, load_text_index=True)
        for q in queries:
            for c in configs:
                expected, fused = store.expected(q, **c)
                hits = db.search_advanced(
                    q, top_k=c.get("top_k", 5), recall_k=c.get("recall_k", 0), rerank_k=c.get("rerank_k", 0),
                    expand_depth=0, min_score=c.get("min_score", 0.1), enable_sparse_residual="residual" in c,
                    fista_lambda=c.get("residual", (0.1, 0.3))[0], fista_threshold=c.get("residual", (0.1, 0.3))[1],
                    enable_dpp="dpp_weight" in c, dpp_quality_weight=c.get("dpp_weight", 1.0),
                    enable_text_hybrid_search=True, text_boost=c.get("text_boost", 1.5),
                    custom_query_text=c.get("text"), payload_filter=c.get("flt"), force_brute_force=True)
                assert_hits(hits, expected, fused, store.payloads)
        db.close()


@pytest.mark.parametrize("scale", [1.0, 1e-4])
def test_a_half_precision_residual_beyond_the_half_range_still_finds_its_shadow_hits(tmp_path, scale):
    # The query [q, q] against the one recalled node c leaves a residual whose first component is about
    # 1.2 q; for q = 60000 that is beyond the largest half-precision value, though the query is not.
    c = [float(x) for x in np.array([-0.38268343, 0.92387953], dtype=np.float16)]
    others = [[0.5, -0.875 + i / 64] for i in range(5)]
    q = [60000.0 * scale, 60000.0 * scale]
    found = {}
    for dtype in ("f16", "f32"):
        db = vizodozav.VizodozAV(str(tmp_path / f"{dtype}.db"), dim=2, dtype=dtype)
        db.insert(c, None)
        db.batch_insert(others, [None] * len(others))
        hits = db.search_advanced(q, top_k=1, recall_k=1, rerank_k=3, expand_depth=0, min_score=-1.0,
                                  enable_sparse_residual=True, force_brute_force=True)
        found[dtype] = [h.id for h in hits]
        db.close()
    # Recall keeps only c; the shadow query alone reaches the other nodes and gives its best one, the node
    # closest to the residual's direction (id 6), a bonus that lifts it above c.
    assert found == {"f16": [6], "f32": [6]}
