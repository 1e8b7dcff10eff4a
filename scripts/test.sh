#!/usr/bin/env bash
# Sets everything up, builds the engine and its C++ tests, and runs every test suite: the C++ tests in a
# Release build, the Python tests against the installed module, then the C++ tests again under the
# address and undefined-behaviour sanitizers (skip that last step with VIZODOZAV_SKIP_SANITIZE=1).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
JOBS=${JOBS:-$(nproc)}
BUILD=${BUILD_DIR:-build/release}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIZODOZAV_BUILD_PYTHON=ON >/dev/null
cmake --build "$BUILD" -j "$JOBS"
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS"
if [ -f pyproject.toml ] && [ -d tests/python ] && ls tests/python/test_*.py >/dev/null 2>&1; then
  python3 -m pip install -q . 2>&1 | tail -20
  (cd tests/python && python3 -m pytest -q -x .)
fi
if [ "${VIZODOZAV_SKIP_SANITIZE:-0}" != "1" ]; then
  ASAN_BUILD=${ASAN_BUILD_DIR:-build/asan}
  cmake -S . -B "$ASAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVIZODOZAV_SANITIZE=ON \
    -DVIZODOZAV_BUILD_PYTHON=OFF >/dev/null
  cmake --build "$ASAN_BUILD" -j "$JOBS"
  ctest --test-dir "$ASAN_BUILD" --output-on-failure -j "$JOBS"
fi
