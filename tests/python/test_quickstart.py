"""The quickstart example runs from start to end against the module under test."""

import os
import pathlib
import subprocess
import sys

import vizodozav

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "quickstart.py"


def test_quickstart_example_runs(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(vizodozav.__file__), TMPDIR=str(tmp_path))
    done = subprocess.run([sys.executable, str(EXAMPLE)], env=env, capture_output=True, text=True, timeout=120,
                          cwd=str(tmp_path))
    assert done.returncode == 0, done.stderr
    assert "-- after reopening: VizodozAV(dtype=f32, nodes=4, dim=4)" in done.stdout
    assert "everything was still there" in done.stdout
