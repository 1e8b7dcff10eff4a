"""The pipeline searches from Python: search, search_hybrid, search_advanced and search_grouped; the record
each method builds; argument errors and their order; concurrency of searches on one object."""

import math
import struct
import threading

import pytest

import vizodozav


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


@pytest.fixture
def db(db_path):
    d = vizodozav.VizodozAV(db_path, dim=2)
    for i in range(1, 7):
        a = math.radians((i - 1) * 15)
        d.insert([math.cos(a), math.sin(a)], {"i": i, "even": i % 2 == 0})
    d.link(1, 5, "related", 1.0)
    d.link(2, 6, "related", 1.0)
    yield d
    d.close()


def ids(hits):
    return [h.id for h in hits]


# ---------------------------------------------------------------- the record of each method

SEARCH_RECORD = {
    "top_k": 5, "recall_k": 0, "rerank_k": 0, "expand_depth": 0, "min_score": 0.5, "payload_filter": False,
    "max_edges_per_node": 0, "min_edge_weight": 0.0, "edge_direction": 0, "expand_labels": None,
    "diffusion_bias": False, "frontier_cap": 0, "teleport_alpha": 0.0, "fista_lambda": f32(0.1),
    "fista_threshold": f32(0.3), "dpp_quality_weight": 1.0, "text_boost": 1.5, "bm25_k1": f32(1.2),
    "bm25_b": 0.75, "enable_advanced_pipeline": False, "enable_sparse_residual": False, "enable_dpp": False,
    "enable_refractory_fatigue": False, "degree_normalization": False, "force_brute_force": False,
    "enable_text_hybrid_search": False, "query_text": None,
}


def with_changes(**changes):
    r = dict(SEARCH_RECORD)
    r.update(changes)
    return r


@pytest.mark.parametrize("method, extra, expected", [
    ("search", (), SEARCH_RECORD),
    ("search_batch", (), SEARCH_RECORD),
    ("search_grouped", (), with_changes(expand_depth=2, min_score=f32(0.1))),
    ("search_with_context", (), with_changes(expand_depth=2, min_score=f32(0.1))),
    ("search_hybrid", ("some words",), with_changes(expand_depth=2, min_score=f32(0.1),
                                                    text_boost=f32((1 - f32(0.7)) * 3),
                                                    enable_text_hybrid_search=True, query_text="some words")),
    ("search_advanced", (), with_changes(expand_depth=2, min_score=f32(0.1), enable_advanced_pipeline=True)),
])
def test_each_method_builds_its_column_of_the_mapping(vt, method, extra, expected):
    got = vt.search_config(method, [0.0, 0.0], *extra)
    assert got == expected


def test_arguments_reach_their_fields(vt):
    got = vt.search_config("search_advanced", [0.0], top_k=7, recall_k=40, rerank_k=9, expand_depth=3,
                           min_score=-0.25, teleport_alpha=0.2, enable_advanced_pipeline=False,
                           enable_sparse_residual=True, fista_lambda=0.5, fista_threshold=0.7, enable_dpp=True,
                           dpp_quality_weight=2.0, enable_refractory_fatigue=True, enable_text_hybrid_search=True,
                           text_boost=2.5, custom_query_text="t", payload_filter={"a": 1}, force_brute_force=True,
                           expand_labels=("x", "y"), max_edges_per_node=4, min_edge_weight=0.5,
                           edge_direction="both")
    assert got == with_changes(top_k=7, recall_k=40, rerank_k=9, expand_depth=3, min_score=-0.25,
                               teleport_alpha=f32(0.2), enable_sparse_residual=True, fista_threshold=f32(0.7),
                               fista_lambda=0.5, enable_dpp=True, dpp_quality_weight=2.0,
                               enable_refractory_fatigue=True, enable_text_hybrid_search=True, text_boost=2.5,
                               query_text="t", payload_filter=True, force_brute_force=True,
                               expand_labels=["x", "y"], max_edges_per_node=4, min_edge_weight=0.5,
                               edge_direction=2)
    assert vt.search_config("search_advanced", [0.0], expand_labels=[])["expand_labels"] == []
    assert vt.search_config("search", [0.0], edge_direction="outgoing") == vt.search_config("search", [0.0])
    assert vt.search_config("search", [0.0], edge_direction="incoming")["edge_direction"] == 1


