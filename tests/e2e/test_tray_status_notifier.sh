#!/usr/bin/env bash
# A StatusNotifier tray (KDE, Ubuntu's AppIndicator) on a private D-Bus
# session: Debian's status-notifier-watcher with a host registered. The
# program registers its tray item there and opens no window of its own.
source "$(dirname "$0")/lib.sh"
e2e_isolate "$@"
if [ -z "${KV_IN_DBUS_SESSION:-}" ]; then
  rm -rf "$E2E_TMP"
  KV_IN_DBUS_SESSION=1 exec dbus-run-session -- bash "$0" "$@"
fi
command -v status-notifier-watcher >/dev/null || fail "status-notifier-watcher is missing (scripts/deps --test)"

watcher() {
  dbus-send --session --print-reply --dest=org.kde.StatusNotifierWatcher /StatusNotifierWatcher "$@"
}
prop() { watcher org.freedesktop.DBus.Properties.Get string:org.kde.StatusNotifierWatcher "string:$1"; }

start_xvfb 1280x720
export XDG_RUNTIME_DIR="$E2E_TMP" HOME="$E2E_TMP"
status-notifier-watcher >"$E2E_TMP/watcher.log" 2>&1 &
E2E_PIDS+=($!)
wait_for 10 prop IsStatusNotifierHostRegistered || fail "the watcher did not start"
watcher org.kde.StatusNotifierWatcher.RegisterStatusNotifierHost string:org.kde.StatusNotifierHost-kvtest >/dev/null
prop IsStatusNotifierHostRegistered | grep -q 'boolean true' || fail "no host registered"

dir=$(install_copy)
(cd "$dir" && exec ./KorvelPcSender >"$E2E_TMP/sender.out" 2>&1) &
pid=$!
E2E_PIDS+=($pid)
wait_for 30 log_has "$dir" "Install Directory" || fail "start-up: $(tail -5 "$E2E_TMP/sender.out")"
check "the tray item is registered with the watcher" \
  wait_for 10 bash -c "dbus-send --session --print-reply --dest=org.kde.StatusNotifierWatcher /StatusNotifierWatcher org.freedesktop.DBus.Properties.Get string:org.kde.StatusNotifierWatcher string:RegisteredStatusNotifierItems | grep -q string"
sleep 4  # past the wait for a tray host
check "no no-tray log line" bash -c "! iconv -f UTF-16LE -t UTF-8 '$dir/KorvelPcSender.log' | grep -q 'No tray host'"
check "no window of its own" bash -c "! xdotool search --onlyvisible --name '^KorvelPcSender\$' | grep -q ."
kill -TERM "$pid"
wait_for 15 bash -c "! kill -0 $pid" || fail "the program did not end"
rc=0; wait "$pid" || rc=$?
check "clean exit" test "$rc" = 0
[ "$rc" = 0 ] || grep -A8 "leak of" "$E2E_TMP/sender.out" | head -40
exit $E2E_FAILED
