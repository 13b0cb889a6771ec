#!/usr/bin/env bash
# The play controller window under Xvfb, driven with xdotool, against a
# TeKavo gmediarender in "tv" that plays in real time: the window appears at
# the bottom right after the first play; Pause and Play; a click on the seek
# slider seeks; the volume slider changes the renderer's volume; Stop stops
# and, in Directory Cycle, nothing advances; a short clip that ends in
# Directory Cycle starts the next file of the folder (name order: a2, a10);
# the position of a stopped clip is remembered and resumed after a restart.
# Prints the time from the renderer's PLAYING to the window being shown.
# KV_SHOT_DIR: where to leave a screenshot of the window; KV_LANG: the
# program's locale (e.g. zh_CN.UTF-8).
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/push_lib.sh"
e2e_isolate "$@"

W=1280 H=720
start_xvfb ${W}x$H
export XDG_RUNTIME_DIR="$E2E_TMP"
[ -n "${KV_LANG:-}" ] && export LANG=$KV_LANG
dir=$(install_copy)
cmd="$dir/KorvelShellCmd"

# A two-minute clip and two short ones; "a10" sorts after "a2" by name order.
media="$E2E_TMP/media"
mkdir -p "$media"
clip() { ffmpeg -v error -f lavfi -i "testsrc=size=160x120:rate=5" -t "$2" -c:v libx264 \
  -preset ultrafast -pix_fmt yuv420p -y "$media/$1"; }
clip a1.mp4 120
clip a2.mp4 3
clip a10.mp4 3
A10_URI=_61_00_31_00_30_00.mp4
A1_URI=_61_00_31_00.mp4

PORT=49250
start_renderer $PORT 0000000000c1 "KV Player TV"
# A renderer that could not bind at once retries; the sender's first search
# should find it answering.
wait_for 60 curl -sf -m 2 -o /dev/null "http://$KV_TV_ADDR:$PORT/description.xml" ||
  fail "renderer did not start: $(tail -5 "$E2E_TMP/gmr-$PORT.log")"
start_sender "$dir"
wait_for 20 bash -c "'$cmd' --list | grep -qx 'KV Player TV'" ||
  fail "renderer not found: $(log_text "$dir" | tail -5; tail -5 "$E2E_TMP/gmr-$PORT.log")"

# rc_volume: the renderer's RenderingControl GetVolume.
rc_volume() {
  local body="<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:GetVolume xmlns:u=\"urn:schemas-upnp-org:service:RenderingControl:1\"><InstanceID>0</InstanceID><Channel>Master</Channel></u:GetVolume></s:Body></s:Envelope>"
  curl -s -m 3 -H 'Content-Type: text/xml; charset="utf-8"' \
    -H 'SOAPACTION: "urn:schemas-upnp-org:service:RenderingControl:1#GetVolume"' -d "$body" \
    "http://$KV_TV_ADDR:$PORT/upnp/control/rendercontrol1" |
    sed -n 's|.*<CurrentVolume>\([^<]*\)</CurrentVolume>.*|\1|p'
}
# position: the renderer's position in seconds.
position() { soap $PORT GetPositionInfo RelTime | awk -F: 'NF == 3 { print $1 * 3600 + $2 * 60 + int($3) }'; }
position_between() { local p; p=$(position); [ -n "$p" ] && [ "$p" -ge "$1" ] && [ "$p" -le "$2" ]; }
# window: the program's one visible window, the play controller.
window() { xdotool search --onlyvisible --class KorvelPcSender 2>/dev/null | head -1; }
# diag: the ends of the sender's log and the renderer's output.
diag() { echo; log_text "$dir" | tail -8; tail -8 "$E2E_TMP/gmr-$PORT.log"; }
# click_at <x> <y>: a click at a point of the window (its layout at scale 1).
click_at() { xdotool mousemove $((WX + $1)) $((WY + $2)) click 1; }

# First play: the window appears at the bottom right.
"$cmd" "KV Player TV" "$media/a1.mp4" || fail "push refused"
t_playing= t_window=
end=$((SECONDS + 20))
while [ $SECONDS -lt $end ] && { [ -z "$t_playing" ] || [ -z "$t_window" ]; }; do
  [ -z "$t_window" ] && [ -n "$(window)" ] && t_window=$(now)
  [ -z "$t_playing" ] && is_state $PORT PLAYING && t_playing=$(now)
  sleep 0.02
done
[ -n "$t_playing" ] || fail "renderer not PLAYING: $(transport_state $PORT); $(log_text "$dir" | tail -5)"
[ -n "$t_window" ] || fail "no play controller window"
echo "measure: renderer PLAYING -> window shown: $(ms "$t_playing" "$t_window") ms"
win=$(window)
eval "$(xdotool getwindowgeometry --shell "$win")"
WX=$X WY=$Y
[ $((X + WIDTH)) -eq $W ] && [ $((Y + HEIGHT)) -eq $H ] && [ "$WIDTH" -eq 305 ] && [ "$HEIGHT" -eq 140 ] ||
  fail "window at ${X},${Y} ${WIDTH}x${HEIGHT}"
