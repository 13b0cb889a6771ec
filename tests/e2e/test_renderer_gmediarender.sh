#!/usr/bin/env bash
# End to end: the program's renderer controller and events on the real
# media-controller library find a TeKavo gmediarender in the "tv" namespace
# (and never list another brand's), push a file served from the "pc" side,
# follow its position and transport state, pause, seek, set the volume, stop,
# answer on the renderer name list service, and report the renderer online
# and, once it is stopped, offline (English and Chinese).
source "$(dirname "$0")/lib.sh"
inst=$KV_INSTALL_DIR
for b in kv_renderers kv_dmc; do
  [ -x "$inst/$b" ] || { echo "missing $inst/$b" >&2; exit 1; }
done
e2e_isolate "$@"

# --- inside the "pc" namespace from here on ---
work=$E2E_TMP

brand_uuid=5c1e07a2-9b4d-e3f1-7a08-0000000000e1
other_uuid=e04b6c3d-81fa-5d27-94c1-0000000000e2
renderer() { # port uuid name: a gmediarender in "tv"; audio synchronised to the clock
  start_gmediarender "$1" "$2" "$3" --gstout-videosink fakesink --gstout-audiopipe 'fakesink sync=true'
}

# A one-minute file served by nginx on the "pc" side (ranges work, so seeks do).
mkdir -p "$work/www" "$work/tmp"
ffmpeg -v error -f lavfi -i sine=frequency=440:duration=60 -c:a libmp3lame -b:a 64k \
  -y "$work/www/tone.mp3"
cat >"$work/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1; error_log stderr; pid $work/nginx.pid;
events { worker_connections 64; }
http { access_log off; client_body_temp_path $work/tmp; types { audio/mpeg mp3; }
  server { listen $KV_PC_ADDR:8000; root $work/www; } }
CONF
nginx -c "$work/nginx.conf" 2>"$work/nginx.log" &
E2E_PIDS+=($!)

renderer 49200 "$brand_uuid" "KV Brand TV"
renderer 49300 "$other_uuid" "KV Other TV"
brand_pid=${E2E_PIDS[-2]}

# The library itself sees both renderers (so the filter is what hides one).
"$inst/kv_dmc" -i "$KV_PC_IF" wait "KV Brand TV" 20 wait "KV Other TV" 20 list >"$work/dmc.out" || true
cat "$work/dmc.out"
check "library lists both brands" grep -q "^KV Other TV|$other_uuid|$KV_TV_ADDR" "$work/dmc.out"

url="http://$KV_PC_ADDR:8000/tone.mp3"
"$inst/kv_renderers" -i "$KV_PC_IF" --name-port 45678 \
  wait "KV Brand TV" 3 absent "KV Other TV" 3 tip "(*) Device KV Brand TV is online" 3 names \
  push "KV Brand TV" "$url" transport 2 5 position 2 8 \
  pause transport 3 5 seek 00:00:30 play transport 2 5 position 30 5 \
  setvol 40 getvol volume 40 5 stop transport 0 5 \
  exec "kill $brand_pid" gone "KV Brand TV" 10 tip "(*) Device KV Brand TV is offline" 3 \
  >"$work/run.out" 2>&1 || true
cat "$work/run.out"
for step in "wait KV Brand TV" "absent KV Other TV" "tip (*) Device KV Brand TV is online" \
    "push KV Brand TV" "transport 2" "position 2" "transport 3" "position 30" "volume 40" \
    "transport 0" "gone KV Brand TV" "tip (*) Device KV Brand TV is offline"; do
  check "$step" grep -qF "$step ok" "$work/run.out"
done
check "found within 3 s" awk '/wait KV Brand TV ok/ { exit !($1 < 3.0) } END {}' "$work/run.out"
check "name list service answers with the brand renderer only" \
  grep -qE "names KV Brand TV\|$" "$work/run.out"
check "play controller shown once (1032)" test "$(grep -c ' post 1032 ' "$work/run.out")" -eq 1
check "volume message (1039) carries 40" grep -q ' post 1039 40 ' "$work/run.out"
check "the other brand is never reported" bash -c "! grep -q 'Device KV Other TV' '$work/run.out'"

# The same report in Chinese.
renderer 49201 "5c1e07a2-9b4d-e3f1-7a08-0000000000e3" "KV Zh TV"
"$inst/kv_renderers" -i "$KV_PC_IF" --zh --name-port 45679 \
  tip "(*) 设备 KV Zh TV 已上线" 20 >"$work/zh.out" 2>&1 || true
cat "$work/zh.out"
check "Chinese online line" grep -qF "已上线 ok" "$work/zh.out"

exit $E2E_FAILED
