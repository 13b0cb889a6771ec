#!/usr/bin/env bash
# Remote input end to end, inside isolated namespaces on a private X screen:
# the reference receiver in "tv" plays the mirrored desktop from the mirror
# server in "pc"; datagrams from the receiver's host click, double-click,
# drag, move and type on the desktop (read back with xdotool and a small X
# client that logs keys and buttons), while the same datagrams from another
# address of "tv", or while no mirroring stream plays, do nothing. Bad
# datagrams leave the channel working. Then a DLNA renderer (gmediarender)
# in "tv" plays the stream as an FLV client: a plain FLV read gives no
# control, so its host's datagrams do nothing.
source "$(dirname "$0")/lib.sh"
e2e_isolate "$@"

SERVER=${KV_BINARY_DIR:?}/tests/remote_input_test_server
RECEIVER=${KV_INSTALL_DIR:?}/kv_receiver
RES=plimmirror-760ba1810b647cb0.flv
OTHER=10.77.0.3
T=$E2E_TMP

start_xvfb 1280x720

# The small X client over the whole screen, with the keyboard focus.
"$SERVER" --key-reader >"$T/reader.log" 2>"$T/reader.err" &
E2E_PIDS+=($!)
wait_for 10 grep -qx ready "$T/reader.log" || fail "key reader did not start"

# The mirror server with the remote input channel; commands go in on a fifo.
mkfifo "$T/cmd"
"$SERVER" --setting 3 --log-dir "$T/" <"$T/cmd" >"$T/server.out" 2>"$T/server.err" &
server=$!
E2E_PIDS+=($server)
exec 7>"$T/cmd"
wait_for 30 grep -q '^input ' "$T/server.out" || fail "server did not start: $(cat "$T/server.err")"
port=$(sed -n 's/^listening //p' "$T/server.out")
input=$(sed -n 's/^input //p' "$T/server.out")
[ "$input" = 56789 ] || fail "remote input channel on '$input'"

# ask <command> <answer prefix>: sends a command, prints the newest answer.
ask() {
  local n
  n=$(grep -c "^$2" "$T/server.out" || true)
  echo "$1" >&7
  wait_for 5 bash -c "[ \$(grep -c '^$2' '$T/server.out') -gt $n ]" || fail "no answer to '$1'"
  grep "^$2" "$T/server.out" | tail -1
}
counts() { ask count "count " | cut -d' ' -f2-; }

# The receiver's host is agreed (as a push to it would), then it plays the
# desktop as the player from "tv".
ask "agree $KV_TV_ADDR" agreed >/dev/null
ip netns exec "$KV_NS_TV" "$RECEIVER" --player --view 640x360 --frames 0 --seconds 120 \
  "http://$KV_PC_ADDR:$port/$RES" >"$T/receiver.txt" 2>&1 &
receiver=$!
E2E_PIDS+=($receiver)
wait_for 20 bash -c "echo client $KV_TV_ADDR >&7; sleep 0.2; grep -qx 'client $KV_TV_ADDR 1' '$T/server.out'" ||
  fail "the receiver did not connect: $(cat "$T/receiver.txt")"
# A second address on the receiver's side that is no stream client.
ip -n "$KV_NS_TV" addr add "$OTHER/24" dev "$KV_TV_IF"
[ "$(ask "client $OTHER" "client $OTHER")" = "client $OTHER 0" ] || fail "$OTHER counts as a client"

# send <from> <datagram>...: one datagram per argument from the given address
# of "tv" (escapes such as \r\n are expanded; @big is a 64 KiB datagram with a
# valid beginning, @nul one with a NUL byte inside the prefix).
cat >"$T/send.py" <<'PY'
import socket, sys, time
src, dst, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((src, 0))
for t in sys.argv[4:]:
    if t == "@big":
        data = b"PUT /keyEvent=0,66" + b"\xff" * 65000
    elif t == "@nul":
        data = b"PUT /mice\x00Event=2,10,10,640,360\r\n"
    else:
        data = t.encode("latin-1").decode("unicode_escape").encode("latin-1")
    s.sendto(data, (dst, port))
    time.sleep(0.02)
