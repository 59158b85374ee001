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
# The launcher with an identity, read as Windows reads it (pefile): its version
# strings, its fixed file version and the images of its icon group; and the
# tool's --verify finds it the template plus its script and resources.
hello_id=$work/consumer-build/windows/hello-id.exe
identity() {  # identity LAUNCHER: NAME=VALUE lines, then fixed=A.B.C.D and icons=N
  /usr/bin/python3 - "$1" <<'PY'
import struct, sys
import pefile
pe = pefile.PE(sys.argv[1])
for info in pe.FileInfo[0]:
    for table in getattr(info, "StringTable", []):
        for name, value in table.entries.items():
            print("%s=%s" % (name.decode(), value.decode()))
fixed = pe.VS_FIXEDFILEINFO[0]
print("fixed=%d.%d.%d.%d" % (fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF, fixed.FileVersionLS >> 16,
                             fixed.FileVersionLS & 0xFFFF))
for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
    if kind.id == 14:
        entry = kind.directory.entries[0].directory.entries[0].data.struct
        print("icons=%d" % struct.unpack_from("<H", pe.get_data(entry.OffsetToData, entry.Size), 4))
PY
}
if [ -f "$work/prefix/share/launchstamp/templates/launchstamp-win64.exe" ]; then
  if /usr/bin/python3 -c 'import pefile' 2>/dev/null; then
    said=$(identity "$hello_id") || fail "the launcher with an identity cannot be read: $said"
    for want in FileDescription=hello-id ProductName=Hello "LegalCopyright=(c) 2026 Hello's makers; all | rights \"kept\"" \
                FileVersion=1.2.3.4 ProductVersion=1.2.3.4 fixed=1.2.3.4 icons=2; do
      grep -qxF "$want" <<<"$said" || fail "the launcher's identity lacks $want: $said"
    done
  elif [ "${CI:-}" = true ]; then
    fail "no pefile for /usr/bin/python3"
  fi
  if /usr/bin/python3 -c 'import pefile' 2>/dev/null; then
    other=$work/consumer-build/other/hello-id.exe
    said=$(identity "$other") || fail "the second launcher with an identity cannot be read: $said"
    for want in FileDescription=hello-id "Comments=a]]b" "InternalName=x]=]y" "CompanyName=p[q" "OriginalFilename=ends]" \
                'ProductName=back\' FileVersion=5.6.7.8 fixed=5.6.7.8; do
      grep -qxF -- "$want" <<<"$said" || fail "the second launcher's identity lacks $want: $said"
    done
    grep -qx "LegalCopyright=" <<<"$said" && grep -qx "first line broken" <<<"$said" \
      || fail "a value's line break at its start is lost: $said"
  fi
  said=$("$tool" --verify "$hello_id" "$work/prefix/share/launchstamp/templates/launchstamp-win64.exe") \
    || fail "the launcher with an identity does not verify: $said"
  grep -q "(GUI, unsigned, script of [0-9]* bytes, icon and version read back) .*: matches " <<<"$said" \
    || fail "--verify of the launcher with an identity says: $said"
  [ "$("$tool" --show "$hello_id" 2>/dev/null)" = "$(cat "$work/consumer/hello-win.launch")" ] \
    || fail "the launcher with an identity holds another script"
