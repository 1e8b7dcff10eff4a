"""UQL pattern queries of vizodozav against kuzu on the same graph.

Graph: N nodes (128-d f32 vectors, payload {cat: 0..49, w: 0..999}) and 10 * N edges labelled "r", each
node pointing at 10 distinct targets other than itself (fixed seed). kuzu gets the same graph (node
table with an INT64 primary key `id`, columns cat and w) loaded by COPY from CSV files this script
writes. Both run in this process.

Legs, for the same --starts random start ids (ours through `uql` with the id written in the text, since
pattern filters take no parameters; kuzu through one prepared statement per leg):
  1-hop   MATCH (a {id: X})-[:r]->(b) RETURN b.w
  2-hop   MATCH (a {id: X})-[:r]->(b)-[:r]->(c) WHERE c.w > 500 RETURN c.w
  1..3    MATCH (a {id: X})-[:r*1..3]->(b) RETURN count(*)         (kuzu: paths filtered by is_acyclic,
          as ours never repeat a node; its ACYCLIC keyword counted walks in the version tried)
  agg     MATCH (a {id: X})-[:r]->(b)-[:r]->(c) RETURN c.cat AS cat, count(*) AS n ORDER BY n DESC, c.cat
          LIMIT 5
  stage-agg    MATCH (a {id: X}) WITH _ AS s EXPAND s OUTGOING [:r*1..2] AS f RETURN f.cat AS cat, count(*) AS n
               (kuzu: the 1..2-hop match, the reached node DISTINCT and not the start, the same grouping)
  stage-where  the same expansion WHERE f.w > 500 RETURN f.cat AS cat, count(*) AS n ORDER BY f.cat LIMIT 5
  stage-top    the same expansion WHERE f.w > 500 RETURN f.w ORDER BY f.w DESC LIMIT 10
Whole-graph legs (one query each, no start ids), where every node passes through a WITH stage:
  whole-count  MATCH (n) WITH _ AS n RETURN count(*)          (kuzu: MATCH (n:N) WITH n RETURN count(*))
  whole-top    MATCH (n) WITH _ AS n RETURN n.w ORDER BY n.w DESC LIMIT 10
               (kuzu: MATCH (n:N) WITH n RETURN n.w ORDER BY n.w DESC LIMIT 10)
Each leg: best of three passes (whole-graph legs: median of three); prints both times, the ratio ours /
kuzu (below 1: ours faster) and whether the results agree as multisets. The load average is printed
before and after. Then the whole comparison again at a quarter of the edges
(per-query cost should not grow with the graph), and an end-to-end SEARCH (no peer):
  SEARCH VECTOR [q] TOP 10 EXPAND OUTGOING [:r*1..2] RETURN _   (--search queries, p50 / p95)
  and its stage form SEARCH VECTOR [q] TOP 10 WITH _ AS s EXPAND s OUTGOING [:r*1..2] AS f RETURN f

    python3 bench/uql_vs_kuzu.py [--nodes 100000] [--starts 200] [--search 50] [--seed 11] [--small]

kuzu comes from `scripts/setup.sh --bench`; nothing is fetched at run time.
"""

import argparse
import collections
import os
import shutil
import statistics
import sys
import tempfile
import time
import warnings

import numpy as np

warnings.filterwarnings("ignore", category=DeprecationWarning)  # kuzu's note on prepare + execute

DIM = 128
DEGREE = 10


def make_graph(n, seed):
    rng = np.random.default_rng(seed)
    cats = rng.integers(0, 50, n)
    ws = rng.integers(0, 1000, n)
    src, dst = [], []
    for s in range(1, n + 1):
        targets = set()
        while len(targets) < DEGREE:
            t = int(rng.integers(1, n + 1))
            if t != s:
                targets.add(t)
        for t in sorted(targets):
            src.append(s)
            dst.append(t)
    vectors = rng.standard_normal((n, DIM), dtype=np.float32)
    return cats, ws, src, dst, vectors


def load_ours(path, n, cats, ws, src, dst, vectors):
    import vizodozav
    db = vizodozav.VizodozAV(path, dim=DIM, sync_mode="off", auto_build_duroro=False, max_query_rows=0)
    step = 20000
    for lo in range(0, n, step):
        hi = min(n, lo + step)
        ids = list(range(lo + 1, hi + 1))
        payloads = [{"cat": int(cats[i]), "w": int(ws[i])} for i in range(lo, hi)]
        db.batch_insert_with_ids(ids, vectors[lo:hi].tolist(), payloads)
    step = 200000
    for lo in range(0, len(src), step):
        with db.transaction() as tx:
            for i in range(lo, min(len(src), lo + step)):
                tx.link(src[i], dst[i], "r")
    return db


