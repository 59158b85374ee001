#!/usr/bin/env bash
# One wine server for every test that runs Windows builds under wine, so that
# those tests can run side by side: `up` sets the prefix up (its first start
# says so on standard error, which no test must read) and starts a persistent
# server; `down` stops it. A server that exits when idle races the next client,
# and a test that stopped the server itself would end its neighbours' programs.
# Usage: wine_server.sh up|down WINE PREFIX TOOL
set -euo pipefail
action=$1 wine=$2 prefix=$3 tool=$4
if [ ! -x "$wine" ]; then
  echo "wine_server: no wine at $wine: the tests under wine skip"
  exit 0
fi
export WINEPREFIX=$prefix WINEDEBUG=-all
server=$(dirname "$wine")/wineserver64
[ -x "$server" ] || server=$(dirname "$wine")/wineserver
case $action in
  up)
    mkdir -p "$prefix"
    # A server left in this build tree's prefix by an earlier run that was cut
    # short goes first: it may exit when idle. Then the persistent one starts
    # (it refuses to while another serves the prefix) and the prefix is set up
    # under it: the tool without arguments prints its usage and ends with 22.
    "$server" -k 2>/dev/null || true
    # The server outlives this script: it must hold none of the descriptors
    # whose end ctest waits for.
    "$server" -p > /dev/null 2>&1 < /dev/null || { echo "wine_server: $server -p failed for $prefix" >&2; exit 1; }
    status=0
    timeout 300 "$wine" "$tool" > /dev/null 2>&1 < /dev/null || status=$?
    [ "$status" -eq 22 ] || { echo "wine_server: $tool under wine ended with $status, not 22 (its usage)" >&2; exit 1; }
    echo "wine_server: prefix $prefix ready, server running"
    ;;
  down)
    "$server" -k 2>/dev/null || true
    echo "wine_server: stopped"
    ;;
  *)
    echo "usage: wine_server.sh up|down WINE PREFIX TOOL" >&2
    exit 2
    ;;
esac
