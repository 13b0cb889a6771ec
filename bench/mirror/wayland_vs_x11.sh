#!/usr/bin/env bash
# The picture pipeline on a Wayland desktop (screen-cast portal + PipeWire
# under a headless sway) against an X display (Xvfb), same size and content:
# a 1280x720 blue desktop with a 400x300 moving test picture (ffplay) at the
# top left, encoded at 1280x704 with setting 1 for N paced frames.
#   bench/mirror/wayland_vs_x11.sh [frames]   (KV_BINARY_DIR: the build folder)
# Prints per path: our process's CPU per frame, the desktop side's CPU per
# frame (Xvfb; or sway + portal backend + PipeWire + WirePlumber), the
# pipeline's capture time per frame, and the time to the first packet.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export KV_SOURCE_DIR=${KV_SOURCE_DIR:-$(cd "$here/../.." && pwd)}
export KV_BINARY_DIR=${KV_BINARY_DIR:-$KV_SOURCE_DIR/build-test}
source "$KV_SOURCE_DIR/tests/e2e/lib.sh"
source "$KV_SOURCE_DIR/tests/e2e/wayland_lib.sh"
frames=${1:-300}
BENCH=$KV_BINARY_DIR/bench/mirror_pipeline_bench
build_portal_wlr

ticks() {  # CPU ticks (user + system) of the given processes
  local t=0 p
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] && t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$t"
}
hz=$(getconf CLK_TCK)
report() {  # <path name> <bench line> <desktop ticks>
  local cpu first cap
  cpu=$(sed -n 's/.*cpu_s=\([0-9.]*\).*/\1/p' <<<"$2")
  cap=$(sed -n 's/.*capture_ms=\([0-9.]*\).*/\1/p' <<<"$2")
  first=$(sed -n 's/.*first_ms=\([0-9.]*\).*/\1/p' <<<"$2")
  printf '%-8s ours_ms_per_frame=%.2f desktop_ms_per_frame=%.2f capture_ms=%s first_ms=%s\n' \
    "$1" "$(bc -l <<<"$cpu * 1000 / $frames")" "$(bc -l <<<"$3 * 1000 / $hz / $frames")" "$cap" "$first"
  echo "         ($2)"
}

# X11
start_xvfb 1280x720
xsetroot -solid '#1040e0'
play_test_pattern 400x300 0
sleep 1
xvfb=${E2E_PIDS[0]}
t0=$(ticks "$xvfb")
line=$("$BENCH" --display "$DISPLAY" --width 1280 --height 704 --setting 1 --frames "$frames")
report x11 "$line" $(($(ticks "$xvfb") - t0))

# Wayland
cat >"$E2E_TMP/sway.conf" <<CONF
output HEADLESS-1 mode 1280x720 bg #1040e0 solid_color
default_border none
for_window [title=".*"] floating enable, move position 0 0
exec env SDL_VIDEODRIVER=wayland ffplay -loglevel quiet -f lavfi -i testsrc2=size=400x300:rate=25 -noborder -an
CONF
first=${#E2E_PIDS[@]}
start_wayland_desktop "$E2E_TMP/sway.conf"
sleep 1
# The desktop side: everything start_wayland_desktop started (sway runs in
# place of its unshare; its ffplay child is left out, as on X).
all="${E2E_PIDS[*]:$first}"
t0=$(ticks $all)
line=$("$BENCH" --portal --width 1280 --height 704 --setting 1 --frames "$frames" 2>"$E2E_TMP/bench.err") ||
  { cat "$E2E_TMP/bench.err"; exit 1; }
report wayland "$line" $(($(ticks $all) - t0))
