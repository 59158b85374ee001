#!/usr/bin/env bash
# The same sources give the same files: each build made twice, in two folders
# of different names and at different times, compared byte for byte.
# Usage: reproducible_test.sh PRESET...
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for preset in "$@"; do
  file=launchstamp.exe; [ "$preset" = native ] && file=launchstamp
  for tree in first second-with-a-longer-name; do
    (cd "$source_dir" && cmake --preset "$preset" -B "$work/$tree-$preset" -DBUILD_TESTING=OFF >/dev/null &&
     cmake --build "$work/$tree-$preset" --target launchstamp >/dev/null) || { echo "FAIL: $preset does not build"; status=1; }
  done
  if cmp -s "$work/first-$preset/$file" "$work/second-with-a-longer-name-$preset/$file"; then
    echo "$preset: the same $(stat -c %s "$work/first-$preset/$file") bytes"
  else
    echo "FAIL: $preset differs: $(cmp "$work/first-$preset/$file" "$work/second-with-a-longer-name-$preset/$file")"
    status=1
  fi
  if grep -q -a -F "$work" "$work/first-$preset/$file"; then
    echo "FAIL: $preset holds its build folder's path"
    status=1
  fi
done
exit $status
