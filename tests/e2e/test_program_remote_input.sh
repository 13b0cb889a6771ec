#!/usr/bin/env bash
# The whole sender: once a renderer plays the mirroring stream and the
# receiver player on the renderer's host (agreed by the push, so served
# without a prompt) shows it, datagrams from that host move and click on the
# desktop; the same datagrams from another host of the network do nothing,
# and while only the renderer's plain FLV read runs, neither do the host's.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/push_lib.sh"
e2e_isolate "$@"

start_xvfb 1280x720
dir=$(install_copy)
rm -f "$dir/KorvelPcSender.log"
export XDG_RUNTIME_DIR="$E2E_TMP"
# A second address on the television side: a host that receives nothing.
ip netns exec "$KV_NS_TV" ip addr add 10.77.0.3/24 dev "$KV_TV_IF"

start_renderer 49494 0000000000a1 LivingRoom
cd "$dir"
./KorvelPcSender >"$E2E_TMP/out" 2>&1 &
app=$!
E2E_PIDS+=($app)
wait_for 30 log_has "$dir" "Install Directory" || fail "start-up"
wait_for 20 bash -c "\"$dir/KorvelShellCmd\" --list | grep -q LivingRoom" || fail "renderer not found"
"$dir/KorvelShellCmd" --mirror LivingRoom || fail "mirror push"
# No SOAP of our own while the sender's actions run: gmediarender can abort
# on overlapping actions. The stream connection shows that it plays.
wait_for 20 connected 55550 || fail "renderer did not open the stream"
sleep 1
is_state 49494 PLAYING || fail "renderer does not play: $(transport_state 49494)"
pass "renderer plays the mirroring stream"

send_from() {  # <source address> <datagram>
  ip netns exec "$KV_NS_TV" python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 0))
s.sendto(sys.argv[2].encode(), ("10.77.0.1", 56789))' "$1" "$2"
}
pointer() { xdotool getmouselocation | awk '{print $1, $2}'; }

xdotool mousemove 10 10
send_from 10.77.0.3 "PUT /miceEvent=3,640,360,1280,720"
send_from 10.77.0.3 "PUT /miceEvent=4,640,360,1280,720"
sleep 1
[ "$(pointer)" = "x:10 y:10" ] || fail "a datagram from another host acted: $(pointer)"
pass "datagrams from another host do nothing"

send_from 10.77.0.2 "PUT /miceEvent=3,640,360,1280,720"
send_from 10.77.0.2 "PUT /miceEvent=4,640,360,1280,720"
sleep 1
[ "$(pointer)" = "x:10 y:10" ] || fail "a plain FLV read gave control: $(pointer)"
pass "the renderer's FLV read gives no control"

# The player on the television's host: the receiver app's session.
ip netns exec "$KV_NS_TV" "$KV_INSTALL_DIR/kv_receiver" --player --view 640x360 --frames 0 \
  --seconds 60 "http://10.77.0.1:55550/plimmirror-760ba1810b647cb0.flv" >"$E2E_TMP/player.txt" 2>&1 &
E2E_PIDS+=($!)
wait_for 20 log_has "$dir" "view=640x360/dst=" || fail "no player session: $(cat "$E2E_TMP/player.txt")"
player_streams() { [ "$(log_text "$dir" | grep -c 'Video Sequence Header')" -ge 2 ]; }
wait_for 20 player_streams || fail "the player got no stream: $(cat "$E2E_TMP/player.txt")"
send_from 10.77.0.3 "PUT /miceEvent=3,640,360,1280,720"
send_from 10.77.0.3 "PUT /miceEvent=4,640,360,1280,720"
sleep 1
[ "$(pointer)" = "x:10 y:10" ] || fail "a datagram from another host acted: $(pointer)"
send_from 10.77.0.2 "PUT /miceEvent=3,320,180,1280,720"
send_from 10.77.0.2 "PUT /miceEvent=4,320,180,1280,720"
wait_for 5 bash -c '[ "$(xdotool getmouselocation | awk "{print \$1, \$2}")" = "x:320 y:180" ]' ||
  fail "pointer not moved by the renderer's host: $(pointer)"
pass "the renderer's host moves the pointer"

kill -TERM $app
wait_for 15 bash -c "! kill -0 $app" || fail "no exit"
wait $app || fail "exit code $?"
