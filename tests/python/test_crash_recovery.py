"""Reliability: writers killed with SIGKILL at random moments, inside saves included, lose nothing they
acknowledged, leave nothing half-applied, and never leave a database that refuses to open.

The rounds are those of kill_harness (see there); CI runs as many as fit in about a minute.
scripts/kill_test.py runs the same harness for longer before a release.
"""

import os

from kill_harness import run

CI_SECONDS = float(os.environ.get("VZ_KILL_SECONDS", "50"))


def test_acknowledged_writes_survive_sigkill_during_writes_and_saves(tmp_path):
    seed = int(os.environ.get("VZ_CRASH_SEED", "20240601"))
    figures = run(str(tmp_path), rounds=200, bulk=20000, seed=seed, deadline_s=CI_SECONDS)
    print("kill test figures:", figures)
    assert figures["rounds"] >= 4
    assert figures["kills_during_saves"] >= 2
    assert figures["acknowledged"] > 0
    assert figures["losses"] == 0
