#!/usr/bin/env bash
# tests/e2e/portal_wlr.sh <dir>: builds the wlroots screen-cast portal
# backend from Debian's source package into <dir> (once; later calls find
# <dir>/xdg-desktop-portal-wlr and return) and prints the binary's path.
#
# Why a patched build: Debian 12's 0.7.0 ends Start with "unable to receive a
# valid format from wlr_screencopy" on a compositor without a GPU. Its
# start_screencast() asks for a DMA-BUF format whenever the portal interface
# is version 3 or newer (always), although the stream's format list already
# falls back to shared memory. The patch keeps only the shared-memory
# condition; nothing else changes.
#
# The source comes through apt with a private source list and state folder;
# the machine's apt configuration is not touched.
set -euo pipefail
dir=${1:?output directory}
bin=$dir/xdg-desktop-portal-wlr
[ -x "$bin" ] && { echo "$bin"; exit 0; }
mkdir -p "$dir"
work=$(mktemp -d "$dir/src.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main" \
  >"$work/apt/sources.list"
apt_opts=(-o Dir::Etc::SourceList="$work/apt/sources.list" -o Dir::Etc::SourceParts=/nonexistent
  -o Dir::State::Lists="$work/apt/lists" -o Dir::Cache="$work/apt/cache"
  -o APT::Sandbox::User=root)
(cd "$work" && apt-get "${apt_opts[@]}" -qq update && apt-get "${apt_opts[@]}" -qq source --download-only xdg-desktop-portal-wlr) >&2
(cd "$work" && dpkg-source -x --no-check ./*.dsc src) >/dev/null
c=$work/src/src/screencast/screencast.c
python3 - "$c" <<'PY'
import sys
p = sys.argv[1]
s = open(p).read()
old = """	if (cast->screencopy_frame_info[WL_SHM].format == DRM_FORMAT_INVALID ||
			(cast->ctx->state->screencast_version >= 3 &&
			 cast->screencopy_frame_info[DMABUF].format == DRM_FORMAT_INVALID)) {"""
new = """	if (cast->screencopy_frame_info[WL_SHM].format == DRM_FORMAT_INVALID) {"""
if old not in s:
    sys.exit("portal_wlr.sh: the condition to patch was not found")
open(p, "w").write(s.replace(old, new))
PY
(cd "$work/src" && meson setup b -Dman-pages=disabled && ninja -C b) >"$work/build.log" 2>&1 ||
  { tail -20 "$work/build.log" >&2; exit 1; }
cp "$work/src/b/xdg-desktop-portal-wlr" "$bin.tmp"
mv "$bin.tmp" "$bin"
echo "$bin"
