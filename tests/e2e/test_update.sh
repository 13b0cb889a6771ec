#!/usr/bin/env bash
# Self-update end to end, over http and over https with a test CA: nginx in
# "tv" serves the update configuration and a 7z package made here with 7zz
# (this build's KorvelPcUpdate, a marker file, a sub-folder and a
# "KorvelShellPick.new"). A partial download of 1000 bytes resumes with a
# Range request, the offer dialog shows, OK ends the sender cleanly, the
# updater unpacks the package over the installation and deletes it, the new
# sender starts from the same folder and installs the ".new" file.
source "$(dirname "$0")/lib.sh"
e2e_isolate "$@"

start_xvfb 1280x720
start_tray_host
export XDG_RUNTIME_DIR="$E2E_TMP"
export HOME="$E2E_TMP/home" XDG_DATA_HOME="$E2E_TMP/home/.local/share"
mkdir -p "$HOME"

own=1.0.0_R160101_B0001
newer=1.0.0_R160201_B0001
pkg_name=KorvelPcSender_R160201.7z

# The package.
src="$E2E_TMP/pkgsrc"
mkdir -p "$src/sub/deeper"
cp "$KV_INSTALL_DIR/KorvelPcUpdate" "$src/"
echo "release $newer" >"$src/marker.txt"
echo "inside a folder" >"$src/sub/deeper/inner.txt"
{ cat "$KV_INSTALL_DIR/KorvelShellPick"; echo "# delivered by $newer"; } >"$src/KorvelShellPick.new"
chmod 755 "$src/KorvelShellPick.new"
www="$E2E_TMP/www"
mkdir -p "$www/kps_TeKavo"
(cd "$src" && 7zz a -bd -bso0 -bsp0 "$www/kps_TeKavo/$pkg_name" . >/dev/null) || fail "7zz failed"
pkg="$www/kps_TeKavo/$pkg_name"
size=$(stat -c %s "$pkg")
md5=$(md5sum "$pkg" | cut -d' ' -f1)
write_config() { # version
  printf '%s\r\n%s\r\n%s\r\n%s\r\n%s\r\n%s\r\n%s\r\n' "OYD:JjFtucmt|WU:qmc74o3177qj9l7h" "$1" \
    "$pkg_name" "$size" "$md5" "更快的屏幕镜像" "Faster screen mirroring" >"$www/kps_TeKavo/config"
}

# A test CA and a certificate for the host name "tv".
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=KV test CA" \
  -keyout "$E2E_TMP/ca.key" -out "$E2E_TMP/ca.pem" 2>/dev/null || fail "openssl CA"
openssl req -newkey rsa:2048 -nodes -subj "/CN=tv" -keyout "$E2E_TMP/tv.key" \
  -out "$E2E_TMP/tv.csr" 2>/dev/null || fail "openssl request"
printf 'subjectAltName=DNS:tv\n' >"$E2E_TMP/san.ext"
openssl x509 -req -in "$E2E_TMP/tv.csr" -CA "$E2E_TMP/ca.pem" -CAkey "$E2E_TMP/ca.key" \
  -CAcreateserial -days 2 -extfile "$E2E_TMP/san.ext" -out "$E2E_TMP/tv.pem" 2>/dev/null ||
  fail "openssl certificate"

ngx="$E2E_TMP/nginx"
mkdir -p "$ngx"
cat >"$ngx/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1;
pid $ngx/nginx.pid; error_log $ngx/error.log;
events { worker_connections 64; }
http {
  log_format t '\$scheme \$request_uri \$status "\$http_range" "\$http_user_agent"';
  access_log $ngx/access.log t;
  client_body_temp_path $ngx/b; proxy_temp_path $ngx/p; fastcgi_temp_path $ngx/f;
  uwsgi_temp_path $ngx/u; scgi_temp_path $ngx/s;
  server {
    listen $KV_TV_ADDR:8080;
    listen $KV_TV_ADDR:8443 ssl;
    ssl_certificate $E2E_TMP/tv.pem; ssl_certificate_key $E2E_TMP/tv.key;
    root $www;
  }
}
CONF
ip netns exec "$KV_NS_TV" nginx -c "$ngx/nginx.conf" -p "$ngx" &
E2E_PIDS+=($!)
wait_for 10 curl -sf -o /dev/null "http://tv:8080/kps_TeKavo/$pkg_name" || fail "nginx did not start"

# sender_pid <dir>: the pid of a KorvelPcSender running from <dir>.
sender_pid() {
  local p
  for p in $(pgrep -x KorvelPcSender); do
    [ "$(readlink "/proc/$p/exe")" = "$1/KorvelPcSender" ] && { echo "$p"; return 0; }
  done
  return 1
}

find_dialog() { xdotool search --onlyvisible --name '^Upgrade KorvelPcSender$' 2>/dev/null | grep -m1 .; }

# new_log <dir>: the log is a new sender's (started, not exited).
new_log() { log_has "$1" "Start KorvelPcSender" && ! log_has "$1" "KorvelPcSender exited"; }

