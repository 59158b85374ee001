#!/usr/bin/env bash
# Every example the documentation shows is run: the README's code blocks, the
# man page's examples and examples/*.launch. A block this test does not know
# fails it: an example that is not run is not known to work.
# Usage: docs_test.sh NATIVE_TOOL [WIN64_TOOL WINE WINEPREFIX]
set -euo pipefail
tool=$(realpath "$1") win64=${2:+$(realpath "$2")} wine=${3:-} prefix=${4:-}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
mkdir -p "$work/bin"
ln -s "$tool" "$work/bin/launchstamp"
windows=false
if [ -n "$win64" ] && [ -f "$win64" ] && [ -x "$wine" ]; then
  windows=true
  export WINEPREFIX=$prefix WINEDEBUG=-all LC_ALL=C.UTF-8
fi

# The blocks, one file each: README's fenced ones, the man page's .EX ones
# (roff escapes undone), and the examples.
mkdir -p "$work/blocks"
awk -v out="$work/blocks/readme" '/^ *```/ { if (open) { open = 0 } else { open = 1; n++ } next }
  open { sub(/^  /, ""); print > (out "-" n) }' "$source_dir/README.md"
awk -v out="$work/blocks/man" '/^\.EX/ { open = 1; n++; next } /^\.EE/ { open = 0; next }
  open { gsub(/\\-/, "-"); gsub(/\\\\/, "\\"); print > (out "-" n) }' "$source_dir/docs/launchstamp.1"
