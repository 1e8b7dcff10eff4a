"""The text ranking that search_hybrid fuses, checked against a plain-Python model of the tokenizer, the
BM25 formula and leftmost-longest keyword matching, on random small corpora of every element type, before
and after a reopen and on a read-only handle.

The query vector is orthogonal to every stored vector and min_score sits above every vector similarity, so
the vector ranking is empty and the hits come back in text-rank order (a large text weight keeps the fused
scores above min_score)."""

import collections
import os
import random

import numpy as np
import pytest

import vizodozav

F = np.float32

# Per element type: stored vector, query vector, and a min_score above any similarity of the two.
STORES = {
    "f32": ([1.0, 0.0], [0.0, 1.0], 0.99),
    "f16": ([1.0, 0.0], [0.0, 1.0], 0.99),
    "u64": ([1, 0], [0, 1], 1000.0),
}


def is_cjk(c):
    o = ord(c)
    return 0x3400 <= o <= 0x9FFF or 0x3040 <= o <= 0x30FF or 0xAC00 <= o <= 0xD7AF


def tokenize(text):
    out, word, run = [], "", []

    def flush_run():
        if len(run) == 1:
            out.append(run[0])
        out.extend(run[i] + run[i + 1] for i in range(len(run) - 1))
        run.clear()

    for c in text.lower():
        if "a" <= c <= "z" or "0" <= c <= "9":
            flush_run()
            word += c
        elif is_cjk(c):
            if word:
                out.append(word)
                word = ""
            run.append(c)
        else:
            if word:
                out.append(word)
                word = ""
            flush_run()
    if word:
        out.append(word)
    flush_run()
    return out


class TextModel:
    def __init__(self):
        self.postings, self.lengths, self.keywords = {}, {}, {}

    def add_text(self, node, text):
        tokens = tokenize(text)
        if not tokens:
            return
        self.lengths[node] = len(tokens)
        for term, tf in collections.Counter(tokens).items():
            self.postings.setdefault(term, {})[node] = tf

    def add_keyword(self, node, keyword):
        self.keywords.setdefault(keyword.lower(), []).append(node)

    def bm25(self, query, k1=F(1.2), b=F(0.75)):
        if not self.lengths:
            return {}
        n = F(len(self.lengths))
        avg = F(sum(self.lengths.values())) / n
        scores = {}
        for term in sorted(set(tokenize(query))):  # the order the index adds them in
            for node, tf in self.postings.get(term, {}).items():
                df = F(len(self.postings[term]))
                idf = F(np.log((n - df + F(0.5)) / (df + F(0.5)) + F(1)))
                tf, dl = F(tf), F(self.lengths.get(node, 0))
                q = ((k1 + F(1)) * tf) / (k1 * ((F(1) - b) + (b * dl) / avg) + tf)
                scores[node] = scores.get(node, F(0)) + idf * q
        return scores

    def keyword_hits(self, query):
        text, patterns, pos, hits = query.lower().encode(), [k.encode() for k in self.keywords if k], 0, {}
        while pos < len(text):
            found = None
            for start in range(pos, len(text)):
                here = [p for p in patterns if text.startswith(p, start)]
                if here:
                    found = (start, max(here, key=len))
                    break
            if found is None:
                break
            for node in self.keywords[found[1].decode()]:
                hits[node] = hits.get(node, 0) + 1
            pos = found[0] + len(found[1])
        return hits

    def scores(self, query):
        total = {n: F(c) for n, c in self.keyword_hits(query).items()}
        for n, s in self.bm25(query).items():
            total[n] = total.get(n, F(0)) + s
        return total


def text_order(db, dtype, query):
    _, probe, floor = STORES[dtype]
    hits = db.search_hybrid(probe, query, top_k=50, expand_depth=0, min_score=floor, hybrid_alpha=-1e6)
    return [h.id for h in hits]


def assert_ranked(order, scores, query):
    """Every scored node once, best first; nodes of equal score may come in any order."""
    assert sorted(order) == sorted(scores), query
    got = [scores[n] for n in order]
    assert got == sorted(got, reverse=True), (query, list(zip(order, got)))


# Letters whose lowercase is ASCII or longer than themselves, both ends of each paired script range and
# their outside neighbours, and characters that only separate.
ALPHABET = list("abcAB019") + ["é", "ß", "İ", "K", "Σ", "ς", "数", "据", "カ", "한", "\u3400", "\u33ff",
                               "\u9fff", "\ua000", "\u3040", "\u303f", "\u30ff", "\u3100", "\uac00",
                               "\ud7af", "\ud7b0", "\U00020000", "Ａ", " ", " ", ",", "-"]
KEYWORDS = ["ab", "abc", "b", "ca", "AB", "数据", "é", "ς"]


def random_text(rng, longest=20, pieces=()):
    choices = ALPHABET + list(pieces)
    return "".join(rng.choice(choices) for _ in range(rng.randint(0, longest)))


@pytest.mark.parametrize("dtype", sorted(STORES))
@pytest.mark.parametrize("seed", range(6))
def test_text_ranking_follows_the_model_across_reopen(tmp_path, dtype, seed):
    rng = random.Random(seed)
    path = str(tmp_path / "t.db")
    stored = STORES[dtype][0]
    db = vizodozav.VizodozAV(path, dim=2, dtype=dtype)
    nodes = [db.insert(stored, {}) for _ in range(10)]
    model = TextModel()
    for step in range(25):
        node = rng.choice(nodes)
        if rng.random() < 0.7:
            text = random_text(rng)
            db.index_text(node, text)
            model.add_text(node, text)
        else:
            keyword = rng.choice(KEYWORDS)
            db.index_keyword(node, keyword)
            model.add_keyword(node, keyword)
        if step % 8 == 0:
            db.build_text_index()
    db.build_text_index()
    queries = [random_text(rng, 12, KEYWORDS * 3) for _ in range(12)]
    for q in queries:
        assert_ranked(text_order(db, dtype, q), model.scores(q), q)
    db.close()
    for mode in ("read_write", "read_only"):
        db = vizodozav.VizodozAV(path, dim=2, dtype=dtype, load_text_index=True, access_mode=mode)
        for q in queries:
            assert_ranked(text_order(db, dtype, q), model.scores(q), q)
        db.close()


def test_deleted_and_unknown_nodes_take_no_text(db_path):
    db = vizodozav.VizodozAV(db_path, dim=2)
    a, b = db.insert([1.0, 0.0], {}), db.insert([1.0, 0.0], {})
    db.delete(a)
    for node in (a, 999):  # a deleted and a never inserted id add nothing, even once the id is taken
        assert db.index_text(node, "ghost") is None
        assert db.index_keyword(node, "spook") is None
    db.index_text(b, "kept")
    db.build_text_index()
    db.insert_with_id(a, [1.0, 0.0], {})
    db.insert_with_id(999, [1.0, 0.0], {})
    assert text_order(db, "f32", "ghost spook kept") == [b]
    db.close()
    db = vizodozav.VizodozAV(db_path, dim=2, load_text_index=True)
    assert text_order(db, "f32", "ghost spook kept") == [b]
    db.close()
