#!/usr/bin/env bash
# A stranger on the network (a third namespace beside the PC and the
# television, on the same segment) against the running sender, with the
# open-file limit of a desktop (1024). Prints a table with figures:
#   - 300 idle connections from the stranger to each TCP listener in turn: a
#     legitimate request (from the television's address; locally for the
#     local-only shell channel) is answered in under a second;
#   - four readers that never read on the renderer name list: a push plays in
#     its usual time;
#   - the stranger describes a renderer with the television's UDN: the next
#     push still goes to the television;
#   - the stranger announces 64 renderers and slow descriptions: a new
#     television is listed within 5 s;
#   - a flood of announcements (KV_STRANGER_FLOOD, 2,000 here; the full
#     20,000 in bench/strangers.sh) leaves the resident size within 5 MB and
#     the log under 1 MB larger.
# The sender's open files and threads are noted before, during and after.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/push_lib.sh"
e2e_isolate "$@"

flood=${KV_STRANGER_FLOOD:-2000}
stranger_py=$KV_SOURCE_DIR/tests/e2e/stranger.py

# --- the stranger's namespace: a bridge in "tv" joins it to the segment ---
KV_NS_ST=${KV_NS_PC/kvpc/kvst}
br=kvb${KV_NS_PC#kvpc}
st_if=kvs${KV_NS_PC#kvpc}
st_peer=kvr${KV_NS_PC#kvpc}
ST_ADDR=10.77.0.3
cleanup_stranger() {
  local pid
  for pid in $(ip netns pids "$KV_NS_ST" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
  ip netns del "$KV_NS_ST" 2>/dev/null || true
}
trap 'cleanup_stranger; e2e_cleanup' EXIT
ip netns add "$KV_NS_ST"
tvns() { ip netns exec "$KV_NS_TV" "$@"; }
stns() { ip netns exec "$KV_NS_ST" "$@"; }
tvns ip link add "$br" type bridge
tvns ip addr del "$KV_TV_ADDR/24" dev "$KV_TV_IF"
tvns ip link set "$KV_TV_IF" master "$br"
tvns ip link add "$st_peer" type veth peer name "$st_if" netns "$KV_NS_ST"
tvns ip link set "$st_peer" master "$br"
tvns ip link set "$st_peer" up
tvns ip addr add "$KV_TV_ADDR/24" dev "$br"
tvns ip link set "$br" up multicast on
tvns ip route add 224.0.0.0/4 dev "$br"
stns ip link set lo up
stns ip addr add "$ST_ADDR/24" dev "$st_if"
stns ip link set "$st_if" up multicast on
stns ip route add 224.0.0.0/4 dev "$st_if"
reaches_pc() { # a refused connection means the pc answered
  stns python3 -c "import socket,sys
try: socket.create_connection(('$KV_PC_ADDR', 9), 1)
except ConnectionRefusedError: sys.exit(0)
sys.exit(1)"
}
wait_for 10 reaches_pc || fail "stranger cannot reach the pc"
KV_TV_IF=$br  # the renderers listen on the bridge now

stranger() { # background stranger process; prints its pid
  (cd "$E2E_TMP" && exec ip netns exec "$KV_NS_ST" python3 "$stranger_py" "$ST_ADDR" "$@") \
    >>"$E2E_TMP/stranger.out" 2>&1 &
  E2E_PIDS+=($!)
  echo $!
}
stranger_wait() { (cd "$E2E_TMP" && ip netns exec "$KV_NS_ST" python3 "$stranger_py" "$ST_ADDR" "$@"); }

start_xvfb 640x480
export XDG_RUNTIME_DIR="$E2E_TMP"
dir=$(install_copy)
cmd="$dir/KorvelShellCmd"
video="$E2E_TMP/clip.mp4"
ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25 -t 30 -c:v libx264 -preset ultrafast \
  -pix_fmt yuv420p -y "$video"

tv_one=$KV_TV_UUID_PREFIX-0000000000c1
start_renderer 49210 0000000000c1 "KV TV One"
# The sender with a desktop's open-file limit; ASan keeps little freed memory
# aside, so the resident size means what it says.
(cd "$dir" && ulimit -n 1024 &&
  ASAN_OPTIONS="${ASAN_OPTIONS:-}:quarantine_size_mb=4:malloc_context_size=5" \
    exec ./KorvelPcSender >"$E2E_TMP/sender.out" 2>&1) &
SENDER_PID=$!
E2E_PIDS+=($SENDER_PID)
wait_for 30 log_has "$dir" "Install Directory" || fail "sender start-up: $(log_text "$dir")"
wait_for 20 bash -c "'$cmd' --list | grep -qx 'KV TV One'" || fail "TV One not listed"
cp_port=$(log_text "$dir" | sed -n 's/.*control point on [0-9.]*:\([0-9]*\).*/\1/p' | head -1)

fds() { ls "/proc/$SENDER_PID/fd" | wc -l; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$SENDER_PID/status"; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$SENDER_PID/status"; }
counts() { echo "$(fds)/$(threads)"; }
log_bytes() { stat -c %s "$dir/KorvelPcSender.log"; }
# seconds <command...>: runs it, prints the seconds it took (3 decimals).
seconds() { local t0 t1; t0=$(now); "$@" >/dev/null 2>&1 || return 1; t1=$(now); awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'; }
under_1s() { awk -v t="$1" 'BEGIN { exit !(t != "" && t < 1.0) }'; }

rows=()
row() { rows+=("$(printf '| %-44s | %-26s | %-22s |' "$1" "$2" "$3")"); }

# A push without any attack: its time, and the file the media server serves.
WANT_URI=.mp4
push_and_time 49210 56789 "$cmd" "KV TV One" "$video" || fail "baseline push did not play"
base_first=$FIRST_MS base_playing=$PLAYING_MS
pushed_uri=$(current_uri 49210)

# --- 1. 300 idle connections to each listener in turn -----------------------
# (the mirroring stream is pushed to the television before its turn, so the
# television is a host the user agreed to)
legit_mirror() {
  tvns curl -s -o /dev/null -I -m 5 -w '%{http_code}' "http://$KV_PC_ADDR:55550/plimmirror-760ba1810b647cb0.flv" |
    grep -qx '200\|403'
}
legit_media() { tvns curl -s -o /dev/null -m 5 -r 0-1023 -w '%{http_code} %{size_download}' "$pushed_uri" | grep -qx '206 1024'; }
legit_names() { tvns timeout 5 bash -c "cat </dev/tcp/$KV_PC_ADDR/45678" | iconv -f UTF-16LE | grep -q 'KV TV One'; }
shell_n=0
legit_shell() { # local only: a request for a renderer that does not exist, seen in the log
  # (sent as the file manager's tool sends it; the tool itself refuses unknown names)
  shell_n=$((shell_n + 1))
  printf '%s**%s' "KV Nobody $shell_n" "$video" | iconv -f UTF-8 -t UTF-16LE >/dev/tcp/127.0.0.1/45679 &&
    wait_for_fast 5 log_has "$dir" "request for KV Nobody $shell_n dropped"
}
for target in media:56789 names:45678 shell:45679 control-point:$cp_port mirror:55550; do
  name=${target%%:*} port=${target#*:}
  if [ "$name" = mirror ]; then
    "$cmd" --mirror "KV TV One" >/dev/null 2>&1 || true
    wait_for 10 is_state 49210 PLAYING || true
  fi
  before=$(counts)
  pid=$(stranger idle "$KV_PC_ADDR" "$port" 300)
  sleep 2
  held=$(ss -Htn state established "( sport = :$port )" dst "$ST_ADDR" | wc -l)
  during=$(counts)
  if [ "$name" = control-point ]; then
    t=$(seconds legit_names) || t=fail
  else
    t=$(seconds "legit_$name") || t=fail
  fi
  kill "$pid"; wait "$pid" 2>/dev/null || true
  sleep 1
  row "300 idle to $name ($port), $held held" "legit answer in ${t} s" "fd/thr $before > $during > $(counts)"
  check "$name: legitimate request answered in under 1 s with 300 idle connections (${t} s)" under_1s "$t"
done
jobs_lines=$(grep -c "too many jobs" "$E2E_TMP/sender.out" || true)
row "library lines 'too many jobs' on stderr" "$jobs_lines" ""
check "the library's 'too many jobs' lines stay few ($jobs_lines)" test "$jobs_lines" -le 2

# --- 2. four zero-window readers on the name list: a push ------------------
soap 49210 Stop x >/dev/null; wait_for 5 is_state 49210 STOPPED || fail "TV One did not stop"
before=$(counts)
pid=$(stranger zerowin "$KV_PC_ADDR" 45678 4)
sleep 2
during=$(counts)
push_and_time 49210 56789 "$cmd" "KV TV One" "$video" || fail "push under attack did not play"
kill "$pid"; wait "$pid" 2>/dev/null || true
row "4 zero-window readers on 45678: push" "${FIRST_MS}+${PLAYING_MS} ms (alone ${base_first}+${base_playing})" "fd/thr $before > $during > $(counts)"
check "a push with four zero-window readers plays within 3 s of its usual time" \
  test $((FIRST_MS + PLAYING_MS)) -lt $((base_first + base_playing + 3000))

# --- 3. a description with the television's UDN from the stranger ----------
server_pid=$(stranger serve)
wait_for 5 stns curl -s -o /dev/null "http://$ST_ADDR:8080/udn/x.xml" || fail "stranger's server"
before=$(counts)
stranger_wait announce 3 "/udn/$tv_one.xml" "$tv_one"
wait_for 8 log_has "$dir" "UDN belongs to another host" || true
soap 49210 Stop x >/dev/null; wait_for 5 is_state 49210 STOPPED || true
pushed=0
push_and_time 49210 56789 "$cmd" "KV TV One" "$video" || pushed=$?
posts=0
[ ! -f "$E2E_TMP/stranger-posts.log" ] || posts=$(wc -l <"$E2E_TMP/stranger-posts.log")
row "stranger's description with the TV's UDN" "push to TV: $([ $pushed = 0 ] && echo plays || echo FAILS), $posts to stranger" "fd/thr $before > $(counts)"
check "the television's UDN stays with the television (push plays there)" test "$pushed" = 0
check "no action went to the stranger" test "$posts" = 0
check "the takeover was refused in the log" log_has "$dir" "UDN belongs to another host"

# --- 4. 64 renderers and slow descriptions, then a new television ----------
before=$(counts)
stranger_wait announce 64 "/d/{i}.xml" +0
stranger_wait announce 40 "/slow/{i}.xml" +1000
sleep 2
stranger_wait announce 40 "/slow/{i}.xml" +2000
during=$(counts)
t0=$(now)
start_renderer 49220 0000000000c2 "KV TV Two"
if wait_for_fast 15 bash -c "'$cmd' --list | grep -qx 'KV TV Two'"; then
  listed_ms=$(ms "$t0" "$(now)")
else
  listed_ms=timeout
fi
strangers=$("$cmd" --list | grep -c '^Stranger' || true)
row "64 renderers + 80 slow documents, new TV" "listed after ${listed_ms} ms, ${strangers} strangers listed" "fd/thr $before > $during > $(counts)"
check "a new television is listed within 5 s (${listed_ms} ms)" test "${listed_ms/timeout/99999}" -lt 5000
check "at most 8 renderers of the stranger are listed ($strangers)" test "$strangers" -le 8

# --- 5. a flood of announcements with different locations ------------------
# A first flood of the same size grows the library's job threads and the
# allocator's pools once; the second shows whether anything is kept for good.
sleep 2
rss_first=$(rss_kb)
stranger_wait announce "$flood" "/none/{i}.xml" +200000
sleep 4
rss0=$(rss_kb) log0=$(log_bytes) before=$(counts)
stranger_wait announce "$flood" "/none/{i}.xml" +100000
sleep 1
during=$(counts)
sleep 3
rss1=$(rss_kb) log1=$(log_bytes)
row "$flood announcements, other locations" "RSS +$((rss1 - rss0)) kB (first +$((rss0 - rss_first))), log +$((log1 - log0)) B" "fd/thr $before > $during > $(counts)"
# ASan's allocator keeps freed memory aside in its own pools: a sanitized
# build gets a wider bound (a release build stays within a few kB).
rss_bound=5120
grep -q __asan_init "$dir/KorvelPcSender" && rss_bound=32768
check "resident size within $rss_bound kB after $flood announcements ($((rss1 - rss0)) kB)" \
  test $((rss1 - rss0)) -lt $rss_bound
check "log under 1 MB larger ($((log1 - log0)) bytes)" test $((log1 - log0)) -lt 1048576
kill "$server_pid" 2>/dev/null || true

echo
printf '| %-44s | %-26s | %-22s |\n' "attack" "result" "open files/threads"
for r in "${rows[@]}"; do echo "$r"; done
echo
check "the sender is still running" kill -0 "$SENDER_PID"
stop_sender "$dir"
check "no sanitizer report" bash -c "! grep -E 'AddressSanitizer|LeakSanitizer|runtime error' '$E2E_TMP/sender.out'"
exit $E2E_FAILED
