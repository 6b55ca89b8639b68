#!/usr/bin/env bash
# Keeps docs/monitoring true: promtool checks and unit-tests the alert rules,
# each alert has its runbook section, the dashboard is checked as Grafana
# imports it (its queries parsed by promtool), and a real shardex, routing a
# few bodies on the test broker, is scraped: the page passes promtool's lint,
# and every metric family and label that a dashboard query or an alert names
# is on it.
#   monitoring_test.sh SHARDEX_BINARY CACHE_DIR
# CACHE_DIR keeps promtool (from Debian's prometheus package, unpacked, never
# installed) between runs. Needs SHARDEX_TEST_BROKER_DIR (the test broker).
set -euo pipefail

shardex=$1
cache=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
docs=$root/docs/monitoring
check=$here/check_monitoring.py
broker_dir=${SHARDEX_TEST_BROKER_DIR:?the test broker}
work=$(mktemp -d)
vhost=monitoring-$$
shardex_pid=

# shellcheck source-path=SCRIPTDIR source=../support/checks.sh
. "$root/tests/support/checks.sh"

cleanup() {
  if [ -n "$shardex_pid" ]; then
    kill -TERM "$shardex_pid" 2>/dev/null && wait "$shardex_pid" 2>/dev/null || true
  fi
  "$root/tests/broker/broker.sh" ctl "$broker_dir" -q delete_vhost "$vhost" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

section "promtool"
# Only promtool is kept, in CACHE_DIR; apt-get update only when the download
# fails (no package lists yet, or stale ones).
promtool=$cache/promtool
if ! "$promtool" --version >/dev/null 2>&1; then
  mkdir -p "$cache"
  download=$(mktemp -d "$cache/download.XXXXXX")
  fetch() { (cd "$download" && apt-get download prometheus) >>"$download/apt.log" 2>&1; }
  if ! fetch; then
    apt-get update -qq >>"$download/apt.log" 2>&1 || true
    fetch || { cat "$download/apt.log" >&2; rm -rf "$download"; echo "FAIL: apt-get download prometheus" >&2; exit 1; }
  fi
  dpkg-deb -x "$download"/prometheus_*.deb "$download/root"
  mv "$download/root/usr/bin/promtool" "$promtool"
  rm -rf "$download"
fi
"$promtool" --version | head -n 1

section "alert rules"
"$promtool" check rules "$docs/shardex-alerts.yml" || fail "promtool check rules"
"$promtool" test rules "$docs/shardex-alerts.test.yml" || fail "promtool test rules"
# Every alert has its unit tests, a severity, both annotations and a runbook
# section; no rule names a job.
"$check" rules "$docs/shardex-alerts.yml" "$docs/shardex-alerts.test.yml" "$docs/runbook.md" ||
  fail "alerts without tests, severity, annotations or runbook, or naming a job"

section "dashboard"
"$check" dashboard "$docs/shardex-dashboard.json" || fail "the dashboard"
if ! { "$check" promql-rules "$docs/shardex-dashboard.json" "$work/dashboard-queries.yml" &&
  "$promtool" check rules "$work/dashboard-queries.yml"; }; then
  fail "the dashboard's queries do not parse"
fi

section "a real scrape"
# shellcheck disable=SC1091
. "$broker_dir/broker.env"
"$root/tests/broker/broker.sh" ctl "$broker_dir" -q add_vhost "$vhost"
"$root/tests/broker/broker.sh" ctl "$broker_dir" -q set_permissions -p "$vhost" guest '.*' '.*' '.*'
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
url="amqp://guest:guest@127.0.0.1:$AMQP_PORT/"
cat >"$work/shardex.ini" <<INI
[receiver]
path=$url
vhost=$vhost
r_que=in
mode=2
prefetch_count=10
[publisher]
path=$url
vhost=$vhost
exchange=out
routing_key_prefix=s.
shard_count=4
[metrics]
listen=127.0.0.1:$port
INI
# The input queue as shardex declares it (mode=2: durable), the exchange and
# four shard queues, and bodies of every kind: JSON for devices 1 and 2, JSON
# naming no device, an uplink protobuf for device 7, a heartbeat (no device)
# and a body that is neither.
peer() { /usr/bin/python3 "$root/tests/support/amqp_peer.py"; }
bodies='"7b226d6f64656d5f6964223a317d", "7b226d6f64656d5f6964223a327d", "7b226576656e74223a2278227d",
        "12024807", "08011a00", "ffffff"'
peer >"$work/peer.out" <<JSON || fail "the broker set-up: $(cat "$work/peer.out")"
{"port": $AMQP_PORT, "vhost": "$vhost", "ops": [
  {"op": "declare_queue", "queue": "in", "durable": true},
  {"op": "declare_exchange", "exchange": "out", "type": "direct"},
  {"op": "declare_queue", "queue": "s.0"}, {"op": "bind", "queue": "s.0", "exchange": "out", "key": "s.0"},
  {"op": "declare_queue", "queue": "s.1"}, {"op": "bind", "queue": "s.1", "exchange": "out", "key": "s.1"},
  {"op": "declare_queue", "queue": "s.2"}, {"op": "bind", "queue": "s.2", "exchange": "out", "key": "s.2"},
  {"op": "declare_queue", "queue": "s.3"}, {"op": "bind", "queue": "s.3", "exchange": "out", "key": "s.3"},
  {"op": "publish", "exchange": "", "key": "in", "bodies_hex": [$bodies]}
]}
JSON

"$shardex" -c "$work/shardex.ini" -l "$work/shardex.log" 2>"$work/shardex.err" &
shardex_pid=$!
get() { # path file: the body into file, the status on stdout
  /usr/bin/python3 - "$port" "$1" "$2" <<'PY'
import sys, urllib.error, urllib.request
try:
    with urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}{sys.argv[2]}", timeout=5) as r:
        status, body = r.status, r.read()
except urllib.error.HTTPError as e:
    status, body = e.code, e.read()
except OSError:
    status, body = 0, b""
open(sys.argv[3], "wb").write(body)
print(status)
PY
}
# Every body settled: five acknowledged (the last batch within about a
# second), the undecodable one rejected.
settled=no
for _ in $(seq 1 150); do
  if [ "$(get /metrics "$work/page")" = 200 ] &&
    awk '$1 == "shardex_acknowledged_total" { a = $2 } $1 == "shardex_rejected_total{requeue=\"false\"}" { r = $2 }
         END { exit !(a >= 5 && r >= 1) }' "$work/page"; then
    settled=yes
    break
  fi
  kill -0 "$shardex_pid" 2>/dev/null || break
  sleep 0.2
done
if [ "$settled" != yes ]; then
  fail "shardex did not settle the six bodies; its page and log follow"
  cat "$work/page" "$work/shardex.log" "$work/shardex.err" >&2 || true
fi
# promtool check metrics reads the page on stdin; any line it prints is a
# complaint about a name, a type or a help text.
if ! lint=$("$promtool" check metrics <"$work/page" 2>&1) || [ -n "$lint" ]; then
  fail "promtool check metrics: $lint"
fi
"$check" families "$work/page" "$docs/shardex-dashboard.json" "$docs/shardex-alerts.yml" ||
  fail "the dashboard or the alerts name what the page does not have"
# The dashboard links to the loudest devices: the link must lead somewhere.
status=$(get /devices "$work/devices")
if [ "$status" != 200 ] || ! /usr/bin/python3 -c \
  'import json, sys; sys.exit(not isinstance(json.load(open(sys.argv[1])).get("devices"), list))' "$work/devices" 2>/dev/null; then
  fail "GET /devices: $status $(head -c 200 "$work/devices")"
fi

checks_done monitoring
