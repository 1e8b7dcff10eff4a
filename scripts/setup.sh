#!/usr/bin/env bash
# Installs what vizodozav needs to build and test, when it is missing. Idempotent and quick when
# everything is already there. Needs root (or sudo) for the Debian packages.
#
# The Python packages go into the interpreter scripts/python_env.sh chooses: $PYTHON or python3, or the
# project's virtual environment .venv/ when that interpreter refuses installs of its own (a Debian
# python3 marked externally managed).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/python_env.sh

# python3-dev (headers), python3-pip and python3-venv: a stock Debian python3 has none of them.
DEB_PACKAGES=(build-essential cmake ninja-build ccache pkg-config libtbb-dev nlohmann-json3-dev libroaring-dev
              libspdlog-dev libfmt-dev zlib1g-dev libgtest-dev libbenchmark-dev libhnswlib-dev
              python3 python3-dev python3-pip python3-venv)
# mypy: the type-stub tests (tests/python/test_stub.py, test_readme.py) run it; they skip without it.
PY_PACKAGES=(pytest numpy scikit-build-core mypy)
# Peers the benchmarks race against, installed only when asked for: `scripts/setup.sh --bench`.
# A Python package is written "name" or "name:module" when it imports under another name.
BENCH_DEB_PACKAGES=(libigraph-dev)
BENCH_PY_PACKAGES=(python-igraph:igraph networkx bm25s kuzu hnswlib faiss-cpu:faiss usearch)
for arg in "$@"; do
  if [ "$arg" = "--bench" ]; then
    DEB_PACKAGES+=("${BENCH_DEB_PACKAGES[@]}")
    PY_PACKAGES+=("${BENCH_PY_PACKAGES[@]}")
  fi
done

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

vizodozav_python_prepare
PY=$(vizodozav_python)
py_missing=()
for entry in "${PY_PACKAGES[@]}"; do
  p=${entry%%:*}
  mod=${entry#*:}
  [ "$mod" = "$entry" ] && mod=${p//-/_}
  "$PY" -c "import ${mod}" 2>/dev/null || py_missing+=("$p")
done
if [ ${#py_missing[@]} -gt 0 ]; then
  echo "setup: installing Python packages into $PY: ${py_missing[*]}"
  "$PY" -m pip install -q "${py_missing[@]}"
fi
