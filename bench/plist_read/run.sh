#!/bin/sh
# Runs the property-list reading benchmark of an existing build (it builds nothing) and prints the
# figures. Usage: bench/plist_read/run.sh <build folder>
set -eu
build=${1:?usage: run.sh <build folder>}
bench="$build/bench/plist_read/plist_read_bench"
[ -x "$bench" ] || { echo "run.sh: $bench not built (ninja -C $build plist_read_bench)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/plist_read.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$bench" "$work"
