"""What `recall_k` buys: recall@10 and time per query of `search` for several recall sizes, one run.

N vectors (default 100,000, 128-d f32) drawn around 1,000 random centres (standard normal), each
coordinate spread by --spread (default 1.0: clusters that overlap, so that the nearest neighbours of a
query come from several of them), 200 queries drawn the same way. The exact top 10 of each query comes from `search_exact`; `search` runs with top_k=10, no graph
expansion, min_score=-1.0 (keep every candidate) and recall_k taken from the list below (0 lets the
pipeline choose max(8 * top_k, 64) = 80). The first search builds the graph index; its time is printed
apart and not counted. Each row is the best of --repeat passes over the queries, one thread.

    python3 bench/recall_k_table.py [--n 100000] [--dim 128] [--queries 200] [--repeat 3] [--spread 1.0]
"""

import argparse
import os
import random
import tempfile
import time

from vizodozav import VizodozAV


def clustered(rng, centres, count, dim, spread):
    out = []
    for _ in range(count):
        c = centres[rng.randrange(len(centres))]
        out.append([x + rng.gauss(0.0, spread) for x in c])
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--spread", type=float, default=1.0)
    args = ap.parse_args()
    rng = random.Random(7)
    centres = [[rng.gauss(0.0, 1.0) for _ in range(args.dim)] for _ in range(1000)]
    vectors = clustered(rng, centres, args.n, args.dim, args.spread)
    queries = clustered(rng, centres, args.queries, args.dim, args.spread)
    with tempfile.TemporaryDirectory() as tmp:
        db = VizodozAV(os.path.join(tmp, "r.db"), dim=args.dim, sync_mode="off")
        step = 10_000
        for i in range(0, args.n, step):
            db.batch_insert(vectors[i:i + step], [{} for _ in vectors[i:i + step]])
        truth = [{h.id for h in db.search_exact(q, 10)} for q in queries]
        t0 = time.perf_counter()
        db.search(queries[0], top_k=10, min_score=-1.0)
        print(f"graph index build at the first search: {time.perf_counter() - t0:.1f} s")
        print(f"{'recall_k':>9} {'recall@10':>10} {'ms/query':>9}")
        for recall_k in (0, 40, 160, 640, 2560):
            best = float("inf")
            found = 0
            for _ in range(args.repeat):
                found = 0
                t0 = time.perf_counter()
                for q, t in zip(queries, truth):
                    hits = db.search(q, top_k=10, recall_k=recall_k, min_score=-1.0)
                    found += len(t & {h.id for h in hits})
                best = min(best, time.perf_counter() - t0)
            shown = "0 (80)" if recall_k == 0 else str(recall_k)
            print(f"{shown:>9} {found / (10 * len(queries)):>10.3f} {1000 * best / len(queries):>9.2f}")
        db.close()
    print(f"load average: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
