#!/usr/bin/env bash
# The program's desktop-portal client against a stand-in portal on a private
# session bus (no desktop here offers RemoteDesktop): the calls it makes and
# their arguments when RemoteDesktop is there (one session for screen and
# input, the restore token on SelectDevices, pointer and key events on the
# granted stream), when only ScreenCast is (the token on SelectSources,
# remote control said to be unavailable once), and when the user refuses.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/wayland_lib.sh"
PROBE=${KV_BINARY_DIR:?}/tests/portal_probe
start_session_bus

# run_case <name> [VAR=value...]: the stand-in with those settings, then the
# probe; leaves $E2E_TMP/<name>.calls (handle tokens masked) and .out.
run_case() {
  local name=$1; shift
  env "$@" /usr/bin/python3 "$KV_SOURCE_DIR/tests/e2e/fake_portal.py" "$E2E_TMP/$name.raw" \
    >"$E2E_TMP/$name.fake" 2>&1 &
  local fake=$!
  E2E_PIDS+=("$fake")
  wait_for 10 bus_has_name org.freedesktop.portal.Desktop || fail "$name: the stand-in did not start"
  timeout 60 "$PROBE" kept-token >"$E2E_TMP/$name.out" 2>&1 || fail "$name: probe failed"
  kill "$fake"; wait "$fake" 2>/dev/null || true
  wait_for 10 bash -c "! dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.ListNames | grep -q org.freedesktop.portal.Desktop"
  sed -E "s/'kv[0-9]+_[0-9]+'/T/g" "$E2E_TMP/$name.raw" >"$E2E_TMP/$name.calls"
}
same() { diff -u "$2" - <<<"$1" >&2; }

run_case remote
check "with RemoteDesktop: one session for screen and input, the kept token on SelectDevices, events on the stream" \
  same "RemoteDesktop.CreateSession {'handle_token': T, 'session_handle_token': T}
RemoteDesktop.SelectDevices {'handle_token': T, 'persist_mode': 2, 'restore_token': 'kept-token', 'types': 3}
ScreenCast.SelectSources {'cursor_mode': 2, 'handle_token': T, 'multiple': False, 'types': 1}
RemoteDesktop.Start 
ScreenCast.OpenPipeWireRemote 
NotifyPointerMotionAbsolute 77 10.0 20.0
NotifyPointerMotion 1.0 -1.0
NotifyPointerButton 272 1
NotifyPointerButton 272 0
NotifyKeyboardKeysym 97 1
NotifyKeyboardKeysym 97 0
Session.Close " "$E2E_TMP/remote.calls"
check "with RemoteDesktop: the grant, its stream and new token come back" \
  bash -c "grep -qx outcome=0 '$E2E_TMP/remote.out' && grep -qx node=77 '$E2E_TMP/remote.out' &&
           grep -qx size=640x360 '$E2E_TMP/remote.out' && grep -qx token=fresh-token '$E2E_TMP/remote.out' &&
           grep -qx input_ok=1 '$E2E_TMP/remote.out' && grep -qx access_after_stop=0 '$E2E_TMP/remote.out'"

run_case screen FAKE_PORTAL_NO_RD=1
check "without RemoteDesktop: a screen-cast session keeps the token itself, no input is sent" \
  same "ScreenCast.CreateSession {'handle_token': T, 'session_handle_token': T}
ScreenCast.SelectSources {'cursor_mode': 2, 'handle_token': T, 'multiple': False, 'persist_mode': 2, 'restore_token': 'kept-token', 'types': 1}
ScreenCast.Start 
ScreenCast.OpenPipeWireRemote 
Session.Close " "$E2E_TMP/screen.calls"
check "without RemoteDesktop: remote control is said to be unavailable once" \
  bash -c "grep -qx outcome=0 '$E2E_TMP/screen.out' && grep -qx input_ok=0 '$E2E_TMP/screen.out' &&
           grep -qx unavailable=1 '$E2E_TMP/screen.out'"

run_case refused FAKE_PORTAL_START=1
check "a refusal is reported as such and the session is closed" \
  bash -c "grep -qx outcome=2 '$E2E_TMP/refused.out' && grep -qx 'Session.Close ' '$E2E_TMP/refused.calls' &&
           grep -qx input_ok=0 '$E2E_TMP/refused.out' && grep -qx unavailable=0 '$E2E_TMP/refused.out' &&
           ! grep -q OpenPipeWireRemote '$E2E_TMP/refused.calls'"
exit "$E2E_FAILED"
