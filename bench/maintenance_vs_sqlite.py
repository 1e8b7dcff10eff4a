"""Index builds and compaction of vizodozav against Python's built-in sqlite3, and migration speed.

Both stores get the same N rows: a DIM-dimensional f32 vector and the payload {category: one of 100
texts, rank: int, score: float}; sqlite3 keeps the vector as a blob and the payload as JSON text in WAL
mode with synchronous NORMAL (vizodozav: sync_mode "normal").

  hash index       create_index("category")                 CREATE INDEX ON json_extract(payload, '$.category')
  ordered index    create_ordered_index("rank")             CREATE INDEX ON json_extract(payload, '$.rank')
  composite index  create_composite_index(category, rank)   CREATE INDEX ON (the two json_extract expressions)
  compaction       compact() after the inserts              VACUUM after the same inserts
  migration        migrate(new_path, DIM) of N nodes and 2N edges (no peer): nodes/s and edges/s

Index builds run --repeat times (the index dropped in between, outside the timing) and the best time
counts. A build on a freshly opened database also parses the stored payload texts; that cold hash build
is reported on its own line. estimated_memory() is read before and after the builds and given in bytes
per indexed node. Compaction and VACUUM are timed once each on stores that have just taken the inserts.
Each step is timed by the wall clock and by the process's CPU time (both stores work on the calling
thread; the CPU figures are steadier on a busy machine). The ratio columns are sqlite3's time divided
by vizodozav's: above 1 means vizodozav is faster.

    python3 bench/maintenance_vs_sqlite.py [--n 100000] [--dim 16] [--repeat 3]
"""

import argparse
import array
import json
import os
import random
import sqlite3
import tempfile
import time

import vizodozav


def make_rows(n, dim, seed):
    rng = random.Random(seed)
    pool = [[rng.uniform(-1.0, 1.0) for _ in range(dim)] for _ in range(min(n, 1024))]
    vectors = [pool[i % len(pool)] for i in range(n)]
    categories = [f"category-{c:03d}" for c in range(100)]
    payloads = [{"category": categories[rng.randrange(100)], "rank": rng.randrange(1_000_000),
                 "score": rng.random()} for _ in range(n)]
    return vectors, payloads


def timed(fn):
    """(wall seconds, CPU seconds of the process) and the result."""
    wall, cpu = time.perf_counter(), time.process_time()
    result = fn()
    return (time.perf_counter() - wall, time.process_time() - cpu), result


def best(repeat, fn, reset):
    times = []
    for _ in range(repeat):
        t, _ = timed(fn)
        times.append(t)
        reset()
    return min(t[0] for t in times), min(t[1] for t in times)