@pytest.mark.parametrize("alpha, boost", [
    (0.7, f32((1 - f32(0.7)) * 3)), (1.0, f32(0.3)), (0.95, f32(0.3)), (0.0, 3.0), (-1.0, 6.0),
    (float("nan"), f32(0.3)),
])
def test_text_boost_from_hybrid_alpha(vt, alpha, boost):
    got = vt.search_config("search_hybrid", [0.0], "q", hybrid_alpha=alpha)
    assert got["text_boost"] == boost
    assert (got["bm25_k1"], got["bm25_b"]) == (f32(1.2), 0.75)


# ---------------------------------------------------------------- errors and their order

def test_argument_and_engine_errors(db, db_path):
    q = [1.0, 0.0]
    cases = [
        # (call, exception class, text or None)
        (lambda: db.search(q, payload_filter={"a": {"$bogus": 1}}, edge_direction="sideways"), ValueError, None),
        (lambda: db.search("ab", edge_direction="sideways"), ValueError, "edge_direction 必须是 out / in / both"),
        (lambda: db.search("ab"), TypeError, None),
        (lambda: db.search(q, edge_direction=1), TypeError, "argument 'edge_direction'"),
        (lambda: db.search(q, payload_filter=[1]), TypeError, "argument 'payload_filter'"),
        (lambda: db.search(q, min_score=float("nan")), ValueError,
         "检索配置 min_score 必须是有限数值 (Search config min_score must be finite)"),
        (lambda: db.search_advanced(q, min_score=float("nan")), ValueError,
         "检索配置 min_score 必须是有限数值 (Search config min_score must be finite)"),
        (lambda: db.search_hybrid(q, "x", min_score=float("nan")), RuntimeError,
         "无效输入 (Invalid input): 检索配置 min_score 必须是有限数值 (Search config min_score must be finite)"),
        (lambda: db.search_grouped(q, min_score=float("nan")), RuntimeError,
         "无效输入 (Invalid input): 检索配置 min_score 必须是有限数值 (Search config min_score must be finite)"),
        (lambda: db.search(q, min_edge_weight=-0.5), ValueError,
         "min_edge_weight 不得为负数 (min_edge_weight must be non-negative)"),
        (lambda: db.search_hybrid(q, "x", hybrid_alpha=-2e38), RuntimeError,
         "检索配置 text_boost 必须是有限数值 (Search config text_boost must be finite)"),
        (lambda: db.search_advanced(q, teleport_alpha=float("inf")), ValueError,
         "检索配置 teleport_alpha 必须是有限数值 (Search config teleport_alpha must be finite)"),
        (lambda: db.search([1.0, 0.0, 0.0]), RuntimeError, "向量维度不匹配 (Vector dimension mismatch): 期望 2，实际 3"),
        (lambda: db.search([float("nan"), 0.0]), RuntimeError,
         "非法向量 (Invalid vector): 查询向量包含 NaN 或 Infinity (Query vector contains NaN or Infinity)"),
        (lambda: db.search_advanced(q, enable_dpp=1), TypeError, "argument 'enable_dpp'"),
        (lambda: db.search_advanced(q, expand_labels="related"), TypeError, "argument 'expand_labels'"),
        (lambda: db.search_hybrid(q), TypeError, "missing 1 required positional argument: 'query_text'"),
        (lambda: db.search_hybrid(q, 5), TypeError, "argument 'query_text'"),
        (lambda: db.search(q, top_k=-1), OverflowError, None),
    ]
    for call, cls, text in cases:
        with pytest.raises(cls) as e:
            call()
        if text is not None:
            assert text in str(e.value)
    # The bad filter comes before the bad direction, which comes before the str query.
    with pytest.raises(ValueError) as e:
        db.search(q, payload_filter={"a": {"$bogus": 1}}, edge_direction="sideways")
    assert "edge_direction" not in str(e.value)


