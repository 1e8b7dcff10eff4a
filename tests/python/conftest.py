"""Shared fixtures of the Python tests.

The tests import the installed module `vizodozav` (`pip install .`) and, to drive the binding layer
directly, the companion module `_vizodozav_testing` (tests/companion/), which is built from the same
binding sources but never installed. scripts/test.sh builds it into `build/release/python`; the tests
only load it from there. Set VIZODOZAV_TESTING_BUILD_DIR (or BUILD_DIR, as scripts/test.sh does) to
use another build directory.
"""

import importlib.util
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
TARGET = "vizodozav_python_testing"


def _find_companion():
    env_dir = os.environ.get("VIZODOZAV_TESTING_BUILD_DIR")
    if env_dir:
        build_dir = pathlib.Path(env_dir).resolve()
    else:
        build_dir = ROOT / os.environ.get("BUILD_DIR", "build/release")
    found = sorted((build_dir / "python").glob("_vizodozav_testing*.so"))
    if not found:
        raise RuntimeError(
            f"the companion module is not built in {build_dir / 'python'}: run scripts/test.sh, or "
            f"`cmake --build {build_dir} --target {TARGET}` in a build configured with the Python module")
    return found[0]


def load_companion(path):
    """Loads the companion from its file (its directory also holds a development build of the
    public module, which must not shadow the installed one)."""
    loader_spec = importlib.util.spec_from_file_location("_vizodozav_testing", path)
    module = importlib.util.module_from_spec(loader_spec)
    loader_spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="session")
def companion_path():
    try:
        return _find_companion()
    except RuntimeError as e:
        pytest.fail(str(e))


@pytest.fixture(scope="session")
def vt(companion_path):
    """The companion module `_vizodozav_testing`."""
    return load_companion(companion_path)


@pytest.fixture
def run_python(companion_path):
    """Runs Python code in a fresh interpreter with the given environment changes (None removes a
    variable); the code may call `companion()` to load the companion module. Returns the
    completed process with text stdout and stderr."""

    prelude = (
        "import importlib.util, os\n"
        "def companion():\n"
        "    loader_spec = importlib.util.spec_from_file_location('_vizodozav_testing', os.environ['VZ_COMPANION'])\n"
        "    m = importlib.util.module_from_spec(loader_spec)\n"
        "    loader_spec.loader.exec_module(m)\n"
        "    return m\n"
    )

    def run(code, **env_changes):
        env = dict(os.environ)
        env["VZ_COMPANION"] = str(companion_path)
        for key in ("SPDLOG_LEVEL", "NO_COLOR"):
            env.pop(key, None)
        for key, value in env_changes.items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        return subprocess.run([sys.executable, "-c", prelude + code], env=env, capture_output=True, text=True,
                              timeout=120, cwd=str(pathlib.Path(__file__).parent))

    return run


@pytest.fixture
def db_path(tmp_path):
    """A database path inside a directory that does not exist yet."""
    return str(tmp_path / "data" / "test.db")


@pytest.fixture
def model_store(db_path):
    """Builds the store a model describes: nodes with the given ids and payloads (each one's vector is
    [1, id]), the edges (source, target, label), optionally a hash and an ordered index, and optionally
    closed and opened again before the test reads it."""
    from vizodozav import VizodozAV

    def build(dtype, payloads, edges, hash_field=None, ordered_field=None, reopen=False):
        d = VizodozAV(db_path, dim=2, dtype=dtype)
        for i, p in payloads.items():
            d.insert_with_id(i, [1, i] if dtype == "u64" else [1.0, float(i)], p)
        for s, t, label in edges:
            d.link(s, t, label)
        if hash_field is not None:
            d.create_index(hash_field)
        if ordered_field is not None:
            d.create_ordered_index(ordered_field)
        if reopen:
            d.close()
            d = VizodozAV(db_path, dim=2, dtype=dtype)
        return d

    return build
