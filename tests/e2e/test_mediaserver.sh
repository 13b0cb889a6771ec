#!/usr/bin/env bash
# End to end: the media file server runs alone in the "pc" namespace; curl,
# ffprobe, ffmpeg and ffplay in the "tv" namespace download, probe, seek in and
# play files through it, as a renderer would.
source "$(dirname "$0")/lib.sh"
bin=${KV_BINARY_DIR:-$KV_SOURCE_DIR/build}/tests/mediaserver_serve
[ -x "$bin" ] || { echo "missing $bin" >&2; exit 1; }
e2e_isolate "$@"

# --- inside the "pc" namespace from here on ---
work=$E2E_TMP
tv() { ip netns exec "$KV_NS_TV" "$@"; }

# The media URL name: "_XX" for each byte of the UTF-16LE stem, then the extension.
media_url_name() {
  local name=$1 stem ext=
  stem=${name%.*}
  [ "$stem" != "$name" ] && ext=.${name##*.}
  printf '%s' "$stem" | iconv -f UTF-8 -t UTF-16LE | od -An -v -tx1 |
    tr -s ' \n' ' ' | tr a-f A-F | sed 's/^ //; s/ $//; s/ /_/g; s/^/_/' | tr -d '\n'
  printf '%s' "$ext"
}

media=$work/媒体
mkdir -p "$media"
video="测试 视频.mp4"
# moov at the end: a reader has to seek with ranges before it can play.
ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440 \
  -t 6 -c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac -shortest "$media/$video"
cp "$media/$video" "$media/Movie (2).MP4"
printf 'private\n' >"$media/id_rsa"
printf 'private\n' >"$media/.secret.mp4"
truncate -s 5G "$media/big.mkv"
printf 'MARK' | dd of="$media/big.mkv" bs=1 seek=$((9 * (1 << 29))) conv=notrunc status=none

port=56789
"$bin" --port "$port" "$media/$video" >"$work/server.out" &
server_pid=$!
E2E_PIDS+=($server_pid)
for _ in $(seq 50); do grep -q '^port' "$work/server.out" 2>/dev/null && break; sleep 0.1; done
grep -q "^port $port" "$work/server.out"

base="http://$KV_PC_ADDR:$port"
url="$base/$(media_url_name "$video")"
size=$(stat -c %s "$media/$video")

# curl: download, range, HEAD, substitute, error page, > 4 GiB.
tv curl -sS -o "$work/got.mp4" "$url"
check "curl downloads the file with a Chinese name" cmp -s "$work/got.mp4" "$media/$video"
tv curl -sS -r 1000-1999 -o "$work/range" "$url"
check "curl range 1000-1999" cmp -s "$work/range" <(tail -c +1001 "$media/$video" | head -c 1000)
tv curl -sS -r -100 -o "$work/suffix" "$url"
check "curl suffix range -100: the last 100 bytes" cmp -s "$work/suffix" <(tail -c 100 "$media/$video")
code=$(tv curl -sS -r 0-0 -o "$work/first" -w '%{http_code}' "$url")
check "curl range 0-0: one byte" test "$code $(stat -c %s "$work/first")" = "206 1"
code=$(tv curl -sS -H 'range: bytes=10-19' -o "$work/lower" -w '%{http_code}' "$url")
check "lower-case range header" test "$code $(stat -c %s "$work/lower")" = "206 10"
unsat=$(tv curl -sS -H 'Range: bytes=-0' -o /dev/null -w '%{http_code} %header{content-range}' "$url")
check "range -0: 416 ($unsat)" test "$unsat" = "416 bytes */$size"
head_text=$(tv curl -sS -I "$url" | tr -d '\r')
check "HEAD announces the size" grep -qx "Content-Length: $size" <<<"$head_text"
check "HEAD names the server" grep -qx "Server: MiniHttpd" <<<"$head_text"
check "HEAD carries the content type" grep -qx "Content-Type: video/mp4" <<<"$head_text"
code=$(tv curl -sS -o "$work/sub.mp4" -w '%{http_code}' "$base/$(media_url_name movie.mp4)")
check "movie.mp4 is answered with Movie (2).MP4" test "$code" = 200
check "substitute body" cmp -s "$work/sub.mp4" "$media/Movie (2).MP4"
code=$(tv curl -sS -o "$work/err" -w '%{http_code}' "$base/$(media_url_name missing.mp4)")
check "missing file: 404 error page" test "$code" = 404
check "error page body" test "$(cat "$work/err")" = "File Not found"
for name in id_rsa .secret.mp4; do
  code=$(tv curl -sS -o /dev/null -w '%{http_code}' "$base/$(media_url_name "$name")")
  check "$name beside the film: 404" test "$code" = 404
done
big=$(tv curl -sS -r 4831838208-4831838211 "$base/$(media_url_name big.mkv)")
check "range beyond 4 GiB" test "$big" = MARK
code=$(tv curl -sS -o /dev/null -w '%{http_code}' -X POST "$url")
check "POST: 501" test "$code" = 501

# ffprobe opens it (seeking to the index at the end) and reads from 3 s on.
duration=$(tv ffprobe -v error -show_entries format=duration -of csv=p=0 "$url")
check "ffprobe reads the duration ($duration)" awk -v d="$duration" 'BEGIN { exit !(d > 5.5 && d < 6.5) }'
first=$(tv ffprobe -v error -select_streams v -read_intervals 3%+0.5 -show_entries packet=pts_time \
  -of csv=p=0 "$url" | awk "NR == 1")
check "ffprobe seeks to 3 s (first packet at $first)" awk -v t="$first" 'BEGIN { exit !(t >= 2.9 && t < 3.6) }'
# ffmpeg decodes a stretch from the middle; ffplay plays from a seek point.
frames=$(tv ffmpeg -v error -ss 4 -i "$url" -t 1 -map 0:v -f framemd5 - | grep -vc '^#')
check "ffmpeg decodes 1 s from 4 s ($frames frames)" test "$frames" -ge 20
# ffplay exits with 0 whatever happens: it must say nothing and take the 4 s of play.
start=$(date +%s.%N)
tv env SDL_AUDIODRIVER=dummy SDL_VIDEODRIVER=dummy \
  timeout 60 ffplay -v error -nostats -nodisp -autoexit -ss 2 "$url" </dev/null 2>"$work/ffplay.err"
took=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')
check "ffplay plays from 2 s to the end (${took} s, no errors)" \
  awk -v t="$took" -v n="$(wc -c <"$work/ffplay.err")" 'BEGIN { exit !(t >= 3.5 && n == 0) }'

kill "$server_pid"
wait "$server_pid" || true
connections=$(awk '/^connections/ {print $2}' "$work/server.out")
check "the server stopped cleanly after $connections connections" test "${connections:-0}" -gt 10
[ "$E2E_FAILED" = 0 ] && echo "all media server checks passed"
exit $E2E_FAILED
