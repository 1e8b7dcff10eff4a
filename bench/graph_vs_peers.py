"""Graph work of vizodozav from Python against python-igraph and networkx on the same graph.

One seeded, directed, weighted graph with planted communities (N nodes in communities of --community
nodes; --intra of the edges stay inside their community, the rest go anywhere; distinct pairs, no
loops, weights uniform in [0.1, 1)). Every system loads it in a child process of its own, so its load
time and the resident memory it adds per node are its own:

  vizodozav   batch_insert_with_ids (4-d f32 vectors, empty payloads) then link() in transactions of
              100,000 edges
  igraph      Graph(n, edges, directed=True) with a "weight" attribute
  networkx    DiGraph.add_weighted_edges_from

Legs (time per leg; ratios are igraph's time divided by the other's: above 1 means faster than igraph):
  leiden      leiden_cluster(min_community_size=1, compute_centroids=False) |
              community_leiden(objective_function="modularity") on the undirected graph (one edge per
              pair, the larger weight) with the weights | networkx louvain_communities(seed=...).
              Every partition is scored by igraph's weighted modularity on that undirected graph.
  2-hop       from --starts seeded start nodes: neighbors(id, depth=2) and reachable(id, max_depth=2) |
              neighborhood(order=2, mode="out") | single_source_shortest_path_length(cutoff=2).
  pagerank, components, shortest paths: vizodozav through its query language (a WITH stage pipeline over
              every node, or from one start node) | pagerank(damping=0.85) / connected_components("weak") /
              get_shortest_paths | the networkx equivalents.

networkx legs run under a wall-clock cap (--nx-cap seconds each). --edges 100000,1000000 runs the
whole comparison per edge count (nodes = edges / 10) to show growth.

    python3 bench/graph_vs_peers.py [--edges 1000000] [--starts 1000] [--nx-cap 300] [--seed 7]

Peers come from `scripts/setup.sh --bench`; nothing is fetched at run time.
"""

import argparse
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np


def make_graph(n, m, community, intra, seed):
    rng = np.random.default_rng(seed)
    pairs = set()
    src_out, dst_out = [], []
    while len(src_out) < m:
        want = (m - len(src_out)) * 2
        src = rng.integers(0, n, want)
        inside = rng.random(want) < intra
        base = (src // community) * community
        local = base + rng.integers(0, community, want)
        dst = np.where(inside, np.minimum(local, n - 1), rng.integers(0, n, want))
        for s, d in zip(src.tolist(), dst.tolist()):
            if s == d or (s, d) in pairs:
                continue
            pairs.add((s, d))
            src_out.append(s)
            dst_out.append(d)
            if len(src_out) == m:
                break
    weights = rng.uniform(0.1, 1.0, m)
    starts = random.Random(seed + 1).sample(range(n), min(n, ARGS.starts))
    return np.array(src_out, dtype=np.int64), np.array(dst_out, dtype=np.int64), weights, starts


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def timed(fn):
    wall, cpu = time.perf_counter(), time.process_time()
    result = fn()
    return time.perf_counter() - wall, time.process_time() - cpu, result


class OverCap(Exception):
    pass


def capped(seconds, fn):
    """Runs fn under a wall-clock alarm (0: no cap)."""
    if seconds <= 0:
        return fn()

    def ring(*_):
        raise OverCap()

    old = signal.signal(signal.SIGALRM, ring)
    signal.alarm(seconds)
    try:
        return fn()
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, old)


# ---------------------------------------------------------------- children: one system each


