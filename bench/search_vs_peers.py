"""vizodozav's Python search against hnswlib, faiss-cpu and usearch on the same data, in one run.

Data: N clustered 128-d f32 vectors (seeded Gaussian clusters, one per 1,000 points by default) and 1,000
held-out queries; the truth is an exact cosine top-10 (numpy). Each engine builds and answers in its own
child process, which reports its build time, its resident-memory growth per vector after the first search,
a recall@10 / queries-per-second curve of single queries on one Python thread (timed by that thread's
processor time, so that a busy machine does not skew it), and then, at its smallest
setting reaching recall@10 0.95 (or its best one):
  - threads: the queries as one batch on 1 and on --threads threads (ours: search_batch with that
    parallelism, and as many Python threads each calling search()), with the processors kept busy
    (process CPU time / wall time); these are timed by the wall clock (the run of median time of five)
    and need an idle machine;
  - self-search: --self stored vectors (seeded sample) searched with their own vector at a wide setting
    (ours recall_k 512, peers ef 512); the count of those not among their own top 10;
  - ours only: the time of the first close (which saves what the inserts logged) and of a close after a
    reopen and one search.
  - vizodozav: batch_insert, then the first search builds the graph index (counted in the build time);
    search(q, top_k=10, recall_k=R, expand_depth=0, min_score=-1.0) for R from 10 to 256;
  - hnswlib: cosine, M 16, ef_construction 200, ef swept;
  - faiss IndexHNSWFlat: inner product on normalised vectors, M 32, efSearch swept;
  - usearch: cosine, expansion_search swept.
The summary gives each engine's rate at its smallest setting reaching recall@10 0.95 and vizodozav's ratio
to hnswlib there, and the ratio of the two rates interpolated at recall 0.95 (log QPS linear in recall
between the settings around it). Peers are benchmark-only (`scripts/setup.sh --bench`); a missing one is skipped.

Usage: python3 bench/search_vs_peers.py [--sizes 10000,100000,1000000] [--queries 1000] [--threads 8]
                                        [--self 3000] [--per-cluster 1000] [--engines vizodozav,hnswlib]
Report the load average (printed first and last) with every figure: the machine may be shared.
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


def make_data(n, nq, per_cluster, seed=11):
    rng = np.random.default_rng(seed)
    clusters = max(1, n // per_cluster)
    centres = rng.normal(size=(clusters, DIM)).astype(np.float32)
    pick = rng.integers(0, clusters, n + nq)
    pts = centres[pick] + rng.normal(scale=0.8, size=(n + nq, DIM)).astype(np.float32)
    return pts[:n], pts[n:]


def truth_top10(data, queries):
    dn = data / np.linalg.norm(data, axis=1, keepdims=True)
    qn = queries / np.linalg.norm(queries, axis=1, keepdims=True)
    out = []
    for start in range(0, len(qn), 100):
        s = qn[start:start + 100] @ dn.T
        part = np.argpartition(-s, 10, axis=1)[:, :10]
        for row, cand in zip(s, part):
            out.append(cand[np.lexsort((cand, -row[cand]))].tolist())
    return out


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


CHILD = r'''
import json, os, shutil, sys, tempfile, threading, time
import numpy as np
engine, data_file, query_file, truth_file, threads, n_self = sys.argv[1:7]
threads = int(threads); n_self = int(n_self)
data = np.load(data_file); queries = np.load(query_file); truth = json.load(open(truth_file))
def rss():
    # Freed heap (the Python lists handed to an engine, a build's scratch) goes back to the system first,
    # so that what is counted is what the engine holds.
    import ctypes, gc
    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
def cpu():
    t = os.times()
    return t.user + t.system
def recall(got):
    return sum(len(set(g[:10]) & set(t)) / 10 for g, t in zip(got, truth)) / len(truth)
TIMED_RUNS = 5
def timed(fn):
    # One pass over the queries lasts a few milliseconds at 10k, so a single pass mostly measures the
    # scheduler: the pass is run TIMED_RUNS times and the run of median wall time is reported.
    runs = []
    for _ in range(TIMED_RUNS):
        c, t = cpu(), time.perf_counter()
        out = fn()
        wall = time.perf_counter() - t
        runs.append((wall, (cpu() - c) / wall, out))
    wall, busy, out = sorted(runs, key=lambda r: r[0])[len(runs) // 2]
    return out, len(queries) / wall, busy
qs = queries.tolist()
sample = np.random.default_rng(5).choice(len(data), size=min(n_self, len(data)), replace=False)
SETTINGS = (10, 12, 14, 16, 20, 24, 32, 40, 48, 56, 64, 96, 128, 192, 256)
curve = []
extra = {}
r0 = rss(); t0 = time.perf_counter()
if engine == "vizodozav":
    import vizodozav
    db_path = os.path.join(tempfile.mkdtemp(), "b.db")
    db = vizodozav.VizodozAV(db_path, dim=data.shape[1])
    # Every engine is given the same numpy arrays (rows for single queries, the whole array for a batch).
    for start in range(0, len(data), 100000):
        piece = data[start:start + 100000]
        db.batch_insert(piece, [None] * len(piece))
    db.search(queries[0], top_k=10, min_score=-1.0)  # builds the graph index
    build = time.perf_counter() - t0
    mem = rss() - r0
    t = time.thread_time()
    got = [[h.id - 1 for h in db.search(q, top_k=10, min_score=-1.0)] for q in queries]
    extra["defaults"] = (recall(got), len(qs) / (time.thread_time() - t))
    def one(r):
        return [[h.id - 1 for h in db.search(q, top_k=10, recall_k=r, expand_depth=0, min_score=-1.0)] for q in queries]
    for r in SETTINGS:
        t = time.thread_time()
        got = one(r)
        curve.append(("recall_k %d" % r, recall(got), len(qs) / (time.thread_time() - t), r))
    def batch(r, p):
        res = db.search_batch(queries, top_k=10, recall_k=r, expand_depth=0, min_score=-1.0, parallelism=p)
        return [[h.id - 1 for h in hits] for hits in res]
    def py_threads(r, p):
        out = [None] * len(qs)
        def work(i0):
            for i in range(i0, len(qs), p):
                out[i] = [h.id - 1 for h in db.search(queries[i], top_k=10, recall_k=r, expand_depth=0, min_score=-1.0)]
        ts = [threading.Thread(target=work, args=(i,)) for i in range(p)]
        for th in ts: th.start()
        for th in ts: th.join()
        return out
    def run_threads(r):
        res = {}
        for name, fn in (("batch", batch), ("python threads", py_threads)):
            for p in (1, threads):
                got, qps, busy = timed(lambda: fn(r, p))
                res["%s %d" % (name, p)] = (recall(got), qps, busy)
        return res
    def self_missing():
        miss = 0
        for i in sample:
            hits = db.search(data[i], top_k=10, recall_k=512, expand_depth=0, min_score=-1.0)
            miss += int(i) not in [h.id - 1 for h in hits]
        return miss
    def close():
        # The first close saves what the inserts logged; the one that counts comes after a reopen and a
        # search, with nothing written.
        t = time.perf_counter(); db.close(); first = time.perf_counter() - t
        again = vizodozav.VizodozAV(db_path, dim=data.shape[1])
        again.search(queries[0], top_k=10, min_score=-1.0)
        t = time.perf_counter(); again.close(); took = time.perf_counter() - t
        shutil.rmtree(os.path.dirname(db_path), ignore_errors=True)  # a 1M database is over 1 GB; runs repeat
        return first, took
elif engine == "hnswlib":
    import hnswlib
    idx = hnswlib.Index(space="cosine", dim=data.shape[1])
    idx.init_index(max_elements=len(data), M=16, ef_construction=200)
    idx.add_items(data, np.arange(len(data)))
    build = time.perf_counter() - t0
    idx.set_num_threads(1)
    idx.set_ef(10); idx.knn_query(queries[0], k=10)
    mem = rss() - r0
    for ef in SETTINGS:
        idx.set_ef(ef)
        t = time.thread_time()
        got = [idx.knn_query(q, k=10)[0][0].tolist() for q in queries]
        curve.append(("ef %d" % ef, recall(got), len(qs) / (time.thread_time() - t), ef))
    def run_threads(ef):
        idx.set_ef(ef); res = {}
        for p in (1, threads):
            got, qps, busy = timed(lambda: idx.knn_query(queries, k=10, num_threads=p)[0].tolist())
            res["batch %d" % p] = (recall(got), qps, busy)
        return res
    def self_missing():
        idx.set_ef(512)
        labels = idx.knn_query(data[sample], k=10, num_threads=1)[0]
        return int(sum(int(i) not in row for i, row in zip(sample, labels.tolist())))
elif engine == "faiss":
    import faiss
    dn = data / np.linalg.norm(data, axis=1, keepdims=True)
    qn = (queries / np.linalg.norm(queries, axis=1, keepdims=True)).astype(np.float32)
    idx = faiss.IndexHNSWFlat(data.shape[1], 32, faiss.METRIC_INNER_PRODUCT)
    idx.add(dn.astype(np.float32))
    build = time.perf_counter() - t0
    faiss.omp_set_num_threads(1)
    idx.search(qn[:1], 10)
    mem = rss() - r0
    for ef in SETTINGS:
        idx.hnsw.efSearch = ef
        t = time.thread_time()
        got = [idx.search(qn[i:i + 1], 10)[1][0].tolist() for i in range(len(qn))]
        curve.append(("efSearch %d" % ef, recall(got), len(qs) / (time.thread_time() - t), ef))
    def run_threads(ef):
        idx.hnsw.efSearch = ef; res = {}
        for p in (1, threads):
            faiss.omp_set_num_threads(p)
            got, qps, busy = timed(lambda: idx.search(qn, 10)[1].tolist())
            res["batch %d" % p] = (recall(got), qps, busy)
        faiss.omp_set_num_threads(1)
        return res
    def self_missing():
        idx.hnsw.efSearch = 512
        labels = idx.search(dn[sample].astype(np.float32), 10)[1]
        return int(sum(int(i) not in row for i, row in zip(sample, labels.tolist())))
elif engine == "usearch":
    from usearch.index import Index
    idx = Index(ndim=data.shape[1], metric="cos")
    idx.add(np.arange(len(data)), data)
    build = time.perf_counter() - t0
    idx.search(queries[0], 10)
    mem = rss() - r0
    for ef in SETTINGS:
        idx.expansion_search = ef
        t = time.thread_time()
        got = [idx.search(q, 10).keys.tolist() for q in queries]
        curve.append(("expansion %d" % ef, recall(got), len(qs) / (time.thread_time() - t), ef))
    def run_threads(ef):
        idx.expansion_search = ef; res = {}
        for p in (1, threads):
            got, qps, busy = timed(lambda: idx.search(queries, 10, threads=p).keys.tolist())
            res["batch %d" % p] = (recall(got), qps, busy)
        return res
    def self_missing():
        idx.expansion_search = 512
        keys = idx.search(data[sample], 10, threads=1).keys
        return int(sum(int(i) not in row for i, row in zip(sample, keys.tolist())))
pick = next((c for c in curve if c[1] >= 0.95), max(curve, key=lambda c: c[1]))
extra["threads_at"] = pick[0]
extra["threads"] = run_threads(pick[3])
if n_self > 0:
    extra["self_missing"] = self_missing()
if engine == "vizodozav":
    extra["close_s"] = close()
print(json.dumps({"build": build, "bytes_per_vector": mem / len(data), "curve": curve, "extra": extra}))
'''


def run_engine(engine, files, threads, n_self):
    r = subprocess.run([sys.executable, "-c", CHILD, engine, *files, str(threads), str(n_self)],
                       capture_output=True, text=True)
    if r.returncode != 0:
        tail = r.stderr.strip().splitlines()[-1:] or ["?"]
        print(f"  {engine}: skipped ({tail[0]})")
        return None
    return json.loads(r.stdout)


def at_target(curve, target=0.95):
    for setting, rec, qps, _ in curve:
        if rec >= target:
            return setting, rec, qps
    return None


def interpolated(curve, target=0.95):
    """QPS at recall `target`, log(QPS) interpolated linearly in recall between the two settings around it
    (the first setting's QPS when the curve starts above it; None when it never gets there)."""
    prev = None
    for _, rec, qps, _ in curve:
        if rec >= target:
            if prev is None or prev[0] >= rec:
                return qps
            f = (target - prev[0]) / (rec - prev[0])
            return float(np.exp(np.log(prev[1]) + f * (np.log(qps) - np.log(prev[1]))))
        prev = (rec, qps)
    return None


def load():
    return "load average " + ", ".join(f"{x:.2f}" for x in os.getloadavg())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="100000")
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--self", type=int, default=3000, dest="n_self")
    ap.add_argument("--per-cluster", type=int, default=1000)
    ap.add_argument("--engines", default="vizodozav,hnswlib,faiss,usearch")
    args = ap.parse_args()
    print(load())
    for n in [int(s) for s in args.sizes.split(",")]:
        data, queries = make_data(n, args.queries, args.per_cluster)
        truth = truth_top10(data, queries)
        with tempfile.TemporaryDirectory() as d:
            files = [os.path.join(d, "data.npy"), os.path.join(d, "queries.npy"), os.path.join(d, "truth.json")]
            np.save(files[0], data)
            np.save(files[1], queries)
            with open(files[2], "w") as f:
                json.dump(truth, f)
            print(f"\n## {n} x {DIM} f32, {max(1, n // args.per_cluster)} clusters, {args.queries} queries")
            results = {}
            for engine in args.engines.split(","):
                res = run_engine(engine, files, args.threads, args.n_self)
                if res is None:
                    continue
                results[engine] = res
                ex = res["extra"]
                print(f"\n{engine} ({load()}): build {res['build']:.2f} s, "
                      f"{res['bytes_per_vector']:.0f} bytes per vector after the first search")
                if "defaults" in ex:
                    print(f"  search(q, top_k=10) defaults: recall {ex['defaults'][0]:.4f}, {ex['defaults'][1]:.0f} QPS")
                print("| setting | recall@10 | QPS (one thread) |\n|---|---|---|")
                for setting, rec, qps, _ in res["curve"]:
                    print(f"| {setting} | {rec:.4f} | {qps:.0f} |")
                print(f"  threads at {ex['threads_at']}:")
                for name, (rec, qps, busy) in ex["threads"].items():
                    print(f"    {name}: recall {rec:.4f}, {qps:.0f} QPS, {busy:.2f} CPUs busy")
                if "self_missing" in ex:
                    print(f"  self-search: {ex['self_missing']} of {min(args.n_self, n)} sampled stored vectors "
                          f"not in their own top 10")
                if "close_s" in ex:
                    print(f"  first close (saves the inserts): {ex['close_s'][0]:.2f} s; "
                          f"close after a reopen and a search: {ex['close_s'][1]:.2f} s")
            print(f"\nAt recall@10 >= 0.95 ({load()}):")
            for engine, res in results.items():
                hit = at_target(res["curve"])
                print(f"  {engine}: " + (f"{hit[0]}, recall {hit[1]:.4f}, {hit[2]:.0f} QPS" if hit else "not reached"))
            ours = results.get("vizodozav")
            for peer_name in ("hnswlib", "faiss", "usearch"):
                peer = results.get(peer_name)
                if not ours or not peer:
                    continue
                a, b = at_target(ours["curve"]), at_target(peer["curve"])
                if a and b:
                    print(f"  vizodozav / {peer_name}, one thread: {a[2] / b[2]:.2f}")
                ia, ib = interpolated(ours["curve"]), interpolated(peer["curve"])
                if ia and ib:
                    print(f"  vizodozav / {peer_name}, one thread, QPS interpolated at recall 0.95: "
                          f"{ia:.0f} / {ib:.0f} = {ia / ib:.2f}")
                t_ours = ours["extra"]["threads"].get(f"batch {args.threads}")
                t_peer = peer["extra"]["threads"].get(f"batch {args.threads}")
                if t_ours and t_peer:
                    print(f"  vizodozav / {peer_name}, {args.threads} threads (batch): {t_ours[1] / t_peer[1]:.2f}")
                print(f"  vizodozav / {peer_name}, memory: {ours['bytes_per_vector'] / peer['bytes_per_vector']:.2f}")
    print("\n" + load())


if __name__ == "__main__":
    main()
