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
# The desktop's URL handler, recording what it is asked to open.
mkdir -p "$E2E_TMP/bin"
printf '#!/bin/sh\necho "$@" >>"%s/opened"\n' "$E2E_TMP" >"$E2E_TMP/bin/xdg-open"
chmod +x "$E2E_TMP/bin/xdg-open"
export PATH="$E2E_TMP/bin:$PATH"
start_renderer 49260 0000000000d1 "KV Window TV"
start_sender "$dir"
check "the Wayland notice is in the log once" \
  bash -c "[ \"\$(iconv -f UTF-16LE -t UTF-8 '$dir/KorvelPcSender.log' | grep -c 'Wayland session')\" = 1 ]"
wait_for 20 bash -c "'$dir/KorvelShellCmd' --list | grep -qx 'KV Window TV'" || fail "renderer not found"
wait_for 15 log_has "$dir" "No tray host answered" || fail "no window: $(log_text "$dir" | tail -3)"
wait_for 10 bash -c "xdotool search --onlyvisible --name '^KorvelPcSender\$' | grep -q ." ||
  fail "the window is not visible"
win=$(xdotool search --onlyvisible --name '^KorvelPcSender$' | head -1)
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

# "About and Help" (below "Allowed viewers..."), then the help button of the About box (at its bottom
# right): the installed help page opens through the URL handler.
shot after-push
xdotool mousemove $((X + 40)) $((Y + 220)) click 1
wait_for 10 bash -c "xdotool search --onlyvisible --name 'About KorvelPcSender|关于 KorvelPcSender' | grep -q ." ||
  fail "no About box"
box=$(xdotool search --onlyvisible --name 'About KorvelPcSender|关于 KorvelPcSender' | head -1)
shot about
eval "$(xdotool getwindowgeometry --shell "$box" | sed 's/^/BOX_/')"
xdotool mousemove $((BOX_X + BOX_WIDTH - 60)) $((BOX_Y + BOX_HEIGHT - 22)) click 1
check "the help page opens in the browser" wait_for 10 grep -q "file://$dir/Help.html" "$E2E_TMP/opened"
xdotool windowfocus --sync "$box" key Escape || true
stop_sender "$dir"
exit $E2E_FAILED
