#!/usr/bin/env bash
# Idle footprint of the controller while an idle poll waits, fresh
# (enrolled, settings taken, no scan yet), after one whole scan and after a
# second scan whose upload the service cuts off (its cancel too: the
# controller recovers from the error and restarts its idle polling):
# resident memory (RSS), private memory (Private_Clean + Private_Dirty of
# /proc/PID/smaps_rollup: the pages no other process shares) with its dirty
# part apart (the clean part, file pages such as the binary's and those of
# libraries no other process maps at the time, depends on what else runs),
# and CPU time per idle poll in the three states. The development cloud service
# (build/bin/zembra_dev_cloud, a build with tests) provisions the device and
# answers; each run has its own network and /dev (so its own loopback ports
# and log socket), and the given controller binaries take turns, round
# after round. Prints medians per binary. CPU time is counted by perf where
# it is installed (nanoseconds, every thread of the controller), otherwise
# in clock ticks from /proc (ZEMBRA_FOOTPRINT_TICKS=1 forces that).
#
#   bench/footprint/run.sh [-r ROUNDS] ZEMBRA_BINARY...
#     e.g. bench/footprint/run.sh -r 3 /work/main/build/bin/zembra build-rel/bin/zembra
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cloud=${ZEMBRA_DEV_CLOUD:-$root/build/bin/zembra_dev_cloud}
window=40        # idle polls per CPU measurement
delay_ms=200     # how long the cloud holds an idle poll
warm=5           # idle polls before measuring

# One run inside its own namespaces: BINARY WORKDIR perf|ticks
#   -> "fresh_kb after_kb fresh_ms after_ms fresh_private_kb after_private_kb
#       fresh_dirty_kb after_dirty_kb failed_kb failed_ms failed_private_kb
#       failed_dirty_kb restart_dirty_kb"
inner() {
  local bin=$1 demo=$2 counter=$3
  ip link set lo up
  mount -t tmpfs -o mode=755 tmpfs /dev
  mknod -m 666 /dev/null c 1 3
  mknod -m 666 /dev/zero c 1 5
  mknod -m 666 /dev/random c 1 8
  mknod -m 666 /dev/urandom c 1 9
  mkdir -p "$demo"
  local scan_at=$((warm + window + 3))
  # Globals: the exit trap still needs them once this function has returned.
  cloud_pid=""
  zpid=""
  "$cloud" --dir "$demo" --syslog /dev/log --scan-at-poll "$scan_at" --idle-delay-ms "$delay_ms" \
    --failed-upload-on "$demo/fail-next-upload" >"$demo/cloud.out" 2>&1 &
  cloud_pid=$!
  trap '[[ -n $zpid ]] && kill -KILL "$zpid" 2>/dev/null; kill -TERM "$cloud_pid" 2>/dev/null; wait 2>/dev/null; true' EXIT
  for _ in $(seq 100); do [[ -s $demo/cloud.json ]] && break; sleep 0.1; done
  [[ -s $demo/cloud.json ]] || { echo "no cloud service" >&2; exit 1; }
  (cd "$demo" && PATH="$root/scripts/stubs:$PATH" ZEMBRA_STUB_LOG="$demo/device-commands.log" \
    exec "$bin" >"$demo/zembra.out" 2>&1) &
  zpid=$!
  polls() { grep -c -- '-> idle' "$demo/cloud.out" || true; }
  wait_polls() {
    for _ in $(seq 1200); do
      (($(polls) >= $1)) && return 0
      kill -0 "$zpid" 2>/dev/null || { echo "zembra ended early" >&2; exit 1; }
      sleep 0.05
    done
    echo "fewer than $1 idle polls" >&2
    exit 1
  }
  rss() { awk '/VmRSS/ {print $2}' "/proc/$zpid/status"; }
  # "private_kb dirty_kb"
  private_kb() {
    awk '/^Private_(Clean|Dirty):/ {kb += $2} /^Private_Dirty:/ {d = $2} END {print kb, d}' "/proc/$zpid/smaps_rollup"
  }
  # CPU time of all the controller's threads, the ones that ended included.
  # perf counts it in nanoseconds (its counters pass to each new thread);
  # without perf, /proc's total in clock ticks (10 ms each) is the fallback.
  local use_perf=0 hz
  [[ $counter == perf ]] && use_perf=1
  hz=$(getconf CLK_TCK)
  ticks_ms() { awk -v hz="$hz" '{printf "%.3f", ($14 + $15) * 1000 / hz}' "/proc/$zpid/stat"; }
  # CPU ms per poll over the next window of polls, and the RSS and private
  # memory after it.
  measure() {
    local p0 p1 c0 c1 perf_pid=""
    p0=$(polls)
    if ((use_perf)); then
      perf stat -x, -e task-clock -p "$zpid" -o "$demo/perf-stat" >/dev/null 2>&1 &
      perf_pid=$!
    else
      c0=$(ticks_ms)
    fi
    wait_polls $((p0 + window))
    p1=$(polls)
    if ((use_perf)); then
      kill -INT "$perf_pid" 2>/dev/null || true
      wait "$perf_pid" || true
      c0=0
      c1=$(awk -F, '$3 == "task-clock" {print $1}' "$demo/perf-stat")
      [[ -n $c1 ]] || { echo "perf counted nothing" >&2; exit 1; }
    else
      c1=$(ticks_ms)
    fi
    awk -v a="$c0" -v b="$c1" -v n=$((p1 - p0)) -v r="$(rss)" -v p="$(private_kb)" \
      'BEGIN {printf "%d %.3f %s", r, (b - a) / n, p}'
  }
  wait_polls "$warm"
  read -r fresh_kb fresh_ms fresh_private_kb fresh_dirty_kb <<<"$(measure)"
  for _ in $(seq 1200); do [[ -s $demo/received/summary.json ]] && break; sleep 0.1; done
  [[ -s $demo/received/summary.json ]] || { echo "no complete scan" >&2; exit 1; }
  wait_polls $(($(polls) + warm))
  read -r after_kb after_ms after_private_kb after_dirty_kb <<<"$(measure)"
  # The failed round: its scan, the upload cut off, the cancel too, the
  # recovery's restart, the point-cloud job. The private memory is also
  # taken at the first poll after the restart, before the point-cloud job
  # (5 s after the scan) gives the heap back itself.
  touch "$demo/fail-next-upload"
  local restart_dirty_kb=""
  for _ in $(seq 1200); do
    if [[ -z $restart_dirty_kb ]] && grep -q 'Restart the controller after' "$demo/cloud.out"; then
      wait_polls $(($(polls) + 1))
      restart_dirty_kb=$(private_kb | awk '{print $2}')
    fi
    [[ -s $demo/received/failed.json && -n $restart_dirty_kb ]] && break
    sleep 0.05
  done
  [[ -n $restart_dirty_kb ]] || { echo "no restart after the failed upload" >&2; exit 1; }
  [[ -s $demo/received/failed.json ]] || { echo "no failed upload round" >&2; exit 1; }
  wait_polls $(($(polls) + warm))
  read -r failed_kb failed_ms failed_private_kb failed_dirty_kb <<<"$(measure)"
  echo "$fresh_kb $after_kb $fresh_ms $after_ms $fresh_private_kb $after_private_kb $fresh_dirty_kb $after_dirty_kb" \
    "$failed_kb $failed_ms $failed_private_kb $failed_dirty_kb $restart_dirty_kb"
}

