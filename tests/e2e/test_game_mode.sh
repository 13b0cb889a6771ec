#!/usr/bin/env bash
# Game Mode end to end on a private X screen (Xvfb has XComposite), inside
# isolated network namespaces and with a private /dev/shm: the foreground
# program's window reaches the stream through KVDX_Helper's publisher and the
# shared memory, a window over it stays out, switching the foreground moves
# the capture, an unusable target is tried once, a terminal starts no helper,
# the program's end returns to the screen grab, and no object of the link is
# left after the server ends, even when the publisher was killed.
source "$(dirname "$0")/lib.sh"
e2e_isolate "$@"
if [ -z "${KV_PRIVATE_SHM:-}" ]; then
  rm -rf "$E2E_TMP"
  exec unshare -m bash -c 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && KV_PRIVATE_SHM=1 exec bash "$0" "$@"' "$0" "$@"
fi

BIN=${KV_BINARY_DIR:?}
SERVER=$BIN/tests/mirror_test_server
RECEIVER=${KV_INSTALL_DIR:?}/kv_receiver
HELPER=$KV_INSTALL_DIR/KVDX_Helper
RES=plimmirror-760ba1810b647cb0.flv
work=$E2E_TMP
field() { sed -n "s/^$1=//p" "$2" | head -1; }

start_xvfb 1280x720
xsetroot -solid '#808080'

# Pixel (x,y) of a PNG as "r g b".
pixel() {
  ffmpeg -v error -i "$1" -f rawvideo -pix_fmt rgb24 - | python3 -c '
import sys
w, x, y = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
d = sys.stdin.buffer.read()
o = (y * w + x) * 3
print(d[o], d[o + 1], d[o + 2])' "$2" "$3" "$4"
}
# colour_is <png> <x> <y> <r> <g> <b>: within 40 of each.
colour_is() {
  local r g b
  read -r r g b <<<"$(pixel "$1" 1280 "$2" "$3")"
  [ $((r > $4 ? r - $4 : $4 - r)) -lt 40 ] && [ $((g > $5 ? g - $5 : $5 - g)) -lt 40 ] &&
    [ $((b > $6 ? b - $6 : $6 - b)) -lt 40 ]
}

# A program showing one colour in a window at (x, y); prints its pid.
program() { # colour WxH x y
  ffplay -v error -an -noborder -left "$3" -top "$4" -f lavfi -i "color=c=$1:size=$2:rate=25" \
    >/dev/null 2>&1 &
  E2E_PIDS+=($!)
  echo $!
}
window_of() { xdotool search --sync --pid "$1" 2>/dev/null | head -1; }
activate() { xprop -root -f _NET_ACTIVE_WINDOW 32x -set _NET_ACTIVE_WINDOW "$1"; }
helper_runs() { log_text "$work" | grep -c "DX Helper for $1 ($2)" || true; }

# The game fills the screen; a small window is mapped over it later.
game=$(program 0x2040ff 1280x720 0 0)
game_win=$(window_of "$game")
[ -n "$game_win" ] || fail "no window for the game"
activate "$game_win"

"$SERVER" --port 55550 --setting 1 --log-dir "$work/" --game-mode "$HELPER" \
  >"$work/server.out" 2>"$work/server.err" &
server=$!
E2E_PIDS+=("$server")
wait_for 30 grep -q listening "$work/server.out" || fail "server did not start"
URL=http://127.0.0.1:$(sed -n 's/^listening //p' "$work/server.out")/$RES

# session <name> <seconds>: a receiver session; the last picture in <name>.png.
session() {
  "$RECEIVER" --frames 0 --seconds "$2" --png "$work/$1.png" "$URL" >"$work/$1.txt" ||
    { cat "$work/$1.txt"; fail "receiver ($1)"; }
}

overlay=$(program 0x20ff20 200x150 100 100)
[ -n "$(window_of "$overlay")" ] || fail "no window for the overlay"
activate "$game_win"
session game 5
check "the helper ran once for the game" [ "$(helper_runs ffplay "$game")" = 1 ]
check "the helper's exit code was 0" log_has "$work" "DX Helper for ffplay ($game): 0"
check "frames came from the shared memory" log_has "$work" "DxCapture: ffplay ($game) 1280x720"
check "the stream shows the game" colour_is "$work/game.png" 640 360 32 64 255
check "the window over the game is not in the stream" colour_is "$work/game.png" 180 160 32 64 255

