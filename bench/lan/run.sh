#!/usr/bin/env bash
# Throughput of the LAN file server over loopback against nginx (sendfile
# on, one worker, its own configuration on a high port) and Python's
# http.server, for a 200 KB and a 20 MB scan file, with two kinds of
# client: one that stops at the Content-Length (curl as it is) and one that
# reads until the server closes (curl --ignore-content-length, the request
# saying "Connection: close", as HTTP/1.0 clients and simple scripts do).
# Every run fetches the file a number of times with one curl process, one
# connection per fetch (HTTP/1.0); the servers take turns run by run, so a
# busy machine slows them alike. Prints medians per server and client, the
# ratios to nginx, and the time a fetch read to the close takes against one
# read to its length. Last, for each build, how long after its last
# progress a client that reads nothing is cut (the next client is served
# then), with the server's own bounds.
#
#   bench/lan/run.sh [BUILD_DIR] [RUNS] [OTHER_BUILD_DIR...]   (defaults: build, 15)
#
# With other build directories (a build of main, say) their servers join
# the turns, named after the directory that holds each build.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
builds=("$(cd "${1:-$root/build}" && pwd)")
runs=${2:-15}
for other in "${@:3}"; do builds+=("$(cd "$other" && pwd)"); done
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

# The zembra servers, one per build: name, then port.
names=()
zports=()
for i in "${!builds[@]}"; do
  server=${builds[$i]}/bin/lan_serve_output
  [[ -x $server ]] || { echo "build $server first (scripts/build)" >&2; exit 1; }
  if ((${#builds[@]} == 1)); then name=zembra; else name="zembra($(basename "$(dirname "${builds[$i]}")"))"; fi
  names+=("$name")
  (cd "$work" && exec "$server" >"$work/zembra$i.port" 2>"$work/zembra$i.err") &
  pids+=($!)
done
/usr/bin/python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/output" \
  >"$work/python.log" 2>&1 &
pids+=($!)

ready() {
  local i
  for i in "${!builds[@]}"; do [[ -s $work/zembra$i.port ]] || return 1; done
  grep -q 'port [0-9]' "$work/python.log" && curl -s -o /dev/null "http://127.0.0.1:$nport/small.qmf"
}
for _ in $(seq 100); do ready && break; sleep 0.05; done
for i in "${!builds[@]}"; do zports+=("$(cat "$work/zembra$i.port")"); done
pport=$(grep -o 'port [0-9]*' "$work/python.log" | head -1 | cut -d' ' -f2)

# CLIENT URL SIZE COUNT -> bytes per second over COUNT fetches, after
# checking each. CLIENT "length" stops at the Content-Length, "close" reads
# until the server closes.
fetch() {
  local client=$1 args=() i
  for ((i = 0; i < $4; i++)); do args+=(-o /dev/null "$2"); done
  local how=()
  [[ $client == close ]] && how=(--ignore-content-length -H 'Connection: close')
  curl -s --http1.0 "${how[@]}" -w '%{http_code} %{size_download} %{time_total}\n' "${args[@]}" |
    awk -v size="$3" -v url="$2" '
      $1 != 200 || $2 != size { print "bad fetch of " url ": " $0 > "/dev/stderr"; exit 1 }
      { t += $3; n += 1 } END { printf "%.0f\n", n * size / t }'
}

servers=("${names[@]}" nginx python)
port_of() {  # SERVER -> port
  local i
  for i in "${!names[@]}"; do [[ ${names[$i]} == "$1" ]] && { echo "${zports[$i]}"; return; }; done
  [[ $1 == nginx ]] && echo "$nport" || echo "$pport"
}

load_start=$(cut -d' ' -f1-3 /proc/loadavg)
for case in "small 200000 50" "large 20000000 3"; do
  read -r name size count <<<"$case"
  for _ in $(seq "$runs"); do
    for client in length close; do
      for s in "${servers[@]}"; do
        echo "$name $client $s $(fetch "$client" "http://127.0.0.1:$(port_of "$s")/$name.qmf" "$size" "$count")"
      done
    done
  done
done >"$work/samples"

median() {  # CASE CLIENT SERVER -> median in MB/s
  grep -F "$1 $2 $3 " "$work/samples" | awk '{print $NF}' | sort -g |
    awk '{v[NR]=$1} END {m = NR % 2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2; printf "%.1f", m/1e6}'
}
echo "machine load (1, 5, 15 min): $load_start at the start, $(cut -d' ' -f1-3 /proc/loadavg) after the fetches"
for case in "small 200 KB 0.2" "large 20 MB 20"; do
  read -r name label unit mb <<<"$case"
  echo "$label $unit over loopback, curl, $runs alternating runs (MB/s, medians; ms per fetch):"
  for client in length close; do
    [[ $client == length ]] && echo "  client stops at the Content-Length:" || echo "  client reads to the close:"
    n=$(median "$name" "$client" nginx)
    for s in "${servers[@]}"; do
      v=$(median "$name" "$client" "$s")
      awk -v s="$s" -v v="$v" -v n="$n" -v mb="$mb" \
        'BEGIN {printf "    %-24s %8.1f MB/s  %7.3f ms  %5.2fx nginx\n", s, v, mb / v * 1000, v / n}'
    done
  done
  for s in "${names[@]}"; do
    l=$(median "$name" length "$s")
    c=$(median "$name" close "$s")
    awk -v s="$s" -v l="$l" -v c="$c" -v mb="$mb" 'BEGIN {
      tl = mb / l * 1000; tc = mb / c * 1000
      printf "  %s: read to the close %.3f ms, to the length %.3f ms: %.2fx (bound 1.5x + 2 ms = %.3f ms: %s)\n",
        s, tc, tl, tc / tl, 1.5 * tl + 2, tc <= 1.5 * tl + 2 ? "within" : "OUTSIDE"}'
  done
done

# A client that reads nothing: its kernel takes what its small receive
# buffer holds at once, then nothing more. The next client is served once
# the server has cut it.
for i in "${!names[@]}"; do
  /usr/bin/python3 - "${zports[$i]}" "${names[$i]}" <<'PY'
import socket, sys, time, urllib.request
port, name = int(sys.argv[1]), sys.argv[2]
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.connect(("127.0.0.1", port))
s.sendall(b"GET /large.qmf HTTP/1.0\r\n\r\n")
s.recv(1, socket.MSG_PEEK)  # the answer has begun
begin = time.monotonic()
body = urllib.request.urlopen(f"http://127.0.0.1:{port}/small.qmf", timeout=120).read()
assert len(body) == 200000
print(f"{name}: a client that reads nothing is cut {time.monotonic() - begin:.2f} s after its answer began")
s.close()
PY
done