update_round() { # scheme port [extra env...]
  local scheme=$1 port=$2
  shift 2
  local dir
  dir="$E2E_TMP/install-$scheme"
  mkdir -p "$dir"
  cp -a "$KV_INSTALL_DIR/." "$dir/"
  rm -f "$dir/KorvelPcSender.log"
  write_config "$newer"
  : >"$ngx/access.log"
  local shell_before
  shell_before=$(md5sum <"$dir/KorvelShellPick")
  head -c 1000 "$pkg" >"$dir/$pkg_name.part"

  cd "$dir"
  env KV_UPDATE_ENDPOINT="$scheme://tv:$port/kps" "$@" ./KorvelPcSender >"$E2E_TMP/$scheme.out" 2>&1 &
  local app=$!
  E2E_PIDS+=($app)
  local win
  # Polled: a search fails when another window (a balloon) closes meanwhile.
  wait_for 60 find_dialog ||
    fail "$scheme: no offer dialog: $(log_text "$dir"; cat "$ngx/access.log" "$E2E_TMP/$scheme.out")"
  grep -q "^$scheme /kps_TeKavo/$pkg_name 206 \"bytes=1000-\" \"KorvelPcSender/$own\"" "$ngx/access.log" ||
    fail "$scheme: no resumed download: $(cat "$ngx/access.log")"
  win=$(find_dialog)
  pass "$scheme: partial package resumed with Range: bytes=1000-"
  cmp -s "$dir/$pkg_name" "$pkg" || fail "$scheme: package not complete"
  [ ! -e "$dir/$pkg_name.part" ] || fail "$scheme: .part left"
  sleep 0.5
  ffmpeg -loglevel error -y -f x11grab -video_size 1280x720 -i "$DISPLAY" -frames:v 1 \
    "$E2E_TMP/dialog-$scheme.png" || true
  [ -z "${KV_SHOT_DIR:-}" ] || cp "$E2E_TMP/dialog-$scheme.png" "$KV_SHOT_DIR/" || true
  pass "$scheme: offer dialog shown"

  # The installed release is now the newest: the restarted sender finds
  # nothing to do.
  write_config "$own"
  local t0 t1
  t0=$(date +%s.%N)
  xdotool windowfocus --sync "$win" key Return
  local rc=0
  wait $app || rc=$?
  [ "$rc" = 0 ] || fail "$scheme: sender exit code $rc: $(tail -20 "$E2E_TMP/$scheme.out")"
  ! grep -E "AddressSanitizer|LeakSanitizer|runtime error" "$E2E_TMP/$scheme.out" ||
    fail "$scheme: sanitizer report"
  pass "$scheme: OK ended the sender cleanly"

  # The old sender's log ends with its exit line; the new one starts afresh.
  log_text "$dir" | grep -q "KorvelPcSender exited" || fail "$scheme: no orderly shutdown"
  wait_for 30 new_log "$dir" ||
    fail "$scheme: no new sender: $(cat "$E2E_TMP/$scheme.out")"
  t1=$(date +%s.%N)
  local new
  new=$(sender_pid "$dir") || fail "$scheme: no sender running from $dir"
  echo "measure: $scheme: OK to the new sender's start line: $(echo "$t1 - $t0" | bc) s"
  grep -q "sender $app ended" "$E2E_TMP/$scheme.out" || fail "$scheme: updater did not end the sender"
  grep -q "Everything is Ok" "$E2E_TMP/$scheme.out" || fail "$scheme: unpacking failed"
  [ "$(cat "$dir/marker.txt")" = "release $newer" ] || fail "$scheme: marker not unpacked"
  [ "$(cat "$dir/sub/deeper/inner.txt")" = "inside a folder" ] || fail "$scheme: sub-folder not unpacked"
  [ ! -e "$dir/$pkg_name" ] || fail "$scheme: package not deleted"
  pass "$scheme: package unpacked over the installation and deleted; new sender $new runs"

  wait_for 20 log_has "$dir" "Install Directory" || fail "$scheme: new sender start-up"
  [ ! -e "$dir/KorvelShellPick.new" ] || fail "$scheme: .new not installed"
  [ "$(md5sum <"$dir/KorvelShellPick")" != "$shell_before" ] || fail "$scheme: KorvelShellPick unchanged"
  cmp -s "$dir/KorvelShellPick" "$src/KorvelShellPick.new" || fail "$scheme: KorvelShellPick content"
  wait_for 10 test -L "$XDG_DATA_HOME/nautilus/scripts/Stream to TV (KorvelPcSender)" ||
    fail "$scheme: integration not registered"
  pass "$scheme: next start installed KorvelShellPick.new and registered it"

  kill -TERM "$new"
  wait_for 15 bash -c "! kill -0 $new 2>/dev/null" || fail "$scheme: new sender did not end"
  rm -rf "$XDG_DATA_HOME"
  cd "$E2E_TMP"
}

# Without a package the updater does nothing at all.
rc=0
"$KV_INSTALL_DIR/KorvelPcUpdate" >"$E2E_TMP/empty.out" 2>&1 || rc=$?
[ "$rc" = 0 ] && [ ! -s "$E2E_TMP/empty.out" ] || fail "updater without a package: $rc $(cat "$E2E_TMP/empty.out")"
pass "updater with an empty command line exits 0 at once"

update_round http 8080
update_round https 8443 KV_UPDATE_CA="$E2E_TMP/ca.pem"

# A package that is not there (here: a quoted path, taken as given): the
# updater still restarts the sender and exits 0.
dir="$E2E_TMP/install-https"
cd "$dir"
rm -f KorvelPcSender.log
rc=0
./KorvelPcUpdate "\"$dir/$pkg_name\"" >"$E2E_TMP/missing.out" 2>&1 || rc=$?
[ "$rc" = 0 ] || fail "updater with a missing package: exit code $rc"
grep -q "can not open input file" "$E2E_TMP/missing.out" || fail "no message: $(cat "$E2E_TMP/missing.out")"
wait_for 30 new_log "$dir" || fail "sender not restarted after a missing package"
new=$(sender_pid "$dir") || fail "no sender running from $dir"
kill -TERM "$new"
wait_for 15 bash -c "! kill -0 $new 2>/dev/null" || fail "restarted sender did not end"
pass "missing package: the updater restarts the sender and exits 0"
