"""Insert and point-read throughput of vizodozav against Python's built-in sqlite3, in one run.

Both stores get the same rows: N nodes with a DIM-dimensional f32 vector (given as a list of floats)
and a small JSON payload.

  batch   vizodozav: one batch_insert call, flush  sqlite3: executemany in one transaction
  single  vizodozav: one insert call per row,     sqlite3: one INSERT and one COMMIT per row,
          then close                                       then close
  get     vizodozav: get(id) -> NodeView          sqlite3: SELECT vector, payload + decode both
  payload vizodozav: get_payload(id)              sqlite3: SELECT payload + json.loads

vizodozav runs with sync_mode "normal" (every append handed to the operating system, no fsync);
sqlite3 with journal_mode WAL and synchronous NORMAL, its closest match. The insert times include the
flush or close that writes vizodozav's data file, as sqlite3's include building its table. Each
measurement is taken --repeat times (inserts into fresh files each time) and the best time counts, so
that a busy machine disturbs the figures less. The ratio column is sqlite3's time divided by vizodozav's: above 1 means
vizodozav is faster.

The numpy leg (skipped when NumPy is missing, or with --numpy 0) times batch_insert calls alone, each into
a fresh store, with the same rows given as a C-contiguous float32 ndarray (read in place through the buffer
protocol), as a list of lists, and as list(arr) (a list of 1-D arrays); the ratio array / list of lists is
the figure to watch (at most 1.1).

The cost per row of batch_insert against a loop of insert is printed twice: with the flush or close
above (which write the same data file for both), and for the insert calls alone.

The memory of vizodozav's two insert paths is measured in fresh processes (one per path, the same rows):
the resident memory they add by the end of the inserts and at their peak, above what the process held
once its rows were made (Linux /proc/self/status; --memory 0 skips this).

Then it inserts --latency-n rows (default 1,000,000) one call at a time into fresh stores and prints the
p50, p99, p99.99 and maximum latency of a single insert for both, and which inserts were the slowest
(stalls of a growing store show up at the same insert numbers run after run) (0 skips this part).

    python3 bench/insert_vs_sqlite.py [--n 100000] [--reads 10000] [--dim 128] [--repeat 3] [--latency-n N]
                                      [--memory 0|1] [--numpy 0|1]
"""

import argparse
import array
import json
import os
import random
import sqlite3
import subprocess
import sys
import tempfile
import time

import vizodozav


def make_rows(n, dim, seed):
    rng = random.Random(seed)
    # A pool of distinct vectors keeps the benchmark's own memory small; every row is still converted.
    pool = [[rng.uniform(-1.0, 1.0) for _ in range(dim)] for _ in range(min(n, 1024))]
    vectors = [pool[i % len(pool)] for i in range(n)]
    payloads = [{"title": f"document {i}", "tags": ["a", "b"] if i % 2 else ["c"], "score": i % 100,
                 "public": i % 3 == 0} for i in range(n)]
    return vectors, payloads


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def best(repeat, fn):
    """The shortest time of `repeat` runs of fn(run) and the result of the last run."""
    times, result = [], None
    for run in range(repeat):
        t, result = timed(lambda: fn(run))
        times.append(t)
    return min(times), result


