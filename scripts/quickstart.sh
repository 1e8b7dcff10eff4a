#!/usr/bin/env bash
# From a fresh machine to a first session: installs what the build needs (scripts/setup.sh), builds
# and installs the Python module with `pip install .`, then runs examples/quickstart.py.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
PY=${PYTHON:-python3}
echo "quickstart: building and installing the vizodozav module (the first build takes a few minutes)"
"$PY" -m pip install -q .
# Run from outside the source tree so the installed module is the one imported.
(cd /tmp && "$PY" "$OLDPWD/examples/quickstart.py")
