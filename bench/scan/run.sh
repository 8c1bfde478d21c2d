#!/usr/bin/env bash
# Runs scan_compute binaries by turns and prints, per binary, the median of
# each step over the rounds (each round's figure is itself a median of
# REPEATS scans), and each total as a ratio of the first binary's.
#
#   bench/scan/run.sh [-r ROUNDS] [-n REPEATS] SCAN_COMPUTE...
set -euo pipefail
rounds=5
repeats=15
while getopts "r:n:" opt; do
  case $opt in
    r) rounds=$OPTARG ;;
    n) repeats=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -ge 1 ] || { echo "usage: $0 [-r ROUNDS] [-n REPEATS] SCAN_COMPUTE..." >&2; exit 2; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for ((round = 0; round < rounds; round++)); do
  for ((i = 1; i <= $#; i++)); do
    line=$("${!i}" "$repeats")
    # "save A, reduction B, conversion C, md5 D; total E"
    echo "$i $(echo "$line" | sed -E 's/.*save ([0-9.]+), reduction ([0-9.]+), conversion ([0-9.]+), md5 ([0-9.]+); total ([0-9.]+).*/\1 \2 \3 \4 \5/')" >>"$out"
  done
done
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
first_total=""
echo "medians of $rounds rounds of $repeats scans (ms): save, reduction, conversion, md5, total, ratio"
for ((i = 1; i <= $#; i++)); do
  row=""
  for col in 2 3 4 5 6; do
    row="$row $(awk -v b="$i" -v c="$col" '$1 == b { print $c }' "$out" | median)"
  done
  total=$(echo "$row" | awk '{ print $5 }')
  [ -n "$first_total" ] || first_total=$total
  printf '%-40s %s  %.2f x\n' "${!i}" "$row" "$(echo "$total $first_total" | awk '{ print $1 / $2 }')"
done
