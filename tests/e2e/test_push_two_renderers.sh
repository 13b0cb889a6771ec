#!/usr/bin/env bash
# Two renderer implementations side by side in "tv": a TeKavo gmediarender and
# Rygel's playbin renderer with a Chinese name, plus a TeKavo renderer that
# accepts connections and never answers. On both real renderers a video and
# a picture reach PLAYING, and a new push to a renderer that is playing
# switches it (the mirroring stream then a file on gmediarender; a video, a
# picture and a video again on Rygel). The mirroring push goes by each
# renderer's sink protocol list: FLV to gmediarender, MPEG-TS to Rygel (which
# takes no FLV). A renderer that never answers does not hold up a push to
# another one. Prints the push-to-PLAYING times.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/push_lib.sh"
e2e_isolate "$@"

start_xvfb 640x480
play_test_pattern 640x480 0
export XDG_RUNTIME_DIR="$E2E_TMP"
dir=$(install_copy)
cmd="$dir/KorvelShellCmd"

media="$E2E_TMP/media"
mkdir -p "$media"
ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=300 -t 30 \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -y "$media/film.mp4"
ffmpeg -v error -f lavfi -i testsrc=size=1280x720 -frames:v 1 -y "$media/photo.jpg"
enc_film=_66_00_69_00_6C_00_6D_00.mp4
enc_photo=_70_00_68_00_6F_00_74_00_6F_00.jpg

GMR=49250 RYGEL=49400 SILENT=49500
zh_name="客厅电视"
start_gmediarender $GMR "$KV_TV_UUID_PREFIX-0000000000d1" "KV Strict TV" \
  --gstout-videopipe 'fakesink sync=true' --gstout-audiopipe 'fakesink sync=true' \
  --logfile "$E2E_TMP/gmr.trace"
start_rygel $RYGEL 0000000000d2 "$zh_name"
ip netns exec "$KV_NS_TV" python3 "$(dirname "$0")/silent_renderer.py" "$KV_TV_ADDR" $SILENT \
  "KV Silent TV" "$E2E_TMP/silent.count" >"$E2E_TMP/silent.log" 2>&1 &
E2E_PIDS+=($!)
start_sender "$dir"
listed() { "$cmd" --list | grep -qx "$1"; }
for n in "KV Strict TV" "$zh_name" "KV Silent TV"; do
  wait_for 30 listed "$n" || fail "$n not listed: $("$cmd" --list 2>&1)"
done
pass "gmediarender, Rygel (Chinese name) and the silent renderer are listed"

OPENS_EXTRA=1
# timed <renderer port> <sender port> <want uri> <label> <command...>
timed() {
  local rport=$1 sport=$2 label=$4
  WANT_URI=$3
  shift 4
  push_and_time "$rport" "$sport" "$@" ||
    fail "$label: $(transport_state "$rport") $(current_uri "$rport"); $(log_text "$dir" | tail -5)
$(grep -E 'AVTransportURI: |TransportState:|rror' "$E2E_TMP/gmr.trace" | tail -3)
$(grep -v "^Checking" "$E2E_TMP/rygel-$RYGEL.log" | tail -12; kill -0 "$RYGEL_PID" || echo "Rygel ended")"
  echo "measure: $label: command -> first request ${FIRST_MS} ms, first request -> PLAYING ${PLAYING_MS} ms, total $((FIRST_MS + PLAYING_MS)) ms"
}
ends_with() { [[ $1 == *"$2" ]]; }
mirror_streams() { ss -Htn state established "( sport = :55550 )" dst "$KV_TV_ADDR" | grep -c .; }

flv_uri=plimmirror-760ba1810b647cb0.flv ts_uri=plimmirror-760ba1810b647cb0.ts
# gmediarender: the mirroring stream (FLV), then a file on the same renderer.
timed $GMR 55550 $flv_uri "gmediarender mirroring (FLV)" "$cmd" --mirror "KV Strict TV"
check "gmediarender got the FLV address" ends_with "$(current_uri $GMR)" .flv
timed $GMR 56789 $enc_film "gmediarender video after mirroring" "$cmd" "KV Strict TV" "$media/film.mp4"
wait_for 5 test "$(mirror_streams)" = 0 || fail "gmediarender still reads the mirroring stream"
pass "a file pushed to gmediarender while it mirrors replaces the mirroring stream"
# gmediarender shows a picture as one frame and stops at once, so its own
# log tells that it went to PLAYING with the picture.
gmr_played() {
  awk -v u="$2" '/AVTransportURI: http/ { seen = index($0, u) > 0; played = 0 }
    seen && /TransportState: PLAYING/ { played = 1 } END { exit !played }' "$E2E_TMP/gmr.trace"
}
PLAYING_CHECK=gmr_played
timed $GMR 56789 $enc_photo "gmediarender picture after video" "$cmd" "KV Strict TV" "$media/photo.jpg"
unset PLAYING_CHECK
timed $GMR 55550 $flv_uri "gmediarender mirroring after picture" "$cmd" --mirror "KV Strict TV"
pass "gmediarender switches between mirroring, video and picture"

# Rygel: a video, a picture over it, the video again.
timed $RYGEL 56789 $enc_film "Rygel video" "$cmd" "$zh_name" "$media/film.mp4"
wait_for 5 bash -c "! ss -Htn state established '( sport = :55550 )' dst $KV_TV_ADDR | grep -q ." ||
  fail "gmediarender was not stopped"
timed $RYGEL 56789 $enc_photo "Rygel picture after video" "$cmd" "$zh_name" "$media/photo.jpg"
timed $RYGEL 56789 $enc_film "Rygel video after picture" "$cmd" "$zh_name" "$media/film.mp4"
pass "Rygel plays a video and a picture and switches between them"
# The sender's own mirroring push: Rygel's sink list has MPEG-TS but no FLV.
timed $RYGEL 55550 $ts_uri "Rygel mirroring (MPEG-TS)" "$cmd" --mirror "$zh_name"
check "Rygel got the MPEG-TS address" ends_with "$(current_uri $RYGEL)" .ts
# By its sink list, not by a retry after a refused FLV push.
first_form_taken() { ! log_text "$dir" | grep -q "SetAVTransportURI refused by $1"; }
check "Rygel was sent MPEG-TS first" first_form_taken "$zh_name"

# A renderer that never answers: a push to it, then one to gmediarender (after
# the push lock's own 500 ms) is not held up by the first renderer's answer.
timed $GMR 56789 $enc_film "gmediarender video (baseline)" "$cmd" "KV Strict TV" "$media/film.mp4"
base=$FIRST_MS
"$cmd" "KV Silent TV" "$media/film.mp4"
wait_for 5 test -s "$E2E_TMP/silent.count" || fail "the silent renderer got no connection"
sleep 0.6
PLAYING_CHECK=gmr_played
timed $GMR 56789 $enc_photo "gmediarender picture while another renderer hangs" \
  "$cmd" "KV Strict TV" "$media/photo.jpg"
unset PLAYING_CHECK
echo "measure: push to gmediarender with a hanging renderer: first request after $FIRST_MS ms" \
  "(baseline $base ms, difference $((FIRST_MS - base)) ms)"
# A shared queue would wait for the hanging answer (10 s and more).
check "the hanging renderer does not hold up gmediarender" test "$FIRST_MS" -lt $((base + 1000))


stop_sender "$dir"
pass "sender exits cleanly"
exit $E2E_FAILED
