#!/usr/bin/env bash
# shardex end to end against a minimal forwarder in C on rabbitmq-c's blocking
# API (bench/c_forwarder.c), which does the same broker work and nothing else:
# it parses no body. For every workload and run, the same number of bodies is
# loaded into the input queue (with confirms), then one of the programs is
# started and measured until every message has reached the shard queues and
# the input queue is empty, then stopped with SIGTERM (all stop gracefully);
# the queues are checked and purged between runs. The sides take turns, and
# which goes first changes each round (the order rotates by one). With
# BENCH_SHARDEX_BEFORE, a second shardex binary (an older build, say) is a
# third side, shardex-before, in the same rounds.
#
# In a workload whose messages carry properties, after each run one message
# of shard queue s0 is looked at (bench_e2e_queues inspect, once the program
# has stopped): it must still have every property the loader gave it
# (delivery mode 2, message_id, timestamp, the four headers). The forwarder
# failing that ends the benchmark; shardex's sides are marked "properties
# lost" in the run lines and the table.
#
# Measured per run: msgs/s (messages arriving in the shard queues per second,
# from the program's start), the program's own CPU time per message
# (utime+stime from /proc at the end), the broker's CPU time per message
# (beam.smp's, over the run) and the program's peak RSS (VmHWM). Printed: each
# run, then a Markdown table of the medians (min-max) and the ratios
# shardex/forwarder of the medians (and shardex-before/forwarder); the ratios
# are drawn into a PNG.
#
#   bench/e2e.sh
#
# Environment (defaults in brackets):
#   BENCH_RUNS        runs per side and workload [5]
#   BENCH_COUNT       messages per run that reach the shard queues [200000]; a
#                     fan-out workload loads BENCH_COUNT / shards bodies, so
#                     every run moves the same number of messages
#   BENCH_WORKLOADS   a subset, separated by spaces or commas [all]:
#                       json300        300 B JSON, 4 shards, prefetch 100
#                       proto300       300 B protobuf ComplexMessage, 4 shards, prefetch 100
#                       json4k         4 KiB JSON, 4 shards, prefetch 100
#                       json64k        64 KiB JSON, 4 shards, prefetch 100 (BENCH_COUNT / 16
#                                      bodies, so that a run moves as many bytes as json4k)
#                       fanout4        300 B JSON with modem_id -1, to all of 4 shards
#                       fanout64       300 B JSON with modem_id -1, to all of 64 shards
#                       json300-p1000  300 B JSON, 4 shards, prefetch 1000
#                       json300-props  300 B JSON, 4 shards, prefetch 100; the messages are
#                                      persistent (delivery mode 2) and carry a message_id,
#                                      a timestamp and four headers: a W3C traceparent, a
#                                      long string, an int and a bool (the other workloads'
#                                      have a content type only)
#   BENCH_BUILD_DIR   build directory [build-bench at the top of the tree]
#   BENCH_SHARDEX     the shardex binary to measure, e.g. an older build to
#                     compare with [the one built here]
#   BENCH_SHARDEX_BEFORE
#                     a second shardex binary, e.g. an older build, measured as
#                     the side shardex-before in the same rounds [none]
#   BENCH_PLOT        the plot [docs/e2e-bench.png]
# Installs what is missing with apt-get (root or sudo), builds shardex and the
# benchmark tools (Release), starts a private broker on loopback and stops it
# at the end. The runs table and the raw runs stay in the build directory.
set -euo pipefail
shopt -s inherit_errexit

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
runs=${BENCH_RUNS:-5}
count=${BENCH_COUNT:-200000}
plot=${BENCH_PLOT:-$root/docs/e2e-bench.png}
all_workloads=(json300 proto300 json4k json64k fanout4 fanout64 json300-p1000 json300-props)
selected=${BENCH_WORKLOADS:-${all_workloads[*]}}
read -r -a workloads <<<"${selected//,/ }"
broker=$root/tests/broker/broker.sh
broker_dir=$build/e2e-broker
python=/usr/bin/python3 # Debian's, which python3-matplotlib is for

die() {
  echo "e2e: $*" >&2
  exit 1
}

positive() { [[ $2 =~ ^[1-9][0-9]*$ ]] || die "$1 must be a positive whole number, not '$2'"; }
positive BENCH_RUNS "$runs"
positive BENCH_COUNT "$count"