PY
send() {
  local from=$1
  shift
  ip netns exec "$KV_NS_TV" python3 "$T/send.py" "$from" "$KV_PC_ADDR" "$input" "$@"
}
mice() { echo "PUT /miceEvent=$1,$2,$3,640,360\r\n"; }
key() { echo "PUT /keyEvent=0,$1\r\n"; }

# reader_lines <n>: waits until the key reader logged n lines (after "ready").
reader_lines() {
  wait_for 10 bash -c "[ \$(wc -l <'$T/reader.log') -ge $(($1 + 1)) ]" ||
    fail "the X client got $(($(wc -l <"$T/reader.log") - 1)) of $1 events: $(cat "$T/reader.log")"
}
pointer() { xdotool getmouselocation --shell | sed -n 's/^[XY]=//p' | paste -sd,; }

# A left click at 320,180 of the 640x360 picture lands at 640,360.
send "$KV_TV_ADDR" "$(mice 3 320 180)" "$(mice 4 320 180)"
reader_lines 2
[ "$(pointer)" = 640,360 ] || fail "pointer at $(pointer) after the click"
# A right click, a double click, a drag and a relative move.
send "$KV_TV_ADDR" "$(mice 2 100 50)" "$(mice 5 500 300)" \
  "$(mice 3 50 50)" "$(mice 3 250 150)" "$(mice 4 250 150)" "$(mice 1 5 -3)"
reader_lines 10
wait_for 5 bash -c "[ \"\$(xdotool getmouselocation --shell | sed -n 's/^[XY]=//p' | paste -sd,)\" = 495,303 ]" ||
  fail "pointer at $(pointer) after the relative move"
# Typed characters: ASCII, Shift, Latin-1 and others without a key, Return.
send "$KV_TV_ADDR" "$(key 104)" "$(key 73)" "$(key 233)" "$(key 8364)" "$(key 20013)" "$(key 13)"
reader_lines 16
expected="ready
press 1 640 360
release 1 640 360
press 3 200 100
release 3 200 100
press 1 1000 600
release 1 1000 600
press 1 1000 600
release 1 1000 600
press 1 100 100
release 1 500 300
key 0x68
key 0x49
key 0xe9
key 0x10020ac
key 0x1004e2d
key 0xff0d"
[ "$(cat "$T/reader.log")" = "$expected" ] || fail "X client got: $(cat "$T/reader.log")"
pass "click, right click, double click, drag, relative move and typing from the receiver's host"

# The same datagrams from another address: nothing.
read -r datagrams events <<<"$(counts)"
send "$OTHER" "$(mice 2 10 10)" "$(mice 5 10 10)" "$(mice 3 10 10)" "$(mice 4 10 10)" \
  "$(mice 1 100 100)" "$(key 120)"
wait_for 5 bash -c "echo count >&7; sleep 0.1; [ \$(grep '^count ' '$T/server.out' | tail -1 | cut -d' ' -f2) -ge $((datagrams + 6)) ]" ||
  fail "the datagrams from $OTHER did not arrive"
# Nor while a media file plays.
ask "state 1 1" state >/dev/null
send "$KV_TV_ADDR" "$(mice 2 10 10)" "$(key 121)"
ask "state 1 0" state >/dev/null
wait_for 5 bash -c "echo count >&7; sleep 0.1; [ \$(grep '^count ' '$T/server.out' | tail -1 | cut -d' ' -f2) -ge $((datagrams + 8)) ]" ||
  fail "the datagrams sent while not mirroring did not arrive"
sleep 0.3
[ "$(counts | cut -d' ' -f2)" = "$events" ] || fail "events were carried out: $(counts)"
[ "$(pointer)" = 495,303 ] || fail "pointer moved to $(pointer)"
[ "$(wc -l <"$T/reader.log")" = 17 ] || fail "the X client got: $(tail -n +18 "$T/reader.log")"
pass "nothing from $OTHER, nothing while a media file or nothing plays"

# Bad datagrams; the channel goes on, and a datagram cut to its first 64
# bytes still counts.
send "$KV_TV_ADDR" @big @nul "PUT /miceEvent=2,1,2" "$(mice 2 10 10 | sed 's/640,360/0,0/')" \
  "PUT /miceEvent=2,99999999999,1,640,360" "garbage" "$(key 0)" "$(key 70000)" "$(key 122)"
