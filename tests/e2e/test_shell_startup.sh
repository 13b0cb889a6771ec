#!/usr/bin/env bash
# The sender starts under a virtual screen with a tray host: its start-up log
# lines in order, the helper call, the tray icon with its first balloon and
# menu, a refused second instance, and a clean exit on SIGTERM.
source "$(dirname "$0")/lib.sh"
e2e_isolate "$@"

start_xvfb 1280x720
start_tray_host
dir=$(install_copy)
export XDG_RUNTIME_DIR="$E2E_TMP"

# A firewall helper that records its argument and would hang: it must be
# ended after 3 s and start-up must go on.
cat >"$dir/KV_FWAS" <<'SH'
#!/bin/sh
echo "$1" > fwas.arg
echo $$ > fwas.pid
exec sleep 60
SH
chmod +x "$dir/KV_FWAS"

cd "$dir"
./KorvelPcSender >"$E2E_TMP/first.out" 2>&1 &
app=$!
E2E_PIDS+=($app)
wait_for 30 log_has "$dir" "Install Directory" || fail "start-up did not finish: $(log_text "$dir")"

# Main-thread lines in order.
expected=("Start KorvelPcSender 1.0.0_R160101_B0001" "CodePage: " "langID: " "SystemVersion: 12"
  "ScreenScale\[1\]: X=" "VAC Check result is \(0, 0\)" "Install Directory : $dir")
n=0
while IFS= read -r line; do
  [ $n -lt ${#expected[@]} ] || break
  if [[ "$line" =~ ^[A-Z][a-z]{2},\ [0-9]{2}\ [A-Z][a-z]{2}\ [0-9]{4}\ [0-9:]{8}\ \[0\]${expected[$n]} ]]; then
    n=$((n + 1))
  fi
done < <(log_text "$dir")
[ $n -eq ${#expected[@]} ] || fail "log lines out of order (matched $n): $(log_text "$dir")"
pass "start-up log in order"

[ "$(cat fwas.arg)" = "KorvelPcSender" ] || fail "firewall helper argument: $(cat fwas.arg 2>&1)"
kill -0 "$(cat fwas.pid)" 2>/dev/null && fail "firewall helper left running"
pass "firewall helper called with the program name and ended"

# Tray icon docked into the tray host, first balloon shown.
wait_for 10 bash -c "xwininfo -root -tree | grep -A8 '\"panel\"' | grep -q '\"KorvelPcSender\"'" ||
  fail "tray icon not docked: $(xwininfo -root -tree)"
pass "tray icon docked"
balloon=$(xwininfo -root -tree | grep '"KorvelPcSender": ("KorvelPcSender"' | grep -v '22x\|1x1' | head -1)
[ -n "$balloon" ] || fail "no balloon window"
pass "first balloon shown"

# A second instance is refused with exit code 0 while the first runs on.
(./KorvelPcSender >"$E2E_TMP/second.out" 2>&1; echo $? >"$E2E_TMP/second.rc") &
box=$(xdotool search --sync --onlyvisible --name '^KorvelPcSender$' | tail -1)
wait_for 10 grep -q "Program already started" "$E2E_TMP/second.out" || fail "no refusal text"
# The refusal box can be dismissed.
wait_for 10 bash -c "xdotool windowfocus --sync $box key Return; test -s $E2E_TMP/second.rc" ||
  fail "second instance did not end"
[ "$(cat "$E2E_TMP/second.rc")" = 0 ] || fail "second instance exit code $(cat "$E2E_TMP/second.rc")"
kill -0 $app || fail "first instance died"
[ "$(grep -c 'Start KorvelPcSender' <(log_text "$dir"))" = 1 ] || fail "second instance wrote the log"
pass "second instance refused with exit code 0"

# A refused instance whose box is open still ends on SIGTERM.
./KorvelPcSender >"$E2E_TMP/refused.out" 2>&1 &
third=$!
wait_for 10 grep -q "Program already started" "$E2E_TMP/refused.out" || fail "no refusal text"
kill -TERM $third
# (a child that ended is a zombie until waited for: check its state)
wait_for 5 bash -c "ps -o stat= -p $third | grep -qv '^Z' && exit 1 || exit 0" ||
  fail "refused instance ignored SIGTERM"
kill -0 $app || fail "first instance died"
pass "refused instance ends on SIGTERM"

# Any click on the icon opens the menu; Up wraps to "Exit", which ends the program.
icon=$(xwininfo -root -tree | grep -A8 '"panel"' | grep '"KorvelPcSender"' | awk '{print $1}')
eval "$(xdotool getwindowgeometry --shell "$icon")"
xdotool mousemove $((X + 5)) $((Y + 5)) click 3
wait_for 10 bash -c "xwininfo -root -tree | grep -q 'KorvelPcSender.*QMenu\|\"KorvelPcSender\": ()  *[0-9]*x[0-9]*+[0-9]*+[0-9]* *+[0-9]*+[0-9]*$'" || true
sleep 0.5
shot="$E2E_TMP/menu.png"
ffmpeg -loglevel error -y -f x11grab -video_size 1280x720 -i "$DISPLAY" -frames:v 1 "$shot" || true
xdotool key Up Return
wait_for 15 bash -c "! kill -0 $app" || fail "Exit from the menu did not end the program"
wait $app || fail "exit code $?"
log_text "$dir" | grep -q "KorvelPcSender exited" || fail "no shutdown"
pass "menu Exit ends the program"

# Started again from another directory that holds a KV_FWAS of its own:
# the program runs only the one of its own directory. SIGTERM runs the same
# shutdown, exit code 0, nothing left.
rm -f KorvelPcSender.log fwas.arg
elsewhere="$E2E_TMP/elsewhere"
mkdir -p "$elsewhere"
printf '#!/bin/sh\ntouch "%s/stranger-ran"\n' "$E2E_TMP" >"$elsewhere/KV_FWAS"
chmod +x "$elsewhere/KV_FWAS"
cd "$elsewhere"
"$dir/KorvelPcSender" >"$E2E_TMP/third.out" 2>&1 &
app=$!
E2E_PIDS+=($app)
wait_for 30 log_has "$dir" "Install Directory : $dir" || fail "restart failed"
[ ! -e "$E2E_TMP/stranger-ran" ] || fail "the KV_FWAS of the current directory ran"
[ "$(cat "$dir/fwas.arg" 2>&1)" = "KorvelPcSender" ] || fail "the program's own helper did not run"
pass "only the program directory's helper runs"
kill -TERM $app
wait_for 15 bash -c "! kill -0 $app" || fail "SIGTERM did not end the program"
wait $app || fail "exit code $? after SIGTERM"
log_text "$dir" | grep -q "KorvelPcSender exited" || fail "no shutdown on SIGTERM"
# (only this test's network namespace: parallel tests run senders of their own)
for p in $(ip netns pids "$KV_NS_PC"); do
  [ "$(cat /proc/$p/comm 2>/dev/null)" = KorvelPcSender ] && fail "a sender process is left: $p"
done
pass "SIGTERM ends the program cleanly"
