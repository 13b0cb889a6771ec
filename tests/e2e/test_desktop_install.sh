#!/usr/bin/env bash
# The per-user installation on a clean HOME (with a space in its path):
# scripts/install lays out the program, menu entry, icons and file-manager
# entries, all desktop entries validate; the menu entry's Exec line starts the
# program under Xvfb with a tray host (the tray icon is used, no window
# appears); "Start at Login" in the tray menu writes and removes the autostart
# entry; scripts/install --remove leaves the HOME as it was.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/push_lib.sh"
e2e_isolate "$@"

export HOME="$E2E_TMP/home dir"
export XDG_RUNTIME_DIR="$E2E_TMP"
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_STATE_HOME
mkdir -p "$HOME"
before=$(cd "$HOME" && find . | sort)

"$KV_SOURCE_DIR/scripts/install" --from "$KV_INSTALL_DIR" >"$E2E_TMP/install.out" ||
  fail "install: $(cat "$E2E_TMP/install.out")"
echo "files after install:"; (cd "$HOME" && find . -type f -o -type l | sort | sed 's/^/  /')
dest="$HOME/.local/lib/KorvelPcSender"
entry="$HOME/.local/share/applications/KorvelPcSender.desktop"
autostart="$HOME/.config/autostart/KorvelPcSender.desktop"
check "menu entry validates" desktop-file-validate "$entry"
check "help page installed" test -s "$dest/Help.html"
for s in 16 22 24 32 48 64 128 256; do
  check "icon ${s}px" bash -c "file '$HOME/.local/share/icons/hicolor/${s}x${s}/apps/korvelpcsender.png' | grep -q 'PNG image data, $s x $s'"
done
check "scalable icon" test -s "$HOME/.local/share/icons/hicolor/scalable/apps/korvelpcsender.svg"
check "no test tools installed" bash -c "! ls '$dest' | grep -q '^kv_'"

start_xvfb 1280x720
start_tray_host
HOME="$E2E_TMP" start_renderer 49250 0000000000c1 "KV Install TV"  # its caches stay out

# Start as a desktop does: the Exec value unescaped as a string, then split by
# the quoting rules (those of a shell's double quotes), run in Path.
exec_value=$(sed -n 's/^Exec=//p' "$entry" | head -1)
path_value=$(sed -n 's/^Path=//p' "$entry" | head -1 | sed 's/\\\\/\\/g')
eval "set -- $(printf '%s' "$exec_value" | sed 's/\\\\/\\/g')"
[ "$1" = "$dest/KorvelPcSender" ] || fail "Exec names $1"
(cd "$path_value" && exec "$@" >"$E2E_TMP/sender.out" 2>&1) &
SENDER_PID=$!
E2E_PIDS+=($SENDER_PID)
wait_for 30 log_has "$dest" "Install Directory" || fail "start-up: $(cat "$E2E_TMP/sender.out")"
check "per-user install keeps its log beside the program" log_has "$dest" "Start KorvelPcSender"
check "not a system-wide installation" bash -c "! iconv -f UTF-16LE -t UTF-8 '$dest/KorvelPcSender.log' | grep -q System-wide"
wait_for 20 bash -c "xwininfo -root -tree | grep -A8 '\"panel\"' | grep -q '\"KorvelPcSender\"'" || fail "no tray icon"
sleep 4  # past the wait for a tray host
# no_window: no top-level window "KorvelPcSender" is shown (the tray icon's
# window is inside the panel; a balloon is an override-redirect pop-up).
no_window() {
  local w
  for w in $(xwininfo -root -children | awk '/"KorvelPcSender"/ {print $1}'); do
    xwininfo -all -id "$w" | grep -q 'IsViewable' &&
      xwininfo -all -id "$w" | grep -q 'Override Redirect State: no' && return 1
  done
  return 0
}
check "with a tray host no window appears" no_window
check "with a tray host the log names no window" bash -c "! iconv -f UTF-16LE -t UTF-8 '$dest/KorvelPcSender.log' | grep -q 'No tray host'"

# "Start at Login" is the fifth item (after the three renderer sub-menus and
# the settings).
wait_for 20 bash -c "'$dest/KorvelShellCmd' --list | grep -qx 'KV Install TV'" || fail "renderer not found"
icon=$(xwininfo -root -tree | grep -A8 '"panel"' | grep '"KorvelPcSender"' | awk '{print $1}')
eval "$(xdotool getwindowgeometry --shell "$icon")"
toggle_autostart() {
  local before_vis
  before_vis=$(xdotool search --onlyvisible --name '' 2>/dev/null | sort)
  xdotool mousemove $((X + 5)) $((Y + 5)) click 1
  wait_for 10 bash -c "xdotool search --onlyvisible --name '' 2>/dev/null | sort |
    comm -13 <(echo '$before_vis') - | grep -q ." || fail "the menu did not open"
  sleep 0.3
  if [ -n "${KV_SHOT:-}" ]; then
    ffmpeg -loglevel error -y -f x11grab -video_size 1280x720 -i "$DISPLAY" -frames:v 1 "$KV_SHOT" || true
  fi
  xdotool key Down Down Down Down Down Return
}
toggle_autostart
wait_for 10 test -f "$autostart" || fail "no autostart entry: $(log_text "$dest" | tail -3)"
check "autostart entry validates" desktop-file-validate "$autostart"
check "autostart entry starts the same program" \
  bash -c "[ \"\$(grep ^Exec= '$autostart')\" = \"\$(grep ^Exec= '$entry')\" ]"
toggle_autostart
check "Start at Login again switches it off" wait_for 10 bash -c "! test -e '$autostart'"

kill -TERM "$SENDER_PID"
wait_for 15 bash -c "! kill -0 $SENDER_PID" || fail "the program did not end"
rc=0; wait "$SENDER_PID" || rc=$?
check "clean exit" test "$rc" = 0

toggle_on_again() { cp "$entry" "$autostart"; }  # as if left on at removal
mkdir -p "$(dirname "$autostart")" && toggle_on_again
"$KV_SOURCE_DIR/scripts/install" --remove >/dev/null
after=$(cd "$HOME" && find . | sort)
echo "files after remove:"; echo "$after" | sed 's/^/  /'
check "remove leaves nothing behind" test "$before" = "$after"
exit $E2E_FAILED
