#!/usr/bin/env bash
# The mirror stream as MPEG-TS on a renderer that takes no FLV: Rygel's
# playbin renderer, given the ".ts" address with the metadata a push sends,
# reaches PLAYING and keeps reading the stream. (Until the push asks the
# renderer which form it takes, the sender itself still pushes FLV.)
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/push_lib.sh"
e2e_isolate "$@"

start_xvfb 640x480
SERVER=${KV_BINARY_DIR:?}/tests/mirror_test_server
"$SERVER" --port 55550 --setting 3 --allow "$KV_TV_ADDR" --log-dir "$E2E_TMP/" \
  >"$E2E_TMP/server.out" 2>"$E2E_TMP/server.err" &
server=$!
E2E_PIDS+=($server)
wait_for 10 grep -q listening "$E2E_TMP/server.out" || fail "server did not start"

RYGEL=49400
start_rygel $RYGEL 0000000000d2 "KV Rygel"
wait_for 30 is_state $RYGEL NO_MEDIA_PRESENT || fail "Rygel does not answer: $(tail -5 "$E2E_TMP/rygel-$RYGEL.log")"

# avt <action> <arguments after InstanceID>: one AVTransport action; prints
# the answer.
avt() {
  local svc="urn:schemas-upnp-org:service:AVTransport:2"
  curl -s -m 5 -H 'Content-Type: text/xml; charset="utf-8"' -H "SOAPACTION: \"$svc#$1\"" \
    -d "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:$1 xmlns:u=\"$svc\"><InstanceID>0</InstanceID>$2</u:$1></s:Body></s:Envelope>" \
    "$(rygel_control $RYGEL)"
}
url="http://$KV_PC_ADDR:55550/plimmirror-760ba1810b647cb0.ts"
info="http-get:*:video/mpeg:DLNA.ORG_PN=AVC_TS_MP_HD_AAC_MULT5_ISO;DLNA.ORG_OP=00;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=0D700000000000000000000000000000"
didl="<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\"><item id=\"1\" parentID=\"-1\" restricted=\"false\"><upnp:class>object.item.videoItem.movie</upnp:class><dc:title>KorvelMirroring</dc:title><res protocolInfo=\"$info\">$url</res></item></DIDL-Lite>"
esc=$(sed 's/&/\&amp;/g; s/</\&lt;/g; s/>/\&gt;/g; s/"/\&quot;/g' <<<"$didl")
answer=$(avt SetAVTransportURI "<CurrentURI>$url</CurrentURI><CurrentURIMetaData>$esc</CurrentURIMetaData>")
grep -q "SetAVTransportURIResponse" <<<"$answer" || fail "Rygel refused the TS address: $answer"
pass "Rygel takes the TS address"
avt Play "<Speed>1</Speed>" >/dev/null
reading() { ss -Htn state established "( sport = :55550 )" dst "$KV_TV_ADDR" | grep -q .; }
wait_for 20 is_state $RYGEL PLAYING || fail "Rygel does not play: $(transport_state $RYGEL); $(tail -8 "$E2E_TMP/rygel-$RYGEL.log")"
wait_for 10 reading || fail "Rygel does not read the stream"
pass "Rygel plays the TS mirror stream"
sleep 3
check "Rygel still plays after 3 s" is_state $RYGEL PLAYING
check "and still reads the stream" reading
exit $E2E_FAILED