def test_element_type_conversions(tmp_path):
    half = vizodozav.VizodozAV(str(tmp_path / "h.db"), dim=2, dtype="f16")
    half.insert([1.0, 0.0], None)
    with pytest.raises(RuntimeError, match="查询向量包含 NaN 或 Infinity"):
        half.search([1e6, 0.0])
    words = vizodozav.VizodozAV(str(tmp_path / "w.db"), dim=2, dtype="u64")
    words.insert([1, 2], None)
    with pytest.raises(OverflowError):
        words.search([-1, 2])
    assert ids(words.search([1, 2], min_score=-1.0)) == [1]


def test_fatigue_on_readers_and_closed_handles(db_path):
    w = vizodozav.VizodozAV(db_path, dim=2)
    w.insert([1.0, 0.0], None)
    w.close()
    r = vizodozav.VizodozAV(db_path, dim=2, access_mode="read_only")
    text = "ReadOnly/Immutable Reader 禁止启用进程本地 refractory fatigue"
    with pytest.raises(ValueError, match=text):
        r.search_advanced([1.0, 0.0], enable_refractory_fatigue=True)
    r.close()
    with pytest.raises(ValueError, match=text):
        r.search_advanced([1.0, 0.0], enable_refractory_fatigue=True)
    for call in (lambda: r.search([1.0, 0.0]), lambda: r.search_grouped([1.0, 0.0]),
                 lambda: r.search_hybrid([1.0, 0.0], "x")):
        with pytest.raises(RuntimeError, match=r"数据库已关闭 \(Database closed\)"):
            call()


# ---------------------------------------------------------------- results

def test_search_agrees_with_search_exact_without_expansion(db):
    for q in ([1.0, 0.0], [0.2, 0.9], [-1.0, 0.3]):
        got = db.search(q, top_k=4, min_score=-1.0)
        exact = db.search_exact(q, 4)
        assert ids(got) == ids(exact)
        assert [h.score for h in got] == pytest.approx([h.score for h in exact], abs=1e-6)
        assert got[0].payload == exact[0].payload


def test_huge_sizes_give_hits_not_aborts(db):
    big = 2 ** 64 - 1
    assert len(db.search([1.0, 0.0], top_k=big, recall_k=big, rerank_k=big, min_score=-1.0)) == 6
    assert len(db.search([1.0, 0.0], top_k=0, min_score=-1.0)) == 1  # raised to 1
    assert len(db.search_exact([1.0, 0.0], big)) == 6
    assert len(db.search_advanced([1.0, 0.0], top_k=big, recall_k=big, rerank_k=big, expand_depth=3,
                                  min_score=-1.0, enable_dpp=True)) == 6


def test_search_hybrid_text(db):
    q = [1.0, 0.0]
    vector_only = db.search_advanced(q, top_k=3, expand_depth=0, min_score=-1.0, enable_advanced_pipeline=False)
    none_matched = db.search_hybrid(q, "zzz", top_k=3, expand_depth=0, min_score=-1.0)
    assert ids(none_matched) == ids(vector_only)
    assert [h.score for h in none_matched] == [h.score for h in vector_only]
    db.index_text(6, "a rare word")
    db.build_text_index()
    lifted = db.search_hybrid(q, "rare", top_k=3, expand_depth=0, min_score=-1.0)
    assert 6 in ids(lifted) and 6 not in ids(vector_only)


def test_indexed_text_is_found_by_the_next_search_without_a_rebuild(db_path):
    """index_text feeds the next search_hybrid at once (it used to wait for build_text_index on a fresh
    database), with the very scores a rebuild gives."""
    q = [1.0, 0.0]

    def run(d):
        return [(h.id, h.score) for h in d.search_hybrid(q, "rare words", top_k=3, expand_depth=0, min_score=-1.0)]

    live = vizodozav.VizodozAV(db_path, dim=2)
    for i in range(1, 7):
        a = math.radians((i - 1) * 15)
        live.insert([math.cos(a), math.sin(a)], {"i": i})
    vector_only = run(live)
    steps = [(6, "a rare word"), (5, "words words"), (6, "nothing here"), (4, "rare")]
    for n, (node, text) in enumerate(steps):
        live.index_text(node, text)
        found = run(live)
        assert found != vector_only
        live.build_text_index()
        assert run(live) == found, n
    assert 6 in [i for i, _ in run(live)]
    live.close()


