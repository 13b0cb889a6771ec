#!/usr/bin/env bash
# The Debian package (CPack, from this build): its contents, no lintian
# errors, dependencies apt can satisfy here (a simulation, nothing is
# installed); installed with dpkg into a private root it starts under Xvfb
# with a tray host, keeps its log in $XDG_STATE_HOME/KorvelPcSender and says
# once that it is a system-wide installation; removing it leaves the root
# empty but for dpkg's own files.
source "$(dirname "$0")/lib.sh"
e2e_isolate "$@"  # the program looks for renderers: only in a private network

deb=$(KV_PACKAGE_OUT="$E2E_TMP/package" "$KV_SOURCE_DIR/scripts/package" --build "$KV_BINARY_DIR" | tail -1)
[ -f "$deb" ] || fail "no package: $deb"
echo "package: $deb"
dpkg-deb -c "$deb" | awk '{print $NF}' >"$E2E_TMP/contents"
for f in ./usr/lib/KorvelPcSender/KorvelPcSender ./usr/lib/KorvelPcSender/Help.html \
  ./usr/lib/KorvelPcSender/system-install ./usr/lib/KorvelPcSender/KorvelShellRegister \
  ./usr/share/applications/KorvelPcSender.desktop ./usr/share/doc/korvelpcsender/copyright \
  ./usr/share/icons/hicolor/48x48/apps/korvelpcsender.png \
  ./usr/share/icons/hicolor/scalable/apps/korvelpcsender.svg; do
  check "package holds $f" grep -qx -- "$f" "$E2E_TMP/contents"
done
check "no test tools in the package" bash -c "! grep -q '/kv_' '$E2E_TMP/contents'"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
check "shared-library dependencies declared" bash -c "grep -q 'libqt6widgets6' <<<'$depends' && grep -q 'libupnp' <<<'$depends'"
if command -v lintian >/dev/null; then
  lintian --fail-on error --suppress-tags no-manual-page "$deb" >"$E2E_TMP/lintian" 2>&1
  check "lintian finds no errors" bash -c "! grep -q '^E:' '$E2E_TMP/lintian'"
  sed 's/^/  lintian: /' "$E2E_TMP/lintian" | head -20
fi
check "apt can satisfy the dependencies" bash -c "apt-get install -s -qq '$deb' >'$E2E_TMP/apt' 2>&1"

root="$E2E_TMP/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
# The private root has no libraries: dependencies are checked above instead.
dpkg --root="$root" --force-depends --force-script-chrootless --log=/dev/null -i "$deb" \
  >"$E2E_TMP/dpkg" 2>&1 || fail "dpkg: $(cat "$E2E_TMP/dpkg")"
prog="$root/usr/lib/KorvelPcSender"
check "desktop entry of the package validates" desktop-file-validate "$root/usr/share/applications/KorvelPcSender.desktop"

start_xvfb 1280x720
start_tray_host
export HOME="$E2E_TMP/home" XDG_STATE_HOME="$E2E_TMP/state" XDG_RUNTIME_DIR="$E2E_TMP"
mkdir -p "$HOME"
state="$XDG_STATE_HOME/KorvelPcSender"
(cd "$prog" && exec ./KorvelPcSender >"$E2E_TMP/sender.out" 2>&1) &
pid=$!
E2E_PIDS+=($pid)
wait_for 30 log_has "$state" "Install Directory" || fail "start-up: $(tail -5 "$E2E_TMP/sender.out")"
check "the log is in XDG_STATE_HOME" test -s "$state/KorvelPcSender.log"
check "nothing is written into the program directory" bash -c "! ls '$prog' | grep -q '\.log$'"
check "system-wide installation said once" bash -c "[ \"\$(iconv -f UTF-16LE -t UTF-8 '$state/KorvelPcSender.log' | grep -c 'System-wide installation.*self-update are off')\" = 1 ]"
check "the state directory is private" bash -c "[ \"\$(stat -c %a '$state')\" = 700 ]"
kill -TERM "$pid"
wait_for 15 bash -c "! kill -0 $pid" || fail "the program did not end"
rc=0; wait "$pid" || rc=$?
check "clean exit" test "$rc" = 0

dpkg --root="$root" --force-script-chrootless --log=/dev/null -r korvelpcsender >"$E2E_TMP/dpkg" 2>&1 ||
  fail "dpkg -r: $(cat "$E2E_TMP/dpkg")"
left=$(cd "$root" && find . ! -path './var/lib/dpkg*' ! -path './var/lib' ! -path './var' ! -path . | sort)
echo "left in the root after removal: ${left:-nothing}"
check "removal leaves nothing behind" test -z "$left"
exit $E2E_FAILED
