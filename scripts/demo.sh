#!/usr/bin/env bash
# The main job in one command, on a fresh Debian 12 machine: installs and builds
# what is missing, starts a private RabbitMQ on loopback, runs shardex on a
# sample settings file, sends a mix of sample traffic, shows what each shard
# received, and stops everything it started.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j "$(nproc)" --target shardex shardex-traffic

work=$(mktemp -d /tmp/shardex-demo.XXXXXX)
broker=tests/broker/broker.sh
shardex_pid=
cleanup() {
  [ -n "$shardex_pid" ] && kill "$shardex_pid" 2>/dev/null && wait "$shardex_pid" 2>/dev/null || true
  "$broker" stop "$work/broker" || true
}
trap cleanup EXIT

echo "== starting a private RabbitMQ in $work/broker"
"$broker" start "$work/broker"
. "$work/broker/broker.env"
url="amqp://guest:guest@127.0.0.1:$AMQP_PORT/"
"$broker" ctl "$work/broker" add_vhost demo -q
"$broker" ctl "$work/broker" set_permissions -p demo guest '.*' '.*' '.*' -q

cat > "$work/shardex.ini" <<INI
[receiver]
path=$url
vhost=demo
r_que=devices.in
mode=2
prefetch_count=100

[publisher]
path=$url
vhost=demo
exchange=devices.sharded
routing_key_prefix=shard.
shard_count=4
stop_binary=false
INI
echo "== settings ($work/shardex.ini):"
sed 's/^/   /' "$work/shardex.ini"

traffic=(build/tools/shardex-traffic --url "$url" --vhost demo)
echo "== declaring exchange devices.sharded and one queue per shard"
"${traffic[@]}" setup --exchange devices.sharded --prefix shard. --shards 4

echo "== starting shardex"
build/app/shardex -c "$work/shardex.ini" -l "$work/shardex.log" 2> "$work/shardex.stderr" &
shardex_pid=$!
for _ in $(seq 100); do
  "$broker" ctl "$work/broker" list_queues -p demo name consumers -q 2>/dev/null | grep -q $'^devices.in\t1$' && break
  sleep 0.2
done

echo "== sending sample traffic to queue devices.in"
"${traffic[@]}" send --queue devices.in --devices 6
sleep 2

echo "== what each shard received (device mod 4; no device: every shard)"
"${traffic[@]}" collect --prefix shard. --shards 4 --show 4

echo "== input queue after the run (messages ready / unacknowledged):"
"$broker" ctl "$work/broker" list_queues -p demo name messages_ready messages_unacknowledged -q | sed 's/^/   /'
echo "== shardex log ($work/shardex.log), last lines:"
tail -n 12 "$work/shardex.log" | sed 's/^/   /'
