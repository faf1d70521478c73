#!/bin/sh
# Times "nolt container repair all" over 100, 1,000 and 10,000 containers of the example application
# in a temporary home, against the applications' own launches, in ROUNDS rounds (default 5). Uses an
# existing build (it builds nothing).
# Usage: bench/container_repair/run.sh [--rounds ROUNDS] <build folder> [counts...] (default 100 1000 10000)
set -eu
runs=5
if [ "${1:-}" = --rounds ]; then runs=${2:?--rounds needs a number}; shift 2; fi
build=${1:?usage: run.sh [--rounds ROUNDS] <build folder> [counts...]}
shift
[ $# -gt 0 ] || set -- 100 1000 10000
bench="$build/bench/container_repair/container_repair_bench"
nolt="$build/Tools/nolt/nolt"
vindle="$build/Host/Tools/vindle/vindle"
example="$build/examples/home/Applications/Scrivlo.app"
top=$(cd "$(dirname "$0")/../.." && pwd)
for f in "$bench" "$nolt" "$vindle" "$example/Contents/Executables/Scrivlo"; do
  [ -e "$f" ] || { echo "run.sh: $f not built (ninja -C $build)" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/container_repair.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The example application without its debugging information: the launches, which every container
# costs alike, hash a smaller executable. Each copy is signed with its own identifier, so each has
# a container of its own.
template="$work/Scrivlo.app"
cp -R "$example" "$template"
if command -v strip >/dev/null; then strip "$template/Contents/Executables/Scrivlo"; fi

for count in "$@"; do
  home="$work/home-$count"
  mkdir -p "$home/Applications" "$home/Library/Containers"
  i=1
  while [ "$i" -le "$count" ]; do
    bundle="$home/Applications/Scrivlo-$i.app"
    cp -al "$template" "$bundle"
    rm -f "$bundle/Contents/Signature.plist"
    "$vindle" --sign "$bundle" --identifier "com.zarvo.Scrivlo.n$i" --team ZARVOTEAM1 \
      --entitlements "$top/examples/Scrivlo/Scrivlo.entitlements"
    # The first start makes the container and records the application as its owner.
    env -i HOME="$home" VEYLA_EXIT_AFTER_INIT= "$bundle/Contents/Executables/Scrivlo"
    i=$((i + 1))
  done
  # Each round the repair and then the launches; medians of the rounds.
  "$bench" "$nolt" "$home" "$runs"
  rm -rf "$home"
done