for example in "$source_dir"/examples/*.launch; do cp "$example" "$work/blocks/example-$(basename "$example")"; done

# A launch script: made into a launcher (for Windows where it names Windows
# paths, by the native tool from the win64 template, run under wine), run with
# a plain environment, and neither the build nor the run may say the script is
# wrong.
run_script() {
  local block=$1 dir=$work/run-$(basename "$1")
  mkdir -p "$dir"
  local launcher=$dir/launcher built ran status=0
  if grep -q '[A-Z]:\\\|<launcherDir>\\' "$block"; then
    $windows || { echo "(not run, no wine: $(head -n 1 "$block"))"; return; }
    launcher=$dir/launcher.exe
    built=$("$tool" --from "$win64" "$launcher" < "$block" 2>&1) || fail "$block: not built: $built"
    ran=$(cd "$dir" && env -i PATH=/usr/bin:/bin HOME="$dir" WINEPREFIX="$WINEPREFIX" WINEDEBUG=-all LC_ALL=C.UTF-8 \
          "$wine" "$launcher" 2>&1 < /dev/null) || status=$?
  else
    built=$("$tool" "$launcher" < "$block" 2>&1) || fail "$block: not built: $built"
    ran=$(cd "$dir" && env -i PATH=/usr/bin:/bin HOME="$dir" "$launcher" 2>&1 < /dev/null) || status=$?
  fi
  [ -z "$built" ] || fail "$block: the builder warns: $built"
  if [ "$status" -eq 255 ] || grep -Eq 'is not supported|requires 3 parameters|missing \{|putenv\(' <<<"$ran"; then
    fail "$block: the script stops with an error: $ran"
  fi
  echo "ran $(basename "$block"): status $status"
}

# The commands of a block as a shell runs them, one after another whatever
# each ends with, in a directory of their own that is also HOME, with the tool
# (and ~/bin) on PATH; standard output and error together.
run_shell() {
  local dir=$1 block=$2
  (cd "$dir" && PATH=$dir/bin:$work/bin:/usr/bin:/bin HOME=$dir bash "$block" 2>&1 < /dev/null) || true
}

for block in "$work"/blocks/*; do
  first=$(head -n 1 "$block")
  case $first in
  scripts/demo)
    out=$(cd "$source_dir" && scripts/demo 2>&1) || fail "scripts/demo failed: $out"
    grep -q "the launcher ended with the program's exit status: 3" <<<"$out" || fail "scripts/demo: $out"
    echo "ran scripts/demo" ;;
  scripts/test | "cmake --preset native"*)
    echo "(the test command runs this: $first)" ;;
  "printf 'arguments: /opt/mytool/main.py"*)
    # The README's Linux launcher, then its trace and --show of it.
    dir=$work/mytool && mkdir -p "$dir"
    out=$(run_shell "$dir" "$block")
    grep -q "can't open file '/opt/mytool/main.py'" <<<"$out" || fail "the README's launcher did not start python3 as said: $out"
    trace=$(awk '/^\$ LAUNCHSTAMP_TRACE/ { f = 1; next } f' "$work"/blocks/readme-* | grep '^launchstamp\[')
    ran=$(cd "$dir" && LAUNCHSTAMP_TRACE=1 ./mytool x 2>&1 | grep '^launchstamp\[' || true)
    [ "$ran" = "$trace" ] || fail "the README's trace differs: $ran"
    [ "$(cd "$dir" && "$tool" --show mytool)" = "$(printf 'arguments: /opt/mytool/main.py\nexec /usr/bin/python3')" ] \
      || fail "the README's --show"
    echo "ran the README's Linux launcher, its trace and --show" ;;
  '$ LAUNCHSTAMP_TRACE=1 ./mytool x' | "launchstamp --show mytool"*)
    echo "(run with the README's Linux launcher: $first)" ;;
  "(echo arguments:"*)
    # cmd: "(echo A& echo B) > job.launch" writes the lines A and B; ^ escapes.
    $windows || { echo "(not run, no wine: $first)"; continue; }
    dir=$work/job && mkdir -p "$dir"
    sed -n '1s/^(echo \(.*\)& echo \(.*\)) > job.launch$/\1\n\2/p' "$block" | sed 's/\^//g' > "$dir/job.launch"
    [ "$(wc -l < "$dir/job.launch")" = 2 ] || fail "the README's cmd example no longer reads as two lines"
    (cd "$dir" && "$wine" "$win64" job.exe < job.launch) || fail "launchstamp.exe job.exe < job.launch"
    ran=$(cd "$dir" && LAUNCHSTAMP_TRACE=1 "$wine" job.exe /quiet 2>&1 < /dev/null || true)
    windir=Z:$(sed 's|/|\\|g' <<<"$dir")
    grep -Fq "starting $windir\\python\\python.exe: " <<<"$ran" && grep -Fq " \"$windir\\app\\main.py\" /quiet" <<<"$ran" \
      || fail "the README's Windows launcher: $ran"
    echo "ran the README's Windows launcher" ;;
  "import launchstamp")
    # The README's Python lines, with the package of the sources and this
    # build as its native template.
    dir=$work/python && mkdir -p "$dir/templates"
    cp "$tool" "$dir/templates/launchstamp-native"
    out=$(cd "$dir" && PYTHONPATH=$source_dir/python/src LAUNCHSTAMP_TEMPLATES=$dir/templates /usr/bin/python3 "$block" 2>&1) \
      || fail "the README's Python lines: $out"
    [ "$(head -n 2 <<<"$out")" = "$(printf 'arguments: /opt/mytool/main.py\nexec /usr/bin/python3')" ] \
      && grep -q "^mytool: native launcher (console, unsigned, script of 53 bytes) of launchstamp .*: matches " <<<"$out" \
      || fail "the README's Python lines say: $out"
    [ "$("$tool" --verify "$dir/mytool" "$tool" >/dev/null; echo $?)" = 0 ] || fail "the README's Python launcher"
    echo "ran the README's Python lines" ;;
  "find_package(launchstamp"*)
    # The README's CMake lines, in a project of their own against an install
    # of this build.
    dir=$work/project && mkdir -p "$dir"
    cmake --install "$(dirname "$tool")" --prefix "$work/prefix" >/dev/null
    { echo 'cmake_minimum_required(VERSION 3.25)'; echo 'project(shipping NONE)'; cat "$block"; } > "$dir/CMakeLists.txt"
    printf 'exec /bin/true\n' > "$dir/mytool.launch"
    printf 'exec C:\\tool.exe\n' > "$dir/mytool-win.launch"
    cp "$source_dir/tests/consumer/app.ico" "$dir/mytool.ico"
    if cmake -S "$dir" -B "$dir/build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null && cmake --build "$dir/build" >/dev/null; then
      [ -x "$dir/build/bin/mytool" ] || fail "the README's CMake lines make no bin/mytool"
      template=$work/prefix/share/launchstamp/templates/launchstamp-win64.exe
      if [ -f "$template" ]; then
        said=$("$tool" --verify "$dir/build/bin/mytool-win.exe" "$template" 2>&1)
        grep -q "^[^ ]*mytool-win.exe: win64 launcher (GUI, unsigned, script of 17 bytes, icon and version read back) .*: matches " <<<"$said" \
          || fail "the README's CMake lines make no bin/mytool-win.exe with an identity: $said"
      fi
    else
      fail "the README's CMake lines do not build"
    fi
    echo "ran the README's CMake lines" ;;
  "python3 -m launchstamp --from win64"*)
    # The README's launcher with an identity, made by the package of the
    # sources from this win64 build, and verified by this tool.
    if [ -z "$win64" ] || [ ! -f "$win64" ]; then echo "(not run, no win64 build: $first)"; continue; fi
    dir=$work/identity && mkdir -p "$dir/templates"
    cp "$win64" "$dir/templates/launchstamp-win64.exe"
    cp "$source_dir/tests/consumer/app.ico" "$dir/mytool.ico"
    printf 'exec <launcherDir>\\app\\mytool.exe\n' > "$dir/mytool-win.launch"
    out=$(export PYTHONPATH=$source_dir/python/src LAUNCHSTAMP_TEMPLATES=$dir/templates; run_shell "$dir" "$block")
    grep -q "^mytool.exe: win64 launcher (GUI, unsigned, script of 34 bytes, icon and version read back) of launchstamp .*: matches " <<<"$out" \
      || fail "the README's launcher with an identity: $out"
    if /usr/bin/python3 -c 'import pefile' 2>/dev/null; then
      strings=$(/usr/bin/python3 -c 'import pefile, sys
for info in pefile.PE(sys.argv[1]).FileInfo[0]:
    for table in getattr(info, "StringTable", []):
        for name, value in table.entries.items(): print("%s=%s" % (name.decode(), value.decode()))' "$dir/mytool.exe")
      [ "$strings" = "$(printf 'FileDescription=My Tool\nProductName=My Tool\nLegalCopyright=(c) 2026 My Company\nFileVersion=1.4.0.0\nProductVersion=1.4.0.0')" ] \
        || fail "the README's launcher with an identity holds: $strings"
    fi
    echo "ran the README's launcher with an identity" ;;
  '$ printf '*)
    # The man page's: the commands behind "$ ".
    dir=$work/man && mkdir -p "$dir/bin"
    sed -n 's/^\$ //p; s/^    |/|/p' "$block" | sed -e ':a' -e '/\\$/N; s/\\\n//; ta' > "$dir/commands"
    out=$(run_shell "$dir" "$dir/commands")
    grep -q "mytool: execv(/opt/mytool/bin/mytool): No such file or directory" <<<"$out" || fail "the man page's example: $out"
    grep -q "^exec /opt/mytool/bin/mytool$" <<<"$out" || fail "the man page's --show: $out"
    echo "ran the man page's example" ;;
  *)
    if grep -Eq '^(\$ |launchstamp |printf |cmake |scripts/)' "$block"; then
      fail "an example this test does not run: $first"
    else
      run_script "$block"
    fi ;;
  esac
done
[ "$failures" -eq 0 ] || { echo "docs test: $failures failed" >&2; exit 1; }
echo "docs test: passed"