def test_search_grouped_lists(db):
    q = [1.0, 0.0]
    flat = db.search_grouped(q, top_k=3, expand_depth=0, min_score=-1.0)
    assert flat.graph_hits == [] and ids(flat.semantic_hits) == [1, 2, 3]
    grouped = db.search_grouped(q, top_k=2, rerank_k=2, expand_depth=2, min_score=-1.0)
    assert ids(grouped.semantic_hits) == [1, 2]
    assert set(ids(grouped.graph_hits)) == {5, 6}
    assert not set(ids(grouped.graph_hits)) & {1, 2}
    filtered = db.search_grouped(q, top_k=2, rerank_k=2, expand_depth=2, min_score=-1.0,
                                 payload_filter={"even": True})
    assert ids(filtered.semantic_hits) == [2, 4]  # seeds pass the filter too
    assert ids(filtered.graph_hits) == [6]
    for g in (flat, grouped, filtered):
        assert len(g.semantic_hits) <= 3 and len(g.graph_hits) <= 3


def test_search_advanced_labels_and_switches(db):
    q = [1.0, 0.0]
    # min_score 0.9 keeps seeds 1 and 2; 5 and 6 are reachable only over edges.
    none = db.search_advanced(q, top_k=6, expand_depth=2, min_score=0.9, expand_labels=[])
    every = db.search_advanced(q, top_k=6, expand_depth=2, min_score=0.9, expand_labels=None)
    assert set(ids(none)) == {1, 2}
    assert set(ids(every)) == {1, 2, 5, 6}
    assert db.search_advanced(q, teleport_alpha=5.0)  # clamped, accepted


def test_recall_against_exact_on_the_graph_index_route(tmp_path):
    np = pytest.importorskip("numpy")
    rng = np.random.default_rng(5)
    centres = rng.normal(size=(100, 128)).astype(np.float32)
    data = centres[rng.integers(0, 100, 20000)] + rng.normal(size=(20000, 128)).astype(np.float32)
    queries = centres[rng.integers(0, 100, 50)] + rng.normal(size=(50, 128)).astype(np.float32)
    d = vizodozav.VizodozAV(str(tmp_path / "r.db"), dim=128)
    d.batch_insert(data.tolist(), [None] * len(data))
    total = 0.0
    for q in queries.tolist():
        got = ids(d.search(q, top_k=10, min_score=-1.0))
        truth = ids(d.search_exact(q, 10))
        total += len(set(got) & set(truth)) / 10
    assert total / len(queries) >= 0.95
    d.close()


def test_parallel_searches_match_serial_results(db):
    queries = [[math.cos(t / 10), math.sin(t / 10)] for t in range(40)]
    serial = [ids(db.search(q, top_k=3, min_score=-1.0, expand_depth=1)) for q in queries]
    results = [None] * 4
    errors = []

    def worker(k):
        try:
            results[k] = [ids(db.search(q, top_k=3, min_score=-1.0, expand_depth=1)) for q in queries]
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert results == [serial] * 4


# ---------------------------------------------------------------- expand_depth of any size

DEPTH_CALLS = {
    "search": lambda d, q, depth: d.search(q, top_k=6, expand_depth=depth, min_score=-1.0),
    "search_advanced": lambda d, q, depth: d.search_advanced(q, top_k=6, expand_depth=depth, min_score=-1.0),
    "search_grouped": lambda d, q, depth: (lambda g: g.semantic_hits + g.graph_hits)(
        d.search_grouped(q, top_k=6, expand_depth=depth, min_score=-1.0)),
    "search_hybrid": lambda d, q, depth: d.search_hybrid(q, "alpha", top_k=6, expand_depth=depth, min_score=-1.0),
    "search_with_context": lambda d, q, depth: d.search_with_context(q, top_k=6, expand_depth=depth,
                                                                    min_score=-1.0)[0],
    "search_batch": lambda d, q, depth: d.search_batch([q], top_k=6, expand_depth=depth, min_score=-1.0)[0],
}


