#!/usr/bin/env bash
# Builds the scan file encoder benchmark (optimised, build-bench/) and runs
# it. Any argument is the work directory for the generated inputs (about
# 200 MB); by default a temporary directory that is removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DZEMBRA_BENCH=ON -DZEMBRA_TESTS=OFF >/dev/null
cmake --build build-bench -j4 --target qmf_bench >/dev/null
exec build-bench/bin/qmf_bench "$@"
