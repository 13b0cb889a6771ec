#!/usr/bin/env bash
# bench/mirror/game_mode.sh [build dir] [seconds]: CPU per frame of Game Mode
# beside the screen grab for the same 1920x1080 content (a full-screen
# program showing a moving test picture on a private X screen), side by side
# in one run. Use a build without sanitizers, e.g.
#   scripts/build build-rel -DKV_TESTS=ON && bench/mirror/game_mode.sh build-rel
set -euo pipefail
# The link's names are the program's: as root the run gets a /dev/shm of its
# own, so that a sender running beside it is not disturbed.
if [ "$(id -u)" = 0 ] && [ -z "${KV_PRIVATE_SHM:-}" ]; then
  exec unshare -m bash -c 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && KV_PRIVATE_SHM=1 exec bash "$0" "$@"' "$0" "$@"
fi
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build-rel}" && pwd)
seconds=${2:-10}
tmp=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$tmp"; }
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$tmp/display" 2>/dev/null &
xserver=$!
pids+=("$xserver")
for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.05; done
export DISPLAY=:$(cat "$tmp/display")
ffplay -v error -an -noborder -left 0 -top 0 -f lavfi -i "testsrc2=size=1920x1080:rate=30" \
  >/dev/null 2>&1 &
target=$!
pids+=("$target")
window=$(xdotool search --sync --pid "$target" | head -1)
sleep 1
bench=$build/bench/game_capture_bench
"$bench" --mode grab --seconds "$seconds" --xserver-pid "$xserver"
"$bench" --mode game --seconds "$seconds" --xserver-pid "$xserver" --target "$target" \
  --window "$window" --helper "$build/install/KVDX_Helper"