def load_kuzu(workdir, n, cats, ws, src, dst):
    import kuzu
    nodes_csv = os.path.join(workdir, "nodes.csv")
    edges_csv = os.path.join(workdir, "edges.csv")
    with open(nodes_csv, "w") as f:
        for i in range(n):
            f.write(f"{i + 1},{int(cats[i])},{int(ws[i])}\n")
    with open(edges_csv, "w") as f:
        for s, d in zip(src, dst):
            f.write(f"{s},{d}\n")
    kdb = kuzu.Database(os.path.join(workdir, "kuzu"))
    conn = kuzu.Connection(kdb)
    conn.execute("CREATE NODE TABLE N(id INT64, cat INT64, w INT64, PRIMARY KEY (id))")
    conn.execute("CREATE REL TABLE r(FROM N TO N)")
    conn.execute(f"COPY N FROM '{nodes_csv}' (header=false)")
    conn.execute(f"COPY r FROM '{edges_csv}' (header=false)")
    return kdb, conn


LEGS = {
    "1-hop": ("MATCH (a {{id: {x}}})-[:r]->(b) RETURN b.w",
              "MATCH (a:N {id: $x})-[:r]->(b:N) RETURN b.w"),
    "2-hop": ("MATCH (a {{id: {x}}})-[:r]->(b)-[:r]->(c) WHERE c.w > 500 RETURN c.w",
              "MATCH (a:N {id: $x})-[:r]->(b:N)-[:r]->(c:N) WHERE c.w > 500 RETURN c.w"),
    "1..3": ("MATCH (a {{id: {x}}})-[:r*1..3]->(b) RETURN count(*)",
             "MATCH p = (a:N {id: $x})-[:r*1..3]->(b:N) WHERE is_acyclic(p) RETURN count(*)"),
    "agg": ("MATCH (a {{id: {x}}})-[:r]->(b)-[:r]->(c) RETURN c.cat AS cat, count(*) AS n ORDER BY n DESC, c.cat LIMIT 5",
            "MATCH (a:N {id: $x})-[:r]->(b:N)-[:r]->(c:N) RETURN c.cat AS cat, count(*) AS n ORDER BY n DESC, cat LIMIT 5"),
    "stage-agg": ("MATCH (a {{id: {x}}}) WITH _ AS s EXPAND s OUTGOING [:r*1..2] AS f RETURN f.cat AS cat, count(*) AS n",
                  "MATCH (a:N {id: $x})-[:r*1..2]->(f:N) WHERE f.id <> a.id WITH DISTINCT f "
                  "RETURN f.cat AS cat, count(*) AS n"),
    "stage-where": ("MATCH (a {{id: {x}}}) WITH _ AS s EXPAND s OUTGOING [:r*1..2] AS f WHERE f.w > 500 "
                    "RETURN f.cat AS cat, count(*) AS n ORDER BY f.cat LIMIT 5",
                    "MATCH (a:N {id: $x})-[:r*1..2]->(f:N) WHERE f.id <> a.id AND f.w > 500 WITH DISTINCT f "
                    "RETURN f.cat AS cat, count(*) AS n ORDER BY cat LIMIT 5"),
    "stage-top": ("MATCH (a {{id: {x}}}) WITH _ AS s EXPAND s OUTGOING [:r*1..2] AS f WHERE f.w > 500 "
                  "RETURN f.w ORDER BY f.w DESC LIMIT 10",
                  "MATCH (a:N {id: $x})-[:r*1..2]->(f:N) WHERE f.id <> a.id AND f.w > 500 WITH DISTINCT f "
                  "RETURN f.w ORDER BY f.w DESC LIMIT 10"),
}


def ours_rows(db, text):
    return [tuple(r.row.values()) for r in db.uql(text)]


def kuzu_rows(conn, stmt, x):
    res = conn.execute(stmt, {"x": x})
    out = []
    while res.has_next():
        out.append(tuple(res.get_next()))
    return out


def normalise(rows):
    return collections.Counter(tuple(int(v) if isinstance(v, float) and v.is_integer() else v for v in r) for r in rows)


def run_legs(db, conn, starts):
    results = {}
    for name, (ours_text, kuzu_text) in LEGS.items():
        stmt = conn.prepare(kuzu_text)
        best_ours, best_kuzu = float("inf"), float("inf")
        agree = True
        for rep in range(3):
            t0 = time.perf_counter()
            ours = [ours_rows(db, ours_text.format(x=x)) for x in starts]
            t1 = time.perf_counter()
            peer = [kuzu_rows(conn, stmt, x) for x in starts]
            t2 = time.perf_counter()
            best_ours = min(best_ours, t1 - t0)
            best_kuzu = min(best_kuzu, t2 - t1)
            if rep == 0:
                agree = all(normalise(a) == normalise(b) for a, b in zip(ours, peer))
        results[name] = (best_ours, best_kuzu, agree)
        print(f"  {name:6s} ours {best_ours * 1e3:9.1f} ms  kuzu {best_kuzu * 1e3:9.1f} ms  "
              f"ratio {best_ours / best_kuzu:6.3f}  agree {agree}", flush=True)
    return results


