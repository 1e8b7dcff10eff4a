#!/usr/bin/env python3
"""Release check: the SIGKILL test of tests/python/test_crash_recovery.py run for longer.

Usage: scripts/kill_test.py [--rounds N] [--bulk N] [--seed N] [--dir PATH]
Needs the installed module (pip install .). Prints the figures: rounds, kills during saves,
acknowledged writes (of which index definitions, texts and keywords), kills during those calls, losses.
Any loss or a database that refuses to open stops it with an error.
"""

import argparse
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))

from kill_harness import run  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=400)
    parser.add_argument("--bulk", type=int, default=50000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=args.dir) as directory:
        figures = run(directory, rounds=args.rounds, bulk=args.bulk, seed=args.seed)
    print("rounds {rounds}, kills during saves {kills_during_saves}, acknowledged writes {acknowledged} "
          "(index and text calls {index_calls}), kills during index and text calls {kills_during_index_calls}, "
          "losses {losses}".format(**figures))


if __name__ == "__main__":
    main()
