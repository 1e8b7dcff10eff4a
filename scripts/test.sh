#!/usr/bin/env bash
# Sets everything up, builds the engine and its C++ tests, and runs every test suite.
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
