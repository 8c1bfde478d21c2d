#!/usr/bin/env bash
# Soak run of the controller (see soak.cpp), inside a network and mount
# namespace of its own, so that it owns "/dev/log" and port 8443 there.
#
#   bench/soak/run.sh [BUILD_DIR] [SECONDS] [SAMPLE_SECONDS]   (defaults: build, 600, 30)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
soak=$build/bin/zembra_soak
[[ -x $soak ]] || soak=$build/bench/soak/zembra_soak
[[ -x $soak ]] || { echo "build zembra_soak first (scripts/build)" >&2; exit 1; }
exec unshare --mount --net --fork bash -c '
  set -e
  ip link set lo up
  old=$(mktemp -d)
  mount --bind /dev "$old"
  mount -t tmpfs tmpfs /dev
  for d in null zero urandom random; do touch /dev/$d; mount --bind "$old/$d" /dev/$d; done
  exec "$0" "$@"' "$soak" "${2:-600}" "${3:-30}"
