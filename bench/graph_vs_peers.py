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
              The first pass of vizodozav also builds the graph's compact adjacency (once per version
              of the edges); the "warm" legs are the median of three more passes over the same starts,
              each result dropped as it comes (as in the first pass). "reachable kept" keeps every
              pass's results until the pass ends.
  pagerank, components, shortest paths: vizodozav through its query language (a WITH stage pipeline over
              every node, or from one start node) | pagerank(damping=0.85) / connected_components("weak") /
              get_shortest_paths | the networkx equivalents.
  shortest paths x100  one shortest-path query per pair of consecutive start nodes (100 pairs; median of
              three passes) | get_shortest_paths per pair.

  pagerank top10, components top10: the whole-graph query returning the top nodes with their scores,
              MATCH (n) WITH _ AS n pagerank n AS r RETURN r, graph_score(r) AS s ORDER BY graph_score(r)
              DESC LIMIT 10 (wcc: community(r)) | the same igraph / networkx calls as above.
  identity stage  MATCH (n) WITH _ AS n RETURN count(*) (vizodozav only; the plain MATCH (n) RETURN count(*)
              beside it shows what the stage adds).

Memory (vizodozav): resident growth per edge over the link phase, the peak over that phase (the kernel's
high-water mark, reset before it) per edge, and the growth of estimated_memory() per edge.

Hubs (--hubs 50000,200000, vizodozav only): one node linked to H others in transactions of 100,000 links;
the time per edge at each size shows whether a node's writes cost more as its degree grows.

Every child runs --repeats times (default 3) and every figure is the median of its runs. The load average
is printed before and after, since the machine may be shared. networkx legs run under a wall-clock cap
(--nx-cap seconds each). --edges 100000,1000000 runs the whole comparison per edge count (nodes = edges /
10) to show growth.

    python3 bench/graph_vs_peers.py [--edges 1000000] [--starts 1000] [--nx-cap 300] [--seed 7] [--repeats 3]

Peers come from `scripts/setup.sh --bench`; nothing is fetched at run time.
"""

import argparse
import json
import os
import random
import shutil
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


def reset_peak():
    """Resets the kernel's resident high-water mark of this process (VmHWM) to the current size."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def peak_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def load_average():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def timed(fn):
    wall, cpu = time.perf_counter(), time.process_time()
    result = fn()
    return time.perf_counter() - wall, time.process_time() - cpu, result


