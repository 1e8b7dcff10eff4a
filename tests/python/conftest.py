"""Shared fixtures of the Python tests.

The tests import the installed module `vizodozav` (`pip install .`) and, to drive the binding layer
directly, the companion module `_vizodozav_testing`, which is built from the same sources but
never installed. The companion is built here, in the CMake build directory that scripts/test.sh
uses when it is configured with the companion, or else in build/pytest-companion; the build is
incremental, so an up-to-date companion costs nothing. Set VIZODOZAV_TESTING_BUILD_DIR to use
another build directory.
"""

import importlib.util
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
TARGET = "vizodozav_python_testing"


def _configured_with_companion(build_dir):
    cache = build_dir / "CMakeCache.txt"
    if not cache.is_file():
        return False
    text = cache.read_text(errors="replace")
    return "VIZODOZAV_BUILD_PY_TESTING:BOOL=ON" in text and "VIZODOZAV_BUILD_PYTHON:BOOL=ON" in text


def _build_companion():
    env_dir = os.environ.get("VIZODOZAV_TESTING_BUILD_DIR")
    if env_dir:
        build_dir = pathlib.Path(env_dir).resolve()
    else:
        build_dir = ROOT / os.environ.get("BUILD_DIR", "build/release")
        if not _configured_with_companion(build_dir):
            build_dir = ROOT / "build" / "pytest-companion"
    if not _configured_with_companion(build_dir):
        subprocess.run(
            ["cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
             "-DVIZODOZAV_BUILD_TESTS=OFF", "-DVIZODOZAV_BUILD_PYTHON=ON", "-DVIZODOZAV_BUILD_PY_TESTING=ON",
             f"-DPython_EXECUTABLE={sys.executable}"],
            check=True, stdout=subprocess.DEVNULL)
    jobs = str(min(os.cpu_count() or 1, 4))
    subprocess.run(["cmake", "--build", str(build_dir), "--target", TARGET, "-j", jobs], check=True,
                   stdout=subprocess.DEVNULL)
    found = sorted((build_dir / "python").glob("_vizodozav_testing*.so"))
    if not found:
        raise RuntimeError(f"companion module not found under {build_dir / 'python'}")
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
        return _build_companion()
    except (OSError, subprocess.CalledProcessError, RuntimeError) as e:
        pytest.fail(f"cannot build the companion test module: {e}")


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
