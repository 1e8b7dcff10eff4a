#!/usr/bin/env bash
# Installs what vizodozav needs to build and test, when it is missing. Idempotent and quick when
# everything is already there. Needs root (or sudo) for the Debian packages.
set -euo pipefail

DEB_PACKAGES=(build-essential cmake ninja-build ccache pkg-config libtbb-dev nlohmann-json3-dev libroaring-dev
              libspdlog-dev libfmt-dev zlib1g-dev libgtest-dev libbenchmark-dev libhnswlib-dev)
PY_PACKAGES=(pytest numpy scikit-build-core)
# Baselines that only the benchmarks under bench/ use: installed with `--bench`, never for the tests.
BENCH_DEB_PACKAGES=(libigraph-dev)
for arg in "$@"; do
  [ "$arg" = "--bench" ] && DEB_PACKAGES+=("${BENCH_DEB_PACKAGES[@]}")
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

PY=${PYTHON:-python3}
py_missing=()
for p in "${PY_PACKAGES[@]}"; do
  mod=${p//-/_}
  "$PY" -c "import ${mod}" 2>/dev/null || py_missing+=("$p")
done
if [ ${#py_missing[@]} -gt 0 ]; then
  echo "setup: installing Python packages: ${py_missing[*]}"
  "$PY" -m pip install -q "${py_missing[@]}"
fi
