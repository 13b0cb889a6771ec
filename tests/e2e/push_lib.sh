# Helpers of the push end-to-end tests (sourced after lib.sh, inside
# scripts/isolated): TeKavo renderers in "tv", their transport state over
# SOAP, and the moments renderers connect to the sender's servers.

KV_TV_UUID_PREFIX=5c1e07a2-9b4d-e3f1-7a08

# start_renderer <port> <uuid tail (12 hex)> <name>: a gmediarender in "tv"
# that plays in real time into fake sinks.
start_renderer() { start_gmediarender "$1" "$KV_TV_UUID_PREFIX-$2" "$3"; }

# soap <port> <action> <result element>: one AVTransport action of the
# renderer on <port>, printing the element's text.
soap() {
  local svc="urn:schemas-upnp-org:service:AVTransport:1"
  [ -d "$E2E_TMP/rygel-$1" ] && svc="urn:schemas-upnp-org:service:AVTransport:2"
  local body="<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:$2 xmlns:u=\"$svc\"><InstanceID>0</InstanceID></u:$2></s:Body></s:Envelope>"
  curl -s -m 3 -H 'Content-Type: text/xml; charset="utf-8"' \
    -H "SOAPACTION: \"$svc#$2\"" -d "$body" \
    "$(control_url "$1")" |
    sed -n "s|.*<$3>\([^<]*\)</$3>.*|\1|p"
}
# control_url <port>: the AVTransport control URL of the renderer on <port>
# (Rygel's from its description, else gmediarender's).
control_url() {
  if [ -d "$E2E_TMP/rygel-$1" ]; then rygel_control "$1"
  else echo "http://$KV_TV_ADDR:$1/upnp/control/rendertransport1"; fi
}
transport_state() { soap "$1" GetTransportInfo CurrentTransportState; }
current_uri() { soap "$1" GetMediaInfo CurrentURI | sed 's/&amp;/\&/g'; }
is_state() { [ "$(transport_state "$1")" = "$2" ]; }

now() { date +%s.%N; }
# ms <from> <to>: milliseconds between two `now` values.
ms() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%d", (b - a) * 1000 }'; }

# connections <local port>: the connections from the "tv" address to that
# port of the sender, open or just closed, one "local peer" pair a line.
connections() { ss -Htn state all "( sport = :$1 )" dst "$KV_TV_ADDR" | awk '{print $(NF-1), $NF}' | sort; }
connected() { connections "$1" | grep -q .; }
# mark_connections <local port>: remembers the present ones; new_connection
# <local port> then succeeds once another one appears.
# A short connection can come and go between two looks, so the namespace's
# count of accepted connections counts too ($OPENS_EXTRA of them are the
# command's own, e.g. the shell channel request).
mark_connections() {
  connections "$1" >"$E2E_TMP/conn-$1.before"
  passive_opens >"$E2E_TMP/opens.before"
}
new_connection() {
  connections "$1" | comm -13 "$E2E_TMP/conn-$1.before" - | grep -q . ||
    [ "$(passive_opens)" -gt $(($(cat "$E2E_TMP/opens.before") + ${OPENS_EXTRA:-0})) ]
}
passive_opens() { awk '/^Tcp:/ { if (seen) { print $7; exit } seen = 1 }' /proc/net/snmp; }

# push_and_time <renderer port> <sender port> <command...>: runs the command
# (a push) and waits for the renderer's first new connection to <sender
# port> and then for PLAYING with a URI containing $WANT_URI; sets FIRST_MS
# (command -> first request) and PLAYING_MS (first request -> PLAYING).
# PLAYING_CHECK names another check of PLAYING (arguments: port, URI part).
push_and_time() {
  local rport=$1 sport=$2 t0 t1 t2
  shift 2
  mark_connections "$sport"
  t0=$(now)
  "$@" || return 1
  wait_for_fast 15 new_connection "$sport" || return 1
  t1=$(now)
  wait_for_fast 20 "${PLAYING_CHECK:-playing_uri}" "$rport" "$WANT_URI" || return 1
  t2=$(now)
  FIRST_MS=$(ms "$t0" "$t1")
  PLAYING_MS=$(ms "$t1" "$t2")
}
playing_uri() { is_state "$1" PLAYING && [[ "$(current_uri "$1")" == *"$2"* ]]; }

# wait_for_fast <seconds> <command...>: like wait_for, polling every 20 ms.
wait_for_fast() {
  local t=$1; shift
  local end=$((SECONDS + t))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.02
  done
}