@pytest.mark.parametrize("method", list(DEPTH_CALLS))
def test_any_expand_depth_returns(db, method):
    """The expansion ends once its levels only repeat (it used to walk every level: 2^64-1 never returned);
    the hits are those of walking every level, so depths where activation dies out all agree."""
    call = DEPTH_CALLS[method]
    q = [1.0, 0.0]
    db.index_text(5, "alpha")
    # On the fixture graph activation keeps circulating: any depth ends, with finite scores.
    for depth in (2**64 - 1, 10**12, 10**6):
        hits = call(db, q, depth)
        assert hits and all(math.isfinite(h.score) for h in hits)
    assert [h.id for h in call(db, q, 2**64 - 1)] == [h.id for h in call(db, q, 2**64 - 2)]
    # An inhibiting edge ends the spreading: every depth from the first one on gives the same hits.
    db.unlink(1, 5)
    db.unlink(2, 6)
    for src in range(1, 7):
        for dst in range(1, 7):
            if src != dst:
                db.link(src, dst, "inhibition", 1.0)
    first = [(h.id, h.score) for h in call(db, q, 1)]
    for depth in (2, 3, 1000, 2**64 - 1):
        assert [(h.id, h.score) for h in call(db, q, depth)] == first, depth


@pytest.mark.parametrize("method", list(DEPTH_CALLS))
def test_any_expand_depth_returns_on_a_long_ring(db_path, method):
    """On a ring of 100 nodes the frontier repeats only every 100 levels (more than the levels it used to
    look back over: 2^64-1 never returned); one unit goes round until f32 stops counting on every node."""
    d = vizodozav.VizodozAV(db_path, dim=2)
    for i in range(1, 101):
        d.insert_with_id(i, [1.0, 0.0], None)
    for i in range(1, 101):
        d.link(i, i % 100 + 1, "next")

    class OneSeed:
        def on_pre_graph_expand(self, hits, ctx):
            return [{"id": 1, "score": 1.0, "payload": None}]

    d.set_hook(OneSeed())
    scores = [h.score for h in DEPTH_CALLS[method](d, [1.0, 0.0], 2**64 - 1)]
    if method == "search_grouped":
        assert scores.pop(0) == 1.0  # the seed as the expansion was given it
    assert len(scores) == 6 and set(scores) == {16777216.0}


def test_hits_are_left_to_the_cycle_collector_only_when_their_payload_could_lead_back(db_path):
    import gc

    d = vizodozav.VizodozAV(db_path, dim=2)
    payloads = [None, 7, -1.5, "text", True, {"a": 1}, [1, 2], {}]
    for i, p in enumerate(payloads):
        a = math.radians(i * 5)
        d.insert([math.cos(a), math.sin(a)], p)
    for method in (d.search, d.search_advanced):
        hits = method([1.0, 0.0], top_k=len(payloads), min_score=-1.0, expand_depth=0)
        assert sorted(ids(hits)) == list(range(1, len(payloads) + 1))
        for h in hits:
            assert h.payload == payloads[h.id - 1]
            assert gc.is_tracked(h) == isinstance(h.payload, (dict, list)), h.payload
    # A cycle through a container payload is still found and freed.
    hit = next(h for h in d.search([1.0, 0.0], top_k=8, min_score=-1.0) if isinstance(h.payload, dict))
    hit.payload["self"] = hit
    del hit, hits, h
    gc.collect()
    assert not any(type(o).__name__ == "SearchHit" for o in gc.get_objects())
    d.close()


def test_hits_carry_payloads_as_a_store_without_payloads_gains_and_loses_them(db_path):
    # A store whose payloads are all null hands its hits null payloads without looking them up; every
    # change below must still show in the next search, by each search call, and after a reopen.
    d = vizodozav.VizodozAV(db_path, dim=2)
    for i in range(1, 9):
        a = math.radians(i * 10)
        d.insert([math.cos(a), math.sin(a)], None)
    q = [math.cos(math.radians(30)), math.sin(math.radians(30))]  # node 3's direction

    def payloads(db):
        single = {h.id: h.payload for h in db.search(q, top_k=8, min_score=-1.0)}
        batch = {h.id: h.payload for h in db.search_batch([q, q], top_k=8, min_score=-1.0)[1]}
        assert single == batch
        return single

    assert payloads(d) == {i: None for i in range(1, 9)}
    steps = [
        (lambda: d.update_payload(3, {"x": 1}), {3: {"x": 1}}),
        (lambda: d.update_payload(5, [1, 2]), {3: {"x": 1}, 5: [1, 2]}),
        (lambda: d.update_payload(3, None), {5: [1, 2]}),
        (lambda: d.delete(5), {}),
        (lambda: d.update_payload(4, 0), {4: 0}),
    ]
    for change, valued in steps:
        change()
        got = payloads(d)
        assert {i: p for i, p in got.items() if p is not None} == valued
    d.close()
    d = vizodozav.VizodozAV(db_path, dim=2)
    assert {i: p for i, p in payloads(d).items() if p is not None} == {4: 0}
    d.update_payload(4, None)
    assert all(p is None for p in payloads(d).values())
    d.close()


