"""vizodozav's Python search against hnswlib, faiss-cpu and usearch on the same data, in one run.

Data: N clustered 128-d f32 vectors (100 seeded Gaussian clusters) and 1,000 held-out queries; the truth is
an exact cosine top-10 (numpy). Each engine builds and answers in its own child process, which reports its
build time, its resident-memory growth per vector and a recall@10 / queries-per-second curve of single
queries on one Python thread:
  - vizodozav: batch_insert, then the first search builds the graph index (counted in the build time);
    search(q, top_k=10, recall_k=R, expand_depth=0, min_score=-1.0) for R from 10 to 256;
  - hnswlib: cosine, M 16, ef_construction 200, ef swept;
  - faiss IndexHNSWFlat: inner product on normalised vectors, M 32, efSearch swept;
  - usearch: cosine, expansion_search swept.
The summary gives each engine's rate at its smallest setting reaching recall@10 0.95 and vizodozav's ratio
to hnswlib there. Peers are benchmark-only (`scripts/setup.sh --bench`); a missing one is skipped.

Usage: python3 bench/search_vs_peers.py [--sizes 10000,30000,100000] [--queries 1000]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

DIM = 128
CLUSTERS = 100


def make_data(n, nq, seed=11):
    rng = np.random.default_rng(seed)
    centres = rng.normal(size=(CLUSTERS, DIM)).astype(np.float32)
    pick = rng.integers(0, CLUSTERS, n + nq)
    pts = centres[pick] + rng.normal(scale=0.8, size=(n + nq, DIM)).astype(np.float32)
    return pts[:n], pts[n:]


def truth_top10(data, queries):
    dn = data / np.linalg.norm(data, axis=1, keepdims=True)
    qn = queries / np.linalg.norm(queries, axis=1, keepdims=True)
    out = []
    for start in range(0, len(qn), 100):
        s = qn[start:start + 100] @ dn.T
        out.extend(np.argsort(-s, axis=1, kind="stable")[:, :10].tolist())
    return out


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


CHILD = r'''
import json, os, sys, tempfile, time
import numpy as np
engine, data_file, query_file, truth_file = sys.argv[1:5]
data = np.load(data_file); queries = np.load(query_file); truth = json.load(open(truth_file))
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
def recall(got):
    return sum(len(set(g[:10]) & set(t)) / 10 for g, t in zip(got, truth)) / len(truth)
qs = queries.tolist()
curve = []
r0 = rss(); t0 = time.perf_counter()
if engine == "vizodozav":
    import vizodozav
    db = vizodozav.VizodozAV(os.path.join(tempfile.mkdtemp(), "b.db"), dim=data.shape[1])
    db.batch_insert(data.tolist(), [None] * len(data))
    db.search(qs[0], top_k=10, min_score=-1.0)  # builds the graph index
    build = time.perf_counter() - t0
    for r in (10, 16, 24, 32, 48, 64, 96, 128, 192, 256):
        t = time.perf_counter()
        got = [[h.id - 1 for h in db.search(q, top_k=10, recall_k=r, expand_depth=0, min_score=-1.0)] for q in qs]
        curve.append(("recall_k %d" % r, recall(got), len(qs) / (time.perf_counter() - t)))
elif engine == "hnswlib":
    import hnswlib
    idx = hnswlib.Index(space="cosine", dim=data.shape[1])
    idx.init_index(max_elements=len(data), M=16, ef_construction=200)
    idx.add_items(data, np.arange(len(data)))
    build = time.perf_counter() - t0
    idx.set_num_threads(1)
    for ef in (10, 16, 24, 32, 48, 64, 96, 128, 192, 256):
        idx.set_ef(ef)
        t = time.perf_counter()
        got = [idx.knn_query(q, k=10)[0][0].tolist() for q in queries]
        curve.append(("ef %d" % ef, recall(got), len(qs) / (time.perf_counter() - t)))
elif engine == "faiss":
    import faiss
    dn = data / np.linalg.norm(data, axis=1, keepdims=True)
    qn = (queries / np.linalg.norm(queries, axis=1, keepdims=True)).astype(np.float32)
    idx = faiss.IndexHNSWFlat(data.shape[1], 32, faiss.METRIC_INNER_PRODUCT)
    idx.add(dn.astype(np.float32))
    build = time.perf_counter() - t0
    faiss.omp_set_num_threads(1)
    for ef in (10, 16, 24, 32, 48, 64, 96, 128, 192, 256):
        idx.hnsw.efSearch = ef
        t = time.perf_counter()
        got = [idx.search(qn[i:i + 1], 10)[1][0].tolist() for i in range(len(qn))]
        curve.append(("efSearch %d" % ef, recall(got), len(qs) / (time.perf_counter() - t)))
elif engine == "usearch":
    from usearch.index import Index
    idx = Index(ndim=data.shape[1], metric="cos")
    idx.add(np.arange(len(data)), data)
    build = time.perf_counter() - t0
    for ef in (10, 16, 24, 32, 48, 64, 96, 128, 192, 256):
        idx.expansion_search = ef
        t = time.perf_counter()
        got = [idx.search(q, 10).keys.tolist() for q in queries]
        curve.append(("expansion %d" % ef, recall(got), len(qs) / (time.perf_counter() - t)))
print(json.dumps({"build": build, "bytes_per_vector": (rss() - r0) / len(data), "curve": curve}))
'''


def run_engine(engine, files):
    r = subprocess.run([sys.executable, "-c", CHILD, engine, *files], capture_output=True, text=True)
    if r.returncode != 0:
        tail = r.stderr.strip().splitlines()[-1:] or ["?"]
        print(f"  {engine}: skipped ({tail[0]})")
        return None
    return json.loads(r.stdout)


def at_target(curve, target=0.95):
    for setting, rec, qps in curve:
        if rec >= target:
            return setting, rec, qps
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="100000")
    ap.add_argument("--queries", type=int, default=1000)
    args = ap.parse_args()
    for n in [int(s) for s in args.sizes.split(",")]:
        data, queries = make_data(n, args.queries)
        truth = truth_top10(data, queries)
        with tempfile.TemporaryDirectory() as d:
            files = [os.path.join(d, "data.npy"), os.path.join(d, "queries.npy"), os.path.join(d, "truth.json")]
            np.save(files[0], data)
            np.save(files[1], queries)
            with open(files[2], "w") as f:
                json.dump(truth, f)
            print(f"\n## {n} x {DIM} f32, {args.queries} queries, one Python thread")
            results = {}
            for engine in ("vizodozav", "hnswlib", "faiss", "usearch"):
                res = run_engine(engine, files)
                if res is None:
                    continue
                results[engine] = res
                print(f"\n{engine}: build {res['build']:.2f} s, {res['bytes_per_vector']:.0f} bytes per vector")
                print("| setting | recall@10 | QPS |\n|---|---|---|")
                for setting, rec, qps in res["curve"]:
                    print(f"| {setting} | {rec:.4f} | {qps:.0f} |")
            print("\nAt recall@10 >= 0.95:")
            for engine, res in results.items():
                hit = at_target(res["curve"])
                print(f"  {engine}: " + (f"{hit[0]}, recall {hit[1]:.4f}, {hit[2]:.0f} QPS" if hit else "not reached"))
            ours = results.get("vizodozav") and at_target(results["vizodozav"]["curve"])
            peer = results.get("hnswlib") and at_target(results["hnswlib"]["curve"])
            if ours and peer:
                print(f"  ratio vizodozav / hnswlib: {ours[2] / peer[2]:.2f}")


if __name__ == "__main__":
    main()
