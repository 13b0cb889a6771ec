# A headless Wayland desktop for tests and benchmarks (sourced after lib.sh):
# sway on the CPU renderer, PipeWire with WirePlumber, xdg-desktop-portal
# and the wlroots portal backend (see portal_wlr.sh), all on a private
# session bus and runtime folder under $E2E_TMP.

# The patched wlroots portal backend, built once per build folder (it needs
# Debian's source package, so call this before the network is shut off).
build_portal_wlr() {
  "$KV_SOURCE_DIR/tests/e2e/portal_wlr.sh" "${KV_BINARY_DIR:?}/portal-wlr" >/dev/null ||
    fail "the wlroots portal backend could not be built"
}

# start_session_bus: a private session bus; exports DBUS_SESSION_BUS_ADDRESS.
start_session_bus() {
  dbus-daemon --session --nofork --print-address=3 3>"$E2E_TMP/bus" 2>>"$E2E_TMP/dbus.log" &
  E2E_PIDS+=($!)
  wait_for 10 test -s "$E2E_TMP/bus" || fail "no session bus"
  export DBUS_SESSION_BUS_ADDRESS=$(head -1 "$E2E_TMP/bus")
}

# bus_has_name <name>: the session bus has an owner for <name>.
bus_has_name() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.ListNames | grep -q "\"$1\""
}

# start_wayland_desktop <sway config file>: everything above, with sway
# reading the given configuration (its output is HEADLESS-1). Exports
# XDG_RUNTIME_DIR, WAYLAND_DISPLAY, SWAYSOCK, XDG_CURRENT_DESKTOP and
# XDG_SESSION_TYPE; logs go to $E2E_TMP/<program>.log.
start_wayland_desktop() {
  local conf=$1 w=$E2E_TMP
  export XDG_RUNTIME_DIR=$w/run HOME=$w/home XDG_CONFIG_HOME=$w/config
  mkdir -p -m 700 "$XDG_RUNTIME_DIR" "$HOME" "$XDG_CONFIG_HOME"
  unset DISPLAY WAYLAND_DISPLAY
  [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ -s "$w/bus" ] || start_session_bus
  pipewire >>"$w/pipewire.log" 2>&1 &
  E2E_PIDS+=($!)
  wait_for 10 test -S "$XDG_RUNTIME_DIR/pipewire-0" || fail "PipeWire did not start"
  # Without the session manager the portal's stream is never linked.
  wireplumber >>"$w/wireplumber.log" 2>&1 &
  E2E_PIDS+=($!)
  # sway refuses to run as root; a user namespace makes it someone else.
  WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
    unshare --user --map-user=5000 --map-group=5000 sway -c "$conf" >"$w/sway.log" 2>&1 &
  E2E_PIDS+=($!)
  wait_for 15 bash -c "ls '$XDG_RUNTIME_DIR' | grep -q '^wayland-[0-9]*$'" ||
    fail "sway did not start: $(tail -5 "$w/sway.log")"
  export WAYLAND_DISPLAY=$(ls "$XDG_RUNTIME_DIR" | grep '^wayland-[0-9]*$' | head -1)
  wait_for 10 bash -c "ls '$XDG_RUNTIME_DIR'/sway-ipc.*.sock" || fail "no sway IPC socket"
  export SWAYSOCK=$(ls "$XDG_RUNTIME_DIR"/sway-ipc.*.sock | head -1)
  export XDG_CURRENT_DESKTOP=sway XDG_SESSION_TYPE=wayland

  # No chooser (the one headless output); grants are kept until revoked, so
  # restore tokens are handed out.
  printf '[screencast]\nchooser_type=none\noutput_name=HEADLESS-1\n' >"$w/xdpw.conf"
  XDPW_PERSIST_MODE=permanent "$KV_BINARY_DIR/portal-wlr/xdg-desktop-portal-wlr" -l DEBUG \
    -c "$w/xdpw.conf" >>"$w/xdg-desktop-portal-wlr.log" 2>&1 &
  E2E_PIDS+=($!)
  wait_for 15 bus_has_name org.freedesktop.impl.portal.desktop.wlr ||
    fail "portal backend did not start: $(tail -5 "$w/xdg-desktop-portal-wlr.log")"
  mkdir -p "$w/portals"
  printf '[portal]\nDBusName=org.freedesktop.impl.portal.desktop.wlr\nInterfaces=org.freedesktop.impl.portal.ScreenCast;\nUseIn=sway;\n' \
    >"$w/portals/wlr.portal"
  XDG_DESKTOP_PORTAL_DIR=$w/portals /usr/libexec/xdg-desktop-portal -r >>"$w/xdg-desktop-portal.log" 2>&1 &
  E2E_PIDS+=($!)
  wait_for 15 bus_has_name org.freedesktop.portal.Desktop || fail "xdg-desktop-portal did not start"
}
