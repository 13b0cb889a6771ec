#!/usr/bin/env bash
# The FLV mirror stream in players nobody here wrote, with their default
# options: ffplay and mpv show a picture soon after opening (the stream must
# not leave them probing for seconds), decoded colours of a test pattern match
# the screen's in decoders that read the stream's colour description, and the
# picture shows at the screen's 16:9 shape.
source "$(dirname "$0")/lib.sh"
e2e_isolate "$@"

SERVER=${KV_BINARY_DIR:?}/tests/mirror_test_server
work=$E2E_TMP
start_xvfb 1280x720

# Vertical stripes 32 pixels wide: yellow ffff00 and the blue 306090.
python3 -c '
rows = ["  0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00"] * 64
print("#define s_width 64\n#define s_height 64\nstatic unsigned char s_bits[] = {\n%s };" % ",\n".join(rows))' >"$work/stripes.xbm"
xsetroot -bitmap "$work/stripes.xbm" -fg '#ffff00' -bg '#306090'

"$SERVER" --port 55550 --setting 1 --log-dir "$work/" >"$work/server.out" 2>"$work/server.err" &
server=$!
E2E_PIDS+=("$server")
wait_for 10 grep -q listening "$work/server.out" || fail "server did not start"
URL=http://127.0.0.1:$(sed -n 's/^listening //p' "$work/server.out")/plimmirror-760ba1810b647cb0.flv

# Seconds since $1 (a date +%s.%N value).
since() { echo "$(date +%s.%N) - $1" | bc; }
# The probe of a stream that keeps players waiting for a track it never sends
# ends after 5 s of stream; a stream without that fault shows its first
# picture as soon as the players' frame-rate probe has seen its pictures
# (40 at the setting's 20 per second). The bound is loose on purpose: this
# tests the 5 s probe, not speed under load.
LIMIT=3.5
within() { [ "$(echo "$1 < $LIMIT" | bc)" = 1 ]; }

# ffplay: the time until its first picture passes its filter graph.
t0=$(date +%s.%N)
SDL_AUDIODRIVER=dummy ffplay -hide_banner -loglevel info -vf showinfo "$URL" 2>"$work/ffplay.log" &
ffplay=$!
E2E_PIDS+=("$ffplay")
wait_for 15 grep -q "n: *0 " "$work/ffplay.log" || { tail -5 "$work/ffplay.log"; fail "ffplay showed nothing"; }
t_ffplay=$(since "$t0")
kill "$ffplay"; wait "$ffplay" 2>/dev/null || true
grep -q "max_analyze_duration" "$work/ffplay.log" && fail "ffplay probed to its analyse limit"
echo "ffplay first picture after ${t_ffplay}s"
check "ffplay shows a picture within ${LIMIT}s (${t_ffplay}s)" within "$t_ffplay"

# mpv: one picture to its image output, then it ends by itself.
t0=$(date +%s.%N)
timeout 20 mpv --no-config --ao=null --vo=image --vo-image-format=png --vo-image-outdir="$work/mpv" \
  --frames=1 "$URL" >"$work/mpv.log" 2>&1 || { tail -5 "$work/mpv.log"; fail "mpv"; }
t_mpv=$(since "$t0")
echo "mpv first picture after ${t_mpv}s"
check "mpv shows a picture within ${LIMIT}s (${t_mpv}s)" within "$t_mpv"