reader_lines 18
[ "$(tail -n 2 "$T/reader.log" | paste -sd' ')" = "key 0x42 key 0x7a" ] ||
  fail "after bad datagrams the X client got: $(tail -n +18 "$T/reader.log")"
[ "$(pointer)" = 495,303 ] || fail "a bad datagram moved the pointer to $(pointer)"
pass "bad datagrams dropped"

# A DLNA renderer in "tv" plays the stream instead (an FLV client): its host
# is the stream client now; the player has gone.
kill "$receiver" 2>/dev/null || true
wait_for 10 bash -c "echo client $KV_TV_ADDR >&7; sleep 0.2; [ \"\$(grep '^client $KV_TV_ADDR ' '$T/server.out' | tail -1)\" = 'client $KV_TV_ADDR 0' ]" ||
  fail "the player's session did not end"
rport=49494
start_gmediarender "$rport" 5c1e07a2-9b4d-e3f1-7a08-0000000e2e08 RemoteInputTV
# avt <action> <arguments>: one AVTransport action of the renderer.
avt() {
  curl -s -m 3 -o /dev/null -w '%{http_code}' -H 'Content-Type: text/xml; charset="utf-8"' \
    -H "SOAPACTION: \"urn:schemas-upnp-org:service:AVTransport:1#$1\"" \
    -d "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:$1 xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"><InstanceID>0</InstanceID>$2</u:$1></s:Body></s:Envelope>" \
    "http://$KV_TV_ADDR:$rport/upnp/control/rendertransport1" | grep -qx 200
}
# One action at a time, once the renderer answers at all (it does not like
# actions that overlap its start or each other).
wait_for 15 bash -c "[ \$(curl -s -m 1 -o /dev/null -w '%{http_code}' http://$KV_TV_ADDR:$rport/) != 000 ]" ||
  fail "renderer did not start: $(tail -5 "$T/gmr-$rport.log")"
avt SetAVTransportURI \
  "<CurrentURI>http://$KV_PC_ADDR:$port/$RES</CurrentURI><CurrentURIMetaData></CurrentURIMetaData>" ||
  fail "renderer did not take the URI: $(tail -5 "$T/gmr-$rport.log")"
sleep 0.5
avt Play "<Speed>1</Speed>" || fail "renderer did not play: $(tail -5 "$T/gmr-$rport.log")"
wait_for 20 bash -c "echo client $KV_TV_ADDR >&7; sleep 0.2; [ \"\$(grep '^client $KV_TV_ADDR ' '$T/server.out' | tail -1)\" = 'client $KV_TV_ADDR 1' ]" ||
  fail "the renderer did not fetch the stream: $(tail -5 "$T/gmr-$rport.log")"
# The player's stream ended by itself, so the mirroring counted as no longer
# playing; the renderer plays it now.
ask "state 1 0" state >/dev/null
read -r datagrams events <<<"$(counts)"
send "$OTHER" "$(mice 2 160 90)" "$(key 100)"
send "$KV_TV_ADDR" "$(mice 2 320 180)" "$(key 101)"
wait_for 5 bash -c "echo count >&7; sleep 0.1; [ \$(grep '^count ' '$T/server.out' | tail -1 | cut -d' ' -f2) -ge $((datagrams + 4)) ]" ||
  fail "the datagrams sent while the renderer plays did not arrive"
sleep 0.3
[ "$(counts | cut -d' ' -f2)" = "$events" ] || fail "events were carried out for an FLV read: $(counts)"
[ "$(wc -l <"$T/reader.log")" = 19 ] || fail "with the renderer the X client got: $(tail -n +20 "$T/reader.log")"
pass "a renderer's plain FLV read gives its host no control"

kill -0 "$server" || fail "server died"
kill -TERM "$server"
rc=0
wait "$server" || rc=$?
[ "$rc" = 0 ] || { tail -20 "$T/server.err"; fail "server ended with $rc"; }
! grep -E "AddressSanitizer|LeakSanitizer|runtime error" "$T/server.err" "$T/reader.err" ||
  fail "sanitizer report"
echo "PASS"
