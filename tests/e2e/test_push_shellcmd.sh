#!/usr/bin/env bash
# KorvelShellCmd against the running sender, with two TeKavo gmediarenders
# in "tv": the renderer list, a video file push (its name needs escaping in
# the metadata) that the renderer fetches from the media file server and
# plays, the mirroring stream played as live FLV, a push to the second
# renderer that stops the first, and requests that must push nothing.
# Prints the time from each command to the renderer's first request, and
# from there to PLAYING.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/push_lib.sh"
e2e_isolate "$@"

start_xvfb 640x480
# Moving content, so the mirror stream carries real pictures.
play_test_pattern 640x480 0
export XDG_RUNTIME_DIR="$E2E_TMP"
dir=$(install_copy)
cmd="$dir/KorvelShellCmd"
[ -x "$cmd" ] || fail "no KorvelShellCmd in the installation"

media="$E2E_TMP/媒体 files"
mkdir -p "$media"
video="$media/Tom & Jerry <1>.mp4"
ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=300 -t 30 \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -y "$video"
echo "not media" >"$media/notes.txt"

start_renderer 49210 0000000000a1 "KV TV One"
start_renderer 49220 0000000000a2 "KV TV Two"
start_sender "$dir"

# The renderer name list through the tool.
wait_for 20 bash -c "'$cmd' --list | grep -qx 'KV TV One' && '$cmd' --list | grep -qx 'KV TV Two'" ||
  fail "renderers not listed: $("$cmd" --list 2>&1)"
pass "--list prints both renderers"

# Requests that push nothing: unknown renderer, unsupported type, a relative
# path sent raw, a malformed request; the sender keeps serving.
rc=0
out=$("$cmd" "KV No Such TV" "$video" 2>&1) || rc=$?
[ "$rc" = 2 ] && grep -q "no such renderer: KV No Such TV" <<<"$out" && grep -qx "  KV TV One" <<<"$out" &&
  grep -qx "  KV TV Two" <<<"$out" || fail "unknown renderer: exit $rc, $out"
pass "an unknown renderer name: exit code 2, no such renderer, the known names"
"$cmd" "KV TV One" "$media/notes.txt" || fail "tool exit code $?"
printf 'K\0V\0' | timeout 5 bash -c "cat >/dev/tcp/127.0.0.1/45679" || true
python3 - <<'PY'
import socket
for req in ["KV TV One**relative/a.mp4", "**/a.mp4", "KV TV One/a.mp4", "KV No Such TV**/tmp/a.mp4"]:
    s = socket.create_connection(("127.0.0.1", 45679), 3)
    s.sendall(req.encode("utf-16-le"))
    s.close()
PY
sleep 1.5
[ -z "$(current_uri 49210)" ] || fail "dropped requests set a URI on TV One: $(current_uri 49210)"
is_state 49210 STOPPED || fail "dropped requests changed TV One: $(transport_state 49210)"
connected 56789 && fail "the renderer fetched something after dropped requests"
pass "malformed, unknown and unsupported requests push nothing"
"$cmd" "KV TV One" "$E2E_TMP/missing.mp4" 2>/dev/null && fail "tool accepted a missing file"
pass "tool refuses a missing file"

OPENS_EXTRA=1  # the tool's own connection to the shell channel

# Mirroring: TV One opens the mirror URL and plays the live FLV stream.
WANT_URI=plimmirror
push_and_time 49210 55550 "$cmd" --mirror "KV TV One" ||
  fail "mirroring: $(transport_state 49210) $(current_uri 49210); $(log_text "$dir" | tail -5)"
echo "measure: mirroring: command -> first request ${FIRST_MS} ms, first request -> PLAYING ${PLAYING_MS} ms"
[ "$(current_uri 49210)" = "http://$KV_PC_ADDR:55550/plimmirror-760ba1810b647cb0.flv" ] ||
  fail "mirror URI $(current_uri 49210)"
sleep 3
is_state 49210 PLAYING || fail "mirroring stopped after 3 s: $(transport_state 49210)"
acked=$(ss -Htni state established "( sport = :55550 )" dst "$KV_TV_ADDR" |
  grep -o 'bytes_acked:[0-9]*' | cut -d: -f2 | sort -n | tail -1)
