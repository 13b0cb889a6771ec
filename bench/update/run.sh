#!/usr/bin/env bash
# bench/update/run.sh [BUILD_DIR]
#
# Extraction speed of an update package: our extraction (libarchive, each file
# written to a temporary name and renamed) against `7zz x` on the same 7z
# package of about 50 MB (random files that do not compress, text that does,
# a few folders), side by side with hyperfine, each run into an emptied
# folder. Checks that both give the same files. Needs update_extract_bench
# built in BUILD_DIR (default build-rel; use a build without sanitizers),
# 7zz and hyperfine.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build-rel}
ours=$build/bench/update_extract_bench
[ -x "$ours" ] || { echo "build update_extract_bench first (cmake --build $build --target update_extract_bench)" >&2; exit 2; }
command -v 7zz >/dev/null && command -v hyperfine >/dev/null ||
  { echo "7zz and hyperfine are needed (scripts/deps --test)" >&2; exit 2; }

work=$(mktemp -d /tmp/kv_bench_update.XXXXXX)
trap 'rm -rf "$work"' EXIT
src=$work/src
mkdir -p "$src/lib/plugins" "$src/share/help"
for i in 1 2 3 4 5; do head -c $((9 << 20)) /dev/urandom >"$src/lib/part$i.so"; done
for i in $(seq 1 200); do head -c 20000 /dev/urandom >"$src/lib/plugins/p$i.so"; done
seq 1 4000000 >"$src/share/help/numbers.txt"
for i in $(seq 1 50); do seq $i 3 90000 >"$src/share/help/page$i.html"; done
(cd "$src" && 7zz a -bd -bso0 -bsp0 "$work/package.7z" .)
echo "package: $(du -m "$work/package.7z" | cut -f1) MB, $(find "$src" -type f | wc -l) files," \
  "$(du -sm "$src" | cut -f1) MB unpacked"

hyperfine --warmup 1 --runs "${KV_BENCH_ROUNDS:-7}" --export-markdown "$work/result.md" \
  --prepare "rm -rf $work/a; mkdir -p $work/a" --prepare "rm -rf $work/b; mkdir -p $work/b" \
  -n ours "$ours $work/package.7z $work/a" \
  -n "7zz x" "7zz x -y -bso0 -bsp0 -o$work/b $work/package.7z"
cat "$work/result.md"
diff -r "$work/a" "$src" >/dev/null || { echo "ours differs from the packed files" >&2; exit 1; }
diff -r "$work/b" "$src" >/dev/null || { echo "7zz differs from the packed files" >&2; exit 1; }
echo "both outputs equal the packed files"
