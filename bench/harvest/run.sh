#!/usr/bin/env bash
# Times the diagnostic harvest's copying against `cp -a`, and the archive tool crandle against
# `zip -r -q`, on one tree of 1,000 files of 1 MiB (1 GiB), in interleaved runs; prints the median
# of each and the ratios. Usage: bench/harvest/run.sh [BUILD-FOLDER] [ROUNDS]
# Needs only Debian tools (bash, coreutils, zip); the tree lives in a temporary folder under
# $TMPDIR (or /var/tmp, which is on disk), removed at the end.
set -euo pipefail
build=${1:-build}
rounds=${2:-5}
harvest="$build/bench/harvest/harvest_bench"
crandle="$build/Host/Tools/crandle/crandle"
for tool in "$harvest" "$crandle"; do
  [ -x "$tool" ] || { echo "missing $tool: build first (ninja -C $build harvest_bench crandle)" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/var/tmp}/harvest-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# 1,000 files of 1 MiB: half random bytes, half text, so compression has work of both kinds.
src="$work/tree"
mkdir -p "$src"
head -c $((1 << 20)) /dev/urandom > "$work/random"
yes 'diagnostic report line 0123456789 abcdefghijklmnopqrstuvwxyz' | head -c $((1 << 20)) > "$work/text" || true
for i in $(seq 1 1000); do
  if (( i % 2 )); then file="$src/report_$i.bin"; cp "$work/random" "$file"; else file="$src/report_$i.log"; cp "$work/text" "$file"; fi
  printf '%d' "$i" >> "$file"   # every file differs from the others
done
sync

# Each run is timed by bash itself: wall time, and processor time (user + system) of the command and
# its children, which a busy machine disturbs less.
TIMEFORMAT='%R %U %S'
timed() {  # timed NAME COMMAND...: appends "wall cpu" to the list NAME
  local -n into=$1
  shift
  local t
  t=$( { time "$@" >/dev/null 2>&1; } 2>&1 )
  into+=("$(awk '{ printf "%.3f %.3f", $1, $2 + $3 }' <<<"$t")")
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
column() { local -n list=$1; printf '%s\n' "${list[@]}" | awk -v c="$2" '{ print $c }' | median; }

t_cp=() t_harvest=() t_zip=() t_crandle=()
for r in $(seq 1 "$rounds"); do
  rm -rf "$work/cp" "$work/harvest" "$work/a.zip" "$work/b.zip"; sync
  timed t_cp cp -a "$src" "$work/cp"
  rm -rf "$work/cp"; sync
  timed t_harvest "$harvest" "$src" "$work/harvest"
  rm -rf "$work/harvest"; sync
  timed t_zip bash -c 'cd "$1" && zip -r -q a.zip tree' _ "$work"
  timed t_crandle "$crandle" -c -k -X "$src" "$work/b.zip"
  [ -s "$work/a.zip" ] && [ -s "$work/b.zip" ] || { echo "an archive is missing" >&2; exit 1; }
  echo "round $r (wall, cpu in s): cp -a ${t_cp[-1]}, harvest ${t_harvest[-1]}, zip ${t_zip[-1]}, crandle ${t_crandle[-1]}"
done
for k in 1 2; do
  what=$([ "$k" = 1 ] && echo wall || echo cpu)
  cp_m=$(column t_cp "$k"); harvest_m=$(column t_harvest "$k"); zip_m=$(column t_zip "$k"); crandle_m=$(column t_crandle "$k")
  echo "median $what of $rounds: cp -a $cp_m s, harvest $harvest_m s ($(ratio "$harvest_m" "$cp_m")x)"
  echo "median $what of $rounds: zip -r -q $zip_m s, crandle $crandle_m s ($(ratio "$crandle_m" "$zip_m")x)"
done