def open_sqlite(path):
    con = sqlite3.connect(path, isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("PRAGMA synchronous=NORMAL")
    con.execute("CREATE TABLE nodes (id INTEGER PRIMARY KEY, vector BLOB NOT NULL, payload TEXT NOT NULL)")
    return con


def fill_sqlite(con, vectors, payloads):
    con.execute("BEGIN")
    con.executemany("INSERT INTO nodes (id, vector, payload) VALUES (?, ?, ?)",
                    ((i + 1, array.array("f", v).tobytes(), json.dumps(p))
                     for i, (v, p) in enumerate(zip(vectors, payloads))))
    con.execute("COMMIT")


SQLITE_INDEXES = {
    "hash": "CREATE INDEX ix ON nodes (json_extract(payload, '$.category'))",
    "ordered": "CREATE INDEX ix ON nodes (json_extract(payload, '$.rank'))",
    "composite": "CREATE INDEX ix ON nodes (json_extract(payload, '$.category'), json_extract(payload, '$.rank'))",
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--n", type=int, default=100000)
    parser.add_argument("--dim", type=int, default=16)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    n = args.n
    vectors, payloads = make_rows(n, args.dim, args.seed)
    results = []  # (name, count, t_vz, t_sq or None)
    memory = []

    with tempfile.TemporaryDirectory(prefix="vizodozav-bench-") as folder:
        vz_path = os.path.join(folder, "m.db")
        db = vizodozav.VizodozAV(vz_path, dim=args.dim, sync_mode="normal")
        db.batch_insert(vectors, payloads)
        con = open_sqlite(os.path.join(folder, "m.sqlite"))
        fill_sqlite(con, vectors, payloads)

        # Compaction right after the inserts: the whole image is written and the log emptied.
        t_vz, _ = timed(db.compact)
        t_sq, _ = timed(lambda: con.execute("VACUUM"))
        results.append(("compact / VACUUM", n, t_vz, t_sq))

        # A cold hash build: a reopened store parses every payload text first.
        db.close()
        db = vizodozav.VizodozAV(vz_path, dim=args.dim, sync_mode="normal")
        t_cold, _ = timed(lambda: db.create_index("category"))
        db.drop_index("category")

        builds = [
            ("hash", lambda: db.create_index("category"), lambda: db.drop_index("category")),
            ("ordered", lambda: db.create_ordered_index("rank"), lambda: db.drop_ordered_index("rank")),
            ("composite", lambda: db.create_composite_index(["category", "rank"]),
             lambda: db.drop_composite_index(["category", "rank"])),
        ]
        for kind, create, drop in builds:
            before = db.estimated_memory()
            create()
            memory.append((kind, (db.estimated_memory() - before) / n))
            drop()
            t_vz = best(args.repeat, create, drop)
            t_sq = best(args.repeat, lambda: con.execute(SQLITE_INDEXES[kind]),
                        lambda: con.execute("DROP INDEX ix"))
            results.append((f"{kind} index build", n, t_vz, t_sq))
        results.insert(1, ("hash index build (cold)", n, t_cold, None))

        before = db.estimated_memory()
        for _, create, _ in builds:
            create()
        db.create_bitmap_index("category")
        all_indexes = (db.estimated_memory() - before) / n
        entries = sum(r["entry_count"] for r in db.index_info())
        con.close()

        # Migration: first the nodes alone, then with 2N edges (a chain and a random edge per node); the
        # edges' share is the difference of the two runs.
        (t_nodes, _), ids = timed(lambda: db.migrate(os.path.join(folder, "nodes_only.db"), args.dim))
        assert len(ids) == n
        rng = random.Random(args.seed + 1)
        for start in range(1, n + 1, 20000):
            with db.transaction() as tx:
                for i in range(start, min(start + 20000, n + 1)):
                    tx.link(i, i % n + 1, "next", 1.0)
                    tx.link(i, rng.randint(1, n), "random", 0.5)
        edge_count = db.graph_stats()["edge_count"]
        (t_mig, _), ids = timed(lambda: db.migrate(os.path.join(folder, "migrated.db"), args.dim))
        assert len(ids) == n
        db.close()

    print(f"vizodozav vs sqlite3 {sqlite3.sqlite_version}: {n} rows, {args.dim}-d f32, best of {args.repeat}")
    print(f"{'operation':<26}{'rows':>7}{'wall: vizodozav':>17}{'sqlite3':>9}{'ratio':>7}"
          f"{'cpu: vizodozav':>16}{'sqlite3':>9}{'ratio':>7}")
    for name, count, t_vz, t_sq in results:
        line = f"{name:<26}{count:>7}"
        for k in (0, 1):
            sq = f"{t_sq[k]:>9.4f}" if t_sq is not None else f"{'-':>9}"
            ratio = f"{t_sq[k] / t_vz[k]:>7.2f}" if t_sq is not None else f"{'-':>7}"
            line += f"{t_vz[k]:>{17 if k == 0 else 16}.4f}{sq}{ratio}"
        print(line)
    print("estimated_memory() growth per node:",
          ", ".join(f"{kind} {b:.1f} B" for kind, b in memory),
          f"; all four kinds together {all_indexes:.1f} B per node ({entries} entries)")
    t_edges = max(t_mig - t_nodes, 1e-9)
    print(f"migrate: {n} nodes alone in {t_nodes:.2f} s ({n / t_nodes:,.0f} nodes/s); with {edge_count} edges "
          f"{t_mig:.2f} s ({edge_count / t_edges:,.0f} edges/s over the difference)")


if __name__ == "__main__":
    main()
