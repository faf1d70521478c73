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

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.6f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -a t_cp t_harvest t_zip t_crandle
for r in $(seq 1 "$rounds"); do
  rm -rf "$work/cp" "$work/harvest" "$work/a.zip" "$work/b.zip"; sync
  s=$(now); cp -a "$src" "$work/cp"; t_cp+=("$(elapsed "$s")")
  rm -rf "$work/cp"; sync
  s=$(now); "$harvest" "$src" "$work/harvest"; t_harvest+=("$(elapsed "$s")")
  rm -rf "$work/harvest"; sync
  s=$(now); (cd "$work" && zip -r -q a.zip tree); t_zip+=("$(elapsed "$s")")
  s=$(now); "$crandle" -c -k -X "$src" "$work/b.zip"; t_crandle+=("$(elapsed "$s")")
  printf 'round %d: cp -a %.3f s, harvest %.3f s, zip %.3f s, crandle %.3f s\n' "$r" \
    "${t_cp[-1]}" "${t_harvest[-1]}" "${t_zip[-1]}" "${t_crandle[-1]}"
done
m_cp=$(printf '%s\n' "${t_cp[@]}" | median)
m_harvest=$(printf '%s\n' "${t_harvest[@]}" | median)
m_zip=$(printf '%s\n' "${t_zip[@]}" | median)
m_crandle=$(printf '%s\n' "${t_crandle[@]}" | median)
printf 'median of %d: cp -a %.3f s, harvest %.3f s (%sx, goal <= 1.1x)\n' "$rounds" "$m_cp" "$m_harvest" "$(ratio "$m_harvest" "$m_cp")"
printf 'median of %d: zip -r -q %.3f s, crandle %.3f s (%sx, goal <= 1x)\n' "$rounds" "$m_zip" "$m_crandle" "$(ratio "$m_crandle" "$m_zip")"
