#!/usr/bin/env bash
# Builds the scan file encoder benchmark (optimised, build-bench/), makes
# its inputs and runs it, with the machine's load before and after: other
# builds on the machine slow every road alike, as the roads take turns, but
# they add noise.
#
#   bench/qmf/run.sh [--overlap] [--against TREE [--rounds N]] [WORK_DIR [CASE...]]
#
# WORK_DIR holds the generated inputs (about 400 MB); by default a temporary
# directory that is removed afterwards. CASEs pick inputs by name (mesh,
# mesh-mm, cloud, cloud-far, reduced). --overlap compares the one-thread
# road with the overlap by input size instead. --against TREE builds the
# benchmark of another source tree (an older version, say) the same way and
# runs the two by turns, N rounds (default 3), then prints per input the
# medians of each: the conversion's time and its ratio to compress2.
set -euo pipefail
cd "$(dirname "$0")/../.."
build() {
  cmake -S "$1" -B "$1/build-bench" -DCMAKE_BUILD_TYPE=Release -DZEMBRA_BENCH=ON -DZEMBRA_TESTS=OFF >/dev/null
  cmake --build "$1/build-bench" -j3 --target qmf_bench qmf_reduced_mesh >/dev/null
}
build .
args=("$@")
overlap=()
against=""
rounds=3
while [ ${#args[@]} -ge 1 ]; do
  case ${args[0]} in
    --overlap) overlap=(--overlap); args=("${args[@]:1}") ;;
    --against) against=${args[1]}; args=("${args[@]:2}") ;;
    --rounds) rounds=${args[1]}; args=("${args[@]:2}") ;;
    *) break ;;
  esac
done
if [ ${#args[@]} -ge 1 ]; then
  dir=${args[0]}
  mkdir -p "$dir"
else
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' EXIT
  args=("$dir")
fi
build-bench/bin/qmf_reduced_mesh "$dir/reduced.obj"
[ -z "$against" ] || build "$against"
echo "load before: $(uptime)"
rc=0
if [ -z "$against" ]; then
  build-bench/bin/qmf_bench "${overlap[@]}" "${args[@]}" || rc=$?
else
  log=$(mktemp)
  out=$(mktemp)
  for ((round = 1; round <= rounds; round++)); do
    for bench in "$against/build-bench/bin/qmf_bench" build-bench/bin/qmf_bench; do
      echo "round $round: $bench"
      "$bench" "${args[@]}" >"$out" || rc=$?
      grep -E "^[^ ]|^  (conversion|ratio)" "$out" | grep -v "^generated" || true
      awk -v b="$bench" '
        /^[^ ]/ && !/^generated/ { name = $0 }
        /^  conversion/ { t = $2 }
        /^  ratio/ { print b "\t" name "\t" t "\t" $2 }' "$out" >>"$log"
    done
  done
  median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
  echo
  echo "medians of $rounds rounds: conversion (s), ratio to compress2"
  cut -f2 "$log" | awk '!seen[$0]++' | while read -r name; do
    echo "$name"
    for bench in "$against/build-bench/bin/qmf_bench" build-bench/bin/qmf_bench; do
      t=$(awk -F'\t' -v b="$bench" -v n="$name" '$1 == b && $2 == n { print $3 }' "$log" | median)
      r=$(awk -F'\t' -v b="$bench" -v n="$name" '$1 == b && $2 == n { print $4 }' "$log" | median)
      printf '  %-60s %.3f s  %.2f x\n' "$bench" "$t" "$r"
    done
  done
  rm -f "$log" "$out"
fi
echo "load after:  $(uptime)"
exit $rc
