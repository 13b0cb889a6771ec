#!/usr/bin/env bash
# A renderer in "tv" that answers SetAVTransportURI with 401 until the
# DIDL-Lite metadata carries the right password (password_renderer.py): the
# "Password Required" dialog opens; a second 401 while it is open opens no
# second one; the typed password goes out scrambled and hex-encoded, the
# push is repeated and plays; later pushes carry it from the start.
# KV_SHOT_DIR, when set, receives a screenshot; KV_DIALOG_TITLE is the
# caption to expect (for a run in another language).
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/push_lib.sh"
e2e_isolate "$@"

start_xvfb 800x600
export XDG_RUNTIME_DIR="$E2E_TMP"
dir=$(install_copy)
cmd="$dir/KorvelShellCmd"
video="$E2E_TMP/locked clip.mp4"
ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25 -t 10 -c:v libx264 -preset ultrafast \
  -pix_fmt yuv420p -y "$video"

attempts="$E2E_TMP/attempts.log"
: >"$attempts"
ip netns exec "$KV_NS_TV" python3 "$(dirname "$0")/password_renderer.py" "$KV_TV_ADDR" 49280 \
  kv1234 "$attempts" >"$E2E_TMP/renderer.out" 2>&1 &
E2E_PIDS+=($!)
start_sender "$dir"
wait_for 20 bash -c "'$cmd' --list | grep -qx 'KV Locked TV'" || fail "renderer not listed: $(cat "$E2E_TMP/renderer.out")"

title=${KV_DIALOG_TITLE:-Password Required}
# Window names are compared here, not by xdotool's regex (which cannot
# match Chinese text without an installed locale).
dialogs() {
  local w
  for w in $(xdotool search --onlyvisible --name . 2>/dev/null | sort -u); do
    [ "$(xdotool getwindowname "$w" 2>/dev/null)" = "$title" ] && echo "$w"
  done
  return 0
}
count() { grep -c "^$1 " "$attempts" || true; }

"$cmd" "KV Locked TV" "$video" || fail "tool exit code $?"
has_dialog() { [ -n "$(dialogs)" ]; }
wait_for 10 has_dialog ||
  fail "no password dialog: $(cat "$attempts"); windows: $(xdotool search --onlyvisible --name . getwindowname %@ 2>&1 | tr "\n" "|")"
[ "$(count 401)" = 1 ] && grep -q "^401 - http://$KV_PC_ADDR:56789/" "$attempts" || fail "attempts: $(cat "$attempts")"
pass "a 401 answer opens the Password Required dialog"

# A second push and 401 while the dialog is open: still one dialog.
"$cmd" "KV Locked TV" "$video" || fail "tool exit code $?"
wait_for 10 bash -c "[ \$(grep -c '^401 ' '$attempts') = 2 ]" || fail "second push: $(cat "$attempts")"
sleep 1
[ "$(dialogs | wc -l)" = 1 ] || fail "$(dialogs | wc -l) password dialogs"
pass "a second 401 while the dialog is open opens no second one"

win=$(dialogs)
xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus --sync "$win"
sleep 0.3
xdotool type --delay 5 "kv1234"
[ -n "${KV_SHOT_DIR:-}" ] && ffmpeg -loglevel error -y -f x11grab -video_size 800x600 -i "$DISPLAY" \
  -frames:v 1 "$KV_SHOT_DIR/password_dialog.png"
xdotool key Return
# The renderer takes only the routine's output as upper-case hexadecimal.
wait_for 10 bash -c "grep -q '^200 ' '$attempts'" || fail "no accepted push: $(cat "$attempts")"
hex=$(awk '/^200 / { print $2; exit }' "$attempts")
[[ "$hex" =~ ^[0-9A-F]{12}$ ]] || fail "password element $hex"
[ "$hex" != "$(printf kv1234 | od -An -tx1 | tr -d ' \n' | tr a-f A-F)" ] || fail "password not scrambled"
wait_for 10 is_state 49280 PLAYING || fail "not playing: $(transport_state 49280)"
[ -z "$(dialogs)" ] || fail "dialog still open"
pass "the password went out scrambled ($hex), the push was repeated and plays"

# The next push carries it from the start.
before=$(count 401)
"$cmd" "KV Locked TV" "$video" || fail "tool exit code $?"
wait_for 10 bash -c "[ \$(grep -c '^200 ' '$attempts') = 2 ]" || fail "third push: $(cat "$attempts")"
[ "$(count 401)" = "$before" ] && [ -z "$(dialogs)" ] || fail "asked again: $(cat "$attempts")"
pass "a later push carries the stored password"

stop_sender "$dir"
pass "sender exits cleanly"
