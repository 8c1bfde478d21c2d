#!/usr/bin/env bash
# Throughput of the LAN file server over loopback against nginx (sendfile
# on, one worker, its own configuration on a high port) and Python's
# http.server, for a 200 KB and a 20 MB scan file. Every run fetches the
# file a number of times with one curl process, one connection per fetch
# (HTTP/1.0); the servers take turns run by run, so a busy machine slows
# them alike. Prints medians per server and the ratios.
#
#   bench/lan/run.sh [BUILD_DIR] [RUNS]     (defaults: build, 15)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-15}
server=$build/bin/lan_serve_output
[[ -x $server ]] || { echo "build $server first (scripts/build)" >&2; exit 1; }
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x $nginx ]] || { echo "nginx is missing (apt-get install nginx-light)" >&2; exit 1; }

work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir "$work/output" "$work/nginx"
head -c 200000 /dev/urandom >"$work/output/small.qmf"
head -c 20000000 /dev/urandom >"$work/output/large.qmf"
chmod 644 "$work"/output/*.qmf
cat "$work"/output/*.qmf >/dev/null  # into the page cache for every server

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
nport=$(free_port)
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$nport;
    root $work/output;
  }
}
CONF
"$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/start.err" &
pids+=($!)
(cd "$work" && exec "$server" >"$work/zembra.port" 2>"$work/zembra.err") &
pids+=($!)
/usr/bin/python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/output" \
  >"$work/python.log" 2>&1 &
pids+=($!)

for _ in $(seq 100); do
  [[ -s $work/zembra.port ]] && grep -q 'port [0-9]' "$work/python.log" &&
    curl -s -o /dev/null "http://127.0.0.1:$nport/small.qmf" && break
  sleep 0.05
done
zport=$(cat "$work/zembra.port")
pport=$(grep -o 'port [0-9]*' "$work/python.log" | head -1 | cut -d' ' -f2)

# URL SIZE COUNT -> bytes per second over COUNT fetches, after checking each.
fetch() {
  local args=() i
  for ((i = 0; i < $3; i++)); do args+=(-o /dev/null "$1"); done
  curl -s --http1.0 -w '%{http_code} %{size_download} %{time_total}\n' "${args[@]}" |
    awk -v size="$2" -v url="$1" '
      $1 != 200 || $2 != size { print "bad fetch of " url ": " $0 > "/dev/stderr"; exit 1 }
      { t += $3; n += 1 } END { printf "%.0f\n", n * size / t }'
}

for case in "small 200000 50" "large 20000000 3"; do
  read -r name size count <<<"$case"
  for _ in $(seq "$runs"); do
    echo "$name zembra $(fetch "http://127.0.0.1:$zport/$name.qmf" "$size" "$count")"
    echo "$name nginx $(fetch "http://127.0.0.1:$nport/$name.qmf" "$size" "$count")"
    echo "$name python $(fetch "http://127.0.0.1:$pport/$name.qmf" "$size" "$count")"
  done
done >"$work/samples"

median() {  # CASE SERVER -> median in MB/s
  grep "^$1 $2 " "$work/samples" | cut -d' ' -f3 | sort -g |
    awk '{v[NR]=$1} END {m = NR % 2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2; printf "%.1f", m/1e6}'
}
for case in "small 200 KB" "large 20 MB"; do
  read -r name label <<<"$case"
  z=$(median "$name" zembra)
  n=$(median "$name" nginx)
  p=$(median "$name" python)
  echo "$label over loopback, curl, $runs alternating runs (MB/s, medians):"
  echo "  zembra file server  $z"
  echo "  nginx               $n"
  echo "  python http.server  $p"
  awk -v z="$z" -v n="$n" -v p="$p" \
    'BEGIN {printf "  ratio zembra/nginx %.2fx   zembra/python %.2fx\n", z/n, z/p}'
done
