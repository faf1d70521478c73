#!/bin/sh
# Times "nolt container acl validate" of the example application against ACLs of 1, 10, 100 and 500
# entries (or the counts given) in a temporary home, with hyperfine. The signature is checked once per
# command, so the time should hardly grow with the ACL. Uses an existing build (it builds nothing).
# Usage: bench/acl_validate/run.sh <build folder> [counts...]
set -eu
build=${1:?usage: run.sh <build folder> [counts...]}
shift
[ $# -gt 0 ] || set -- 1 10 100 500
nolt="$build/Tools/nolt/nolt"
example="$build/examples/home/Applications/Scrivlo.app"
for f in "$nolt" "$example/Contents/Executables/Scrivlo"; do
  [ -e "$f" ] || { echo "run.sh: $f not built (ninja -C $build)" >&2; exit 1; }
done
command -v hyperfine >/dev/null || { echo "run.sh: hyperfine is needed" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/acl_validate.XXXXXX")
trap 'rm -rf "$work"' EXIT

for count in "$@"; do
  home="$work/home-$count"
  mkdir -p "$home/Applications"
  cp -R "$example" "$home/Applications/"
  HOME="$home" "$nolt" container create Scrivlo >/dev/null
  # The designated requirement is the first entry; the others are met by the application too.
  i=2
  while [ "$i" -le "$count" ]; do
    HOME="$home" "$nolt" container acl add Scrivlo "identifier com.zarvo.Scrivlo or info [n] = \"$i\"" >/dev/null
    i=$((i + 1))
  done
  HOME="$home" hyperfine --warmup 3 --runs 20 -N --export-markdown "$work/$count.md" \
    --command-name "validate, $count entries" "$nolt container acl validate Scrivlo" >/dev/null
  tail -n 1 "$work/$count.md"
done
