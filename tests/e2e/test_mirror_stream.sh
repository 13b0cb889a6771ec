#!/usr/bin/env bash
# The mirror server end to end on a private X screen, inside isolated network
# namespaces: the reference receiver as the player and as an FLV client,
# ffprobe/ffmpeg on the FLV stream, the picture's colours and cursor, a newer
# request superseding the older, HEAD/404, a busy first port, and the X server
# going away mid-session.
source "$(dirname "$0")/lib.sh"
e2e_isolate "$@"

BIN=${KV_BINARY_DIR:?}
SERVER=$BIN/tests/mirror_test_server
RECEIVER=${KV_INSTALL_DIR:?}/kv_receiver
RES=plimmirror-760ba1810b647cb0.flv
work=$E2E_TMP
field() { sed -n "s/^$1=//p" "$2" | head -1; }

# A private X screen, painted red, the cursor at (300,200).
Xvfb -displayfd 1 -screen 0 1280x720x24 -nolisten tcp -noreset >"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
E2E_PIDS+=("$xvfb")
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=:$(head -1 "$work/display")
xsetroot -solid '#ff0000'
xdotool mousemove 300 200

# Pixel (x,y) of a PNG as "r g b".
pixel() {
  ffmpeg -v error -i "$1" -f rawvideo -pix_fmt rgb24 - | python3 -c '
import sys
w, x, y = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
d = sys.stdin.buffer.read()
o = (y * w + x) * 3
print(d[o], d[o + 1], d[o + 2])' "$2" "$3" "$4"
}
is_red() { read -r r g b <<<"$1"; [ "$r" -gt 200 ] && [ "$g" -lt 60 ] && [ "$b" -lt 60 ]; }

# A listener on 55550: the server must take 55551.
python3 -c '
import socket, time
s = socket.socket(); s.bind(("0.0.0.0", 55550)); s.listen(1); time.sleep(600)' &
E2E_PIDS+=($!)
for _ in $(seq 100); do ss -ltn | grep -q ':55550 ' && break; sleep 0.1; done
"$SERVER" --port 55550 --setting 1 --log-dir "$work/" >"$work/server.out" 2>"$work/server.err" &
server=$!
E2E_PIDS+=("$server")
for _ in $(seq 100); do grep -q listening "$work/server.out" && break; sleep 0.1; done
port=$(sed -n 's/^listening //p' "$work/server.out")
[ "$port" = 55551 ] || fail "server listens on '$port', not 55551"
URL=http://127.0.0.1:$port/$RES

# The player: sequence header first, first frame repeats the parameter sets,
# pictures decode at the chosen size with the red screen and the cursor.
"$RECEIVER" --player --view 1280x720 --frames 25 --seconds 10 --png "$work/player.png" "$URL" \
  >"$work/player.txt" || { cat "$work/player.txt"; fail "receiver as player"; }
[ "$(field sequence_header_first "$work/player.txt")" = 1 ] || fail "no sequence header first"
[ "$(field first_frame_repeats_parameter_sets "$work/player.txt")" = 1 ] || fail "first frame lacks parameter sets"
[ "$(field size "$work/player.txt")" = 1280x704 ] || fail "size $(field size "$work/player.txt")"
[ "$(field frames "$work/player.txt")" -ge 25 ] || fail "too few frames"
case "$(field sequence_type "$work/player.txt")" in
  "video/h264hdr|hostname/$(hostname)") ;;
  *) fail "sequence header type $(field sequence_type "$work/player.txt")" ;;
esac
is_red "$(pixel "$work/player.png" 1280 40 40)" || fail "corner is not red: $(pixel "$work/player.png" 1280 40 40)"
is_red "$(pixel "$work/player.png" 1280 900 500)" || fail "middle is not red"
# The root window's cursor is drawn around its hotspot at (300, 200*704/720).
cursor=0
for xy in "300 195" "298 193" "302 197" "296 191" "304 199" "300 191" "300 199"; do
  set -- $xy
  is_red "$(pixel "$work/player.png" 1280 "$1" "$2")" || cursor=1
