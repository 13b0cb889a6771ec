#!/usr/bin/env bash
# The play controller's cost: time from the renderer's PLAYING to the window
# being shown, and the sender's CPU (percent of one core) over 60 s while a
# pushed clip plays and nobody touches anything. A TeKavo gmediarender in
# "tv" plays in real time; everything runs inside scripts/isolated.
#   bench/player/measure.sh [install dir, default build/install] [runs, default 1]
top=$(cd "$(dirname "$0")/../.." && pwd)
export KV_SOURCE_DIR=$top KV_INSTALL_DIR=${1:-$top/build/install}
runs=${2:-1}
if [ -z "${KV_NS_PC:-}" ]; then
  for _ in $(seq "$runs"); do "$top/scripts/isolated" -- bash "$0" "$KV_INSTALL_DIR"; done
  exit
fi
source "$top/tests/e2e/lib.sh"
source "$top/tests/e2e/push_lib.sh"
start_xvfb 1280x720
export XDG_RUNTIME_DIR="$E2E_TMP"
dir=$(install_copy)
ffmpeg -v error -f lavfi -i "testsrc=size=320x240:rate=25" -t 90 -c:v libx264 -preset ultrafast \
  -pix_fmt yuv420p -y "$E2E_TMP/clip.mp4"
start_renderer 49260 0000000000d1 "KV Bench TV"
start_sender "$dir"
wait_for 20 bash -c "'$dir/KorvelShellCmd' --list | grep -qx 'KV Bench TV'" || fail "renderer not found"
"$dir/KorvelShellCmd" "KV Bench TV" "$E2E_TMP/clip.mp4" || fail "push refused"
t_playing= t_window=
end=$((SECONDS + 20))
while [ $SECONDS -lt $end ] && { [ -z "$t_playing" ] || [ -z "$t_window" ]; }; do
  [ -z "$t_window" ] && xdotool search --onlyvisible --class KorvelPcSender 2>/dev/null | grep -q . &&
    t_window=$(now)
  [ -z "$t_playing" ] && is_state 49260 PLAYING && t_playing=$(now)
  sleep 0.01
done
[ -n "$t_playing" ] && [ -n "$t_window" ] || fail "no play or no window"
sleep 3
c0=$(awk '{print $14+$15}' "/proc/$SENDER_PID/stat")
sleep 60
c1=$(awk '{print $14+$15}' "/proc/$SENDER_PID/stat")
is_state 49260 PLAYING || fail "the clip stopped during the measurement"
awk -v w="$(ms "$t_playing" "$t_window")" -v c=$((c1 - c0)) -v hz="$(getconf CLK_TCK)" \
  'BEGIN { printf "PLAYING -> window shown %d ms, sender CPU while the push plays %.2f %% of one core (60 s)\n", w, c * 100 / hz / 60 }'
stop_sender "$dir"