def test_vectors_written_after_the_index_is_built_are_found_by_their_own_vector(db_path):
    # Once the graph index exists, inserts, vector updates and transaction inserts go into it one by one.
    # A vector unlike everything stored (here: outside the quadrant every other vector lies in) must still
    # be the first hit of a search for itself, as the exact search says it is. Before, about two in five
    # were not found at all.
    np = pytest.importorskip("numpy")
    rng = np.random.default_rng(1)
    d = vizodozav.VizodozAV(db_path, dim=4)
    d.batch_insert(rng.random((10000, 4), dtype=np.float32), [None] * 10000)
    d.search([0.5, 0.5, 0.5, 0.5], top_k=5)  # builds the index
    far = (rng.normal(size=(40, 4)) * 9).astype(np.float32)

    def first_hit(v):
        hits = d.search(v, top_k=5, min_score=-1.0)
        return hits[0].id if hits else None

    # The index is built on several threads, so its graph, and which rare vector a narrow search misses,
    # changes from run to run: the test bounds how many are missed rather than naming them.
    written, missed_at_once = [], []
    for v in far[:20]:
        node = d.insert(v, None)
        assert node == d.search_exact(v, 1)[0].id
        if first_hit(v) != node:
            missed_at_once.append(node)
        written.append((node, v))
    for node, v in zip(range(1, 11), far[20:30]):
        d.update_vector(v, node)
        if first_hit(v) != node:
            missed_at_once.append(node)
        written.append((node, v))
    assert len(missed_at_once) <= 2, missed_at_once
    tx = d.transaction()
    for v in far[30:]:
        tx.insert(v, None)
    written += list(zip(tx.commit(), far[30:]))
    # Later writes re-link the graph around earlier ones; a rare one may fall off a narrow search's path
    # again (a wider search still finds it). Three of these vectors point almost the same way, far from
    # everything else: about one build in eighty leaves that group where only a walk over a tenth of the
    # store reaches it.
    missed = [node for node, v in written if first_hit(v) != node]
    assert len(missed) <= 6, missed
    for node in missed:
        v = dict(written)[node]
        assert d.search(v, top_k=5, recall_k=1024, min_score=-1.0)[0].id == node
    d.close()


def test_u64_pipeline_searches_score_the_words_given(db_path):
    # Words above 2**24 used to pass through 32-bit floats on their way to the scan, losing their low bits:
    # a search for a stored vector scored it far below 64 bits per word and ranked other nodes by a query
    # nobody gave. A hook that leaves the query as it is must not change it either.
    np = pytest.importorskip("numpy")
    rng = np.random.default_rng(7)
    words = [[int(w) for w in rng.integers(0, 2 ** 64, size=4, dtype=np.uint64)] for _ in range(40)]
    d = vizodozav.VizodozAV(db_path, dim=4, dtype="u64")
    d.batch_insert(words, [None] * len(words))

    class Keep:
        def on_pre_search(self, query, ctx):
            return None

    for hook in (None, Keep()):
        if hook is not None:
            d.set_hook(hook)
        for q in (words[9], words[30]):
            exact = [(h.id, h.score) for h in d.search_exact(q, 6)]
            assert exact[0][1] == 64 * 4
            assert [(h.id, h.score) for h in d.search(q, top_k=6, min_score=0.0)] == exact
            assert [(h.id, h.score) for h in d.search_advanced(q, top_k=6, expand_depth=0, min_score=0.0,
                                                               force_brute_force=True)] == exact
            assert [(h.id, h.score) for h in d.search_batch([q], top_k=6, min_score=0.0)[0]] == exact
            assert [(h.id, h.score) for h in
                    d.search_grouped(q, top_k=6, expand_depth=0, min_score=0.0).semantic_hits] == exact
    d.close()