done
[ "$cursor" = 1 ] || fail "no cursor near (300,195)"

# ffprobe and ffmpeg read the FLV stream.
probe=$(timeout 20 ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height \
  -of default=nw=1 "$URL")
echo "$probe" | grep -qx codec_name=h264 || fail "ffprobe: $probe"
echo "$probe" | grep -qx width=1280 || fail "ffprobe: $probe"
echo "$probe" | grep -qx height=704 || fail "ffprobe: $probe"
timeout 20 ffmpeg -v error -i "$URL" -frames:v 10 -update 1 -y "$work/ffmpeg.png" || fail "ffmpeg decode"
is_red "$(pixel "$work/ffmpeg.png" 1280 640 600)" || fail "ffmpeg picture is not red"

# A newer video request supersedes the older one.
"$RECEIVER" --player --frames 0 --seconds 6 "$URL" >"$work/old.txt" &
old=$!
sleep 1.5
"$RECEIVER" --frames 20 --seconds 8 "$URL" >"$work/new.txt" || { cat "$work/new.txt"; fail "newer FLV client"; }
wait "$old" || true
[ "$(field stream_closed "$work/old.txt")" = 1 ] || fail "older session was not ended"
[ "$(field key_frames "$work/new.txt")" -ge 1 ] || fail "newer session has no key frame"

# The display changes size mid-session: the session goes on at its encode
# size; the next session takes the new screen size.
"$RECEIVER" --frames 0 --seconds 4 "$URL" >"$work/resize.txt" &
resize=$!
sleep 1.5
xrandr --newmode 800x600 0 800 0 0 0 600 0 0 0
xrandr --addmode screen 800x600
xrandr --output screen --mode 800x600
wait "$resize" || { cat "$work/resize.txt"; fail "session across a size change"; }
[ "$(field stream_closed "$work/resize.txt")" = 0 ] || fail "size change ended the session"
[ "$(field size "$work/resize.txt")" = 1280x704 ] || fail "size change: $(field size "$work/resize.txt")"
[ "$(field frames "$work/resize.txt")" -ge 40 ] || fail "size change: too few frames"
"$RECEIVER" --frames 5 --seconds 8 --png "$work/small.png" "$URL" >"$work/small.txt" ||
  fail "session after the size change"
[ "$(field size "$work/small.txt")" = 800x576 ] || fail "new screen size: $(field size "$work/small.txt")"
is_red "$(pixel "$work/small.png" 800 700 500)" || fail "picture after the size change is not red"
xrandr --output screen --mode 1280x720

# HEAD and 404.
head=$(curl -s -m 5 -I "$URL" | tr -d '\r')
echo "$head" | grep -qx 'HTTP/1.1 200 OK' || fail "HEAD: $head"
echo "$head" | grep -qx 'Content-Type: application/octet-stream' || fail "HEAD: $head"
code=$(curl -s -m 5 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/other.flv")
[ "$code" = 404 ] || fail "other path gave $code"
code=$(curl -s -m 5 -o /dev/null -w '%{http_code}' -H 'Range: bytes=100-' "$URL")
[ "$code" = 404 ] || fail "range from 100 gave $code"

# The X server goes away mid-session: the session ends, the server keeps
# accepting.
"$RECEIVER" --frames 0 --seconds 8 "$URL" >"$work/gone.txt" &
gone=$!
sleep 1.5
kill "$xvfb"
wait "$xvfb" 2>/dev/null || true
wait "$gone" || true
[ "$(field stream_closed "$work/gone.txt")" = 1 ] || fail "session did not end when the display went away"
head=$(curl -s -m 5 -I "$URL" | tr -d '\r')
echo "$head" | grep -qx 'HTTP/1.1 200 OK' || fail "server stopped answering: $head"
kill -0 "$server" || fail "server died"
# An orderly stop: every thread joined, nothing reported by the sanitizers.
stop_server "$server" "$work/server.err"
echo "PASS"
