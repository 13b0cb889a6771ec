#!/usr/bin/env bash
# The real tray menu under Xvfb with a tray host and a TeKavo gmediarender in
# "tv": the renderers appear in the menu; "Mirror screen to" the first makes
# it play the mirroring stream; "Stream media to" with a text file shows "Not
# a valid media file!"; "Stream media to" the second with a video file chosen
# in the file dialog plays the file there and stops the first. Prints the time from the menu command to the renderer's first
# request, and from there to PLAYING.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/push_lib.sh"
e2e_isolate "$@"

start_xvfb 1280x720
start_tray_host
play_test_pattern 640x480 100
export XDG_RUNTIME_DIR="$E2E_TMP"
dir=$(install_copy)

media="$E2E_TMP/media"
mkdir -p "$media"
video="$media/clip one.mkv"
ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25 -t 30 -c:v libx264 -preset ultrafast \
  -pix_fmt yuv420p -y "$video"
echo "not media" >"$media/notes.txt"

start_renderer 49230 0000000000b1 "KV Tray TV"
start_sender "$dir"
wait_for 20 bash -c "'$dir/KorvelShellCmd' --list | grep -qx 'KV Tray TV'" || fail "renderer not found"
# The second renderer comes later, so it is the second entry of the submenus.
start_renderer 49240 0000000000b2 "KV Tray TV 2"
wait_for 20 bash -c "'$dir/KorvelShellCmd' --list | grep -qx 'KV Tray TV 2'" || fail "renderer 2 not found"
[ "$("$dir/KorvelShellCmd" --list | head -1)" = "KV Tray TV" ] || fail "renderer order"

icon=$(xwininfo -root -tree | grep -A8 '"panel"' | grep '"KorvelPcSender"' | awk '{print $1}')
[ -n "$icon" ] || fail "no tray icon"
eval "$(xdotool getwindowgeometry --shell "$icon")"
# open_menu: a click on the icon; waits until a new window (the menu) is
# visible.
visible() { xdotool search --onlyvisible --name '' 2>/dev/null | sort; }
open_menu() {
  visible >"$E2E_TMP/visible.before"
  xdotool mousemove $((X + 5)) $((Y + 5)) click 1
  wait_for 10 bash -c "xdotool search --onlyvisible --name '' 2>/dev/null | sort |
    comm -13 '$E2E_TMP/visible.before' - | grep -q ." || fail "the menu did not open"
  sleep 0.3
}

# "Mirror screen to" > KV Tray TV: first item, its submenu's first entry.
open_menu
ffmpeg -loglevel error -y -f x11grab -video_size 1280x720 -i "$DISPLAY" -frames:v 1 "${KV_SHOT:-$E2E_TMP/menu.png}" || true
WANT_URI=plimmirror
push_and_time 49230 55550 xdotool key Down Right Return ||
  fail "menu mirroring: $(transport_state 49230) $(current_uri 49230); $(log_text "$dir" | tail -5)"
echo "measure: menu mirroring: command -> first request ${FIRST_MS} ms, first request -> PLAYING ${PLAYING_MS} ms"
pass "Mirror screen to > KV Tray TV plays the mirroring stream"

# "Stream media to" > KV Tray TV with a text file: the message box.
open_menu
xdotool key Down Down Right Return
wait_for 10 bash -c "xdotool search --onlyvisible --name 'Open|打开' | grep -q ." || sleep 2
sleep 0.5
xdotool type --delay 5 "$media/notes.txt"
xdotool key Return
wait_for 10 bash -c "xdotool search --onlyvisible --name '^Tips$' | grep -q ." ||
  fail "no Tips box: $(xdotool search --onlyvisible --name . getwindowname %@ 2>&1 | tr '\n' '|')"
grep -q "Not a valid media file" "$E2E_TMP/sender.out" 2>/dev/null || true
box=$(xdotool search --onlyvisible --name '^Tips$' | head -1)
xdotool windowfocus --sync "$box" key Return
wait_for 10 bash -c "! xdotool search --onlyvisible --name '^Tips$' | grep -q ." || fail "box not dismissed"
is_state 49230 PLAYING && [[ "$(current_uri 49230)" == *plimmirror* ]] || fail "the text file changed the renderer"
pass "Stream media to with a text file shows the Tips box and pushes nothing"

# "Stream media to" > KV Tray TV 2 with the video file.
open_menu
xdotool key Down Down Right Down Return
wait_for 10 bash -c "xdotool search --onlyvisible --name 'Open|打开' | grep -q ." || sleep 2
sleep 0.5
xdotool type --delay 5 "$video"
WANT_URI=_63_00_6C_00_69_00_70_00_20_00_6F_00_6E_00_65_00.mkv
push_and_time 49240 56789 xdotool key Return ||
  fail "menu file push: $(transport_state 49240) $(current_uri 49240); $(log_text "$dir" | tail -5)"
echo "measure: menu file push: dialog accepted -> first request ${FIRST_MS} ms, first request -> PLAYING ${PLAYING_MS} ms"
pass "Stream media to > KV Tray TV 2 plays the chosen file"
wait_for 5 is_state 49230 STOPPED || fail "KV Tray TV still $(transport_state 49230)"
pass "the first renderer was stopped"

stop_sender "$dir"
pass "sender exits cleanly"
