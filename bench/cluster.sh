#!/usr/bin/env bash
# Cluster benchmark: the pairs load against one node, then against two nodes
# joined through a local nats-server with every pair split across them, so
# every message crosses nodes. Prints both runs and the ratio.
#   bench/cluster.sh [--duration 5] [--no-build]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
[[ $build = /* ]] || build=$root/$build
source "$root/bench/lib.sh"

duration=5
do_build=1
while [[ $# -gt 0 ]]; do
  case $1 in
    --duration) duration=$2; shift 2 ;;
    --no-build) do_build=0; shift ;;
    *) echo "usage: bench/cluster.sh [--duration S] [--no-build]" >&2; exit 2 ;;
  esac
done
[[ $do_build == 1 ]] && build_release
ensure_debian_package nats-server nats-server
ensure_debian_package node nodejs

out=$build/bench-results
mkdir -p "$out"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do stop_pid "$p" || true; done
  rm -rf "$work"
}
trap cleanup EXIT

start_node() {  # port log [env...]
  local port=$1 log=$2
  shift 2
  (cd "$work" && exec env "$@" "$build/chat-relay" -p "$port" -w=false >"$log" 2>"$log.err") &
  pids+=($!)
  wait_listening "$port" $! || { echo "node on $port did not start" >&2; exit 1; }
}

run_pairs() {  # label args...
  local label=$1
  shift
  local lg="$out/cluster-$label.loadgen.txt"
  timeout 120 "$build/bench/loadgen" --scenario=pairs --duration="$duration" "$@" >"$lg" 2>&1 ||
    { echo "$label: loadgen failed (see $lg)" >&2; tail -n 5 "$lg" >&2; exit 1; }
  grep '^RESULT' "$lg" | tail -n 1
}

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }

single_port=$(free_port)
start_node "$single_port" "$out/cluster-single.server.log"
single=$(run_pairs single --port="$single_port")
stop_pid "${pids[-1]}"; unset 'pids[-1]'

nats_port=$(free_port)
nats-server -a 127.0.0.1 -p "$nats_port" -js --store_dir "$work/nats" >"$out/cluster-nats.log" 2>&1 &
pids+=($!)
wait_listening "$nats_port" $! || { echo "nats-server did not start" >&2; exit 1; }
a=$(free_port)
b=$(free_port)
start_node "$a" "$out/cluster-a.server.log" CHAT_RELAY_NATS="nats://127.0.0.1:$nats_port"
start_node "$b" "$out/cluster-b.server.log" CHAT_RELAY_NATS="nats://127.0.0.1:$nats_port"
sleep 1  # heartbeats: each node sees the other
cross=$(run_pairs cross --port="$a" --port2="$b")

printf '%-28s %14s %14s %8s\n' metric single-node cross-node ratio
for key in msgs_per_s p50_us p99_us; do
  s=$(field "$key" "$single")
  c=$(field "$key" "$cross")
  printf '%-28s %14s %14s %8s\n' "$key" "$s" "$c" "$(awk -v a="$c" -v b="$s" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')"
done
echo "cross-node messages/s per node: $(awk -v a="$(field msgs_per_s "$cross")" 'BEGIN { printf "%.0f", a / 2 }')"
echo "added latency p50/p99 (us): $(awk -v a="$(field p50_us "$cross")" -v b="$(field p50_us "$single")" 'BEGIN { printf "%.1f", a - b }') / $(awk -v a="$(field p99_us "$cross")" -v b="$(field p99_us "$single")" 'BEGIN { printf "%.1f", a - b }')"
