"""A stream of index_text calls, each followed by a search_hybrid that must find the new text.

Data: N nodes of dimension 16 (random vectors), texts of 20-60 words drawn from a Zipf-distributed
vocabulary of lowercase ASCII words. For i in 1..N: index_text(i, text_i), then search_hybrid with a
random query vector and a query of two words of text_i (top_k 10, expand_depth 0).

Runs on the same data, in one process:
  stream     index_text + search_hybrid, nothing else (the indexed text is found by the next search);
  search     search_hybrid alone over the final index (the search's own cost, for reference);
  rebuild    index_text + build_text_index() + search_hybrid (what a caller had to do before), over the
             first --rebuild-n steps only, since each rebuild costs in proportion to the index;
  stream'    the stream run's first --rebuild-n steps, timed alike, for the ratio rebuild / stream.
Reported: microseconds per step of each, the ratio, and how many searches found the node just indexed
(it must be every one).

    python bench/index_text_stream.py [--n 10000] [--rebuild-n 2000] [--seed 7]
"""

import argparse
import os
import random
import string
import tempfile
import time

import numpy as np

from vizodozav import VizodozAV


def make_texts(n, rng, vocab_size=20000):
    vocab = sorted({"".join(rng.choice(string.ascii_lowercase) for _ in range(rng.randint(3, 9)))
                    for _ in range(vocab_size)})
    weights = [1.0 / (r + 1) ** 1.1 for r in range(len(vocab))]
    texts = [rng.choices(vocab, weights, k=rng.randint(20, 60)) for _ in range(n)]
    # Two words of each text, the rarer ones, make its query.
    rank = {w: r for r, w in enumerate(vocab)}
    queries = [" ".join(sorted(set(t), key=lambda w: -rank[w])[:2]) for t in texts]
    return [" ".join(t) for t in texts], queries


def run(path, vectors, texts, queries, rebuild, steps):
    db = VizodozAV(path, dim=vectors.shape[1])
    db.batch_insert(vectors.tolist(), [None] * len(vectors))
    qv = vectors[::-1].tolist()
    found = 0
    start = time.perf_counter()
    for i, (text, query) in enumerate(zip(texts[:steps], queries[:steps]), start=1):
        db.index_text(i, text)
        if rebuild:
            db.build_text_index()
        hits = db.search_hybrid(qv[i - 1], query, top_k=10, expand_depth=0, min_score=-1.0)
        found += any(h.id == i for h in hits)
    elapsed = time.perf_counter() - start
    start = time.perf_counter()
    for i, query in enumerate(queries[:steps], start=1):
        db.search_hybrid(qv[i - 1], query, top_k=10, expand_depth=0, min_score=-1.0)
    search_only = time.perf_counter() - start
    db.close()
    return elapsed, search_only, found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=10000)
    ap.add_argument("--rebuild-n", type=int, default=2000)
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    vectors = np.random.default_rng(args.seed).normal(size=(args.n, 16)).astype(np.float32)
    texts, queries = make_texts(args.n, rng)
    n, m = args.n, min(args.rebuild_n, args.n)
    print(f"load average {os.getloadavg()[0]:.1f}, n {n}", flush=True)
    with tempfile.TemporaryDirectory() as d:
        stream, search_only, found = run(os.path.join(d, "s.db"), vectors, texts, queries, False, n)
        print(f"stream   index_text + search_hybrid:                    {stream / n * 1e6:9.1f} us per step, "
              f"{found}/{n} found the text just indexed", flush=True)
        print(f"search   search_hybrid alone on the final index:        {search_only / n * 1e6:9.1f} us per search",
              flush=True)
        short, _, _ = run(os.path.join(d, "t.db"), vectors, texts, queries, False, m)
        rebuilt, _, found_rebuild = run(os.path.join(d, "r.db"), vectors, texts, queries, True, m)
    print(f"stream'  the first {m} steps:                            {short / m * 1e6:9.1f} us per step")
    print(f"rebuild  index_text + build_text_index + search_hybrid: {rebuilt / m * 1e6:9.1f} us per step "
          f"over the first {m}, {found_rebuild}/{m} found")
    print(f"ratio rebuild / stream' (first {m} steps): {rebuilt / short:.2f}; load average {os.getloadavg()[0]:.1f}")

if __name__ == "__main__":
    main()