def child_vizodozav(n, src, dst, w, starts, out):
    import vizodozav

    directory = tempfile.mkdtemp(prefix="graph_vs_peers_")
    db = vizodozav.VizodozAV(os.path.join(directory, "g.db"), dim=4)
    before = rss_bytes()

    def load():
        step = 50_000
        for lo in range(0, n, step):
            ids = list(range(lo + 1, min(n, lo + step) + 1))  # ids start at 1; graph node i is id i + 1
            db.batch_insert_with_ids(ids, [[0.0, 0.0, 0.0, 1.0]] * len(ids), [None] * len(ids))
        s, d, ws = (src + 1).tolist(), (dst + 1).tolist(), w.tolist()
        for lo in range(0, len(s), 100_000):
            with db.transaction() as tx:
                for i in range(lo, min(len(s), lo + 100_000)):
                    tx.link(s[i], d[i], "e", ws[i])

    out["load"] = timed(load)[:2]
    out["bytes_per_node"] = (rss_bytes() - before) / n
    wall, cpu, result = timed(lambda: db.leiden_cluster(min_community_size=1, compute_centroids=False))
    out["leiden"] = (wall, cpu)
    membership = [0] * n
    for c, members in enumerate(result["communities"]):
        for node in members:
            membership[node - 1] = c
    out["membership"] = membership
    ids = [s + 1 for s in starts]
    wall, cpu, found = timed(lambda: [len(db.neighbors(i, depth=2)) for i in ids])
    out["2hop neighbors"] = (wall, cpu)
    out["2hop sizes"] = found
    wall, cpu, found = timed(lambda: [len(db.reachable(i, max_depth=2)) for i in ids])
    out["2hop reachable"] = (wall, cpu)
    if not hasattr(db, "uql"):
        for leg in ("pagerank", "components", "shortest paths"):
            out[leg] = "not available yet"
    else:
        queries = {
            "pagerank": "MATCH (n) WITH _ AS n pagerank n AS r RETURN r",
            "components": "MATCH (n) WITH _ AS n wcc n AS r RETURN r",
            "shortest paths": f"MATCH (n {{id: {ids[0]}}}) WITH _ AS n shortest_paths n TO [{ids[1]}] AS r RETURN r",
        }
        for leg, text in queries.items():
            try:
                out[leg] = timed(lambda: db.uql(text))[:2]
            except Exception as e:  # a query form the module does not take yet
                out[leg] = f"not available yet ({type(e).__name__}: {e})"
    db.close()


def child_igraph(n, src, dst, w, starts, out):
    import igraph

    before = rss_bytes()

    def load():
        g = igraph.Graph(n=n, edges=np.column_stack([src, dst]).tolist(), directed=True)
        g.es["weight"] = w.tolist()
        return g

    wall, cpu, g = timed(load)
    out["load"] = (wall, cpu)
    out["bytes_per_node"] = (rss_bytes() - before) / n
    u = g.as_undirected(mode="collapse", combine_edges="max")
    wall, cpu, part = timed(lambda: u.community_leiden(objective_function="modularity", weights="weight",
                                                          n_iterations=-1))
    out["leiden"] = (wall, cpu)
    out["membership"] = part.membership
    wall, cpu, found = timed(lambda: [len(x) - 1 for x in g.neighborhood(vertices=starts, order=2, mode="out")])
    out["2hop neighbors"] = (wall, cpu)
    out["2hop reachable"] = (wall, cpu)
    out["2hop sizes"] = found
    out["pagerank"] = timed(lambda: g.pagerank(weights=None, damping=0.85))[:2]
    out["components"] = timed(lambda: g.connected_components(mode="weak"))[:2]
    out["shortest paths"] = timed(lambda: g.get_shortest_paths(starts[0], to=starts[1], mode="out"))[:2]


def child_networkx(n, src, dst, w, starts, out):
    import networkx as nx

    cap = ARGS.nx_cap
    before = rss_bytes()

    def load():
        g = nx.DiGraph()
        g.add_nodes_from(range(n))
        g.add_weighted_edges_from(zip(src.tolist(), dst.tolist(), w.tolist()))
        return g

    wall, cpu, g = timed(load)
    out["load"] = (wall, cpu)
    out["bytes_per_node"] = (rss_bytes() - before) / n

    def leg(name, fn):
        try:
            wall, cpu, result = capped(cap, lambda: timed(fn))
            out[name] = (wall, cpu)
            return result
        except OverCap:
            out[name] = f"over the {cap} s cap"
            return None

    def louvain():
        u = nx.Graph()
        u.add_nodes_from(range(n))
        for a, b, data in g.edges(data=True):
            if u.has_edge(a, b):
                u[a][b]["weight"] = max(u[a][b]["weight"], data["weight"])
            else:
                u.add_edge(a, b, weight=data["weight"])
        return nx.community.louvain_communities(u, weight="weight", seed=ARGS.seed)

    parts = leg("leiden", louvain)
    if parts is not None:
        membership = [0] * n
        for c, members in enumerate(parts):
            for node in members:
                membership[node] = c
        out["membership"] = membership
    leg("2hop neighbors", lambda: [len(nx.single_source_shortest_path_length(g, s, cutoff=2)) - 1 for s in starts])
    out["2hop reachable"] = out["2hop neighbors"]
    leg("pagerank", lambda: nx.pagerank(g, alpha=0.85, weight=None))
    leg("components", lambda: list(nx.weakly_connected_components(g)))
    leg("shortest paths", lambda: nx.shortest_path(g, starts[0], starts[1]) if nx.has_path(g, starts[0], starts[1]) else None)


