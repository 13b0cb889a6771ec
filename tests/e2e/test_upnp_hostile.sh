#!/usr/bin/env bash
# End to end: the media-controller library against a hostile renderer in the
# "tv" namespace (tests/e2e/hostile_renderer.py). Broken SSDP answers and
# descriptions never become renderers, no URL on another host is contacted,
# the usable renderer is still found, and every hostile action answer comes
# back through the delegate as the right code without hanging; a renderer
# that says byebye answers later actions with "no device".
source "$(dirname "$0")/lib.sh"
src=$KV_SOURCE_DIR
inst=$KV_INSTALL_DIR
[ -x "$inst/kv_dmc" ] || { echo "missing $inst/kv_dmc" >&2; exit 1; }
e2e_isolate "$@"

# --- inside the "pc" namespace from here on ---
work=$E2E_TMP

# Anything that reaches the "other host" (this side, port 8000) is recorded.
python3 - "$KV_PC_ADDR" "$work/other-host.log" <<'PY' &
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], 8000)); s.listen(8)
while True:
    c, a = s.accept(); open(sys.argv[2], "a").write("connection from %s\n" % a[0]); c.close()
PY
E2E_PIDS+=($!)
ip netns exec "$KV_NS_TV" python3 "$src/tests/e2e/hostile_renderer.py" "$KV_TV_ADDR" "$KV_PC_ADDR" \
  >"$work/hostile.log" 2>&1 &
hostile_pid=$!
E2E_PIDS+=($hostile_pid)
sleep 1

didl='<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/"><item><dc:title>A &amp; B</dc:title></item></DIDL-Lite>'
start=$(date +%s.%N)
timeout 120 "$inst/kv_dmc" -i "$KV_PC_IF" -a 1500 timeout 1500 \
  wait "Hostile Good" 10 sleep 6000 list select "Hostile Good" \
  seturi "http://$KV_PC_ADDR:1/a.mp3" "$didl" play pause stop seek 00:00:10 pos state getvol \
  setvol 10 exec "kill $hostile_pid" gone "Hostile Good" 5 play \
  >"$work/dmc.out" 2>&1 || true
end=$(date +%s.%N)
cat "$work/dmc.out"

check "usable renderer found" grep -q "wait Hostile Good ok" "$work/dmc.out"
check "only the usable renderer is listed" \
  bash -c "grep -A20 ' list ' '$work/dmc.out' | grep -c '|' | grep -qx 1"
check "no URL on another host was contacted" test ! -s "$work/other-host.log"
expect() { # action result-code
  check "$1 -> $2" grep -qE "^[0-9.]+ $1 result $2 " "$work/dmc.out"
}
expect seturi 0        # metadata escaped exactly once
expect play 401        # HTTP status of a non-SOAP error
expect pause 701       # UPnP error code of a SOAP fault
expect stop -1         # no answer in time
check "seek -> negative" grep -qE "^[0-9.]+ seek result -[0-9]+ " "$work/dmc.out"
expect pos -5          # answer too large
expect state -5        # answer nested too deeply
expect getvol -5       # volume not a number
expect setvol 0
check "byebye removes the renderer" grep -q "gone Hostile Good ok" "$work/dmc.out"
check "action after byebye -> no device" grep -qE "play result -3 " "$work/dmc.out"
check "the run ended on its own" test "$(echo "$end - $start < 60" | bc)" = 1

exit $E2E_FAILED
