#!/usr/bin/env bash
# Throughput of the LAN file server for one 20 MB scan file over loopback,
# against Python's http.server serving the same file, both fetched by curl
# in the same run, alternately.
#
#   bench/lan/run.sh [BUILD_DIR] [RUNS]     (defaults: build, 30)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-30}
server=$build/bin/lan_serve_output
[[ -x $server ]] || { echo "build $server first (scripts/build)" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

size=20000000
mkdir "$work/output"
head -c "$size" /dev/urandom >"$work/output/bench.qmf"
cat "$work/output/bench.qmf" >/dev/null  # into the page cache for both servers

(cd "$work" && exec "$server" >"$work/zembra.port" 2>"$work/zembra.err") &
pids+=($!)
/usr/bin/python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/output" \
  >"$work/python.log" 2>&1 &
pids+=($!)

for _ in $(seq 100); do
  [[ -s $work/zembra.port ]] && grep -q 'port [0-9]' "$work/python.log" && break
  sleep 0.05
done
zport=$(cat "$work/zembra.port")
pport=$(grep -o 'port [0-9]*' "$work/python.log" | head -1 | cut -d' ' -f2)

fetch() {  # URL -> bytes per second, after checking status and size
  local out
  out=$(curl -s -o /dev/null -w '%{http_code} %{size_download} %{speed_download}' "$1")
  read -r code got speed <<<"$out"
  [[ $code == 200 && $got == "$size" ]] || { echo "bad fetch of $1: $out" >&2; exit 1; }
  echo "$speed"
}

for _ in $(seq "$runs"); do
  echo "zembra $(fetch "http://127.0.0.1:$zport/bench.qmf")"
  echo "python $(fetch "http://127.0.0.1:$pport/bench.qmf")"
done >"$work/samples"

summary() {  # NAME -> "median best" in MB/s
  grep "^$1 " "$work/samples" | cut -d' ' -f2 | sort -g |
    awk '{v[NR]=$1} END {m = NR % 2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2;
                         printf "%.0f %.0f", m/1e6, v[NR]/1e6}'
}
read -r zmed zbest <<<"$(summary zembra)"
read -r pmed pbest <<<"$(summary python)"
echo "20 MB over loopback, curl, $runs fetches each (MB/s, median / best):"
echo "  zembra file server  $zmed / $zbest"
echo "  python http.server  $pmed / $pbest"
awk -v z="$zmed" -v p="$pmed" 'BEGIN {printf "  ratio (medians)     %.2fx\n", z/p}'