# Colour of the middle of stripe n (0: yellow, 1: blue, ...) in a picture W
# pixels wide; the stripes keep their width horizontally at 1280.
rgb_at() {
  ffmpeg -v error -i "$1" -f rawvideo -pix_fmt rgb24 - | python3 -c '
import sys
w, x, y = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
d = sys.stdin.buffer.read()
o = (y * w + x) * 3
print("%02x%02x%02x" % (d[o], d[o + 1], d[o + 2]))' "$2" "$3" "$4"
}
near() {  # near RRGGBB RRGGBB: every channel within 4
  python3 -c '
import sys
a, b = bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2])
sys.exit(0 if all(abs(x - y) <= 4 for x, y in zip(a, b)) else 1)' "$1" "$2"
}
mpv_png=$(ls "$work"/mpv/*.png | head -1)
read -r mw mh <<<"$(ffprobe -v error -show_entries stream=width,height -of csv=p=0 "$mpv_png" | tr , ' ')"
# mpv scales to the display shape: 1280x704 with 44:45 samples is 1280x720.
check "mpv picture has the screen's shape (${mw}x${mh})" test "$mw $mh" = "1280 720"
for x in 16 336 656 976; do
  c=$(rgb_at "$mpv_png" "$mw" "$x" 360)
  check "mpv: yellow at x=$x ($c)" near "$c" ffff00
  c=$(rgb_at "$mpv_png" "$mw" $((x + 32)) 360)
  check "mpv: 306090 at x=$((x + 32)) ($c)" near "$c" 306090
done

# The same stream as MPEG-TS: mpv shows it with its defaults, in the same
# colours and shape, and the answer carries the DLNA lines when asked.
TS_URL=${URL%.flv}.ts
t0=$(date +%s.%N)
timeout 20 mpv --no-config --ao=null --vo=image --vo-image-format=png --vo-image-outdir="$work/mpv-ts" \
  --frames=1 "$TS_URL" >"$work/mpv-ts.log" 2>&1 || { tail -5 "$work/mpv-ts.log"; fail "mpv (TS)"; }
t_ts=$(since "$t0")
echo "mpv first picture of the TS stream after ${t_ts}s"
check "mpv shows a TS picture within ${LIMIT}s (${t_ts}s)" within "$t_ts"
ts_png=$(ls "$work"/mpv-ts/*.png | head -1)
read -r tw th <<<"$(ffprobe -v error -show_entries stream=width,height -of csv=p=0 "$ts_png" | tr , ' ')"
check "mpv TS picture has the screen's shape (${tw}x${th})" test "$tw $th" = "1280 720"
c=$(rgb_at "$ts_png" "$tw" 16 360)
check "mpv TS: yellow ($c)" near "$c" ffff00
c=$(rgb_at "$ts_png" "$tw" 48 360)
check "mpv TS: 306090 ($c)" near "$c" 306090
curl -s -m 3 -o /dev/null -D "$work/ts.head" -H 'getcontentFeatures.dlna.org: 1' "$TS_URL" || true
check "TS answer is video/mpeg" grep -qi '^Content-Type: video/mpeg' "$work/ts.head"
check "TS answer has no length" bash -c "! grep -qi '^Content-Length' '$work/ts.head'"
check "TS answer names its DLNA profile" \
  grep -q '^contentFeatures.dlna.org: DLNA.ORG_PN=AVC_TS_MP_HD_AAC_MULT5_ISO;DLNA.ORG_OP=00;' "$work/ts.head"
# (libavformat reads a live transport stream for its whole analyse time.)
probe_ts=$(timeout 30 ffprobe -v error -analyzeduration 1000000 \
  -show_entries stream=codec_name,color_space,sample_aspect_ratio -of default=nw=1 "$TS_URL") ||
  fail "ffprobe of the TS stream ended with $?"
for want in codec_name=h264 color_space=bt709 sample_aspect_ratio=44:45; do
  check "ffprobe TS: $want" grep -qx "$want" <<<"$probe_ts"
done

# ffmpeg converting with the matrix the stream describes.
timeout 20 ffmpeg -v error -i "$URL" -frames:v 5 -vf "scale=out_color_matrix=bt709" -update 1 -y \
  "$work/ffmpeg.png" || fail "ffmpeg decode"
c=$(rgb_at "$work/ffmpeg.png" 1280 16 352)
check "ffmpeg: yellow ($c)" near "$c" ffff00
c=$(rgb_at "$work/ffmpeg.png" 1280 48 352)
check "ffmpeg: 306090 ($c)" near "$c" 306090

# The stream's own description: BT.709, limited range, 16:9 within 0.5 %.
probe=$(timeout 20 ffprobe -v error -select_streams v:0 -show_entries \
  stream=width,height,sample_aspect_ratio,color_space,color_primaries,color_transfer,color_range \
  -of default=nw=1 "$URL")
for want in color_space=bt709 color_primaries=bt709 color_transfer=bt709 color_range=tv; do
  check "ffprobe: $want" grep -qx "$want" <<<"$probe"
done
w=$(sed -n 's/^width=//p' <<<"$probe"); h=$(sed -n 's/^height=//p' <<<"$probe")
sar=$(sed -n 's/^sample_aspect_ratio=//p' <<<"$probe")
aspect_ok() {
  python3 -c '
import sys
w, h, (n, d) = int(sys.argv[1]), int(sys.argv[2]), map(int, sys.argv[3].split(":"))
sys.exit(0 if abs(w * n / (h * d) / (16 / 9) - 1) < 0.005 else 1)' "$w" "$h" "$sar"
}
check "display aspect of ${w}x${h} at $sar is 16:9" aspect_ok

stop_server "$server" "$work/server.err"
exit $E2E_FAILED
