#!/bin/sh
# The property-list reading benchmark: builds an optimised plist_read_bench (Release, in
# build-release/ unless NOLT_BENCH_BUILD names another folder), generates its inputs in a temporary
# folder, and prints markdown tables of interleaved medians (compare.py), then two summary lines:
# the bytes the binary read takes from the kernel over the file size, and our XML read over expat
# alone with empty handlers.
# Usage: bench/plist_read/run.sh [--quick]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
quick=
case "${1:-}" in
  --quick) quick=--quick ;;
  "") ;;
  *) echo "usage: bench/plist_read/run.sh [--quick]" >&2; exit 64 ;;
esac
build=${NOLT_BENCH_BUILD:-$top/build-release}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" -j4 plist_read_bench >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/plist_read.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/bench/plist_read/plist_read_bench" generate "$work" $quick
python3 "$here/compare.py" "$build/bench/plist_read/plist_read_bench" "$work" $quick
