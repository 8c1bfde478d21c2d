#!/usr/bin/env bash
# Builds the scan file encoder benchmark (optimised, build-bench/), makes
# its inputs and runs it, with the machine's load before and after: other
# builds on the machine slow every road alike, as the roads take turns, but
# they add noise.
#
#   bench/qmf/run.sh [--overlap] [WORK_DIR [CASE...]]
#
# WORK_DIR holds the generated inputs (about 400 MB); by default a temporary
# directory that is removed afterwards. CASEs pick inputs by name (mesh,
# mesh-mm, cloud, cloud-far, reduced). --overlap compares the one-thread
# road with the overlap by input size instead.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DZEMBRA_BENCH=ON -DZEMBRA_TESTS=OFF >/dev/null
cmake --build build-bench -j3 --target qmf_bench qmf_reduced_mesh >/dev/null
args=("$@")
overlap=()
if [ "${args[0]:-}" = --overlap ]; then
  overlap=(--overlap)
  args=("${args[@]:1}")
fi
if [ ${#args[@]} -ge 1 ]; then
  dir=${args[0]}
  mkdir -p "$dir"
else
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' EXIT
  args=("$dir")
fi
build-bench/bin/qmf_reduced_mesh "$dir/reduced.obj"
echo "load before: $(uptime)"
rc=0
build-bench/bin/qmf_bench "${overlap[@]}" "${args[@]}" || rc=$?
echo "load after:  $(uptime)"
exit $rc
