#!/usr/bin/env bash
# What the metrics endpoint costs: shardex routes the same preloaded backlog
# without [metrics] listen ("without"), with it but not scraped ("idle"), and
# with it scraped while it works ("scraped": GET /metrics and GET /devices,
# each every 200 ms), the variants alternating run by run. The counters and
# histograms are kept in every variant; the device sketch is fed only with the
# endpoint, so "idle" differs from "without" by the sketch and a listening
# socket. Prints per
# run and as medians the msgs/s seen at the shard queues and shardex's own CPU
# time per message, and the ratios of each variant to "without"; for
# "scraped", how many pages of each it served. The last pages scraped must
# hold every metric family that docs/monitoring names, or the run measured an
# older page and the script fails.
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

# GET /metrics and GET /devices every 200 ms (on a fixed schedule, whatever a
# request takes) until SIGTERM; then writes "metrics-pages devices-pages" (the
# 200 answers) to $work/scrapes and keeps the last page of each in $work. A
# refused connection (before shardex listens) is not counted; any other
# failure fails the run. Run in the background, it is that process itself
# (exec), so that the SIGTERM reaches it.
scrape() {
  exec /usr/bin/python3 - "$metrics_port" "$work" <<'PY'
import signal, socket, sys, time
port, out = int(sys.argv[1]), sys.argv[2]
paths = ("/metrics", "/devices")
pages = {p: 0 for p in paths}
bad = []
running = True
def stop(*_):
    global running
    running = False
signal.signal(signal.SIGTERM, stop)
def get(path):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"GET " + path.encode() + b" HTTP/1.0\r\n\r\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return head.split(b" ", 2)[1], body
next_at = time.monotonic()
while running:
    next_at = max(next_at + 0.2, time.monotonic())
    time.sleep(max(0.0, next_at - time.monotonic()))
    for path in paths:
        try:
            status, body = get(path)
        except ConnectionRefusedError:
            continue
        except (OSError, IndexError) as e:
            bad.append(f"{path}: {e!r}")
            continue
        if status != b"200":
            bad.append(f"{path}: status {status.decode()}")
            continue
        pages[path] += 1
        with open(f"{out}/last{path.replace('/', '-')}", "wb") as f:
            f.write(body)
with open(f"{out}/scrapes", "w") as f:
    f.write(f"{pages['/metrics']} {pages['/devices']}\n")
for line in bad[:5]:
    print("scrape:", line, file=sys.stderr)
sys.exit(1 if bad else 0)
PY
}

run() { # variant: prints "msgs/s cpu-us/msg pages" (pages: how many of /metrics+/devices, or "-")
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
  local pages=- metrics_pages devices_pages
  if [ -n "$scraper_pid" ]; then
    kill -TERM "$scraper_pid" 2>/dev/null || true
    if wait "$scraper_pid" && read -r metrics_pages devices_pages <"$work/scrapes"; then
      pages=$metrics_pages+$devices_pages
    else
      echo "the scraper failed" >&2
      pages=
    fi
  fi
  # utime and stime: fields 14 and 15 of /proc/PID/stat, in clock ticks.
  local ticks cpu
  ticks=$(getconf CLK_TCK)
  cpu=$(awk -v t="$ticks" -v n="$count" '{ printf "%.2f", ($14 + $15) / t * 1e6 / n }' "/proc/$shardex_pid/stat")
  kill -TERM "$shardex_pid" && wait "$shardex_pid" || true
  shardex_pid=
  [ -n "$pages" ] || return 1
  awk -v cpu="$cpu" -v pages="$pages" '{ print $(NF-1), cpu, pages }' "$work/drain.out"
}

# What was scraped is what the dashboard and the alerts read, and the loudest
# devices' JSON: else the bench measures an older page. Checked after the
# first "scraped" run.
check_pages() {
  if ! "$root/tests/monitoring/check_monitoring.py" families "$work/last-metrics" \
    "$root/docs/monitoring/shardex-dashboard.json" "$root/docs/monitoring/shardex-alerts.yml" >"$work/families.out"; then
    cat "$work/families.out" >&2
    echo "the scraped page lacks what docs/monitoring names: this shardex is older than those families" >&2
    return 1
  fi
  /usr/bin/python3 -c 'import json, sys; assert isinstance(json.load(open(sys.argv[1]))["devices"], list)' \
    "$work/last-devices" || { echo "GET /devices did not answer its JSON" >&2; return 1; }
}

median() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

variants=(without idle scraped)
for variant in "${variants[@]}"; do : >"$work/$variant"; done
printf '%-8s %4s %12s %14s %12s\n' variant run msgs/s cpu-us/msg pages
for i in $(seq 1 "$runs"); do
  # Each round starts with another variant, so that none always runs first.
  for k in 0 1 2; do
    variant=${variants[$(((i + k) % 3))]}
    rate='' cpu='' pages=''
    read -r rate cpu pages < <(run "$variant") || true
    [ -n "${pages:-}" ] || exit 1
    printf '%-8s %4d %12s %14s %12s\n' "$variant" "$i" "$rate" "$cpu" "$pages"
    if [ "$variant" = scraped ] && [ "$i" = 1 ]; then check_pages || exit 1; fi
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