xprop -id "$win" _NET_WM_WINDOW_TYPE _NET_WM_STATE | grep -q UTILITY || fail "not a tool window"
xprop -id "$win" _NET_WM_STATE | grep -q _NET_WM_STATE_ABOVE || fail "not on top"
want_title="Play Controller"
case "${KV_LANG:-}" in zh_CN*) want_title="播放控制器" ;; esac
[ "$(xdotool getwindowname "$win")" = "$want_title" ] || fail "title $(xdotool getwindowname "$win")"
pass "the window appears at the bottom right, 305x140, a tool window on top"
wait_for 5 position_between 1 200 || fail "the clip does not advance"
if [ -n "${KV_SHOT_DIR:-}" ]; then
  # The window with the Stop button's tooltip.
  xdotool mousemove $((WX + 97)) $((WY + 99))
  sleep 2
  ffmpeg -loglevel error -y -f x11grab -video_size ${W}x$H -i "$DISPLAY" -frames:v 1 \
    -vf "crop=420:220:$((W - 420)):$((H - 220))" "$KV_SHOT_DIR/player${KV_LANG:+-$KV_LANG}.png" || true
fi

# Enter and Escape do not close it.
xdotool windowfocus --sync "$win" key Escape Return
sleep 0.3
[ "$(window)" = "$win" ] || fail "Enter or Escape closed the window"
pass "Enter and Escape leave the window open"

# Pause, then Play.
click_at 33 99
wait_for 5 is_state $PORT PAUSED_PLAYBACK || fail "Pause: $(transport_state $PORT)"
pass "Pause makes the renderer pause"
click_at 33 99
wait_for 5 is_state $PORT PLAYING || fail "Play: $(transport_state $PORT)"
pass "Play resumes"

# A click in the middle of the seek slider: about one minute. The slider
# works while the renderer reports a duration; the window learns it at the
# next one-second poll.
duration_known() { [ "$(soap $PORT GetPositionInfo TrackDuration)" = "0:02:00" ]; }
wait_for 5 duration_known || fail "no duration: $(soap $PORT GetPositionInfo TrackDuration)"
sleep 1.2
click_at 134 47
wait_for 2 position_between 55 68 || fail "seek: position $(position)$(diag)"
pass "a click on the seek slider seeks (position $(position) s)"

# The volume slider: a click below its thumb steps it down.
before=$(rc_volume)
[ -n "$before" ] || fail "no volume from the renderer"
changed_volume() { local v; v=$(rc_volume); [ -n "$v" ] && [ "$v" != "$before" ]; }
click_at 284 126
wait_for 5 changed_volume || fail "volume stayed $before"
pass "the volume slider changes the volume ($before -> $(rc_volume))"

# Directory Cycle (mode button twice), then Stop past one minute: STOPPED,
# nothing advances, and the position is remembered.
click_at 251 16
click_at 251 16
wait_for 10 position_between 62 200 || fail "did not reach 62 s: $(position)"
click_at 97 99
wait_for 5 is_state $PORT STOPPED || fail "Stop: $(transport_state $PORT)"
sleep 3
is_state $PORT STOPPED && [[ "$(current_uri $PORT)" == *"$A1_URI"* ]] ||
  fail "something advanced after Stop: $(transport_state $PORT) $(current_uri $PORT)"
pass "Stop stops and nothing advances in Directory Cycle"
stored=$(iconv -f UTF-16LE -t UTF-8 "$dir/playlist.bin" | tr -d '\r')
[[ "$stored" =~ ^"$media/a1.mp4*"(6[0-9]|7[0-9])$ ]] || fail "resume list holds: $stored"
pass "the stopped position is stored: $stored"

# Directory Cycle: a short clip that ends starts the next file by itself.
"$cmd" "KV Player TV" "$media/a2.mp4" || fail "push refused"
WANT_URI=_61_00_32_00.mp4
wait_for 10 playing_uri $PORT "$WANT_URI" || fail "a2 not playing: $(current_uri $PORT)"
wait_for 15 playing_uri $PORT "$A10_URI" ||
  fail "no advance to a10: $(transport_state $PORT) $(current_uri $PORT); $(log_text "$dir" | tail -5)"
pass "in Directory Cycle the end of a2 starts a10"

# Resume after a restart: the same push seeks to the stored position.
stop_sender "$dir"
start_sender "$dir"
wait_for 20 bash -c "'$cmd' --list | grep -qx 'KV Player TV'" || fail "renderer not found again"
"$cmd" "KV Player TV" "$media/a1.mp4" || fail "push refused"
wait_for 10 playing_uri $PORT "$A1_URI" || fail "a1 not playing after restart"
wait_for 5 position_between 56 200 || fail "no resume: position $(position)$(diag)"
pass "after a restart a1 resumes at $(position) s"

stop_sender "$dir"
pass "sender exits cleanly"