def test_u64_searches_rank_by_equal_bits_with_a_graph_index_too(db_path):
    # From 10000 nodes on, the first search builds the graph index. Its route scored u64 words as cosines
    # of 32-bit floats, whose squared norms overflow for words in the upper half of the range: a search for
    # a stored vector returned other nodes with score 0.0 and not the vector itself, while a store one node
    # smaller ranked by equal bits as search_exact does.
    np = pytest.importorskip("numpy")
    rng = np.random.default_rng(11)
    words = rng.integers(0, 2 ** 64, size=(10000, 4), dtype=np.uint64)
    d = vizodozav.VizodozAV(db_path, dim=4, dtype="u64")
    d.batch_insert([[int(w) for w in row] for row in words], [None] * len(words))
    d.search([int(w) for w in words[0]], top_k=1)  # builds the index
    d.flush()
    assert d.storage_info()["sidecars"][".duroro"]
    for row in (5, 500, 7000):
        q = [int(w) for w in words[row]]
        exact = [(h.id, h.score) for h in d.search_exact(q, 5)]
        assert exact[0] == (row + 1, 64.0 * 4)
        assert [(h.id, h.score) for h in d.search(q, top_k=5, min_score=0.0)] == exact
        assert [(h.id, h.score) for h in d.search_batch([q], top_k=5, min_score=0.0)[0]] == exact
        assert [(h.id, h.score) for h in d.search_grouped(q, top_k=5, expand_depth=0, min_score=0.0)
                .semantic_hits] == exact
    d.close()


def test_diversity_fills_top_k_when_scores_are_large(db_path):
    # Quality is score ** dpp_quality_weight: equal-bit scores of u64 stores (and large activations) above
    # about 85 overflow its square at weight 10. The infinite gains turned the rest into NaN and the
    # selection ended after one pick, so top_k=5 out of 32 candidates gave a single hit.
    np = pytest.importorskip("numpy")
    rng = np.random.default_rng(0)
    d = vizodozav.VizodozAV(db_path, dim=2, dtype="u64")
    words = [[int(w) for w in rng.integers(0, 2 ** 40, size=2, dtype=np.uint64)] for _ in range(40)]
    d.batch_insert(words, [None] * len(words))
    plain = d.search_advanced(words[0], top_k=15, expand_depth=0, min_score=-1.0)
    for weight in (1.0, 10.0):
        hits = d.search_advanced(words[0], top_k=5, expand_depth=0, min_score=-1.0, enable_dpp=True,
                                 dpp_quality_weight=weight)
        assert len(hits) == 5 and len(set(ids(hits))) == 5
        assert hits[0].id == 1 and set(ids(hits)) <= set(ids(plain))
        assert [h.score for h in hits] == sorted((h.score for h in hits), reverse=True)
    d.close()


W63 = 2 ** 63


# Per case: element type, four near copies of one direction (the best hits), one other direction scoring a
# little lower, and the query. The vectors of the last two cases have lengths whose squares pass the largest
# float: every full-range u64 word converted to a float is about 1e19.
DIVERSE_CASES = {
    "f32": ("f32", [[1.0, 0.01 * k] for k in range(4)], [0.8, 0.6], [1.0, 0.0]),
    "f32 long": ("f32", [[1e20, 1e18 * k] for k in range(4)], [0.8e20, 0.6e20], [1.0, 0.0]),
    "u64 full words": ("u64", [[W63] * 3 + [W63 + k] for k in range(4)], [W63] * 3 + [2 ** 62], [W63] * 4),
}


