#!/usr/bin/env bash
# bench/mediaserver/run.sh [BUILD_DIR]
#
# The media file server against nginx (sendfile on) on loopback, serving the
# same page-cached 1 GiB file, the two taking turns for KV_BENCH_ROUNDS rounds
# (default 5):
#   - throughput of one connection downloading the whole file;
#   - throughput of 32 concurrent range requests (32 slices of 32 MiB);
#   - server CPU time (user + system, all threads/workers) per GiB sent.
# Then, for each server: 500 concurrent range requests checked byte for byte,
# and the slowest of normal GETs while 200 connections trickle requests.
# Prints medians and the ratios ours/nginx. Needs mediaserver_serve built in
# BUILD_DIR (default build-media), nginx, curl and python3.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build-media}
serve=$build/tests/mediaserver_serve
rounds=${KV_BENCH_ROUNDS:-5}
here=$top/bench/mediaserver
[ -x "$serve" ] || { echo "build mediaserver_serve first (cmake --build $build --target mediaserver_serve)" >&2; exit 2; }
command -v nginx >/dev/null || { echo "nginx is missing (scripts/deps --test)" >&2; exit 2; }

work=$(mktemp -d /tmp/kv_bench_media.XXXXXX)
chmod 755 "$work"
ours_pid= nginx_pid=
cleanup() {
  for p in $ours_pid $nginx_pid; do kill "$p" 2>/dev/null || true; done
  for p in $ours_pid $nginx_pid; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

gib=$((1 << 30))
file=$work/bench.mp4
head -c $gib /dev/urandom >"$file"
chmod 644 "$file"
cat "$file" >/dev/null  # page cache

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# nginx: two workers (one per core), sendfile on, no logs.
nport=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes 2;
worker_rlimit_nofile 8192;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 0;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nport;
    root $work;
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!

"$serve" --port 0 "$file" >"$work/ours.out" &
ours_pid=$!
for _ in $(seq 100); do
  grep -q '^port' "$work/ours.out" 2>/dev/null && [ -s "$work/nginx/nginx.pid" ] && break
  sleep 0.1
done
oport=$(awk '/^port/ {print $2}' "$work/ours.out")
ours_path=_62_00_65_00_6E_00_63_00_68_00.mp4  # "bench.mp4" as a media URL name
nginx_path=bench.mp4

# CPU seconds (user + system) of a process and its children's live processes.
cpu_of() {
  local total=0 p t
  for p in "$1" $(pgrep -P "$1" || true); do
    t=$(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)
    total=$((total + t))
  done
  awk -v t="$total" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.4f", t / hz }'
}
now() { date +%s.%N; }
mbps() { awk -v b="$1" -v s="$2" -v e="$3" 'BEGIN { printf "%.0f", b / (e - s) / 1048576 }'; }

# One round for one server: prints "single_MBps conc32_MBps cpu_s_per_GiB".
round() { # pid port path
  local pid=$1 port=$2 path=$3 url c0 c1 t0 t1 t2 got
  url="http://127.0.0.1:$port/$path"
  c0=$(cpu_of "$pid")
  t0=$(now)
  got=$(curl -sS -o /dev/null -w '%{size_download}' "$url")
  t1=$(now)
  [ "$got" = "$gib" ] || { echo "short download from port $port: $got" >&2; exit 1; }
  local slice=$((gib / 32))
  seq 0 31 | awk -v s=$slice '{ printf "%d-%d\n", $1 * s, $1 * s + s - 1 }' |
    xargs -P 32 -I{} curl -sS -o /dev/null -r {} "$url"
  t2=$(now)
  c1=$(cpu_of "$pid")
  echo "$(mbps $gib "$t0" "$t1") $(mbps $gib "$t1" "$t2") $(awk -v a="$c0" -v b="$c1" 'BEGIN { printf "%.3f", (b - a) / 2 }')"
}

printf '%-6s %-7s %12s %12s %14s\n' round server "1 conn MB/s" "32 conc MB/s" "CPU s per GiB"
: >"$work/ours.txt"; : >"$work/nginx.txt"
for r in $(seq "$rounds"); do
  for who in nginx ours; do
    if [ $who = ours ]; then line=$(round "$ours_pid" "$oport" "$ours_path")
    else line=$(round "$nginx_pid" "$nport" "$nginx_path"); fi
    echo "$line" >>"$work/$who.txt"
    read -r a b c <<<"$line"
    printf '%-6s %-7s %12s %12s %14s\n' "$r" "$who" "$a" "$b" "$c"
  done
done

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo
printf '%-28s %10s %10s %8s  %s\n' "median" ours nginx ratio goal
for col in 1 2 3; do
  o=$(awk -v c=$col '{print $c}' "$work/ours.txt" | median)
  n=$(awk -v c=$col '{print $c}' "$work/nginx.txt" | median)
  ratio=$(awk -v o="$o" -v n="$n" 'BEGIN { printf "%.2f", o / n }')
  case $col in
    1) name="1 connection MB/s"; goal=">= 0.90" ;;
    2) name="32 concurrent ranges MB/s"; goal=">= 0.90" ;;
    3) name="CPU s per GiB"; goal="<= 1.50" ;;
  esac
  printf '%-28s %10s %10s %8s  %s\n' "$name" "$o" "$n" "$ratio" "$goal"
done

echo
for who in ours nginx; do
  if [ $who = ours ]; then port=$oport path=$ours_path; else port=$nport path=$nginx_path; fi
  echo "== $who"
  python3 "$here/load.py" ranges "$port" "$path" "$file" 500 || true
  python3 "$here/load.py" trickle "$port" "$path" 200 5 || true
done
