#!/usr/bin/env bash
# What the metrics endpoint costs: shardex routes the same preloaded backlog
# without [metrics] listen ("without"), with it but not scraped ("idle"), and
# with it scraped every 200 ms while it works ("scraped"), the variants
# alternating run by run. The counters are kept in every variant: "idle"
# differs from "without" only by a listening socket, and shows the noise. Prints per run and as medians the msgs/s seen at
# the shard queues and shardex's own CPU time per message, and the ratios of
# each variant to "without".
#
#   bench/metrics_cost.sh
#
# Environment (defaults in brackets):
#   BENCH_RUNS        runs per variant, alternating [5]
#   BENCH_COUNT       JSON bodies per run [100000]
#   BENCH_BUILD_DIR   build directory [build-bench at the top of the tree]
set -euo pipefail
shopt -s inherit_errexit

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
runs=${BENCH_RUNS:-5}
count=${BENCH_COUNT:-100000}
broker=$root/tests/broker/broker.sh
broker_dir=$build/metrics-broker
work=$(mktemp -d)
vhost=metrics-cost

echo "building in $build"
mkdir -p "$build"
if ! { cmake -S "$root" -B "$build" -DSHARDEX_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release \
       && cmake --build "$build" --target shardex shardex-traffic -j2; } >"$build/metrics-build.log" 2>&1; then
  tail -n 40 "$build/metrics-build.log" >&2
  exit 1
fi
shardex=$build/app/shardex
traffic=$build/tools/shardex-traffic

"$broker" start "$broker_dir" || "$broker" start "$broker_dir"
shardex_pid=
cleanup() {
  [ -n "$shardex_pid" ] && kill -9 "$shardex_pid" 2>/dev/null || true
  "$broker" stop "$broker_dir"
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck disable=SC1091
. "$broker_dir/broker.env"
"$broker" ctl "$broker_dir" -q add_vhost "$vhost"
"$broker" ctl "$broker_dir" -q set_permissions -p "$vhost" guest '.*' '.*' '.*'
url="amqp://guest:guest@127.0.0.1:$AMQP_PORT/"
on=(--url "$url" --vhost "$vhost")
"$traffic" setup "${on[@]}" --exchange out --prefix s --shards 4 >/dev/null
metrics_port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

scrape() { # every 200 ms until killed
  while sleep 0.2; do
    { exec 3<>"/dev/tcp/127.0.0.1/$metrics_port" && printf 'GET /metrics HTTP/1.0\r\n\r\n' >&3 && cat <&3 >/dev/null; } 2>/dev/null || true
    exec 3>&- 2>/dev/null || true
  done
}

run() { # variant: prints "msgs/s cpu-us/msg"
  local variant=$1 settings=$work/shardex.ini
  cat >"$settings" <<INI
[receiver]
path=$url
vhost=$vhost
r_que=in
mode=2
prefetch_count=100
[publisher]
path=$url
vhost=$vhost
exchange=out
routing_key_prefix=s
shard_count=4
INI
  [ "$variant" != without ] && printf '[metrics]\nlisten=127.0.0.1:%s\n' "$metrics_port" >>"$settings"
  "$traffic" load "${on[@]}" --queue in --count "$count" >/dev/null
  "$traffic" drain "${on[@]}" --prefix s --shards 4 --count "$count" >"$work/drain.out" &
  local drain_pid=$! scraper_pid=
  sleep 0.5 # the drain's consumers are up
  "$shardex" -c "$settings" -l "$work/shardex.log" 2>/dev/null &
  shardex_pid=$!
  [ "$variant" = scraped ] && { scrape & scraper_pid=$!; }
  wait "$drain_pid"
  [ -n "$scraper_pid" ] && kill "$scraper_pid" 2>/dev/null && wait "$scraper_pid" 2>/dev/null || true
  # utime and stime: fields 14 and 15 of /proc/PID/stat, in clock ticks.
  local ticks cpu
  ticks=$(getconf CLK_TCK)
  cpu=$(awk -v t="$ticks" -v n="$count" '{ printf "%.2f", ($14 + $15) / t * 1e6 / n }' "/proc/$shardex_pid/stat")
  kill -TERM "$shardex_pid" && wait "$shardex_pid" || true
  shardex_pid=
  awk -v cpu="$cpu" '{ print $(NF-1), cpu }' "$work/drain.out"
}

median() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

variants=(without idle scraped)
for variant in "${variants[@]}"; do : >"$work/$variant"; done
printf '%-8s %4s %12s %14s\n' variant run msgs/s cpu-us/msg
for i in $(seq 1 "$runs"); do
  # Each round starts with another variant, so that none always runs first.
  for k in 0 1 2; do
    variant=${variants[$(((i + k) % 3))]}
    read -r rate cpu < <(run "$variant")
    printf '%-8s %4d %12s %14s\n' "$variant" "$i" "$rate" "$cpu"
    echo "$rate $cpu" >>"$work/$variant"
  done
done
rate_base=$(cut -d' ' -f1 "$work/without" | median)
cpu_base=$(cut -d' ' -f2 "$work/without" | median)
for variant in "${variants[@]}"; do
  rate=$(cut -d' ' -f1 "$work/$variant" | median)
  cpu=$(cut -d' ' -f2 "$work/$variant" | median)
  printf 'median %-8s %8s msgs/s (x%s)  %6s us/msg CPU (x%s)\n' "$variant" "$rate" \
    "$(awk -v a="$rate" -v b="$rate_base" 'BEGIN { printf "%.3f", a / b }')" "$cpu" \
    "$(awk -v a="$cpu" -v b="$cpu_base" 'BEGIN { printf "%.3f", a / b }')"
done