fi
# A changed tool or template makes the launchers again: everything a launcher
# is made of is set back two hours, the launchers one, and then the one input
# under test half an hour (no time in the future: make would warn of it).
hello_win=$work/consumer-build/windows/hello-win.exe
template=$work/prefix/share/launchstamp/templates/launchstamp-win64.exe
python_package=$work/prefix/share/launchstamp/python/launchstamp
made_of=("$tool" "$work/prefix/lib/cmake/launchstamp/launchstamp-stamp.cmake" "$work/consumer/hello.launch"
         "$work/consumer/hello-win.launch" "$work/consumer/app.ico" "$python_package"/*.py
         "$work/consumer-build"/launchstamp-identity/*)
[ -f "$template" ] && made_of+=("$template")
remade() {  # remade CHANGED LAUNCHER: whether the build makes LAUNCHER again after CHANGED changed
  touch -d '2 hours ago' "${made_of[@]}"
  touch -d '1 hour ago' "$hello" "$hello_win" "$hello_id" 2>/dev/null || touch -d '1 hour ago' "$hello"
  touch -d '30 minutes ago' "$1"
  local before; before=$(stat -c %Y "$2")
  cmake --build "$work/consumer-build" >/dev/null
  [ "$(stat -c %Y "$2")" != "$before" ]
}
remade "$tool" "$hello" || fail "a changed tool does not remake the launchers"
if [ -f "$template" ]; then
  remade "$template" "$hello_win" || fail "a changed template does not remake its launcher"
  ! remade "$template" "$hello" || fail "a changed Windows template remakes a native launcher"
  remade "$template" "$hello_id" || fail "a changed template does not remake its launcher with an identity"
  remade "$work/consumer/app.ico" "$hello_id" || fail "a changed icon does not remake its launcher"
  ! remade "$work/consumer/app.ico" "$hello_win" || fail "a changed icon remakes a launcher without one"
  remade "$python_package/_identity.py" "$hello_id" || fail "a changed Python package does not remake the launcher it wrote"
  ! remade "$python_package/_identity.py" "$hello_win" || fail "a changed Python package remakes the tool's launchers"
  # A changed value in the project: the build configures it again and makes that
  # launcher again, with the new value.
  sed -i 's/ProductName=Hello /"ProductName=Hello again" /' "$work/consumer/CMakeLists.txt"
  cmake --build "$work/consumer-build" >/dev/null || fail "the consumer does not build with a changed version string"
  if /usr/bin/python3 -c 'import pefile' 2>/dev/null; then
    grep -qx "ProductName=Hello again" <<<"$(identity "$hello_id")" || fail "a changed version string does not remake its launcher"
  fi
fi
# A changed script makes the launcher again; installing puts it in place.
printf 'source: hello\necho''Error changed\n' > "$work/consumer/hello.launch"
cmake --build "$work/consumer-build" >/dev/null
[ "$("$hello" 2>&1)" = "hello: changed" ] || fail "a changed script does not remake its launcher"
cmake --install "$work/consumer-build" >/dev/null
[ -x "$work/consumer-install/bin/hello" ] || fail "INSTALL_DESTINATION does not install the launcher"

# An identity asked for where none can be written is refused when the project
# is configured, in words that say why.
refused() {  # refused ARGUMENTS CMAKE_OPTION...: what configuring a launcher with ARGUMENTS says, if it fails
  local dir=$work/refused && rm -rf "$dir" && mkdir -p "$dir"
  printf 'cmake_minimum_required(VERSION 3.25)\nproject(refused NONE)\nfind_package(launchstamp REQUIRED)\n%s\n' \
    "launchstamp_add_launcher(x SCRIPT x.launch $1)" > "$dir/CMakeLists.txt"
  shift
  ! cmake -S "$dir" -B "$dir/build" -DCMAKE_PREFIX_PATH="$work/prefix" "$@" 2>&1
}
said=$(refused "ICON app.ico") || fail "an icon for a native launcher is not refused"
grep -q "are for a Windows launcher: name a Windows TEMPLATE" <<<"$said" || fail "an icon for a native launcher: $said"
said=$(refused "TEMPLATE win64 FILE_VERSION 1.2.3.4" -DPython3_EXECUTABLE="$work/no-python") \
  || fail "an identity without Python is not refused"
grep -q "need Python 3.8 or later (python3), which was not found" <<<"$said" || fail "an identity without Python: $said"
said=$(refused "TEMPLATE win64 ICON") || fail "ICON without a file is not refused"
grep -q "no value given to ICON" <<<"$said" || fail "ICON without a file: $said"

step "tarball"
(cd "$native" && cpack -B "$work/tgz" >/dev/null)
listing=$(tar tzf "$work"/tgz/launchstamp-*.tar.gz)
for want in bin/launchstamp share/man/man1/launchstamp.1.gz share/doc/launchstamp/README.md \
            lib/cmake/launchstamp/launchstamp-config.cmake share/launchstamp/templates/launchstamp-win64.exe \
            share/launchstamp/templates/SHA256SUMS share/launchstamp/python/launchstamp/__main__.py \
            share/launchstamp/python/launchstamp/_identity.py; do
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
grep -q "^ *Suggests: python3" <<<"$info" || fail "the package does not suggest python3, which writes identities"
dpkg-deb -x "$deb" "$work/unpacked"
for want in usr/bin/launchstamp usr/share/man/man1/launchstamp.1.gz usr/share/doc/launchstamp/copyright \
            usr/share/doc/launchstamp/changelog.gz usr/lib/cmake/launchstamp/launchstamp-config.cmake \
            usr/share/launchstamp/templates/launchstamp-win64.exe usr/share/launchstamp/templates/SHA256SUMS \
            usr/share/lintian/overrides/launchstamp usr/share/launchstamp/python/launchstamp/__init__.py; do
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
