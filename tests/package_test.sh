#!/usr/bin/env bash
# Install and packages: what a packager gets from `cmake --install` and cpack.
# Usage: package_test.sh NATIVE_BUILD_DIR WIN64_BUILD_DIR
set -euo pipefail
native=$1 win64=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$native" --prefix "$work/prefix" >/dev/null
[ -x "$work/prefix/bin/launchstamp" ] || fail "bin/launchstamp not installed"
[ -f "$work/prefix/share/man/man1/launchstamp.1" ] || fail "man page not installed"
"$work/prefix/bin/launchstamp" --version | grep -q '^launchstamp [0-9]' || fail "installed tool gives no version"
if command -v man >/dev/null; then
  man -l "$work/prefix/share/man/man1/launchstamp.1" 2>/dev/null | grep -q 'launchstamp --show' || fail "man page does not render"
fi
printf 'echoError installed\n' | "$work/prefix/bin/launchstamp" "$work/made"
[ "$("$work/made" 2>&1)" = "?: installed" ] || fail "installed tool makes no working launcher"

# Every example makes a launcher whose script reads back unchanged.
for example in "$(dirname "$0")"/../examples/*.launch; do
  "$work/prefix/bin/launchstamp" "$work/example" < "$example"
  "$work/prefix/bin/launchstamp" --show "$work/example" | cmp -s - "$example" || fail "$example does not read back"
done

# Windows launchers made on Linux from the templates installed with the tool.
for build in win32 win64 arm64 native; do
  template=$work/prefix/share/launchstamp/templates/launchstamp-$build
  [ "$build" = native ] || template=$template.exe
  if [ ! -f "$template" ]; then
    [ "${CI:-}" = true ] && fail "template $build not installed"
    continue
  fi
  printf 'source: from %s\nexec C:\\tool.exe\n' "$build" | "$work/prefix/bin/launchstamp" --from "$build" "$work/from-$build"
  [ "$("$work/prefix/bin/launchstamp" --show "$work/from-$build")" = "$(printf 'source: from %s\nexec C:\\tool.exe' "$build")" ] \
    || fail "--from $build made no launcher of that build"
  cmp -s <(head -c 2 "$work/from-$build") <(head -c 2 "$template") || fail "--from $build: not that build's file"
done

(cd "$native" && cpack -B "$work/tgz" >/dev/null)
listing=$(tar tzf "$work"/tgz/launchstamp-*.tar.gz)
for want in bin/launchstamp share/man/man1/launchstamp.1 share/doc/launchstamp/README.md share/doc/launchstamp/LICENSE \
            share/launchstamp/templates/launchstamp-win64.exe; do
  grep -q "/$want\$" <<<"$listing" || fail "tarball lacks $want"
done

if [ -f "$win64/launchstamp.exe" ]; then
  (cd "$win64" && cpack -B "$work/zip" >/dev/null)
  listing=$(cmake -E tar tf "$work"/zip/launchstamp-*-windows.zip)
  for want in win32/launchstamp.exe win64/launchstamp.exe arm64/launchstamp.exe README.md LICENSE launchstamp.1; do
    grep -q "/$want\$" <<<"$listing" || fail "zip lacks $want"
  done
elif [ "${CI:-}" = true ]; then
  fail "no win64 build to package"
fi
echo "package test: passed"