CHILDREN = {"vizodozav": child_vizodozav, "igraph": child_igraph, "networkx": child_networkx}


def run_child(system, graph_file):
    data = np.load(graph_file)
    out = {}
    try:
        CHILDREN[system](int(data["n"]), data["src"], data["dst"], data["w"], data["starts"].tolist(), out)
    except ImportError as e:
        out["error"] = f"not installed ({e}); run scripts/setup.sh --bench"
    json.dump(out, sys.stdout)


# ---------------------------------------------------------------- parent


def modularity(n, src, dst, w, membership):
    import igraph

    g = igraph.Graph(n=n, edges=np.column_stack([src, dst]).tolist(), directed=False)
    g.es["weight"] = w.tolist()
    g.simplify(combine_edges="max")
    return g.modularity(membership, weights="weight")


def fmt(v):
    if isinstance(v, (list, tuple)):
        return f"{v[0]:9.3f} s"
    return str(v)


def compare(edges):
    n = max(10, edges // 10)
    t0 = time.perf_counter()
    src, dst, w, starts = make_graph(n, edges, ARGS.community, ARGS.intra, ARGS.seed)
    print(f"\n== {n:,} nodes, {edges:,} edges, {len(starts)} starts (graph made in {time.perf_counter() - t0:.1f} s)")
    with tempfile.NamedTemporaryFile(suffix=".npz", delete=False) as f:
        np.savez(f, n=n, src=src, dst=dst, w=w, starts=np.array(starts))
        graph_file = f.name
    results = {}
    for system in ARGS.systems.split(","):
        proc = subprocess.run([sys.executable, __file__, "--child", system, "--graph", graph_file,
                               "--nx-cap", str(ARGS.nx_cap), "--seed", str(ARGS.seed), "--starts", str(ARGS.starts)],
                              capture_output=True, text=True)
        if proc.returncode != 0:
            results[system] = {"error": proc.stderr.strip().splitlines()[-1] if proc.stderr.strip() else "failed"}
        else:
            results[system] = json.loads(proc.stdout)
    os.unlink(graph_file)

    for system, r in results.items():
        if "membership" in r:
            r["modularity"] = modularity(n, src, dst, w, r.pop("membership"))
    legs = ["load", "leiden", "2hop neighbors", "2hop reachable", "pagerank", "components", "shortest paths"]
    ref = results.get("igraph", {})
    print(f"{'leg':16}" + "".join(f"{s:>26}" for s in results))
    for leg in legs:
        row = f"{leg:16}"
        for system, r in results.items():
            v = r.get(leg, r.get("error", "-"))
            cell = fmt(v)
            if system != "igraph" and isinstance(v, (list, tuple)) and isinstance(ref.get(leg), (list, tuple)) and v[0] > 0:
                cell += f" ({ref[leg][0] / v[0]:.2f}x)"
            row += f"{cell:>26}"
        print(row)
    for key, label in (("modularity", "modularity"), ("bytes_per_node", "bytes/node")):
        row = f"{label:16}"
        for r in results.values():
            v = r.get(key)
            row += f"{(f'{v:.4f}' if key == 'modularity' else f'{v:.0f}') if isinstance(v, (int, float)) else '-':>26}"
        print(row)
    sizes = {s: r.get("2hop sizes") for s, r in results.items() if r.get("2hop sizes")}
    if "vizodozav" in sizes and "igraph" in sizes:
        same = sizes["vizodozav"] == sizes["igraph"]
        print(f"2-hop result sizes equal to igraph's: {same}")


def main():
    global ARGS
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--edges", default="1000000", help="comma-separated edge counts (nodes = edges / 10)")
    p.add_argument("--starts", type=int, default=1000)
    p.add_argument("--community", type=int, default=100)
    p.add_argument("--intra", type=float, default=0.8)
    p.add_argument("--nx-cap", type=int, default=300)
    p.add_argument("--seed", type=int, default=7)
    p.add_argument("--systems", default="vizodozav,igraph,networkx")
    p.add_argument("--child", help=argparse.SUPPRESS)
    p.add_argument("--graph", help=argparse.SUPPRESS)
    ARGS = p.parse_args()
    if ARGS.child:
        run_child(ARGS.child, ARGS.graph)
        return
    for edges in [int(e) for e in ARGS.edges.split(",")]:
        compare(edges)


ARGS = None

if __name__ == "__main__":
    main()
