"""Text recall of the search pipeline against bm25s on the same documents and queries, in one run.

Data: N synthetic documents of 20-80 words drawn from a Zipf-distributed vocabulary of lowercase ASCII
words of two or more letters (so that both tokenisers split and lowercase them alike, and no stop-word or
stemming question arises), and Q queries of 3-5 distinct words from the same vocabulary. No keywords are
indexed, so the engine's score is its BM25 score alone.

The engine side runs in bench/text_recall_driver (built with VIZODOZAV_BUILD_BENCH): it indexes the
documents in a store's text index and times recall_text_ranked over all queries on one thread (top_k 10,
so R = 80 entries are ranked per query). bm25s indexes the same documents with method "lucene", k1 1.2,
b 0.75 (its idf and term weights equal ours up to a constant factor) and retrieves the top 10 of every
query on one thread. Both are timed by CPU time, fastest of three passes. Reported: queries per second of
each, the ratio (ours / bm25s, above 1 means the engine is faster) and the top-10 agreement (ties may
reorder equal scores, so agreement is measured as overlap of the two top-10 sets).

bm25s is a benchmark-only peer: install it in a separate environment, never in the test environment:

    python3 -m venv /tmp/venv-bench && /tmp/venv-bench/bin/pip install bm25s numpy scipy
    /tmp/venv-bench/bin/python bench/text_recall_vs_bm25s.py --driver build/bench/bench/text_recall_driver

    [--docs 100000] [--queries 1000] [--vocab 50000] [--seed 7]
"""

import argparse
import os
import random
import string
import subprocess
import tempfile
import time

import bm25s
import numpy as np


def make_vocab(size, rng):
    words = set()
    while len(words) < size:
        n = rng.randint(2, 9)
        words.add("".join(rng.choice(string.ascii_lowercase) for _ in range(n)))
    return sorted(words)


def zipf_sampler(vocab, rng, s=1.1):
    weights = np.array([1.0 / (r + 1) ** s for r in range(len(vocab))])
    cum = np.cumsum(weights / weights.sum())
    nprng = np.random.default_rng(rng.randrange(2**32))

    def draw(k):
        idx = np.searchsorted(cum, nprng.random(k), side="right")
        return [vocab[min(i, len(vocab) - 1)] for i in idx]

    return draw


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", required=True)
    ap.add_argument("--docs", type=int, default=100000)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--vocab", type=int, default=50000)
    ap.add_argument("--seed", type=int, default=7)
    a = ap.parse_args()

    rng = random.Random(a.seed)
    vocab = make_vocab(a.vocab, rng)
    draw = zipf_sampler(vocab, rng)
    docs = [" ".join(draw(rng.randint(20, 80))) for _ in range(a.docs)]
    queries = []
    for _ in range(a.queries):
        want = rng.randint(3, 5)
        q = []
        while len(q) < want:
            w = draw(1)[0]
            if w not in q:
                q.append(w)
        queries.append(" ".join(q))

    with tempfile.TemporaryDirectory() as tmp:
        dpath, qpath, opath = (os.path.join(tmp, n) for n in ("docs.txt", "queries.txt", "out.txt"))
        with open(dpath, "w") as f:
            f.write("\n".join(docs) + "\n")
        with open(qpath, "w") as f:
            f.write("\n".join(queries) + "\n")
        res = subprocess.run([a.driver, dpath, qpath, opath, "10"], check=True, capture_output=True, text=True)
        figures = dict(line.split() for line in res.stdout.split("\n") if line.strip())
        ours_seconds = float(figures["recall_seconds"])
        with open(opath) as f:
            ours = [[int(x) for x in line.split()] for line in f.read().split("\n")[: a.queries]]

    t = time.process_time()
    corpus_tokens = bm25s.tokenize(docs, lower=True, stopwords=None, show_progress=False)
    retriever = bm25s.BM25(method="lucene", k1=1.2, b=0.75)
    retriever.index(corpus_tokens, show_progress=False)
    bm25s_build = time.process_time() - t
    query_tokens = [q.split() for q in queries]
    best = None
    for _ in range(3):
        t = time.process_time()
        results, _scores = retriever.retrieve(query_tokens, k=10, n_threads=1, show_progress=False)
        elapsed = time.process_time() - t
        best = elapsed if best is None else min(best, elapsed)
    theirs = [[int(d) + 1 for d in row] for row in results]

    overlap = sum(len(set(o) & set(b)) for o, b in zip(ours, theirs)) / (10.0 * len(queries))
    exact_lists = sum(1 for o, b in zip(ours, theirs) if o == b) / len(queries)
    ours_qps = a.queries / ours_seconds
    theirs_qps = a.queries / best
    print(f"documents {a.docs}, queries {a.queries}, vocabulary {a.vocab} (Zipf), one thread, CPU time")
    print(f"engine build {float(figures['build_seconds']):.2f} s; bm25s build {bm25s_build:.2f} s")
    print(f"engine recall_text_ranked (ranks R = {figures['recall_size']}): {ours_qps:.0f} q/s")
    print(f"bm25s retrieve k=10: {theirs_qps:.0f} q/s")
    print(f"RATIO engine / bm25s: {ours_qps / theirs_qps:.2f}x")
    print(f"top-10 agreement: {overlap:.4f} of ids shared; identical lists {exact_lists:.4f}")


if __name__ == "__main__":
    main()