# The second program comes to the foreground: the first is detached, the
# second attached. A session over the switch sees both.
second=$(program 0xff3020 640x480 600 200)
second_win=$(window_of "$second")
"$RECEIVER" --frames 0 --seconds 7 --png "$work/second.png" "$URL" >"$work/second.txt" &
recv=$!
sleep 2
activate "$second_win"
wait "$recv" || { cat "$work/second.txt"; fail "receiver (second)"; }
check "the second program's helper ran" [ "$(helper_runs ffplay "$second")" = 1 ]
check "frames of the second program" log_has "$work" "DxCapture: ffplay ($second) 640x480"
check "the stream shows the second program" colour_is "$work/second.png" 640 360 255 48 32
check "the first capture ended (its memory is gone)" test ! -e /dev/shm/KVDCInfoMemory$game
check "the game's helper did not run again" [ "$(helper_runs ffplay "$game")" = 1 ]

# A terminal in the foreground: no helper, the screen grab.
xterm -geometry 40x10+900+500 2>/dev/null &
term=$!
E2E_PIDS+=("$term")
term_win=$(window_of "$term")
activate "$term_win"
session terminal 3
check "a terminal starts no helper" [ "$(log_text "$work" | grep -c "DX Helper for xterm")" = 0 ]
check "the terminal gets the screen grab (the small window shows)" \
  colour_is "$work/terminal.png" 180 160 32 255 32

# A target without a usable window: the helper exits -1 once and is never
# run again for that process.
broken=$(program 0xffff00 100x100 1100 600)
broken_win=$(window_of "$broken")
xdotool windowunmap --sync "$broken_win"
activate "$broken_win"
session broken 4
check "the helper failed for the unmapped window" log_has "$work" "DX Helper for ffplay ($broken): -1"
check "and ran only once" [ "$(helper_runs ffplay "$broken")" = 1 ]

# The mouse cursor is drawn into the program's pictures where it lies in
# its window (a player that keeps its cursor shown).
mpv --no-config --really-quiet --vo=x11 --cursor-autohide=no --geometry=640x480+0+0 \
  --loop=inf 'av://lavfi:color=c=0x2040ff:size=640x480:rate=25' >/dev/null 2>&1 &
player=$!
E2E_PIDS+=("$player")
player_win=$(window_of "$player")
xdotool mousemove 100 100
activate "$player_win"
session cursor 4
check "frames of the player" log_has "$work" "DxCapture: mpv ($player) 640x480"
cursor=0
for xy in "200 147" "198 145" "202 149" "196 143" "204 151" "200 143" "200 151"; do
  set -- $xy
  colour_is "$work/cursor.png" "$1" "$2" 32 64 255 || cursor=1
done
check "the cursor is drawn at its place in the window" [ "$cursor" = 1 ]
check "and nowhere else" colour_is "$work/cursor.png" 900 500 32 64 255
kill "$player"
xdotool mousemove 1270 10

# Back to the second program, then it ends: the screen grab returns.
activate "$second_win"
"$RECEIVER" --frames 0 --seconds 6 --png "$work/ended.png" "$URL" >"$work/ended.txt" &
recv=$!
sleep 3
kill "$second"
wait "$recv" || { cat "$work/ended.txt"; fail "receiver (ended)"; }
check "after the program ended the stream is the screen grab" \
  colour_is "$work/ended.png" 180 160 32 255 32

# The publisher is killed mid-capture; the server ends: nothing is left.
activate "$game_win"
"$RECEIVER" --frames 0 --seconds 4 "$URL" >"$work/kill.txt" &
recv=$!
wait_for 10 test -e /dev/shm/KVDCInfoMemory$game || true
publisher=$(pgrep -f "KVDX_Helper $game 1" | head -1 || true)
check "the game's publisher runs" [ -n "$publisher" ]
[ -n "$publisher" ] && kill -KILL "$publisher"
wait "$recv" || true
kill -TERM "$server"
wait "$server" || true
left=$(ls /dev/shm)
check "nothing of the link is left in /dev/shm" [ -z "$left" ]
[ -z "$left" ] || echo "left: $left"
check "the watcher ended" log_has "$work" "DX Helper Thread Exited already!"
if [ "$E2E_FAILED" != 0 ]; then
  log_text "$work" | tail -40
  for f in "$work"/*.txt; do echo "== $f"; cat "$f"; done
  cat "$work/server.err"
fi
exit $E2E_FAILED