def warm(fn, passes=3):
    """(wall, cpu) of the median pass by wall time."""
    runs = sorted(timed(fn)[:2] for _ in range(passes))
    return runs[len(runs) // 2]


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


def shortest_pairs(nodes):
    """The (source, target) pairs of the "shortest paths x100" leg: consecutive start nodes."""
    return [(nodes[i], nodes[i + 1]) for i in range(0, min(200, len(nodes) - 1), 2)]


def child_vizodozav(n, src, dst, w, starts, out):
    import vizodozav

    directory = tempfile.mkdtemp(prefix="graph_vs_peers_")
    db = vizodozav.VizodozAV(os.path.join(directory, "g.db"), dim=4)
    before = rss_bytes()

    s, d, ws = (src + 1).tolist(), (dst + 1).tolist(), w.tolist()

    def load_nodes():
        step = 50_000
        for lo in range(0, n, step):
            ids = list(range(lo + 1, min(n, lo + step) + 1))  # ids start at 1; graph node i is id i + 1
            db.batch_insert_with_ids(ids, [[0.0, 0.0, 0.0, 1.0]] * len(ids), [None] * len(ids))

    def load_edges():
        for lo in range(0, len(s), 100_000):
            with db.transaction() as tx:
                for i in range(lo, min(len(s), lo + 100_000)):
                    tx.link(s[i], d[i], "e", ws[i])

    nodes_wall, nodes_cpu, _ = timed(load_nodes)
    rss_before_edges, estimate_before_edges = rss_bytes(), db.estimated_memory()
    reset_peak()
    edges_wall, edges_cpu, _ = timed(load_edges)
    m = len(s)
    out["link bytes/edge"] = (rss_bytes() - rss_before_edges) / m
    out["link peak bytes/edge"] = (peak_bytes() - rss_before_edges) / m
    out["estimate bytes/edge"] = (db.estimated_memory() - estimate_before_edges) / m
    out["load"] = (nodes_wall + edges_wall, nodes_cpu + edges_cpu)
    out["link"] = (edges_wall, edges_cpu)
    del s, d, ws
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
    out["2hop neighbors warm"] = warm(lambda: [len(db.neighbors(i, depth=2)) for i in ids])
    out["2hop reachable warm"] = warm(lambda: [len(db.reachable(i, max_depth=2)) for i in ids])
    out["reachable kept"] = warm(lambda: [db.reachable(i, max_depth=2) for i in ids])
    if not hasattr(db, "uql"):
        for leg in ("pagerank", "components", "shortest paths", "pagerank top10", "components top10"):
            out[leg] = "not available yet"
    else:
        queries = {
            "pagerank": "MATCH (n) WITH _ AS n pagerank n AS r RETURN r",
            "components": "MATCH (n) WITH _ AS n wcc n AS r RETURN r",
            "pagerank top10": "MATCH (n) WITH _ AS n pagerank n AS r RETURN r, graph_score(r) AS s "
                              "ORDER BY graph_score(r) DESC LIMIT 10",
            "components top10": "MATCH (n) WITH _ AS n wcc n AS r RETURN r, community(r) AS c "
                                "ORDER BY community(r) DESC LIMIT 10",
            "identity stage": "MATCH (n) WITH _ AS n RETURN count(*)",
            "plain match": "MATCH (n) RETURN count(*)",
            "shortest paths": f"MATCH (n {{id: {ids[0]}}}) WITH _ AS n shortest_paths n TO [{ids[1]}] AS r RETURN r",
        }
        for leg, text in queries.items():
            try:
                out[leg] = timed(lambda: db.uql(text))[:2]
            except Exception as e:  # a query form the module does not take yet
                out[leg] = f"not available yet ({type(e).__name__}: {e})"
        pairs = shortest_pairs(ids)
        texts = [f"MATCH (n {{id: {a}}}) WITH _ AS n shortest_paths n TO [{b}] AS r RETURN r" for a, b in pairs]
        try:
            out["shortest paths x100"] = warm(lambda: [db.uql(t) for t in texts])
        except Exception as e:
            out["shortest paths x100"] = f"not available yet ({type(e).__name__}: {e})"
    db.close()
    shutil.rmtree(directory, ignore_errors=True)  # the database of a child is not kept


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
    out["2hop neighbors warm"] = warm(lambda: [len(x) - 1 for x in g.neighborhood(vertices=starts, order=2, mode="out")])
    out["2hop reachable warm"] = out["2hop neighbors warm"]
    out["reachable kept"] = warm(lambda: g.neighborhood(vertices=starts, order=2, mode="out"))
    out["pagerank"] = timed(lambda: g.pagerank(weights=None, damping=0.85))[:2]
    out["components"] = timed(lambda: g.connected_components(mode="weak"))[:2]
    out["pagerank top10"] = out["pagerank"]
    out["components top10"] = out["components"]
    out["shortest paths"] = timed(lambda: g.get_shortest_paths(starts[0], to=starts[1], mode="out"))[:2]
    pairs = shortest_pairs(starts)
    out["shortest paths x100"] = warm(lambda: [g.get_shortest_paths(a, to=b, mode="out") for a, b in pairs])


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
    out["pagerank top10"] = out["pagerank"]
    out["components top10"] = out["components"]
    leg("shortest paths", lambda: nx.shortest_path(g, starts[0], starts[1]) if nx.has_path(g, starts[0], starts[1]) else None)


def child_hub(hub_edges, out):
    """One node linked to hub_edges others: the time per edge of the links."""
    import vizodozav

    directory = tempfile.mkdtemp(prefix="graph_vs_peers_hub_")
    db = vizodozav.VizodozAV(os.path.join(directory, "h.db"), dim=4)
    n = hub_edges + 1
    for lo in range(0, n, 50_000):
        ids = list(range(lo + 1, min(n, lo + 50_000) + 1))
        db.batch_insert_with_ids(ids, [[0.0, 0.0, 0.0, 1.0]] * len(ids), [None] * len(ids))

    def links():
        for lo in range(2, n + 1, 100_000):
            with db.transaction() as tx:
                for t in range(lo, min(n, lo + 100_000 - 1) + 1):
                    tx.link(1, t, "e", 1.0)

    wall, cpu, _ = timed(links)
    out["hub"] = (wall, cpu)
    out["hub us/edge"] = wall / hub_edges * 1e6
    db.close()
    shutil.rmtree(directory, ignore_errors=True)  # the database of a child is not kept


CHILDREN = {"vizodozav": child_vizodozav, "igraph": child_igraph, "networkx": child_networkx}


def run_child(system, graph_file):
    out = {}
    if system.startswith("hub:"):
        child_hub(int(system[4:]), out)
        json.dump(out, sys.stdout)
        return
    data = np.load(graph_file)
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


def median_of(runs):
    """Per key, the median of the runs' timings (by wall time) or numbers; other values from the first run."""
    import statistics

    out = dict(runs[0])
    for key, first in runs[0].items():
        values = [r.get(key) for r in runs]
        if isinstance(first, (list, tuple)) and all(isinstance(v, (list, tuple)) for v in values):
            out[key] = sorted(values, key=lambda v: v[0])[len(values) // 2]
        elif isinstance(first, (int, float)) and not isinstance(first, bool) and all(
                isinstance(v, (int, float)) for v in values):
            out[key] = statistics.median(values)
    return out


def hubs():
    sizes = [int(h) for h in ARGS.hubs.split(",") if h]
    if not sizes:
        return
    print(f"\n== hubs: one node linked to H others (median of {ARGS.repeats})")
    per_edge = {}
    for h in sizes:
        runs = []
        for _ in range(ARGS.repeats):
            proc = subprocess.run([sys.executable, __file__, "--child", f"hub:{h}"], capture_output=True, text=True)
            if proc.returncode != 0:
                print(f"  {h:>9,} edges: failed: {proc.stderr.strip().splitlines()[-1] if proc.stderr.strip() else ''}")
                break
            runs.append(json.loads(proc.stdout))
        if runs:
            r = median_of(runs)
            per_edge[h] = r["hub us/edge"]
            print(f"  {h:>9,} edges: {r['hub'][0]:8.3f} s  {r['hub us/edge']:7.2f} us/edge")
    if len(per_edge) >= 2:
        lo, hi = min(per_edge), max(per_edge)
        print(f"  per-edge cost at {hi:,} / at {lo:,}: {per_edge[hi] / per_edge[lo]:.2f}x")


def fmt(v):
    if isinstance(v, (list, tuple)):
        # Legs under a tenth of a second (the stage queries) in milliseconds, so that they still compare.
        return f"{v[0] * 1000:8.2f} ms" if v[0] < 0.1 else f"{v[0]:9.3f} s"
    return str(v)


def compare(edges):
    n = max(10, edges // 10)
    t0 = time.perf_counter()
    src, dst, w, starts = make_graph(n, edges, ARGS.community, ARGS.intra, ARGS.seed)
    print(f"\n== {n:,} nodes, {edges:,} edges, {len(starts)} starts (graph made in {time.perf_counter() - t0:.1f} s; "
          f"median of {ARGS.repeats} runs per system)")
    with tempfile.NamedTemporaryFile(suffix=".npz", delete=False) as f:
        np.savez(f, n=n, src=src, dst=dst, w=w, starts=np.array(starts))
        graph_file = f.name
    results = {}
    for system in ARGS.systems.split(","):
        runs = []
        for _ in range(ARGS.repeats):
            proc = subprocess.run([sys.executable, __file__, "--child", system, "--graph", graph_file,
                                   "--nx-cap", str(ARGS.nx_cap), "--seed", str(ARGS.seed), "--starts", str(ARGS.starts)],
                                  capture_output=True, text=True)
            if proc.returncode != 0:
                runs = [{"error": proc.stderr.strip().splitlines()[-1] if proc.stderr.strip() else "failed"}]
                break
            runs.append(json.loads(proc.stdout))
        results[system] = median_of(runs)
    os.unlink(graph_file)

    for system, r in results.items():
        if "membership" in r:
            r["modularity"] = modularity(n, src, dst, w, r.pop("membership"))
    legs = ["load", "link", "leiden", "2hop neighbors", "2hop reachable", "2hop neighbors warm", "2hop reachable warm",
            "reachable kept", "pagerank", "components", "shortest paths", "shortest paths x100",
            "pagerank top10", "components top10", "identity stage", "plain match"]
    ref = results.get("igraph", {})
    print(f"{'leg':20}" + "".join(f"{s:>26}" for s in results))
    for leg in legs:
        row = f"{leg:20}"
        for system, r in results.items():
            v = r.get(leg, r.get("error", "-"))
            cell = fmt(v)
            if system != "igraph" and isinstance(v, (list, tuple)) and isinstance(ref.get(leg), (list, tuple)) and v[0] > 0:
                cell += f" ({ref[leg][0] / v[0]:.2f}x)"
            row += f"{cell:>26}"
        print(row)
    for key, label in (("modularity", "modularity"), ("bytes_per_node", "bytes/node"),
                       ("link bytes/edge", "link B/edge"), ("link peak bytes/edge", "link peak B/edge"),
                       ("estimate bytes/edge", "estimate B/edge")):
        row = f"{label:20}"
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
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--hubs", default="50000,200000", help="hub sizes to time (empty: none)")
    p.add_argument("--child", help=argparse.SUPPRESS)
    p.add_argument("--graph", help=argparse.SUPPRESS)
    ARGS = p.parse_args()
    if ARGS.child:
        run_child(ARGS.child, ARGS.graph)
        return
    print(f"load average before: {load_average()}")
    for edges in [int(e) for e in ARGS.edges.split(",") if e]:
        compare(edges)
    hubs()
    print(f"load average after: {load_average()}")


ARGS = None

if __name__ == "__main__":
    main()
