#!/usr/bin/env bash
# Photo preparation of a 24-megapixel JPEG (6000x4000, reduced to 2000x1333)
# beside ImageMagick's `convert -resize` of the same file to the same size at
# the same JPEG quality, each the median of 5 runs; ImageMagick also with its
# JPEG decoder reducing the picture while decoding, as Qt's reader does.
#   bench/photo/run.sh [build dir, default build]   (a build without sanitizers)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}
cmake --build "$build" --target photo_bench -j2 >/dev/null
bench="$build/bench/photo_bench"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ffmpeg -v error -f lavfi -i testsrc2=size=6000x4000 -frames:v 1 -q:v 2 -y "$work/photo.jpg"
echo "source: 6000x4000 JPEG, $(stat -c %s "$work/photo.jpg") bytes"
"$bench" "$work/photo.jpg" 5
command -v convert >/dev/null || { echo "convert: not installed (imagemagick)"; exit 0; }
# time_convert <label> <convert options...>: the median of 5 runs.
time_convert() {
  local label=$1 times=() t0 t1 median
  shift
  for _ in 1 2 3 4 5; do
    t0=$(date +%s%N)
    convert "$@" "$work/photo.jpg" -resize '2000x1333!' -quality 75 "$work/im.jpg"
    t1=$(date +%s%N)
    times+=($(((t1 - t0) / 1000)))
  done
  median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 3p)
  awk -v l="$label" -v m="$median" -v s="$(stat -c %s "$work/im.jpg")" \
    'BEGIN { printf "%s: median %.1f ms of 5 runs, copy %d bytes\n", l, m / 1000, s }'
}
time_convert "convert -resize"
# The same with the decoder's own reduction (as Qt's JPEG reader does it).
time_convert "convert -define jpeg:size -resize" -define jpeg:size=2000x1333
