#!/usr/bin/env bash
# Nobody on the network watches or controls the desktop without the user's
# consent. The whole sender in "pc", a renderer and the receiver player on
# the television ("tv"), and a stranger in a third namespace of its own:
# - the stranger cannot reach the shell channel (loopback only);
# - while the television plays the mirroring stream as a DLNA renderer (a
#   plain FLV read), datagrams with its address do nothing;
# - after the user pushed mirroring to the television, its player streams
#   without a prompt and its datagrams act;
# - the stranger's request opens the prompt; Deny answers 403 without a
#   picture, the television's stream runs on, and the stranger's datagrams
#   and a second request do nothing (no second prompt).
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/push_lib.sh"
e2e_isolate "$@"

RES=plimmirror-760ba1810b647cb0.flv
RECEIVER=${KV_INSTALL_DIR:?}/kv_receiver
KEYS=${KV_BINARY_DIR:?}/tests/remote_input_test_server
T=$E2E_TMP

# The stranger: a namespace joined to "pc" by a veth pair of its own
# (10.78.0.0/24), routed to every address of "pc".
ST=kvst${KV_NS_PC#kvpc}
ST_IF=kvs${KV_NS_PC#kvpc}
PC_ST_IF=kvq${KV_NS_PC#kvpc}
stranger_cleanup() {
  local pid
  for pid in $(ip netns pids "$ST" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
  ip netns del "$ST" 2>/dev/null || true
  e2e_cleanup
}
trap stranger_cleanup EXIT
ip netns add "$ST"
ip link add "$PC_ST_IF" type veth peer name "$ST_IF" netns "$ST"
ip addr add 10.78.0.1/24 dev "$PC_ST_IF"
ip link set "$PC_ST_IF" up
ip -n "$ST" link set lo up
ip -n "$ST" addr add 10.78.0.2/24 dev "$ST_IF"
ip -n "$ST" link set "$ST_IF" up
ip -n "$ST" route add default via 10.78.0.1
stranger() { ip netns exec "$ST" "$@"; }

start_xvfb 1280x720
dir=$(install_copy)
export XDG_RUNTIME_DIR="$T"

# A small X client over the whole screen that logs every key and button.
"$KEYS" --key-reader >"$T/reader.log" 2>"$T/reader.err" &
E2E_PIDS+=($!)
wait_for 10 grep -qx ready "$T/reader.log" || fail "key reader did not start"
no_new_events() {  # <seconds>: the X server delivered no key or button since "ready"
  sleep "$1"
  [ "$(wc -l <"$T/reader.log")" = 1 ] || fail "X events arrived: $(tail -n +2 "$T/reader.log")"
}

start_renderer 49494 0000000000c7 LivingRoom
start_sender "$dir"
wait_for 20 bash -c "\"$dir/KorvelShellCmd\" --list | grep -q LivingRoom" || fail "renderer not found"

# send_udp <namespace> <source address> <datagram>...
cat >"$T/send.py" <<'PY'
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 0))
for t in sys.argv[3:]:
    s.sendto((t + "\r\n").encode(), (sys.argv[2], 56789))
    time.sleep(0.02)
PY
send_udp() { local ns=$1 src=$2; shift 2; ip netns exec "$ns" python3 "$T/send.py" "$src" "$@"; }
takeover_datagrams=("PUT /keyEvent=0,105" "PUT /keyEvent=0,100" "PUT /miceEvent=2,640,360,1280,720")

# 1. The stranger reaches the mirror port but not the shell channel, on no
# address of "pc".
for a in 10.78.0.1 "$KV_PC_ADDR"; do
  stranger timeout 3 bash -c "exec 3<>/dev/tcp/$a/55550" || fail "the stranger cannot reach $a:55550 at all"
  ! stranger timeout 3 bash -c "exec 3<>/dev/tcp/$a/45679" 2>/dev/null || fail "the stranger reached $a:45679"
done
pass "the stranger cannot reach the shell channel"

# 2. The user mirrors to the television's renderer (its host is agreed);
# the renderer reads the stream as FLV, which gives no control: datagrams
# with the television's address (any port) and the stranger's do nothing.
"$dir/KorvelShellCmd" --mirror LivingRoom || fail "mirror push"
wait_for 20 connected 55550 || fail "renderer did not open the stream"
sleep 1
is_state 49494 PLAYING || fail "renderer does not play: $(transport_state 49494)"
send_udp "$KV_NS_TV" "$KV_TV_ADDR" "$KV_PC_ADDR" "${takeover_datagrams[@]}"
send_udp "$ST" 10.78.0.2 10.78.0.1 "${takeover_datagrams[@]}"
no_new_events 1
pass "while the renderer plays, datagrams with its address or the stranger's do nothing"

# 3. The receiver player on the television: served without a prompt (its
# host was pushed to), and now its datagrams act.
ip netns exec "$KV_NS_TV" "$RECEIVER" --player --view 640x360 --frames 0 --seconds 120 \
  --frame-log "$T/tv-frames.log" "http://$KV_PC_ADDR:55550/$RES" >"$T/tv.txt" 2>&1 &
E2E_PIDS+=($!)
wait_for 20 test -s "$T/tv-frames.log" || fail "the television's player got no picture: $(cat "$T/tv.txt")"
! xdotool search --name "Screen viewing request" >/dev/null || fail "a prompt for the agreed television"
send_udp "$KV_NS_TV" "$KV_TV_ADDR" "$KV_PC_ADDR" "PUT /keyEvent=0,116"
wait_for 5 grep -qx "key 0x74" "$T/reader.log" || fail "the television's key did not arrive: $(cat "$T/reader.log")"
pass "the pushed-to television streams without a prompt and controls the desktop"

# Bytes the sender sent on the television's stream connection so far.
tv_bytes_sent() {
  ss -Hti state established "( sport = :55550 )" dst "$KV_TV_ADDR" |
    grep -o 'bytes_sent:[0-9]*' | cut -d: -f2 | sort -n | tail -1
}

# 4. The stranger asks for the stream: the prompt opens, Deny answers 403
# without a picture and the television's stream runs on.
stranger curl -s -o "$T/stranger.body" -w '%{http_code}' -m 60 "http://10.78.0.1:55550/$RES" \
  >"$T/stranger.code" 2>/dev/null &
asker=$!
prompt=$(timeout 15 xdotool search --sync --onlyvisible --name "Screen viewing request" | head -1)
[ -n "$prompt" ] || fail "no prompt for the stranger"
sleep 0.5
ffmpeg -loglevel error -y -f x11grab -video_size 1280x720 -i "$DISPLAY" -frames:v 1 "$T/prompt.png" || true
[ -n "${KV_SHOT_DIR:-}" ] && cp "$T/prompt.png" "$KV_SHOT_DIR/" || true
xdotool windowfocus --sync "$prompt" key Escape
wait "$asker" || true
[ "$(cat "$T/stranger.code")" = 403 ] || fail "the stranger got '$(cat "$T/stranger.code")'"
[ ! -s "$T/stranger.body" ] || fail "the stranger got $(stat -c %s "$T/stranger.body") bytes"
sent_before=$(tv_bytes_sent)
wait_for 5 bash -c "[ \$(ss -Hti state established '( sport = :55550 )' dst $KV_TV_ADDR | grep -o 'bytes_sent:[0-9]*' | cut -d: -f2 | sort -n | tail -1) -gt $((sent_before + 20000)) ]" ||
  fail "the television's stream stopped after Deny: $(cat "$T/tv.txt")"
pass "Deny: 403 and no picture for the stranger, the television streams on"

# 5. The rest of the takeover: the stranger's datagrams and a second request
# do nothing, and no prompt comes again.
lines=$(wc -l <"$T/reader.log")
send_udp "$ST" 10.78.0.2 10.78.0.1 "${takeover_datagrams[@]}"
code=$(stranger curl -s -o /dev/null -w '%{http_code}' -m 10 "http://10.78.0.1:55550/$RES" || true)
[ "$code" = 403 ] || fail "second request of the stranger: '$code'"
! xdotool search --onlyvisible --name "Screen viewing request" >/dev/null || fail "a second prompt"
sleep 1
[ "$(wc -l <"$T/reader.log")" = "$lines" ] || fail "X events from the stranger: $(tail -n +$((lines + 1)) "$T/reader.log")"
send_udp "$KV_NS_TV" "$KV_TV_ADDR" "$KV_PC_ADDR" "PUT /keyEvent=0,118"
wait_for 5 grep -qx "key 0x76" "$T/reader.log" || fail "the television lost control"
pass "the stranger neither watches nor controls; the television still does"

stop_sender "$dir"
echo PASS