[ "${acked:-0}" -gt 100000 ] || fail "the mirror stream carried ${acked:-0} bytes in 3 s"
echo "measure: mirror stream bytes received by the renderer in about 3 s: $acked"
pass "\\ScreenMirroring\$ makes TV One play the live FLV stream"

# A video file (its name needs escaping in the metadata) to TV Two: fetched
# from the media file server and played; TV One stops.
enc=_54_00_6F_00_6D_00_20_00_26_00_20_00_4A_00_65_00_72_00_72_00_79_00_20_00_3C_00_31_00_3E_00.mp4
WANT_URI=$enc
push_and_time 49220 56789 "$cmd" "KV TV Two" "$video" ||
  fail "video push: $(transport_state 49220) $(current_uri 49220); $(log_text "$dir" | tail -5)"
echo "measure: file push: command -> first request ${FIRST_MS} ms, first request -> PLAYING ${PLAYING_MS} ms"
[ "$(current_uri 49220)" = "http://$KV_PC_ADDR:56789/$enc" ] || fail "pushed URI $(current_uri 49220)"
log_has "$dir" "http://$KV_PC_ADDR:56789/Tom & Jerry <1>.mp4" || fail "no log line of the push"
pass "video pushed by KorvelShellCmd plays on TV Two"
wait_for 5 is_state 49210 STOPPED || fail "TV One still $(transport_state 49210)"
pass "the push to TV Two stopped TV One"

# Back to TV One with the file: TV Two stops.
push_and_time 49210 56789 "$cmd" "KV TV One" "$video" || fail "TV One did not play: $(transport_state 49210)"
echo "measure: file push to the other renderer: command -> first request ${FIRST_MS} ms, first request -> PLAYING ${PLAYING_MS} ms"
wait_for 5 is_state 49220 STOPPED || fail "TV Two still $(transport_state 49220)"
pass "a push to TV One plays there and stops TV Two"

# The file-manager integration: registered for a user, its Nautilus script
# (no chooser program here: the first renderer) streams the selected file
# to a renderer that was stopped from its own side.
XDG_DATA_HOME="$E2E_TMP/data" "$dir/KorvelShellRegister" || fail "register"
script="$E2E_TMP/data/nautilus/scripts/Stream to TV (KorvelPcSender)"
menu="$E2E_TMP/data/kio/servicemenus/KorvelShellMenu.desktop"
[ -x "$script" ] && grep -q "^Exec=\"$dir/KorvelShellPick\" --mirror %f$" "$menu" ||
  fail "integration files: $(ls -R "$E2E_TMP/data")"
first=$("$cmd" --list | head -1)
port=49210; [ "$first" = "KV TV Two" ] && port=49220
curl -s -m 3 -H 'SOAPACTION: "urn:schemas-upnp-org:service:AVTransport:1#Stop"' \
  -H 'Content-Type: text/xml; charset="utf-8"' \
  -d '<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><u:Stop xmlns:u="urn:schemas-upnp-org:service:AVTransport:1"><InstanceID>0</InstanceID></u:Stop></s:Body></s:Envelope>' \
  "http://$KV_TV_ADDR:49210/upnp/control/rendertransport1" >/dev/null
wait_for 5 is_state 49210 STOPPED || fail "TV One did not stop"
NAUTILUS_SCRIPT_SELECTED_FILE_PATHS="$video" "$script" || fail "Nautilus script exit code $?"
wait_for 10 is_state "$port" PLAYING || fail "$first is $(transport_state "$port") after the script"
pass "Nautilus script streams the selected file to $first"
XDG_DATA_HOME="$E2E_TMP/data" "$dir/KorvelShellRegister" remove
[ ! -e "$script" ] && [ ! -e "$menu" ] || fail "integration not removed"
pass "integration registered and removed"

stop_sender "$dir"
log_has "$dir" "KorvelPcSender exited" || fail "no orderly exit"
pass "sender exits cleanly"