@pytest.mark.parametrize("case", sorted(DIVERSE_CASES))
def test_diversity_sees_the_directions_of_long_vectors(db_path, case):
    # Diversity compares the hits' directions: unit vectors taken by dividing by the length. A length whose
    # square overflowed the float range came out infinite, every unit vector 0, every pair looked unrelated,
    # and the selection became the plain cut by score (a second near copy instead of the other direction).
    dtype, copies, other, query = DIVERSE_CASES[case]
    d = vizodozav.VizodozAV(db_path, dim=len(query), dtype=dtype)
    for v in copies:
        d.insert(v, {"kind": "copy"})
    d.insert(other, {"kind": "other"})
    plain = d.search_advanced(query, top_k=2, expand_depth=0, min_score=-1.0)
    assert [h.payload["kind"] for h in plain] == ["copy", "copy"]
    hits = d.search_advanced(query, top_k=2, expand_depth=0, min_score=-1.0, enable_dpp=True)
    assert [h.payload["kind"] for h in hits] == ["copy", "other"]
    assert hits[0].id == plain[0].id
    d.close()


@pytest.mark.parametrize("scale", [1e-25, 1e25])
def test_graph_index_finds_vectors_of_any_length(db_path, scale):
    # The index's build and walk rank by float dot products scaled by reciprocal norms afterwards. For a
    # store whose vectors all have components near 1e-25 (or 1e25) every such product underflowed to 0 (or
    # overflowed): the graph linked and the walk ranked at random, and a search for a stored vector found
    # about one in ten of the exact search's hits. The cosines themselves do not depend on the length.
    np = pytest.importorskip("numpy")
    rng = np.random.default_rng(3)
    vectors = (rng.standard_normal((10500, 16)) * scale).astype(np.float32)
    d = vizodozav.VizodozAV(db_path, dim=16)
    d.batch_insert(vectors[:10000], [None] * 10000)
    d.search(vectors[0], top_k=1)  # builds the index
    d.batch_insert(vectors[10000:], [None] * 500)  # linked into the built index one by one

    def recall():
        found = 0
        for row in list(range(10)) + list(range(10000, 10010)):
            got = d.search(vectors[row], top_k=10, min_score=-1.0)
            truth = d.search_exact(vectors[row], 10)
            assert truth[0].id == row + 1
            found += len(set(ids(got)) & set(ids(truth)))
        return found / 200

    assert recall() >= 0.9
    d.close()
    d = vizodozav.VizodozAV(db_path, dim=16, access_mode="read_only")
    assert recall() >= 0.9
    d.close()


@pytest.mark.parametrize("direction", ["in", "both"])
def test_expansion_into_the_targets_of_a_hub_matches_the_reversed_graph(tmp_path, direction):
    """Expanding along incoming edges reaches the hub's targets through the hub's long out-list; the hits
    must be those of the same expansion along out-edges of the reversed graph (where each target holds
    its edges to the hub itself, several labels and weights per pair, in the same order)."""
    import random

    rnd = random.Random(3)
    vectors = [[rnd.uniform(-1, 1) for _ in range(3)] for _ in range(150)]
    edges = [(1, t, label, rnd.choice([0.5, 1.0, 2.0, -1.5]))
             for t in range(2, 151) for label in rnd.sample(["a", "b", "c"], rnd.randrange(1, 4))]
    edges += [(rnd.randrange(2, 151), rnd.randrange(2, 151), "d", 1.0) for _ in range(40)]

    def answers(path, reverse, wanted):
        d = vizodozav.VizodozAV(str(tmp_path / path), dim=3)
        for i, v in enumerate(vectors, 1):
            d.insert_with_id(i, v, {})
        for s, t, label, w in edges:
            if reverse and s == 1:
                d.link(t, s, label, w)
            elif not reverse:
                d.link(s, t, label, w)
        if reverse:  # the other edges keep their way, and are walked against it as before
            for s, t, label, w in edges[-40:]:
                d.link(t, s, label, w)
        out = []
        for q in vectors[:6]:
            for depth in (1, 2, 3):
                out.append([(h.id, h.score) for h in d.search_advanced(
                    q, top_k=20, expand_depth=depth, min_score=-1.0, force_brute_force=True,
                    enable_advanced_pipeline=False, edge_direction=wanted)])
        d.close()
        return out

    flipped = {"in": "out", "both": "both"}[direction]
    assert answers("hub", False, direction) == answers("reversed", True, flipped)