def open_sqlite(path):
    con = sqlite3.connect(path, isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("PRAGMA synchronous=NORMAL")
    con.execute("CREATE TABLE nodes (id INTEGER PRIMARY KEY, vector BLOB NOT NULL, payload TEXT NOT NULL)")
    return con


def sqlite_batch(con, vectors, payloads):
    con.execute("BEGIN")
    con.executemany("INSERT INTO nodes (id, vector, payload) VALUES (?, ?, ?)",
                    ((i + 1, array.array("f", v).tobytes(), json.dumps(p))
                     for i, (v, p) in enumerate(zip(vectors, payloads))))
    con.execute("COMMIT")


def sqlite_single(con, vectors, payloads):
    for i, (v, p) in enumerate(zip(vectors, payloads)):
        con.execute("BEGIN")
        con.execute("INSERT INTO nodes (id, vector, payload) VALUES (?, ?, ?)",
                    (i + 1, array.array("f", v).tobytes(), json.dumps(p)))
        con.execute("COMMIT")


def sqlite_get(con, ids):
    out = []
    for i in ids:
        blob, text = con.execute("SELECT vector, payload FROM nodes WHERE id = ?", (i,)).fetchone()
        out.append((array.array("f", blob).tolist(), json.loads(text)))
    return out


def sqlite_payloads(con, ids):
    return [json.loads(con.execute("SELECT payload FROM nodes WHERE id = ?", (i,)).fetchone()[0]) for i in ids]


def vz_single(db, vectors, payloads):
    insert = db.insert
    return [insert(v, p) for v, p in zip(vectors, payloads)]


def resident_mb():
    """Resident and peak resident memory of this process in MiB (0, 0 where /proc is missing)."""
    found = {}
    try:
        with open("/proc/self/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("VmRSS", "VmHWM"):
                    found[key] = int(value.split()[0]) / 1024.0
    except OSError:
        pass
    return found.get("VmRSS", 0.0), found.get("VmHWM", 0.0)


def memory_probe(mode, n, dim, seed):
    """Run in a child process: insert the rows by one path and print the memory it added, as JSON."""
    vectors, payloads = make_rows(n, dim, seed)
    base, _ = resident_mb()
    with tempfile.TemporaryDirectory(prefix="vizodozav-bench-") as folder:
        db = vizodozav.VizodozAV(os.path.join(folder, "m.db"), dim=dim, sync_mode="normal")
        if mode == "batch":
            db.batch_insert(vectors, payloads)
        else:
            vz_single(db, vectors, payloads)
        after, peak = resident_mb()
        db.close()
    print(json.dumps({"after": after - base, "peak": peak - base}))


def measure_memory(mode, args):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--probe", mode, "--n", str(args.n),
                          "--dim", str(args.dim), "--seed", str(args.seed)],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def percentiles(ns):
    """p50, p99, p99.99 and the maximum of the latencies, in microseconds."""
    ns = sorted(ns)
    pick = lambda q: ns[min(len(ns) - 1, int(q * len(ns)))] / 1000.0
    return pick(0.50), pick(0.99), pick(0.9999), ns[-1] / 1000.0


def slowest(ns, k=5):
    """The k slowest inserts as (1-based insert number, microseconds), slowest first."""
    worst = sorted(range(len(ns)), key=ns.__getitem__, reverse=True)[:k]
    return [(i + 1, ns[i] / 1000.0) for i in worst]


def insert_latencies(n, dim, seed, insert_one):
    """Latency in nanoseconds of each of n single inserts; rows are made as they go (small memory)."""
    rng = random.Random(seed)
    pool = [[rng.uniform(-1.0, 1.0) for _ in range(dim)] for _ in range(1024)]
    clock = time.perf_counter_ns
    out = [0] * n
    for i in range(n):
        v = pool[i % len(pool)]
        p = {"title": f"document {i}", "score": i % 100}
        t0 = clock()
        insert_one(i, v, p)
        out[i] = clock() - t0
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--n", type=int, default=100000)
    parser.add_argument("--reads", type=int, default=10000)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--latency-n", type=int, default=1000000)
    parser.add_argument("--memory", type=int, default=1)
    parser.add_argument("--numpy", type=int, default=1)
    parser.add_argument("--probe", choices=("batch", "single"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.probe:
        memory_probe(args.probe, args.n, args.dim, args.seed)
        return

    vectors, payloads = make_rows(args.n, args.dim, args.seed)
    read_ids = [random.Random(args.seed + 1).randint(1, args.n) for _ in range(args.reads)]
    results = []

    with tempfile.TemporaryDirectory(prefix="vizodozav-bench-") as folder:
        def vz_open(name):
            return vizodozav.VizodozAV(os.path.join(folder, name), dim=args.dim, sync_mode="normal")

        def sq_open(name):
            return open_sqlite(os.path.join(folder, name))

        # The insert calls alone, without the flush or close that both paths pay alike.
        call_times = {"batch": [], "single": []}

        def vz_batch(run):
            db = vz_open(f"batch{run}.db")
            t, ids = timed(lambda: db.batch_insert(vectors, payloads))
            call_times["batch"].append(t)
            assert ids[-1] == args.n
            # sqlite3's time includes building its table file; ours includes writing the data file.
            db.flush()
            return db

        def sq_batch(run):
            con = sq_open(f"batch{run}.sqlite")
            sqlite_batch(con, vectors, payloads)
            return con

        t_vz, db = best(args.repeat, vz_batch)
        t_sq, con = best(args.repeat, sq_batch)
        results.append(("batch insert", args.n, t_vz, t_sq))

        t_vz, nodes = best(args.repeat, lambda run: [db.get(i) for i in read_ids])
        t_sq, rows = best(args.repeat, lambda run: sqlite_get(con, read_ids))
        assert nodes[0].payload == rows[0][1] and nodes[0].vector == rows[0][0]
        results.append(("get (vector + payload)", args.reads, t_vz, t_sq))

        t_vz, got = best(args.repeat, lambda run: [db.get_payload(i) for i in read_ids])
        t_sq, want = best(args.repeat, lambda run: sqlite_payloads(con, read_ids))
        assert got == want
        results.append(("get_payload", args.reads, t_vz, t_sq))
        con.close()
        db.close()
        del db, nodes

        def vz_singles(run):
            db = vz_open(f"single{run}.db")
            t, _ = timed(lambda: vz_single(db, vectors, payloads))
            call_times["single"].append(t)
            db.close()

        def sq_singles(run):
            con = sq_open(f"single{run}.sqlite")
            sqlite_single(con, vectors, payloads)
            con.close()

        t_vz, _ = best(args.repeat, vz_singles)
        t_sq, _ = best(args.repeat, sq_singles)
        results.append(("single insert", args.n, t_vz, t_sq))

        numpy_times = {}
        if args.numpy:
            try:
                import numpy as np
            except ImportError:
                np = None
            if np is not None:
                arr = np.array(vectors, dtype=np.float32)
                legs = {"float32 ndarray": arr, "list of lists": vectors, "list(arr)": list(arr)}
                # The legs take turns, so that a busy moment of the machine falls on all of them alike.
                for run in range(args.repeat):
                    for k, (name, rows) in enumerate(legs.items()):
                        db = vz_open(f"np-{k}-{run}.db")
                        t, ids = timed(lambda: db.batch_insert(rows, payloads))
                        assert ids[-1] == args.n
                        db.close()
                        numpy_times[name] = min(numpy_times.get(name, t), t)

        memory = {}
        if args.memory:
            memory = {mode: measure_memory(mode, args) for mode in ("batch", "single")}

        latencies = []
        if args.latency_n > 0:
            db = vz_open("latency.db")
            insert = db.insert
            vz_ns = insert_latencies(args.latency_n, args.dim, args.seed, lambda i, v, p: insert(v, p))
            db.close()
            con = sq_open("latency.sqlite")

            def sq_insert(i, v, p):
                con.execute("BEGIN")
                con.execute("INSERT INTO nodes (id, vector, payload) VALUES (?, ?, ?)",
                            (i + 1, array.array("f", v).tobytes(), json.dumps(p)))
                con.execute("COMMIT")

            sq_ns = insert_latencies(args.latency_n, args.dim, args.seed, sq_insert)
            con.close()
            latencies = [("vizodozav", percentiles(vz_ns), slowest(vz_ns)),
                         ("sqlite3", percentiles(sq_ns), slowest(sq_ns))]

    print(f"vizodozav vs sqlite3 {sqlite3.sqlite_version}: {args.n} rows, {args.dim}-d f32, {args.reads} reads")
    print(f"{'operation':<24}{'count':>8}{'vizodozav ops/s':>18}{'sqlite3 ops/s':>16}{'ratio':>8}")
    for name, count, t_vz, t_sq in results:
        print(f"{name:<24}{count:>8}{count / t_vz:>18,.0f}{count / t_sq:>16,.0f}{t_sq / t_vz:>8.2f}")
    per_row = {name: t_vz / count for name, count, t_vz, _ in results}
    print(f"vizodozav batch_insert costs {per_row['batch insert'] / per_row['single insert']:.2f}x a single "
          f"insert per row")
    batch_call, single_call = min(call_times["batch"]), min(call_times["single"])
    print(f"  the insert calls alone (no flush or close): batch_insert {batch_call / args.n * 1e6:.2f} us/row, "
          f"insert loop {single_call / args.n * 1e6:.2f} us/row, {batch_call / single_call:.2f}x")
    if numpy_times:
        base = numpy_times["list of lists"]
        print(f"batch_insert of {args.n} x {args.dim} rows by input type (the call alone, best of {args.repeat})")
        for name, t in numpy_times.items():
            print(f"  {name:<20}{t:>8.3f} s{t / base:>8.2f}x the list of lists")
    if memory:
        print(f"vizodozav resident memory added by {args.n} inserts (MiB, fresh process each)")
        print(f"{'path':<24}{'after':>10}{'peak':>10}")
        for name, mode in (("batch_insert", "batch"), ("insert loop", "single")):
            print(f"{name:<24}{memory[mode]['after']:>10.0f}{memory[mode]['peak']:>10.0f}")
        print(f"batch_insert holds {memory['batch']['after'] / max(memory['single']['after'], 1e-9):.2f}x the "
              f"memory of the insert loop after the inserts")
    if latencies:
        print(f"single-insert latency over {args.latency_n} inserts (microseconds)")
        print(f"{'store':<12}{'p50':>10}{'p99':>10}{'p99.99':>10}{'max':>12}")
        for name, (p50, p99, p9999, worst), _ in latencies:
            print(f"{name:<12}{p50:>10.1f}{p99:>10.1f}{p9999:>10.1f}{worst:>12.1f}")
        for name, _, worst in latencies:
            print(f"slowest {name} inserts (#number: microseconds): "
                  + ", ".join(f"#{i}: {us:,.0f}" for i, us in worst))


if __name__ == "__main__":
    main()
