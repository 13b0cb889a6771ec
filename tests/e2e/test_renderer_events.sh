#!/usr/bin/env bash
# Renderer events: the end of a film on gmediarender (which sends GENA
# events) reaches the sender through its event within 1 s of the renderer
# stopping; with the renderer's events blocked by a firewall rule in "tv",
# the 1-second polling still sees the next end. A renderer that accepts and
# never answers (its event subscription hangs too) delays neither the push
# to gmediarender nor the sender's exit.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/push_lib.sh"
e2e_isolate "$@"

start_xvfb 640x480
export XDG_RUNTIME_DIR="$E2E_TMP"
dir=$(install_copy)
cmd="$dir/KorvelShellCmd"

media="$E2E_TMP/media"
mkdir -p "$media"
ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=frequency=300 -t 3 \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -y "$media/film.mp4"

GMR=49260 SILENT=49510 name="KV Events TV"
start_gmediarender $GMR "$KV_TV_UUID_PREFIX-0000000000e7" "$name"
ip netns exec "$KV_NS_TV" python3 "$(dirname "$0")/silent_renderer.py" "$KV_TV_ADDR" $SILENT \
  "KV Silent TV" "$E2E_TMP/silent.count" >"$E2E_TMP/silent.log" 2>&1 &
E2E_PIDS+=($!)
start_sender "$dir"
listed() { "$cmd" --list | grep -qx "$1"; }
for n in "$name" "KV Silent TV"; do
  wait_for 30 listed "$n" || fail "$n not listed: $("$cmd" --list 2>&1)"
done

# The silent renderer first: its actions and its subscription hang.
"$cmd" "KV Silent TV" "$media/film.mp4"
wait_for 5 test -s "$E2E_TMP/silent.count" || fail "the silent renderer got no connection"
t0=$(now)
"$cmd" "$name" "$media/film.mp4"
wait_for_fast 15 is_state $GMR PLAYING || fail "gmediarender did not play: $(log_text "$dir" | tail -5)"
echo "measure: push to gmediarender with a hanging renderer: PLAYING after $(ms "$t0" "$(now)") ms"
wait_for 5 log_has "$dir" "events of $name subscribed" ||
  fail "no subscription: $(log_text "$dir" | grep upnpdmc | tail -5)"
pass "subscribed to gmediarender's events while the silent renderer hangs"

count() { log_text "$dir" | grep -c -- "$1" || true; }
stopped_line="Transport state of $name: STOPPED"
event_line="event from $name: TransportState STOPPED"
stops=$(count "$stopped_line")
events=$(count "$event_line")
seen_more() { [ "$(count "$1")" -gt "$2" ]; }

# The film ends: seen through the event within 1 s of the renderer stopping.
wait_for_fast 15 is_state $GMR STOPPED || fail "the film did not end"
t_stop=$(now)
wait_for_fast 5 seen_more "$stopped_line" "$stops" || fail "the sender did not see the end"
late=$(ms "$t_stop" "$(now)")
echo "measure: film end seen ${late} ms after the renderer stopped (events)"
check "the end came by event" seen_more "$event_line" "$events"
check "the end was seen within 1 s" test "$late" -lt 1000

# Events blocked: no connection from the renderer to the sender but the
# media file server's. The film is pushed again; polling sees its end.
ip netns exec "$KV_NS_TV" nft -f - <<NFT
table ip kvblock {
  chain out { type filter hook output priority 0;
    ip daddr $KV_PC_ADDR tcp dport != 56789 ct state new drop; }
}
NFT
"$cmd" "$name" "$media/film.mp4"
wait_for_fast 15 is_state $GMR PLAYING || fail "the film was not played again"
stops=$(count "$stopped_line")
events=$(count "$event_line")
wait_for_fast 15 is_state $GMR STOPPED || fail "the film did not end again"
t_stop=$(now)
wait_for_fast 5 seen_more "$stopped_line" "$stops" || fail "polling did not see the end"
echo "measure: film end seen $(ms "$t_stop" "$(now)") ms after the renderer stopped (polling)"
check "the second end came by polling alone" test "$(count "$event_line")" = "$events"

t0=$(now)
stop_sender "$dir"
took=$(ms "$t0" "$(now)")
echo "measure: sender exit with a hanging renderer: $took ms"
check "the hanging renderer does not hold up the exit" test "$took" -lt 5000
check "unsubscribed at exit" log_has "$dir" "events of $name: unsubscribed"
exit $E2E_FAILED