if [[ ${1:-} == --inner ]]; then
  shift
  inner "$@"
  exit 0
fi

rounds=3
if [[ ${1:-} == -r ]]; then rounds=$2; shift 2; fi
(($# > 0)) || { echo "usage: $0 [-r ROUNDS] ZEMBRA_BINARY..." >&2; exit 2; }
[[ -x $cloud ]] || { echo "build $cloud first (scripts/build)" >&2; exit 1; }
if [[ -z ${ZEMBRA_FOOTPRINT_TICKS:-} ]] && command -v perf >/dev/null &&
  perf stat -x, -e task-clock -o /dev/null true 2>/dev/null; then
  counter=perf
  cpu_source="perf task-clock"
else
  counter=ticks
  cpu_source="clock ticks of $((1000 / $(getconf CLK_TCK))) ms"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bins=()
for b in "$@"; do bins+=("$(cd "$(dirname "$b")" && pwd)/$(basename "$b")"); done

# A file written moments ago (a binary just built) has dirty pages in the
# page cache until they are written back, and smaps counts them as the
# process's Private_Dirty: write them back first.
sync
for round in $(seq "$rounds"); do
  for i in "${!bins[@]}"; do
    line=$(unshare --mount --net --fork bash "$0" --inner "${bins[$i]}" "$work/run-$round-$i" "$counter")
    echo "$i $line" | tee -a "$work/samples" >&2
  done
done

median() {  # BINARY_INDEX COLUMN
  awk -v i="$1" -v c="$2" '$1 == i {print $c}' "$work/samples" | sort -g |
    awk '{v[NR]=$1} END {print NR % 2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'
}
echo "idle footprint, $rounds alternating rounds, medians (poll held ${delay_ms} ms, $window polls a window):"
echo "  (RSS as VmRSS kB / 1000, private as Private_Clean + Private_Dirty kB / 1000, of it dirty;"
echo "   CPU per idle poll, fresh, after the scan and after the failed upload, $cpu_source;"
echo "   failed - good: private dirty after the failed upload less that after the good scan, per round;"
echo "   at the restart: at the first poll after the recovery's restart, before the point-cloud job)"
for i in "${!bins[@]}"; do
  printf '  %s\n    RSS fresh %6.1f MB   after scan %6.1f MB\n' \
    "${bins[$i]}" "$(median "$i" 2 | awk '{print $1/1000}')" "$(median "$i" 3 | awk '{print $1/1000}')"
  printf '    private fresh %5.1f MB (dirty %4.1f)   after scan %5.1f MB (dirty %4.1f)\n' \
    "$(median "$i" 6 | awk '{print $1/1000}')" "$(median "$i" 8 | awk '{print $1/1000}')" \
    "$(median "$i" 7 | awk '{print $1/1000}')" "$(median "$i" 9 | awk '{print $1/1000}')"
  printf '    after failed upload: RSS %6.1f MB   private %5.1f MB (dirty %4.1f)   CPU/poll %5.2f ms\n' \
    "$(median "$i" 10 | awk '{print $1/1000}')" "$(median "$i" 12 | awk '{print $1/1000}')" \
    "$(median "$i" 13 | awk '{print $1/1000}')" "$(median "$i" 11)"
  printf '    CPU/poll %5.2f ms   after scan %5.2f ms\n' "$(median "$i" 4)" "$(median "$i" 5)"
  printf '    failed - good, private dirty: %s MB\n' \
    "$(awk -v i="$i" '$1 == i {printf "%s%+.2f", sep, ($13 - $9) / 1000; sep = " "}' "$work/samples")"
  printf '    at the restart - good, private dirty: %s MB\n' \
    "$(awk -v i="$i" '$1 == i {printf "%s%+.2f", sep, ($14 - $9) / 1000; sep = " "}' "$work/samples")"
done
