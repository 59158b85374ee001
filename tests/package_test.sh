#!/usr/bin/env bash
# Install and packages: what a packager gets from `cmake --install` and cpack,
# what a project gets from the CMake package, and a build without the test tools.
# Usage: package_test.sh NATIVE_BUILD_DIR WIN64_BUILD_DIR
set -euo pipefail
native=$1 win64=$2
source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

step "cmake --install"
cmake --install "$native" --prefix "$work/prefix" >/dev/null
tool=$work/prefix/bin/launchstamp
[ -x "$tool" ] || fail "bin/launchstamp not installed"
[ -f "$work/prefix/share/man/man1/launchstamp.1.gz" ] || fail "man page not installed"
"$tool" --version | grep -q '^launchstamp [0-9]' || fail "installed tool gives no version"
if command -v man >/dev/null; then
  man -l "$work/prefix/share/man/man1/launchstamp.1.gz" 2>/dev/null | grep -q 'launchstamp --show' || fail "man page does not render"
fi
printf 'echoError installed\n' | "$tool" "$work/made"
[ "$("$work/made" 2>&1)" = "?: installed" ] || fail "installed tool makes no working launcher"

# Every example makes a launcher whose script reads back unchanged.
for example in "$source_dir"/examples/*.launch; do
  "$tool" "$work/example" < "$example"
  "$tool" --show "$work/example" | cmp -s - "$example" || fail "$example does not read back"
done

# The builds' checksums: every template and the native tool, checked where they lie.
sums=$work/prefix/share/launchstamp/templates/SHA256SUMS
[ -f "$sums" ] || fail "no SHA256SUMS installed"
(cd "$work/prefix/share/launchstamp/templates" && sha256sum --quiet -c SHA256SUMS) || fail "the builds' SHA256SUMS"
templates=$(ls "$work/prefix/share/launchstamp/templates" | grep -c '\.exe$' || true)
[ "$(wc -l < "$sums")" = "$((templates + 1))" ] || fail "SHA256SUMS does not list every template and the tool"
grep -q "  \.\./\.\./\.\./bin/launchstamp\$" "$sums" || fail "SHA256SUMS does not list bin/launchstamp"

step "templates: launchers of every build made here"
for build in win32 win64 arm64 native; do
  template=$work/prefix/share/launchstamp/templates/launchstamp-$build.exe
  [ "$build" = native ] && template=$tool
  if [ ! -f "$template" ]; then
    [ "${CI:-}" = true ] && fail "template $build not installed"
    continue
  fi
  printf 'source: from %s\nexec C:\\tool.exe\n' "$build" | "$tool" --from "$build" "$work/from-$build"
  [ "$("$tool" --show "$work/from-$build")" = "$(printf 'source: from %s\nexec C:\\tool.exe' "$build")" ] \
    || fail "--from $build made no launcher of that build"
  cmp -s <(head -c 2 "$work/from-$build") <(head -c 2 "$template") || fail "--from $build: not that build's file"
done

step "templates by name from the build tree, and where a missing one is looked for"
source_build=$(dirname "$native")
for build in win32 win64 arm64 native; do
  tree=$build; [ "$build" = arm64 ] && tree=winarm64
  suffix=.exe; [ "$build" = native ] && suffix=
  if [ ! -f "$source_build/$tree/launchstamp$suffix" ]; then
    [ "${CI:-}" = true ] && fail "no $tree build beside $native"
    continue
  fi
  printf 'echoError from the tree\n' | "$native/launchstamp" --from "$build" "$work/tree-$build" \
    || fail "--from $build does not work from the build tree"
  cmp -s <(head -c 64 "$work/tree-$build") <(head -c 64 "$source_build/$tree/launchstamp$suffix") \
    || fail "--from $build from the build tree: not that build's file"
done
mkdir -p "$work/lonely/bin" && cp "$native/launchstamp" "$work/lonely/bin/"
said=$(printf 'echoError x\n' | "$work/lonely/bin/launchstamp" --from win64 "$work/lonely/out" 2>&1) && fail "a missing template made a launcher"
lonely=$work/lonely
[ "$said" = "no win64 template: looked for $lonely/share/launchstamp/templates/launchstamp-win64.exe and $lonely/win64/launchstamp.exe" ] \
  || fail "a missing template does not name the places looked at: $said"
said=$(printf 'echoError x\n' | "$work/lonely/bin/launchstamp" --from arm64 "$work/lonely/out" 2>&1) && fail "a missing template made a launcher"
[ "$said" = "no arm64 template: looked for $lonely/share/launchstamp/templates/launchstamp-arm64.exe, $lonely/arm64/launchstamp.exe and $lonely/winarm64/launchstamp.exe" ] \
  || fail "a missing ARM64 template does not name the places looked at: $said"

step "the CMake package: a project that makes launchers as it builds"
cp -r "$source_dir/tests/consumer" "$work/consumer"
cmake -S "$work/consumer" -B "$work/consumer-build" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_INSTALL_PREFIX="$work/consumer-install" >/dev/null || fail "the consumer does not configure"
cmake --build "$work/consumer-build" >/dev/null || fail "the consumer does not build"
hello=$work/consumer-build/bin/hello
[ "$(echo 'echo the shell ran' | "$hello" 2>&1)" = "$(printf 'hello: hello from a launcher the build made\nthe shell ran')" ] \
  || fail "the consumer's native launcher does not run"
if [ -f "$work/prefix/share/launchstamp/templates/launchstamp-win64.exe" ]; then
  [ "$(head -c 2 "$work/consumer-build/windows/hello-win.exe")" = MZ ] || fail "no Windows launcher made"
  [ "$("$tool" --show "$work/consumer-build/windows/hello-win.exe")" = 'source: hello
exec <launcherDir>\hello.cmd' ] || fail "the Windows launcher holds another script"
fi
[ -x "$work/consumer-build/bin/tool" ] || fail "a launcher named like a target of the project is not made"
# A changed tool or template makes the launchers again: everything a launcher
# is made of is set back two hours, the launchers one, and then the one input
# under test half an hour (no time in the future: make would warn of it).
hello_win=$work/consumer-build/windows/hello-win.exe
template=$work/prefix/share/launchstamp/templates/launchstamp-win64.exe
made_of=("$tool" "$work/prefix/lib/cmake/launchstamp/launchstamp-stamp.cmake" "$work/consumer/hello.launch"
         "$work/consumer/hello-win.launch")
[ -f "$template" ] && made_of+=("$template")
remade() {  # remade CHANGED LAUNCHER: whether the build makes LAUNCHER again after CHANGED changed
  touch -d '2 hours ago' "${made_of[@]}"
  touch -d '1 hour ago' "$hello" "$hello_win" 2>/dev/null || touch -d '1 hour ago' "$hello"
  touch -d '30 minutes ago' "$1"
  local before; before=$(stat -c %Y "$2")
  cmake --build "$work/consumer-build" >/dev/null
  [ "$(stat -c %Y "$2")" != "$before" ]
}
remade "$tool" "$hello" || fail "a changed tool does not remake the launchers"
if [ -f "$template" ]; then
  remade "$template" "$hello_win" || fail "a changed template does not remake its launcher"
  ! remade "$template" "$hello" || fail "a changed Windows template remakes a native launcher"
fi
# A changed script makes the launcher again; installing puts it in place.
printf 'source: hello\necho''Error changed\n' > "$work/consumer/hello.launch"
cmake --build "$work/consumer-build" >/dev/null
[ "$("$hello" 2>&1)" = "hello: changed" ] || fail "a changed script does not remake its launcher"
cmake --install "$work/consumer-build" >/dev/null
[ -x "$work/consumer-install/bin/hello" ] || fail "INSTALL_DESTINATION does not install the launcher"

step "tarball"
(cd "$native" && cpack -B "$work/tgz" >/dev/null)
listing=$(tar tzf "$work"/tgz/launchstamp-*.tar.gz)
for want in bin/launchstamp share/man/man1/launchstamp.1.gz share/doc/launchstamp/README.md \
            lib/cmake/launchstamp/launchstamp-config.cmake share/launchstamp/templates/launchstamp-win64.exe \
            share/launchstamp/templates/SHA256SUMS; do
  grep -q "/$want\$" <<<"$listing" || fail "tarball lacks $want"
done
# What Debian alone asks for stays in the .deb.
for unwanted in share/doc/launchstamp/copyright share/doc/launchstamp/changelog.gz share/lintian; do
  ! grep -q "/$unwanted" <<<"$listing" || fail "tarball holds the Debian-only $unwanted"
done
[ ! -e "$work/prefix/share/lintian" ] || fail "a plain install holds Debian's lintian overrides"

step "Debian package"
(cd "$native" && cpack -G DEB -B "$work/deb" >/dev/null)
deb=$(ls "$work"/deb/launchstamp_*_*.deb)
info=$(dpkg-deb -I "$deb")
for field in "Package: launchstamp" "Section: devel" "Maintainer: launchstamp project" "Description: make launchers"; do
  grep -q "^ *$field" <<<"$info" || fail "the package's control lacks \"$field\""
done
# The description says which Windows templates the package holds.
held=$(dpkg-deb -c "$deb" | grep -o 'launchstamp-[a-z0-9]*\.exe' | sed 's/launchstamp-//; s/\.exe//' | sort | paste -sd' ')
for build in $held; do grep -q "$build" <<<"$info" || fail "the description does not name the $build template it holds"; done
[ -n "$held" ] || grep -q "no Windows templates" <<<"$info" || fail "the description promises templates the package lacks"
! grep -q "^ *Depends:" <<<"$info" || fail "the static tool needs no other package"
dpkg-deb -x "$deb" "$work/unpacked"
for want in usr/bin/launchstamp usr/share/man/man1/launchstamp.1.gz usr/share/doc/launchstamp/copyright \
            usr/share/doc/launchstamp/changelog.gz usr/lib/cmake/launchstamp/launchstamp-config.cmake \
            usr/share/launchstamp/templates/launchstamp-win64.exe usr/share/launchstamp/templates/SHA256SUMS \
            usr/share/lintian/overrides/launchstamp; do
  [ -e "$work/unpacked/$want" ] || fail "the package lacks /$want"
done
printf 'echoError packaged\n' | "$work/unpacked/usr/bin/launchstamp" "$work/from-deb"
[ "$("$work/from-deb" 2>&1)" = "?: packaged" ] || fail "the packaged tool makes no working launcher"
if command -v lintian >/dev/null; then
  echo "lintian says:"
  lintian --tag-display-limit 0 "$deb" 2>&1 | grep -v "root privileges" || true
else
  echo "(lintian is not installed: the package was not checked by it)"
fi

step "Windows zip"
if [ -f "$win64/launchstamp.exe" ]; then
  (cd "$win64" && cpack -B "$work/zip" >/dev/null)
  listing=$(cmake -E tar tf "$work"/zip/launchstamp-*-windows.zip)
  for want in win32/launchstamp.exe win64/launchstamp.exe arm64/launchstamp.exe README.md LICENSE launchstamp.1 \
              SHA256SUMS; do
    grep -q "/$want\$" <<<"$listing" || fail "zip lacks $want"
  done
  mkdir -p "$work/unzipped" && (cd "$work/unzipped" && cmake -E tar xf "$work"/zip/launchstamp-*-windows.zip)
  (cd "$work"/unzipped/launchstamp-*-windows && sha256sum --quiet -c SHA256SUMS && [ "$(wc -l < SHA256SUMS)" = 3 ]) \
    || fail "the zip's SHA256SUMS"
  # Every folder holds something.
  for folder in $(grep '/$' <<<"$listing"); do
    grep -q "^$folder." <<<"$listing" || fail "zip holds an empty folder $folder"
  done
elif [ "${CI:-}" = true ]; then
  fail "no win64 build to package"
fi

step "the tool builds without googletest"
log=$(cmake -S "$source_dir" -B "$work/plain" -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_DISABLE_FIND_PACKAGE_GTest=TRUE \
      "-DLS_DEBIAN_MAINTAINER=Jane Doe <jane@example.org>" 2>&1) \
  || fail "no configuration without googletest: $log"
# The package's maintainer is set when the tree is configured.
grep -q 'CPACK_DEBIAN_PACKAGE_MAINTAINER "Jane Doe <jane@example.org>"' "$work/plain/CPackConfig.cmake" \
  || fail "LS_DEBIAN_MAINTAINER does not name the package's maintainer"
grep -q "launchstamp: tests are off: googletest is not installed" <<<"$log" || fail "no note that the tests are off"
cmake --build "$work/plain" --target launchstamp -j "$(nproc)" >/dev/null || fail "the tool does not build without googletest"
"$work/plain/launchstamp" --version >/dev/null || fail "that tool does not run"
if command -v lintian >/dev/null; then
  # With a real maintainer's address (configured above), the package has no error.
  cmake --build "$work/plain" -j "$(nproc)" >/dev/null || fail "the plain tree does not build"
  (cd "$work/plain" && cpack -G DEB -B "$work/deb-real" >/dev/null)
  control=$(dpkg-deb -I "$work"/deb-real/launchstamp_*_*.deb)
  grep -q "Maintainer: Jane Doe <jane@example.org>" <<<"$control" || fail "the package does not name the configured maintainer"
  errors=$(lintian --tag-display-limit 0 "$work"/deb-real/launchstamp_*_*.deb 2>&1 | grep '^E:' || true)
  [ -z "$errors" ] || fail "lintian finds errors in a package with a real maintainer: $errors"
fi
echo "package test: passed"
