"""Regenerates src/bindings/hot_text.ld: the functions of the Python module that its start-up and the
common paths run, so that the module's link places them side by side at the start of its code.

Why: the kernel maps a shared object's code in 64 KB blocks around each first touch, so a few hundred
functions scattered over 8 MB of code keep several MB resident. Placed together they keep about their own
size. The list only orders code; a function missing from it (renamed, new) is placed as usual and costs
nothing but memory, so the list goes stale gracefully. Rerun this after large changes to the paths below.

How: runs two workloads with the module of a Release build under callgrind (Debian's valgrind), takes every
function of the module that executed (by name, so the module may already be ordered), and finds the input
section each was compiled into (the engine and the bindings are compiled with -ffunction-sections). Functions of the first workload come first: import,
a new database, batch_insert of numpy vectors, the first search (which builds the graph index). The second
adds a reopen, payloads and edges, reads, a transaction and a close.

Usage: python3 scripts/hot_text.py [--build-dir build/release] [--out src/bindings/hot_text.ld]
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

FIRST = r'''
import os, sys, tempfile
import numpy as np
rng = np.random.default_rng(1)
data = rng.normal(size=(10000, 128)).astype(np.float32)
import vizodozav
path = os.path.join(tempfile.mkdtemp(), "h.db")
db = vizodozav.VizodozAV(path, dim=128)
db.batch_insert(data, [None] * len(data))
db.search(data[0], top_k=10, min_score=-1.0)
'''

SECOND = FIRST + r'''
db.close()
db = vizodozav.VizodozAV(path, dim=128)
db.search(data[1], top_k=10)
ids = db.batch_insert(data[:50], [{"kind": "a", "n": i} for i in range(50)])
db.link(ids[0], ids[1], label="near")
db.insert(data[2], {"kind": "b"})
db.get(ids[0])
db.search(data[3], top_k=5, expand_depth=1)
db.search_batch(data[:4], top_k=5)
db.close()
db = vizodozav.VizodozAV(path, dim=128)
db.search(data[4], top_k=10)
db.close()
'''


def executed_functions(module_dir, code):
    """Names (mangled) of the functions that ran. Names, not addresses: valgrind files code outside a
    section called .text (such as the module's own .text.hot) under an unnamed object."""
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "cg.out")
        env = dict(os.environ, PYTHONPATH=module_dir)
        subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, "--demangle=no",
                        "--compress-strings=no", sys.executable, "-c", code],
                       env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        names, ob = set(), None
        with open(out) as f:
            for line in f:
                if line.startswith("ob="):
                    ob = line[3:].strip()
                elif line.startswith("fn=") and ob is not None and (ob == "???" or ob.endswith("/vizodozav.abi3.so")):
                    names.add(line[3:].strip())
        return names


def by_address(so):
    """Function name -> its address in the module (the order the list keeps within a workload)."""
    out = {}
    nm = subprocess.run(["nm", "--defined-only", so], capture_output=True, text=True, check=True)
    for line in nm.stdout.splitlines():
        p = line.split()
        if len(p) == 3 and p[1] in "tTwW":
            out.setdefault(p[2], int(p[0], 16))
    return out


def sections_of(objects):
    """Symbol name -> the names of the input sections that define it (code sections only)."""
    sec = {}
    pattern = re.compile(r"^[0-9a-f]+ .{7} (\.text\S*)\s+[0-9a-f]+\s+(?:\.hidden\s+)?(\S+)$")
    for obj in objects:
        dump = subprocess.run(["objdump", "-t", obj], capture_output=True, text=True, check=True)
        for line in dump.stdout.splitlines():
            m = pattern.match(line)
            if m and m.group(1) != ".text":
                sec.setdefault(m.group(2), set()).add(m.group(1))
    return sec


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default="build/release")
    ap.add_argument("--out", default="src/bindings/hot_text.ld")
    args = ap.parse_args()
    build = os.path.abspath(args.build_dir)
    module_dir = os.path.join(build, "python")
    so = os.path.join(module_dir, "vizodozav.abi3.so")
    objects = [os.path.join(build, "libvizodozav_engine.a"),
               os.path.join(build, "src", "bindings", "libvizodozav_bindings.a"),
               os.path.join(build, "src", "bindings", "CMakeFiles", "vizodozav_python.dir", "python.cpp.o")]
    address = by_address(so)
    sec = sections_of(objects)
    order, seen = [], set()
    for code in (FIRST, SECOND):
        names = [n for n in executed_functions(module_dir, code) if n in sec]
        for name in sorted(names, key=lambda n: address.get(n, 0)):
            for s in sorted(sec[name]):
                if s not in seen:
                    seen.add(s)
                    order.append(s)
    with open(args.out, "w") as f:
        f.write("/* Generated by scripts/hot_text.py; see there. The code the Python module's start-up and its\n"
                "   common paths run, placed together before the rest of its code. */\n")
        f.write("SECTIONS\n{\n  .text.hot :\n  {\n")
        for s in order:
            f.write(f"    *({s})\n")
        f.write("  }\n}\nINSERT BEFORE .text;\n")
    print(f"{len(order)} sections written to {args.out}")


if __name__ == "__main__":
    main()
