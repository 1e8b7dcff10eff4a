"""The graph vector index against faiss-cpu's HNSW and usearch, on the data duroro_bench dumped.

Run `duroro_bench --dump DIR ...` first: it writes, per size n, DIR/n<n>.data.f32, .queries.f32, .truth.u64
(exact cosine top-10 ids, id = row + 1) and .json (sizes, threads and DuROro's QPS at recall 0.95). This
script builds each installed peer with M 16 and ef_construction 128 (inner product on unit vectors = cosine)
with the same build threads, runs a recall/QPS curve at 1 and at T query threads, reads off the QPS at recall
0.95 the same way duroro_bench does (log QPS interpolated linearly in recall between the two bracketing
points) and prints DuROro's ratio against each. Peers are benchmark-only: `scripts/setup.sh --bench`
installs them; a missing one is reported and skipped.

Usage: python bench/duroro_peers.py DIR [--sizes 100000,1000000]
"""

import argparse
import glob
import json
import math
import os
import time

import numpy as np

EFS = [10, 16, 24, 32, 48, 64, 96, 128, 256]
REPEATS = 3


def recall_at_10(got, truth):
    hits = 0
    for g, t in zip(got, truth):
        hits += len(set(int(x) for x in g[:10]) & set(int(x) for x in t))
    return hits / truth.size


def qps_at(curve, target=0.95):
    """curve: [(recall, qps)] by growing effort; None when the target is never reached."""
    if not curve:
        return None
    if curve[0][0] >= target:
        return curve[0][1]
    for (ra, qa), (rb, qb) in zip(curve, curve[1:]):
        if ra < target <= rb:
            f = (target - ra) / (rb - ra)
            return math.exp(math.log(qa) + f * (math.log(qb) - math.log(qa)))
    return None


def best_qps(nq, run, threads):
    """Best of REPEATS passes. One thread is timed by the processor time of the process, as duroro_bench
    times its one-thread passes, so that a machine shared with other work counts against no index."""
    clock = time.process_time if threads == 1 else time.perf_counter
    best = float("inf")
    for _ in range(REPEATS):
        t = clock()
        run()
        best = min(best, clock() - t)
    return nq / best


def unit(x):
    norms = np.linalg.norm(x, axis=1, keepdims=True)
    norms[norms == 0] = 1
    return np.ascontiguousarray(x / norms, dtype=np.float32)


def race_faiss(data, queries, truth, threads, qthreads):
    import faiss

    dim = data.shape[1]
    faiss.omp_set_num_threads(threads)
    index = faiss.IndexHNSWFlat(dim, 16, faiss.METRIC_INNER_PRODUCT)
    index.hnsw.efConstruction = 128
    t = time.perf_counter()
    index.add(data)
    build = time.perf_counter() - t
    curves = {}
    for nt in (1, qthreads):
        faiss.omp_set_num_threads(nt)
        curve = []
        for ef in EFS:
            index.hnsw.efSearch = ef
            out = {}

            def run():
                out["ids"] = index.search(queries, 10)[1]

            qps = best_qps(len(queries), run, nt)
            curve.append((recall_at_10(out["ids"] + 1, truth), qps))
        curves[nt] = curve
    return build, curves


def race_usearch(data, queries, truth, threads, qthreads):
    from usearch.index import Index

    dim = data.shape[1]
    index = Index(ndim=dim, metric="ip", dtype="f32", connectivity=16, expansion_add=128)
    keys = np.arange(1, len(data) + 1, dtype=np.uint64)
    t = time.perf_counter()
    index.add(keys, data, threads=threads)
    build = time.perf_counter() - t
    curves = {}
    for nt in (1, qthreads):
        curve = []
        for ef in EFS:
            index.expansion_search = ef
            out = {}

            def run():
                out["ids"] = index.search(queries, 10, threads=nt).keys

            qps = best_qps(len(queries), run, nt)
            curve.append((recall_at_10(out["ids"], truth), qps))
        curves[nt] = curve
    return build, curves


def fmt(v, f="{:.0f}"):
    return "not reached" if v is None else f.format(v)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("--sizes", default="")
    args = ap.parse_args()
    metas = sorted(glob.glob(os.path.join(args.dir, "n*.json")), key=lambda p: int(os.path.basename(p)[1:-5]))
    wanted = {int(s) for s in args.sizes.split(",") if s}
    for path in metas:
        meta = json.load(open(path))
        n, dim, nq = meta["n"], meta["dim"], meta["queries"]
        if wanted and n not in wanted:
            continue
        base = path[: -len(".json")]
        data = unit(np.fromfile(base + ".data.f32", dtype=np.float32).reshape(n, dim))
        queries = unit(np.fromfile(base + ".queries.f32", dtype=np.float32).reshape(nq, dim))
        truth = np.fromfile(base + ".truth.u64", dtype=np.uint64).reshape(nq, 10)
        threads, qt = meta["threads"], meta["query_threads"]
        print(f"\n## {n} vectors of {dim} dimensions, {nq} queries; {threads} build threads, 1 and {qt} query threads")
        print(f"DuROro: build {meta['duroro_build_s']:.2f} s; QPS at recall 0.95: "
              f"{meta['duroro_qps_1']:.0f} (1 thread), {meta['duroro_qps_t']:.0f} ({qt} threads)")
        for name, race in (("faiss-cpu IndexHNSWFlat", race_faiss), ("usearch", race_usearch)):
            try:
                build, curves = race(data, queries, truth, threads, qt)
            except ImportError:
                print(f"{name}: not installed (scripts/setup.sh --bench installs it)")
                continue
            print(f"\n| {name} | recall@10 | QPS (1 thread) | QPS ({qt} threads) |\n|---|---|---|---|")
            for ef, (r1, q1), (_, qtq) in zip(EFS, curves[1], curves[qt]):
                print(f"| ef={ef} | {r1:.4f} | {q1:.0f} | {qtq:.0f} |")
            p1, pt = qps_at(curves[1]), qps_at(curves[qt])
            r1 = meta["duroro_qps_1"] / p1 if p1 and meta["duroro_qps_1"] else None
            rt = meta["duroro_qps_t"] / pt if pt and meta["duroro_qps_t"] else None
            print(f"{name}: build {build:.2f} s ({threads} threads); QPS at recall 0.95: {fmt(p1)} (1 thread), "
                  f"{fmt(pt)} ({qt} threads)")
            print(f"size {n}: QPS ratio DuROro / {name} at recall 0.95: {fmt(r1, '{:.3f}')} (1 query thread), "
                  f"{fmt(rt, '{:.3f}')} ({qt} query threads); build time ratio "
                  f"{meta['duroro_build_s'] / build:.2f}")


if __name__ == "__main__":
    main()
