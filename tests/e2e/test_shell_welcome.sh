#!/usr/bin/env bash
# The welcome pictures: shown once after installation (closing the window
# deletes them), never when the first picture of the list is missing.
source "$(dirname "$0")/lib.sh"
e2e_isolate "$@"

start_xvfb 1280x720
dir=$(install_copy)
export XDG_RUNTIME_DIR="$E2E_TMP"
cd "$dir"
picture() { ffmpeg -loglevel error -y -f lavfi -i "color=c=$2:s=320x200" -frames:v 1 "$1"; }

run_until_started() {
  rm -f KorvelPcSender.log
  ./KorvelPcSender >"$E2E_TMP/out" 2>&1 &
  app=$!
  E2E_PIDS+=($app)
}
stop_app() {
  kill -TERM $app
  wait_for 15 bash -c "! kill -0 $app" || fail "no exit"
  wait $app || fail "exit code $?"
}

# Only the second picture: no welcome window.
picture welcome2_en.jpg blue
run_until_started
wait_for 30 log_has "$dir" "Install Directory" || fail "start-up stopped without the first picture"
[ -f welcome2_en.jpg ] || fail "a picture was deleted without being shown"
stop_app
pass "no welcome window without the first picture"

# Both pictures: the window holds the start-up until it is closed, then the
# pictures are gone.
picture welcome1_en.jpg red
run_until_started
win=$(xdotool search --sync --onlyvisible --name '^Welcome using KorvelPcSender$' | head -1)
sleep 1
log_has "$dir" "Install Directory" && fail "start-up did not wait for the welcome window"
xdotool windowfocus --sync "$win" key Escape
wait_for 30 log_has "$dir" "Install Directory" || fail "start-up did not go on after the welcome"
[ ! -e welcome1_en.jpg ] && [ ! -e welcome2_en.jpg ] || fail "pictures left after the welcome"
stop_app
pass "welcome shown once, pictures deleted"
