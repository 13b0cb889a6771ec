#!/usr/bin/env bash
# "Paste media URL to" through the real tray menu under Xvfb, with two TeKavo
# gmediarenders in "tv" and a small web server there: the URL dialog opens
# for the first renderer; "Paste media URL to" the second while it is open
# retargets it (caption changes, no second dialog); the typed http URL,
# confirmed, plays on the second renderer. Enter in the field closes the
# dialog without pushing. KV_SHOT_DIR, when set, receives a screenshot;
# KV_DIALOG_TITLE is the caption's first part to expect (another language).
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/push_lib.sh"
e2e_isolate "$@"

start_xvfb 1280x720
start_tray_host
export XDG_RUNTIME_DIR="$E2E_TMP"
dir=$(install_copy)

media="$E2E_TMP/web"
mkdir -p "$media"
ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25 -t 30 -c:v libx264 -preset ultrafast \
  -pix_fmt yuv420p -y "$media/clip.mp4"
ip netns exec "$KV_NS_TV" python3 -m http.server 8000 --bind "$KV_TV_ADDR" --directory "$media" \
  >/dev/null 2>&1 &
E2E_PIDS+=($!)
url="http://$KV_TV_ADDR:8000/clip.mp4"

start_renderer 49260 0000000000e1 "KV URL TV"
start_sender "$dir"
wait_for 20 bash -c "'$dir/KorvelShellCmd' --list | grep -qx 'KV URL TV'" || fail "renderer not found"
start_renderer 49270 0000000000e2 "KV URL TV 2"
wait_for 20 bash -c "'$dir/KorvelShellCmd' --list | grep -qx 'KV URL TV 2'" || fail "renderer 2 not found"
wait_for 10 bash -c "ip netns exec $KV_NS_TV curl -sf -o /dev/null -r 0-0 $url" || fail "web server"

icon=$(xwininfo -root -tree | grep -A8 '"panel"' | grep '"KorvelPcSender"' | awk '{print $1}')
[ -n "$icon" ] || fail "no tray icon"
eval "$(xdotool getwindowgeometry --shell "$icon")"
visible() { xdotool search --onlyvisible --name '' 2>/dev/null | sort; }
open_menu() {
  visible >"$E2E_TMP/visible.before"
  xdotool mousemove $((X + 5)) $((Y + 5)) click 1
  wait_for 10 bash -c "xdotool search --onlyvisible --name '' 2>/dev/null | sort |
    comm -13 '$E2E_TMP/visible.before' - | grep -q ." || fail "the menu did not open"
  sleep 0.3
}
title=${KV_DIALOG_TITLE:-Paste media URL to}
# Window names are compared here, not by xdotool's regex (which cannot
# match Chinese text without an installed locale).
names() {
  local w
  for w in $(xdotool search --onlyvisible --name . 2>/dev/null | sort -u); do
    echo "$w $(xdotool getwindowname "$w" 2>/dev/null)"
  done
}
dialogs() { names | while read -r w n; do [[ "$n" == "$title "* ]] && echo "$w"; done; return 0; }
dialog_named() { names | cut -d' ' -f2- | grep -qxF "$title $1"; }
no_dialog() { [ -z "$(dialogs)" ]; }
shot() {
  [ -n "${KV_SHOT_DIR:-}" ] || return 0
  ffmpeg -loglevel error -y -f x11grab -video_size 1280x720 -i "$DISPLAY" -frames:v 1 "$KV_SHOT_DIR/$1.png" || true
}

# Third submenu, first and then second renderer.
open_menu
xdotool key Down Down Down Right Return
wait_for 10 dialog_named "KV URL TV" || fail "no URL dialog: $(xdotool search --onlyvisible --name . getwindowname %@ 2>&1 | tr '\n' '|')"
pass "Paste media URL to > KV URL TV opens the dialog"
open_menu
xdotool key Down Down Down Right Down Return
wait_for 10 dialog_named "KV URL TV 2" || fail "not retargeted: $(dialogs | xargs -r -n1 xdotool getwindowname)"
sleep 0.5
[ "$(dialogs | wc -l)" = 1 ] || fail "$(dialogs | wc -l) URL dialogs"
pass "a second Paste media URL to retargets the open dialog"

win=$(dialogs)
xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus --sync "$win"
sleep 0.3
xdotool type --delay 5 "$url"
shot url_dialog
# Tab moves to Confirm; Enter presses the focused button.
xdotool key Tab Return
wait_for 20 playing_uri 49270 "$url" ||
  fail "URL push: $(transport_state 49270) $(current_uri 49270); $(log_text "$dir" | tail -5)"
[ -z "$(dialogs)" ] || fail "dialog still open"
[ -z "$(current_uri 49260)" ] || fail "the first renderer got $(current_uri 49260)"
pass "the confirmed URL plays on KV URL TV 2 from the web server"

# Enter in the field closes without pushing.
open_menu
xdotool key Down Down Down Right Return
wait_for 10 dialog_named "KV URL TV" || fail "no URL dialog the second time"
win=$(dialogs)
xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus --sync "$win"
sleep 0.3
xdotool type --delay 5 "$url"
xdotool key Return
wait_for 10 no_dialog ||
  fail "Enter did not close the dialog"
sleep 1.5
[ -z "$(current_uri 49260)" ] || fail "Enter pushed $(current_uri 49260)"
is_state 49270 PLAYING || fail "the second renderer was disturbed: $(transport_state 49270)"
pass "Enter in the URL field closes the dialog without a push"

stop_sender "$dir"
pass "sender exits cleanly"
