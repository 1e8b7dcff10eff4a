#!/usr/bin/env bash
# From a fresh machine to a first session: installs what the build needs (scripts/setup.sh), builds
# and installs the Python module with `pip install .` into the interpreter scripts/python_env.sh
# chooses (python3, or the project's .venv/ when python3 refuses installs), then runs
# examples/quickstart.py with it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/python_env.sh
PY=$(vizodozav_python)
echo "quickstart: building and installing the vizodozav module (the first build takes a few minutes)"
"$PY" -m pip install -q .
# Run from outside the source tree so the installed module is the one imported.
(cd /tmp && "$PY" "$OLDPWD/examples/quickstart.py")
