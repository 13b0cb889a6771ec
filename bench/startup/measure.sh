#!/usr/bin/env bash
# Start-up time (exec to the last start-up log line) and idle footprint of the
# sender, under a private Xvfb with a tray host, inside scripts/isolated.
#   bench/startup/measure.sh [install dir, default build/install] [runs, default 3]
top=$(cd "$(dirname "$0")/../.." && pwd)
export KV_SOURCE_DIR=$top KV_INSTALL_DIR=${1:-$top/build/install}
runs=${2:-3}
if [ -z "${KV_NS_PC:-}" ]; then
  for _ in $(seq "$runs"); do "$top/scripts/isolated" -- bash "$0" "$KV_INSTALL_DIR"; done
  exit
fi
source "$top/tests/e2e/lib.sh"
start_xvfb 1920x1080
start_tray_host
dir=$(install_copy)
rm -f "$dir/KorvelPcSender.log"
export XDG_RUNTIME_DIR="$E2E_TMP"
cd "$dir"
t0=$(date +%s.%N)
./KorvelPcSender >"$E2E_TMP/out" 2>&1 &
app=$!
E2E_PIDS+=($app)
wait_for 30 log_has "$dir" "Install Directory" || fail "no start-up"
t1=$(date +%s.%N)
sleep 5
rss=$(awk '/VmRSS/{print $2}' /proc/$app/status)
threads=$(ls /proc/$app/task | wc -l)
c0=$(awk '{print $14+$15}' /proc/$app/stat); sleep 10; c1=$(awk '{print $14+$15}' /proc/$app/stat)
awk -v a="$t0" -v b="$t1" -v r="$rss" -v t="$threads" -v c=$((c1 - c0)) -v hz="$(getconf CLK_TCK)" \
  'BEGIN { printf "startup %.3f s, idle RSS %d KiB, %d threads, idle CPU %.2f %%\n", b - a, r, t, c * 100 / hz / 10 }'
kill -TERM $app
wait $app