# start_sender <install copy>: the sender under the current DISPLAY, its
# start-up finished.
start_sender() {
  (cd "$1" && exec ./KorvelPcSender >"$E2E_TMP/sender.out" 2>&1) &
  SENDER_PID=$!
  E2E_PIDS+=($SENDER_PID)
  wait_for 30 log_has "$1" "Install Directory" || fail "sender start-up: $(log_text "$1")
$(grep -m1 -A25 'ERROR' "$E2E_TMP/sender.out")"
}

# stop_sender <install copy>: SIGTERM, clean exit.
stop_sender() {
  kill -TERM "$SENDER_PID"
  wait_for 15 bash -c "! kill -0 $SENDER_PID" || fail "sender did not end"
  local rc=0
  wait "$SENDER_PID" || rc=$?
  [ $rc -eq 0 ] || fail "sender exit code $rc: $(grep -A40 -m3 'ERROR\|runtime error' "$E2E_TMP/sender.out")"
}

# start_rygel <port> <uuid tail (12 hex)> <name>: Rygel's playbin renderer in
# "tv" with a home of its own, only the Playbin plugin, on the veth. Rygel
# makes up its UDN at first start and writes it into the description under
# ~/.config/Rygel/; the first start only writes that file, which then gets
# the TeKavo UDN, and the second start serves it. Sets RYGEL_PID; output in
# $E2E_TMP/rygel-<port>.log.
start_rygel() {
  local port=$1 udn="$KV_TV_UUID_PREFIX-$2" name=$3 home="$E2E_TMP/rygel-$1" f pid
  mkdir -p "$home/.config"
  cat >"$home/.config/rygel.conf" <<CONF
[general]
ipv6=false
enable-transcoding=false
media-engine=librygel-media-engine-gst.so
interface=$KV_TV_IF
port=$port
log-level=*:3
acl-fallback-policy=true
[Renderer]
image-timeout=60
[Playbin]
enabled=true
title=$name
CONF
  # Playbin's automatic sinks are ranked so that it picks GStreamer's fake
  # video and audio sinks (both keep the clock, as a television does): with the
  # X video sink on Xvfb, Rygel crashed now and then when it switched from a
  # picture to a video. The private PulseAudio stays as a fallback sink;
  # playbin without any working audio sink crashes Rygel when it switches.
  ip netns exec "$KV_NS_TV" env HOME="$home" XDG_RUNTIME_DIR="$home" \
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --disable-shm=yes \
    --load=module-null-sink --load="module-native-protocol-unix" >"$E2E_TMP/rygel-pulse-$port.log" 2>&1 &
  E2E_PIDS+=($!)
  wait_for 10 test -S "$home/pulse/native" || fail "Rygel's PulseAudio did not start"
  local -a run=(ip netns exec "$KV_NS_TV" env HOME="$home"
    XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" XDG_DATA_HOME="$home/.local"
    XDG_RUNTIME_DIR="$home" DBUS_SESSION_BUS_ADDRESS=disabled:
    GST_PLUGIN_FEATURE_RANK=fakevideosink:MAX,fakeaudiosink:MAX rygel -p "$port"
    -d MediaExport -d Tracker -d Tracker3 -d LMS -d GstLaunch -d External -d MPRIS -d Ruih)
  "${run[@]}" >"$E2E_TMP/rygel-$port.log" 2>&1 &
  pid=$!
  wait_for 20 bash -c "ls '$home/.config/Rygel/'Playbin*.xml" || fail "Rygel wrote no description"
  sleep 0.5
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  for f in "$home/.config/Rygel/"Playbin*.xml; do
    sed -i "s|<UDN>uuid:[^<]*</UDN>|<UDN>uuid:$udn</UDN>|" "$f"
  done
  "${run[@]}" >>"$E2E_TMP/rygel-$port.log" 2>&1 &
  RYGEL_PID=$!
  E2E_PIDS+=($RYGEL_PID)
}

# Rygel's AVTransport control URL (from its description).
rygel_control() {
  local home="$E2E_TMP/rygel-$1"
  echo "http://$KV_TV_ADDR:$1/$(grep -o '<controlURL>[^<]*AVTransport[^<]*</controlURL>' \
    "$home/.config/Rygel/Playbin.xml" | sed 's|</\?controlURL>||g; s|^/||')"
}