WHOLE_GRAPH_LEGS = {
    "whole-count": ("MATCH (n) WITH _ AS n RETURN count(*)", "MATCH (n:N) WITH n RETURN count(*)"),
    "whole-top": ("MATCH (n) WITH _ AS n RETURN n.w ORDER BY n.w DESC LIMIT 10",
                  "MATCH (n:N) WITH n RETURN n.w ORDER BY n.w DESC LIMIT 10"),
}


def run_whole_graph_legs(db, conn):
    for name, (ours_text, kuzu_text) in WHOLE_GRAPH_LEGS.items():
        ours_times, kuzu_times = [], []
        for _ in range(3):
            t0 = time.perf_counter()
            ours = ours_rows(db, ours_text)
            t1 = time.perf_counter()
            res = conn.execute(kuzu_text)
            peer = []
            while res.has_next():
                peer.append(tuple(res.get_next()))
            t2 = time.perf_counter()
            ours_times.append(t1 - t0)
            kuzu_times.append(t2 - t1)
        o, k = statistics.median(ours_times), statistics.median(kuzu_times)
        print(f"  {name:11s} ours {o * 1e3:9.2f} ms  kuzu {k * 1e3:9.2f} ms  ratio {o / k:6.3f}  "
              f"agree {normalise(ours) == normalise(peer)}", flush=True)


SEARCH_FORMS = {
    "search+expand": "SEARCH VECTOR [{q}] TOP 10 EXPAND OUTGOING [:r*1..2] RETURN _",
    "search stages": "SEARCH VECTOR [{q}] TOP 10 WITH _ AS s EXPAND s OUTGOING [:r*1..2] AS f RETURN f",
}


def run_search(db, vectors, count, seed):
    for name, form in SEARCH_FORMS.items():
        rng = np.random.default_rng(seed + 1)
        times = []
        for _ in range(count):
            q = vectors[int(rng.integers(0, len(vectors)))] + rng.standard_normal(DIM).astype(np.float32) * 0.05
            text = form.format(q=", ".join(f"{v:.6f}" for v in q.tolist()))
            t0 = time.perf_counter()
            rows = db.uql(text)
            times.append(time.perf_counter() - t0)
            assert rows
        times.sort()
        p50 = statistics.median(times)
        p95 = times[min(len(times) - 1, int(0.95 * len(times)))]
        print(f"  {name:14s} {count} queries  p50 {p50 * 1e3:.2f} ms  p95 {p95 * 1e3:.2f} ms", flush=True)


def one_size(n, args):
    print(f"graph: {n} nodes, {n * DEGREE} edges", flush=True)
    cats, ws, src, dst, vectors = make_graph(n, args.seed)
    work = tempfile.mkdtemp(prefix="uql_vs_kuzu_")
    try:
        t0 = time.perf_counter()
        db = load_ours(os.path.join(work, "ours.db"), n, cats, ws, src, dst, vectors)
        t1 = time.perf_counter()
        kdb, conn = load_kuzu(work, n, cats, ws, src, dst)
        t2 = time.perf_counter()
        print(f"  load   ours {t1 - t0:.1f} s  kuzu {t2 - t1:.1f} s", flush=True)
        rng = np.random.default_rng(args.seed + 7)
        starts = [int(x) for x in rng.integers(1, n + 1, args.starts)]
        run_legs(db, conn, starts)
        run_whole_graph_legs(db, conn)
        if args.search and n == args.nodes:
            run_search(db, vectors, args.search, args.seed)
        db.close()
        del conn, kdb
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--nodes", type=int, default=100000)
    ap.add_argument("--starts", type=int, default=200)
    ap.add_argument("--search", type=int, default=50)
    ap.add_argument("--seed", type=int, default=11)
    ap.add_argument("--small", action="store_true", help="10,000 nodes, 50 starts, 10 searches")
    args = ap.parse_args()
    if args.small:
        args.nodes, args.starts, args.search = 10000, 50, 10
    try:
        import kuzu  # noqa: F401
    except ImportError:
        sys.exit("kuzu is not installed: run scripts/setup.sh --bench")
    print("load average before: " + " ".join(f"{x:.2f}" for x in os.getloadavg()), flush=True)
    one_size(args.nodes, args)
    one_size(args.nodes // 4, args)
    print("load average after: " + " ".join(f"{x:.2f}" for x in os.getloadavg()), flush=True)


if __name__ == "__main__":
    main()
