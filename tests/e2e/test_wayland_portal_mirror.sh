#!/usr/bin/env bash
# Mirroring a Wayland desktop through the screen-cast portal: a headless sway
# (in a user namespace, since it refuses root) with PipeWire, WirePlumber,
# xdg-desktop-portal and the wlroots backend on a private session bus. The
# FLV stream, read by ffprobe/ffmpeg, carries sway's background colour at
# the encode size and a Wayland client's window; a still screen keeps the
# stream going; a second portal session hands back the kept restore token.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/wayland_lib.sh"
[ -n "${KV_NS_PC:-}" ] || build_portal_wlr
e2e_isolate "$@"

SERVER=${KV_BINARY_DIR:?}/tests/mirror_test_server
RES=plimmirror-760ba1810b647cb0.flv
work=$E2E_TMP
start_session_bus

# A desktop without the portal (a bus with no services at all): the
# session ends at once, said once, and the server stays up.
cat >"$work/bare-bus.conf" <<CONF
<busconfig><type>session</type><listen>unix:dir=$work</listen>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>
CONF
dbus-daemon --config-file="$work/bare-bus.conf" --nofork --print-address=3 3>"$work/bare-bus" \
  2>>"$work/dbus.log" &
E2E_PIDS+=($!)
wait_for 10 test -s "$work/bare-bus" || fail "no bare session bus"
mkdir -p "$work/bare"
DBUS_SESSION_BUS_ADDRESS=$(head -1 "$work/bare-bus") "$SERVER" --port 55560 --setting 1 \
  --portal "$work/bare/token" --log-dir "$work/bare/" >"$work/bare.out" 2>"$work/bare.err" &
bare=$!
E2E_PIDS+=("$bare")
wait_for 30 grep -q listening "$work/bare.out" || fail "server without a portal did not listen"
check "without a portal the stream ends instead of hanging" \
  bash -c "timeout 20 ffmpeg -v error -i http://127.0.0.1:55560/$RES -frames:v 1 -f null - 2>/dev/null
           rc=\$?; [ \$rc != 0 ] && [ \$rc != 124 ]"
check "the missing portal is said once" \
  bash -c "[ \"\$(grep -c 'screen cast unavailable 1' '$work/bare.err')\" = 1 ]"
stop_server "$bare" "$work/bare.err"

# sway at 1280x720 with a solid blue background and a floating Wayland
# client (foot, all red) at the top left that keeps changing.
cat >"$work/sway.conf" <<'CONF'
output HEADLESS-1 mode 1280x720 bg #1040e0 solid_color
default_border none
for_window [app_id="kvclock"] floating enable, resize set 400 300, move position 0 0
exec foot --app-id=kvclock -o colors.background=e01010 -o colors.foreground=e01010 \
  sh -c 'while :; do date +%T.%N; sleep 0.2; done'
CONF
start_wayland_desktop "$work/sway.conf"

token=$work/state/screencast-token
mkdir -p "$work/state"
"$SERVER" --port 55550 --setting 1 --portal "$token" --log-dir "$work/" \
  >"$work/server.out" 2>"$work/server.err" &
server=$!
E2E_PIDS+=("$server")
wait_for 30 grep -q listening "$work/server.out" || fail "server did not listen"
URL=http://127.0.0.1:$(sed -n 's/^listening //p' "$work/server.out")/$RES

pixel() {
  ffmpeg -v error -i "$1" -f rawvideo -pix_fmt rgb24 - | python3 -c '
import sys
w, x, y = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
d = sys.stdin.buffer.read()
o = (y * w + x) * 3
print(d[o], d[o + 1], d[o + 2])' "$2" "$3" "$4"
}
is_blue() { read -r r g b <<<"$1"; [ "$r" -lt 60 ] && [ "$g" -lt 110 ] && [ "$b" -gt 180 ]; }
is_red() { read -r r g b <<<"$1"; [ "$r" -gt 180 ] && [ "$g" -lt 60 ] && [ "$b" -lt 60 ]; }

probe=$(timeout 30 ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height \
  -of default=nw=1 "$URL") || fail "ffprobe: $(tail -5 "$work/server.err")"
check "the stream is H.264 at the encode size (1280x704)" \
  bash -c "echo '$probe' | tr '\n' ' ' | grep -qx 'codec_name=h264 width=1280 height=704 '"
timeout 30 ffmpeg -v error -i "$URL" -frames:v 10 -update 1 -y "$work/first.png" || fail "ffmpeg decode"
check "sway's background colour comes out" is_blue "$(pixel "$work/first.png" 1280 900 500)"
check "the Wayland client's window shows up" is_red "$(pixel "$work/first.png" 1280 200 100)"
check "the portal handed out a restore token, kept in the state folder" test -s "$token"

# A still screen: the clock stops, and the stream keeps delivering pictures.
swaymsg '[app_id="kvclock"] kill' >/dev/null
sleep 0.5
check "a still screen keeps the stream alive" \
  timeout 30 ffmpeg -v error -i "$URL" -frames:v 40 -f null -

# After the idle close, the next session hands the kept token back.
wait_for 15 log_has "$work" "idle, closing the portal session" || fail "the portal session stayed open"
timeout 30 ffmpeg -v error -i "$URL" -frames:v 5 -update 1 -y "$work/second.png" || fail "second session"
check "the second session gives the restore token back" log_has "$work" "restore token given"
check "the portal backend restored the grant" grep -q "restore data available" "$work/xdg-desktop-portal-wlr.log"
check "the second session shows the background" is_blue "$(pixel "$work/second.png" 1280 900 500)"
grep -o "stream ready in [0-9]* ms" <(log_text "$work") | sed 's/^/first picture: /' || true

stop_server "$server" "$work/server.err"
exit "$E2E_FAILED"
