#!/usr/bin/env bash
# Without a tray host (Xvfb alone) the program opens its "KorvelPcSender"
# window after the wait for one: its "Mirror screen to" button lists the
# renderer in "tv" and mirroring to it plays the stream there; the window
# shows the stream address. A Wayland session is said once in the log.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/push_lib.sh"
e2e_isolate "$@"

start_xvfb 1280x720
export XDG_RUNTIME_DIR="$E2E_TMP" HOME="$E2E_TMP"
# XWayland's own sessions say so; the program must not need a Wayland server
# to notice.
export XDG_SESSION_TYPE=wayland
dir=$(install_copy)
start_renderer 49260 0000000000d1 "KV Window TV"
start_sender "$dir"
check "the Wayland notice is in the log once" \
  bash -c "[ \"\$(iconv -f UTF-16LE -t UTF-8 '$dir/KorvelPcSender.log' | grep -c 'Wayland session')\" = 1 ]"
wait_for 20 bash -c "'$dir/KorvelShellCmd' --list | grep -qx 'KV Window TV'" || fail "renderer not found"
wait_for 15 log_has "$dir" "No tray host answered" || fail "no window: $(log_text "$dir" | tail -3)"
win=$(xdotool search --onlyvisible --name '^KorvelPcSender$' | head -1)
[ -n "$win" ] || fail "the window is not visible"
pass "without a tray host the window appears"
sleep 1.5  # its once-a-second refresh turns "Searching receivers" into the sub-menus
shot() { [ -z "${KV_SHOT:-}" ] || ffmpeg -loglevel error -y -f x11grab -video_size 1280x720 -i "$DISPLAY" -frames:v 1 "$KV_SHOT-$1.png" || true; }
shot window

# The first button, "Mirror screen to", at the window's top: a click opens
# its menu, whose first entry is the renderer.
eval "$(xdotool getwindowgeometry --shell "$win")"
before_vis=$(xdotool search --onlyvisible --name '' 2>/dev/null | sort)
xdotool mousemove $((X + 40)) $((Y + 22)) click 1
wait_for 10 bash -c "xdotool search --onlyvisible --name '' 2>/dev/null | sort |
  comm -13 <(echo '$before_vis') - | grep -q ." || fail "the sub-menu did not open"
sleep 0.3
shot menu
WANT_URI=plimmirror
push_and_time 49260 55550 xdotool key Down Return ||
  fail "window mirroring: $(transport_state 49260) $(current_uri 49260); $(log_text "$dir" | tail -5)"
pass "Mirror screen to > KV Window TV from the window plays the mirroring stream"
stop_sender "$dir"
exit $E2E_FAILED
