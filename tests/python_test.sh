#!/usr/bin/env bash
# The Python package as a user gets it: its wheel (made by scripts/wheel)
# installed with no package index into a fresh virtual environment, whose
# python runs tests/python_test.py.
# Usage: python_test.sh WHEEL_DIR   (the rest comes in LS_* variables)
set -euo pipefail
wheels=$1
wheel=$(ls "$wheels"/launchstamp-*.whl 2>/dev/null | head -n 1 || true)
if [ -z "$wheel" ]; then
  echo "no wheel in $wheels: run scripts/wheel" >&2
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"  # the tests run the package as nobody too
/usr/bin/python3 -m venv "$work/venv"
"$work/venv/bin/python" -m pip install --quiet --no-index "$wheel"
cd "$work"  # the installed package, not the sources
exec "$work/venv/bin/python" "$(dirname "$(realpath "$0")")/python_test.py" -v
