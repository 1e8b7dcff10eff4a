"""The quickstart example runs from start to end against the module under test."""

import os
import pathlib
import subprocess
import sys

import vizodozav

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "quickstart.py"


def test_quickstart_example_runs(tmp_path):
    # The folder the module is imported from (it is installed as a package: vizodozav/__init__...).
    where = pathlib.Path(vizodozav.__file__).parent
    if hasattr(vizodozav, "__path__"):
        where = where.parent
    env = dict(os.environ, PYTHONPATH=str(where), TMPDIR=str(tmp_path))
    done = subprocess.run([sys.executable, str(EXAMPLE)], env=env, capture_output=True, text=True, timeout=120,
                          cwd=str(tmp_path))
    assert done.returncode == 0, done.stderr
    assert "-- after reopening: VizodozAV(dtype=f32, nodes=4, dim=4)" in done.stdout
    assert "everything was still there" in done.stdout
