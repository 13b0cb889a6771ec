#!/usr/bin/env bash
# A 4000x3000 photo pushed through the shell command channel to a TeKavo
# gmediarender in "tv": the renderer is given the prepared copy (the fixed
# name in the sender's private folder, with its own size in the metadata),
# plays it, and the bytes it fetches decode as 2000x1500. A small picture is
# pushed as it is.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/push_lib.sh"
e2e_isolate "$@"

start_xvfb 640x480
export XDG_RUNTIME_DIR="$E2E_TMP"
dir=$(install_copy)
cmd="$dir/KorvelShellCmd"

media="$E2E_TMP/photos"
mkdir -p "$media"
photo="$media/holiday.jpg"
ffmpeg -v error -f lavfi -i testsrc2=size=4000x3000 -frames:v 1 -q:v 2 -y "$photo"
small="$media/small.jpg"
ffmpeg -v error -f lavfi -i testsrc2=size=800x600 -frames:v 1 -y "$small"

# imagefreeze keeps a still picture playing, as a television shows it.
start_gmediarender 49250 "$KV_TV_UUID_PREFIX-0000000000c1" "KV Photo TV" \
  --gstout-videopipe 'imagefreeze ! fakesink sync=true' --gstout-audiopipe 'fakesink sync=true'
start_sender "$dir"
wait_for 20 bash -c "'$cmd' --list | grep -qx 'KV Photo TV'" || fail "renderer not listed"

# The media URL name of 8OH6J5G1Q8996QJ1.als: each UTF-16LE byte of the stem.
prepared=$(printf '%s' 8OH6J5G1Q8996QJ1 | iconv -t UTF-16LE | od -An -tx1 -v |
  tr -s ' \n' ' ' | sed 's/^ //; s/ $//' | tr 'a-f' 'A-F' | sed 's/\([0-9A-F][0-9A-F]\) */_\1/g').als
OPENS_EXTRA=1
WANT_URI=$prepared
push_and_time 49250 56789 "$cmd" "KV Photo TV" "$photo" ||
  fail "photo push: $(transport_state 49250) $(current_uri 49250); $(log_text "$dir" | tail -5)"
echo "measure: photo push: command -> first request ${FIRST_MS} ms, first request -> PLAYING ${PLAYING_MS} ms"
uri=$(current_uri 49250)
[ "$uri" = "http://$KV_PC_ADDR:56789/$prepared" ] || fail "pushed URI $uri"
pass "the renderer was given the prepared copy: $uri"

# The bytes the renderer fetches, fetched from "tv" the same way.
ip netns exec "$KV_NS_TV" curl -s -m 10 -o "$E2E_TMP/got.jpg" "$uri" || fail "fetch from tv"
size=$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 "$E2E_TMP/got.jpg")
[ "$size" = "2000,1500" ] || fail "served picture is $size"
pass "the served picture decodes as 2000x1500"
meta=$(soap 49250 GetMediaInfo CurrentURIMetaData | sed 's/&lt;/</g; s/&gt;/>/g; s/&quot;/"/g; s/&amp;/\&/g')
bytes=$(stat -c %s "$E2E_TMP/got.jpg")
[[ "$meta" == *"size=\"$bytes\""* && "$meta" == *"<dc:title>holiday.jpg</dc:title>"* ]] ||
  fail "metadata: $meta (copy $bytes bytes)"
[ "$bytes" -lt "$(stat -c %s "$photo")" ] || fail "copy not smaller"
pass "metadata carries the copy's size ($bytes bytes) and the photo's title"
folder="$XDG_RUNTIME_DIR/KorvelPcSender"
[ "$(stat -c %a "$folder")" = 700 ] && cmp -s "$folder/8OH6J5G1Q8996QJ1.als" "$E2E_TMP/got.jpg" ||
  fail "prepared file: $(ls -la "$folder")"
pass "the copy lives in the private folder (mode 700)"

# A small picture goes out as it is, under its own name.
enc=$(printf '%s' small | iconv -t UTF-16LE | od -An -tx1 -v | tr -s ' \n' ' ' |
  sed 's/^ //; s/ $//' | tr 'a-f' 'A-F' | sed 's/\([0-9A-F][0-9A-F]\) */_\1/g').jpg
WANT_URI=$enc
push_and_time 49250 56789 "$cmd" "KV Photo TV" "$small" ||
  fail "small photo: $(transport_state 49250) $(current_uri 49250)"
ip netns exec "$KV_NS_TV" curl -s -m 10 -o "$E2E_TMP/small.got" "$(current_uri 49250)"
cmp -s "$E2E_TMP/small.got" "$small" || fail "the small picture was changed"
pass "a small picture is served unchanged"

stop_sender "$dir"
pass "sender exits cleanly"