# workload -> "body-kind body-size shards prefetch [bodies-divisor]"
declare -A shape=(
  [json300]="json 300 4 100"
  [proto300]="protobuf 300 4 100"
  [json4k]="json 4096 4 100"
  [json64k]="json 65536 4 100 16"
  [fanout4]="fanout 300 4 100"
  [fanout64]="fanout 300 64 100"
  [json300-p1000]="json 300 4 1000"
  [json300-props]="json 300 4 100"
)
# The workloads whose messages carry the properties of bench_e2e_queues load --properties 1.
declare -A traced=([json300-props]=1)
[ ${#workloads[@]} -gt 0 ] || die "BENCH_WORKLOADS names no workload"
for w in "${workloads[@]}"; do
  [ -n "${shape[$w]:-}" ] || die "unknown workload '$w' (known: ${all_workloads[*]})"
done

"$root/scripts/install-deps.sh" python3-matplotlib

echo "building in $build"
mkdir -p "$build"
build_log=$build/e2e-build.log
if ! { cmake -S "$root" -B "$build" -DSHARDEX_BUILD_BENCH=ON -DSHARDEX_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release \
       && cmake --build "$build" --target shardex bench -j2; } >"$build_log" 2>&1; then
  tail -n 40 "$build_log" >&2
  die "the build failed; see $build_log"
fi
shardex=${BENCH_SHARDEX:-$build/app/shardex}
shardex_before=${BENCH_SHARDEX_BEFORE:-}
sides=(shardex forwarder)
side_width=9 # of the side in the run lines
if [ -n "$shardex_before" ]; then
  [ -x "$shardex_before" ] || die "BENCH_SHARDEX_BEFORE: $shardex_before is not an executable"
  sides+=(shardex-before)
  side_width=14
fi
forwarder=$build/bench/bench_c_forwarder
queues=$build/bench/bench_e2e_queues
measure=$build/bench/bench_e2e_measure

work=$(mktemp -d)
cleanup() {
  "$broker" stop "$broker_dir" # nothing to do when it never started
  rm -rf "$work"
}
trap cleanup EXIT

# One more try: `rabbitmqctl wait` now and then reads the pid file half written.
"$broker" start "$broker_dir" || "$broker" start "$broker_dir"
# shellcheck disable=SC1091
. "$broker_dir/broker.env"
broker_pid=$(cat "$broker_dir/pid")
[ "$(cat "/proc/$broker_pid/comm" 2>/dev/null)" = beam.smp ] || die "process $broker_pid of $broker_dir/pid is not beam.smp"
url="amqp://guest:guest@127.0.0.1:$AMQP_PORT/"

cpu_model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
rabbitmq_version=$("$broker" ctl "$broker_dir" -q version)
machine="${cpu_model:-unknown CPU}, $(nproc) cores, RabbitMQ $rabbitmq_version, $("$shardex" --version | head -n 1)"
[ -z "$shardex_before" ] || machine+=" (before: $("$shardex_before" --version | head -n 1))"
machine+=", $(date -u +%Y-%m-%d)"
echo "machine: $machine"

runs_tsv=$build/e2e-runs.tsv
# properties: kept or lost in a workload whose messages carry them (see inspect_shard), else -.
printf 'workload\tkind\tsize\tshards\tprefetch\tbodies\tmessages\tside\trun\tseconds\tmsgs_per_s\tcpu_us_per_msg\tbroker_cpu_us_per_msg\tpeak_rss_kib\tproperties\n' >"$runs_tsv"

# Fails unless the input queue holds `input` messages and the shard queues `shards-total` together.
expect_depth() { # vhost shards input shards-total when
  local got
  got=$("$queues" depth --port "$AMQP_PORT" --vhost "$1" --shards "$2")
  [ "$got" = "$3 $4" ] || die "$5: the input queue and the shard queues hold '$got' messages, not '$3 $4'"
}

# Prints kept or lost: whether a message of shard queue s0 still has every
# property the loader gave it. Dies when the forwarder lost them: it is the
# reference, so its figures would not be worth comparing.
inspect_shard() { # vhost side
  local seen verdict
  # s0: shard 0's queue, as bench/e2e_layout.h names it
  seen=$("$queues" inspect --port "$AMQP_PORT" --vhost "$1" --queue s0) || die "inspecting a message after $2"
  verdict=${seen%% *}
  verdict=${verdict#properties=}
  if [ "$verdict" != kept ]; then
    echo "e2e: after $2, a message of the shard queues lacks properties the loader gave it: $seen" >&2
    [ "$2" != forwarder ] || die "the forwarder must pass every property on"
  fi
  echo "$verdict"
}

# One measured run; appends it to the runs table and prints it.
run_side() { # workload side run
  local workload=$1 side=$2 run=$3 kind size shards prefetch divisor
  read -r kind size shards prefetch divisor <<<"${shape[$workload]}"
  local vhost=e2e-$workload bodies=$((count / ${divisor:-1})) fanout=0
  if [ "$kind" = fanout ]; then
    bodies=$(((count + shards - 1) / shards))
    fanout=1
  fi
  local messages=$((bodies * (fanout ? shards : 1)))
  local on=(--port "$AMQP_PORT" --vhost "$vhost")

  "$queues" purge "${on[@]}" --shards "$shards"
  local load_start=$EPOCHREALTIME
  "$queues" load "${on[@]}" --count "$bodies" --body "$kind" --size "$size" --properties "${traced[$workload]:-0}"
  local load_seconds
  load_seconds=$(awk -v a="$load_start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
  expect_depth "$vhost" "$shards" "$bodies" 0 "after loading"

  local program
  if [ "$side" != forwarder ]; then
    cat >"$work/shardex.ini" <<INI
[receiver]
path=$url
vhost=$vhost
r_que=in
mode=2
prefetch_count=$prefetch
[publisher]
path=$url
vhost=$vhost
exchange=out
routing_key_prefix=s
shard_count=$shards
INI
    : >"$work/shardex.log"
    local binary=$shardex
    [ "$side" = shardex ] || binary=$shardex_before
    program=("$binary" -c "$work/shardex.ini" -l "$work/shardex.log")
  else
    program=("$forwarder" "${on[@]}" --queue in --exchange out --prefix s --shards "$shards" --prefetch "$prefetch"
             --fanout "$fanout")
  fi
  # Every shard queue is read each poll: poll less often when there are many.
  local interval=100
  [ "$shards" -gt 8 ] && interval=200
  local line
  : >"$work/program.out"
  if ! line=$("$measure" "${on[@]}" --shards "$shards" --expect "$messages" --broker-pid "$broker_pid" \
                --interval-ms "$interval" --log "$work/program.out" -- "${program[@]}"); then
    echo "--- output of $side:" >&2
    tail -n 20 "$work/program.out" >&2
    [ "$side" = forwarder ] || { echo "--- shardex log:" >&2; tail -n 20 "$work/shardex.log" >&2; }
    die "$workload run $run of $side failed"
  fi
  expect_depth "$vhost" "$shards" 0 "$messages" "after $side stopped"
  local properties=- properties_note=
  if [ -n "${traced[$workload]:-}" ]; then
    properties=$(inspect_shard "$vhost" "$side")
    properties_note=", properties $properties"
  fi
  "$queues" purge "${on[@]}" --shards "$shards"

  local seconds rate cpu broker_cpu rss stop_seconds
  read -r seconds rate cpu broker_cpu rss stop_seconds < <(
    sed -E 's/[a-z_]+=//g' <<<"$line")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$workload" "$kind" "$size" "$shards" \
    "$prefetch" "$bodies" "$messages" "$side" "$run" "$seconds" "$rate" "$cpu" "$broker_cpu" "$rss" "$properties" \
    >>"$runs_tsv"
  printf '%-14s %-*s run %2d: %8s msgs/s %8s us/msg CPU %8s us/msg broker %7s MiB peak  (%s s; load %s s, stop %s s%s)\n' \
    "$workload" "$side_width" "$side" "$run" "$rate" "$cpu" "$broker_cpu" \
    "$(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }')" "$seconds" "$load_seconds" "$stop_seconds" "$properties_note"
}

start=$SECONDS
for workload in "${workloads[@]}"; do
  read -r _ _ shards _ <<<"${shape[$workload]}"
  vhost=e2e-$workload
  "$broker" ctl "$broker_dir" -q add_vhost "$vhost"
  "$broker" ctl "$broker_dir" -q set_permissions -p "$vhost" guest '.*' '.*' '.*'
  "$queues" setup --port "$AMQP_PORT" --vhost "$vhost" --shards "$shards"
  for ((r = 1; r <= runs; r++)); do
    # Round r starts with side (r - 1) mod sides: with two, they alternate.
    first=$(((r - 1) % ${#sides[@]}))
    for side in "${sides[@]:first}" "${sides[@]:0:first}"; do
      run_side "$workload" "$side" "$r"
    done
  done
done
echo "($((SECONDS - start)) s of loading and measuring)"

echo
echo "Medians of $runs run(s) per side (min-max in brackets); msgs/s and µs/msg count the messages"
if [ -z "$shardex_before" ]; then
  echo "arriving in the shard queues; a ratio is shardex's median over the forwarder's."
else
  echo "arriving in the shard queues; a ratio is shardex's (or shardex-before's) median over the forwarder's."
fi
echo "Machine: $machine"
echo
mkdir -p "$(dirname "$plot")"
"$python" "$root/bench/e2e_report.py" "$runs_tsv" "$plot" \
  "$machine; median of $runs run(s) per side, $count messages per run" | tee "$build/e2e-results.md"
echo
echo "plot: $plot; runs: $runs_tsv; table: $build/e2e-results.md"
