#!/usr/bin/env bash
# A renderer whose transport is not ready: it answers SetAVTransportURI with
# 701 (transition not available) or 705 (transport locked). The sender then
# sends Stop, waits for STOPPED and tries once more: the second answer
# stands (a refusal is reported, no third try), and a push whose retry is
# taken plays.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/push_lib.sh"
e2e_isolate "$@"

start_xvfb 640x480
export XDG_RUNTIME_DIR="$E2E_TMP"
dir=$(install_copy)
cmd="$dir/KorvelShellCmd"
video="$E2E_TMP/clip.mp4"
ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=25 -t 10 -c:v libx264 -preset ultrafast \
  -pix_fmt yuv420p -y "$video"

calls="$E2E_TMP/calls.log"
: >"$calls"
PORT=49290
ip netns exec "$KV_NS_TV" python3 "$(dirname "$0")/password_renderer.py" "$KV_TV_ADDR" $PORT \
  - "$calls" 701,705,705 >"$E2E_TMP/renderer.out" 2>&1 &
E2E_PIDS+=($!)
start_sender "$dir"
wait_for 20 bash -c "'$cmd' --list | grep -qx 'KV Locked TV'" ||
  fail "renderer not listed: $(cat "$E2E_TMP/renderer.out")"
# The calls as a word list: "701 STOP 705 ...".
sequence() { awk '{ print $1 }' "$calls" | paste -sd' '; }
sequence_is() { [ "$(sequence)" = "$1" ]; }

# 701, Stop, the one retry answered 705: refused, and nothing more is tried.
"$cmd" "KV Locked TV" "$video"
wait_for 10 sequence_is "701 STOP 705" || fail "first push: $(sequence)"
wait_for 5 log_has "$dir" "SetAVTransportURI refused by KV Locked TV" ||
  fail "the refusal was not reported: $(log_text "$dir" | tail -5)"
sleep 1
check "one retry only" sequence_is "701 STOP 705"

# 705, Stop, the retry taken: the push plays.
"$cmd" "KV Locked TV" "$video"
wait_for 10 sequence_is "701 STOP 705 705 STOP 200" || fail "second push: $(sequence)"
check "the retried push plays" wait_for 10 is_state $PORT PLAYING

stop_sender "$dir"
exit $E2E_FAILED
