# Sourced by setup.sh, test.sh and quickstart.sh: the one choice of the Python interpreter that builds,
# installs and tests the module.
#
# The interpreter is $PYTHON, or python3. When it refuses installs of its own (a distribution's Python
# marked externally managed, or one without pip), the project keeps a virtual environment in .venv/ at
# the repository root and uses its interpreter instead; a virtual environment given as $PYTHON is used
# as it is.

VIZODOZAV_ROOT=${VIZODOZAV_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
VIZODOZAV_VENV="$VIZODOZAV_ROOT/.venv"

# Succeeds when the interpreter $1 accepts `pip install` into its own environment.
vizodozav_python_installs() {
  "$1" - <<'PY' 2>/dev/null
import os, sys, sysconfig
in_venv = sys.prefix != sys.base_prefix
managed = os.path.exists(os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED"))
if managed and not in_venv:
    sys.exit(1)
import pip  # noqa: F401  (no pip: nothing can be installed into it)
PY
}

# Prints the interpreter to use (the project's .venv one when the base interpreter refuses installs).
vizodozav_python() {
  local base=${PYTHON:-python3}
  if vizodozav_python_installs "$base"; then
    command -v "$base"
  else
    echo "$VIZODOZAV_VENV/bin/python"
  fi
}

# Makes sure the interpreter vizodozav_python names exists (creates .venv/ when it is the choice).
vizodozav_python_prepare() {
  local base=${PYTHON:-python3}
  local py
  py=$(vizodozav_python)
  if [ "$py" = "$VIZODOZAV_VENV/bin/python" ] && ! [ -x "$py" ]; then
    echo "setup: $base refuses installs of its own; creating a virtual environment in $VIZODOZAV_VENV" >&2
    "$base" -m venv "$VIZODOZAV_VENV"
  fi
}
