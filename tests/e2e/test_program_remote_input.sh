#!/usr/bin/env bash
# The whole sender: once a renderer plays the mirroring stream, datagrams
# from the renderer's host move and click on the desktop; the same datagrams
# from another host of the network do nothing.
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

send_from 10.77.0.2 "PUT /miceEvent=3,320,180,1280,720"
send_from 10.77.0.2 "PUT /miceEvent=4,320,180,1280,720"
wait_for 5 bash -c '[ "$(xdotool getmouselocation | awk "{print \$1, \$2}")" = "x:320 y:180" ]' ||
  fail "pointer not moved by the renderer's host: $(pointer)"
pass "the renderer's host moves the pointer"

kill -TERM $app
wait_for 15 bash -c "! kill -0 $app" || fail "no exit"
wait $app || fail "exit code $?"
