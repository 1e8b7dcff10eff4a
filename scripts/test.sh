#!/usr/bin/env bash
# Sets everything up, builds the engine, its C++ tests and the Python tests' companion module, and runs
# every test suite: the C++ tests in a Release build, the Python tests against the installed module, then
# the C++ tests again under the address and undefined-behaviour sanitizers (skip that last step with
# VIZODOZAV_SKIP_SANITIZE=1). Python is the interpreter scripts/python_env.sh chooses, as in setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/python_env.sh
PY=$(vizodozav_python)
JOBS=${JOBS:-$(nproc)}
BUILD=${BUILD_DIR:-build/release}
# `pip install .` below compiles the engine again in its own build directory, with the compilers the
# interpreter was built with (its CC and CXX). A fresh Release build uses the same ones, so that compile is
# answered from the compiler cache instead of being done twice. A CC or CXX already set is kept.
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  read -r py_cc py_cxx < <("$PY" -c 'import sysconfig
def first(name, default):
    return (sysconfig.get_config_var(name) or default).split()[0]
print(first("CC", "cc"), first("CXX", "c++"))')
  if command -v "$py_cc" >/dev/null && command -v "$py_cxx" >/dev/null; then
    export CC=${CC:-$py_cc} CXX=${CXX:-$py_cxx}
  fi
fi
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIZODOZAV_BUILD_PYTHON=ON \
  -DVIZODOZAV_BUILD_PY_TESTING=ON -DPython_EXECUTABLE="$PY" >/dev/null
cmake --build "$BUILD" -j "$JOBS"
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS"
if [ -f pyproject.toml ] && [ -d tests/python ] && ls tests/python/test_*.py >/dev/null 2>&1; then
  "$PY" -m pip install -q . 2>&1 | tail -20
  # The tests load the companion module from the build above.
  companion_dir=$(cd "$BUILD" && pwd)
  (cd tests/python && VIZODOZAV_TESTING_BUILD_DIR="$companion_dir" "$PY" -m pytest -q -x .)
fi
# The self-contained wheel (scripts/wheel.sh: build, auditwheel repair, install and run it with the
# Debian libraries hidden) only when asked for: VIZODOZAV_WHEEL=1.
if [ "${VIZODOZAV_WHEEL:-0}" = "1" ]; then
  bash scripts/wheel.sh
fi
if [ "${VIZODOZAV_SKIP_SANITIZE:-0}" != "1" ]; then
  ASAN_BUILD=${ASAN_BUILD_DIR:-build/asan}
  cmake -S . -B "$ASAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVIZODOZAV_SANITIZE=ON \
    -DVIZODOZAV_BUILD_PYTHON=OFF >/dev/null
  cmake --build "$ASAN_BUILD" -j "$JOBS"
  ctest --test-dir "$ASAN_BUILD" --output-on-failure -j "$JOBS"
fi
