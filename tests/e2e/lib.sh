# Shared helpers of the end-to-end tests (sourced).
# KV_SOURCE_DIR, KV_BINARY_DIR and KV_INSTALL_DIR come from ctest.
set -euo pipefail
: "${KV_SOURCE_DIR:=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
: "${KV_INSTALL_DIR:=$KV_SOURCE_DIR/build-test/install}"

E2E_PIDS=()
E2E_TMP=$(mktemp -d /tmp/kv-e2e.XXXXXX)
chmod 700 "$E2E_TMP"

e2e_cleanup() {
  local p
  for p in "${E2E_PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  sleep 0.2
  for p in "${E2E_PIDS[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  rm -rf "$E2E_TMP"
}
trap e2e_cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
pass() { echo "ok: $*"; }

# check <description> <command...>: a check that must succeed; prints
# "ok   - <description>" or "FAIL - <description>" and goes on. A failed
# check sets E2E_FAILED=1; such a script ends with `exit $E2E_FAILED`.
E2E_FAILED=0
check() {
  local what=$1; shift
  if "$@"; then echo "ok   - $what"; else echo "FAIL - $what"; E2E_FAILED=1; fi
}

# Re-runs the calling script inside scripts/isolated unless already inside
# (the run inside makes its own temporary folder; exec skips the EXIT trap).
e2e_isolate() {
  if [ -z "${KV_NS_PC:-}" ]; then
    rm -rf "$E2E_TMP"
    exec "$KV_SOURCE_DIR/scripts/isolated" -- bash "$0" "$@"
  fi
}

# wait_for <seconds> <command...>: polls every 0.1 s until the command succeeds.
wait_for() {
  local t=$1; shift
  local end=$((SECONDS + t))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.1
  done
}

# start_xvfb [WxH]: a private X server; exports DISPLAY.
start_xvfb() {
  local size=${1:-1280x720}
  local fd_file="$E2E_TMP/xvfb.display"
  Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset 3>"$fd_file" 2>/dev/null &
  E2E_PIDS+=($!)
  wait_for 10 test -s "$fd_file" || fail "Xvfb did not start"
  export DISPLAY=":$(cat "$fd_file")"
}

start_tray_host() {
  trayer --edge top --align right --widthtype pixel --width 200 --height 32 >/dev/null 2>&1 &
  E2E_PIDS+=($!)
  wait_for 10 bash -c "xwininfo -root -tree | grep -q '\"panel\"'" || fail "tray host did not start"
}

# install_copy: a private copy of the installation directory (the program
# writes its log and files beside itself). Prints its path.
install_copy() {
  local dir="$E2E_TMP/install"
  mkdir -p "$dir"
  cp -a "$KV_INSTALL_DIR/." "$dir/"
  echo "$dir"
}

# log_text <dir>: the program's log as UTF-8.
log_text() { iconv -f UTF-16LE -t UTF-8 "$1/KorvelPcSender.log" 2>/dev/null | sed '1s/^\xEF\xBB\xBF//'; }
# log_has <dir> <regex>: the log holds a matching line.
log_has() { log_text "$1" | grep -q -- "$2"; }

# start_gmediarender <port> <uuid> <name> [output options...]: a gmediarender
# in "tv" that plays into fake sinks in real time (or into the given
# --gstout-* options); its output goes to $E2E_TMP/gmr-<port>.log.
start_gmediarender() {
  local port=$1 uuid=$2 name=$3
  shift 3
  [ $# -gt 0 ] ||
    set -- --gstout-videopipe 'fakesink sync=true' --gstout-audiopipe 'fakesink sync=true'
  ip netns exec "$KV_NS_TV" gmediarender -I "$KV_TV_IF" -p "$port" -u "$uuid" -f "$name" "$@" \
    >"$E2E_TMP/gmr-$port.log" 2>&1 &
  E2E_PIDS+=($!)
}

# play_test_pattern <WxH> <top>: a moving picture (ffplay) at the left edge,
# <top> pixels down, so that a mirror stream carries real pictures.
play_test_pattern() {
  SDL_AUDIODRIVER=dummy ffplay -loglevel quiet -f lavfi -i "testsrc2=size=$1:rate=25" -noborder \
    -left 0 -top "$2" -an >/dev/null 2>&1 &
  E2E_PIDS+=($!)
}

# stop_server <pid> <stderr file>: an orderly stop of a test server: SIGTERM,
# exit code 0 (every thread joined) and no sanitizer report on its stderr.
stop_server() {
  kill -TERM "$1"
  local rc=0
  wait "$1" || rc=$?
  [ "$rc" = 0 ] || { tail -20 "$2"; fail "server ended with $rc"; }
  ! grep -E "AddressSanitizer|LeakSanitizer|runtime error" "$2" || fail "sanitizer report"
}
