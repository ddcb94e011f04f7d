#!/usr/bin/env bash
# Cluster benchmark: the pairs load against one node, then against two nodes
# joined through a local nats-server with every pair split across them, so
# every message crosses nodes. Each load runs twice: the full pairs load
# (throughput) and a light one (two clients, one message in flight: latency
# without queueing). Prints both runs side by side and the ratios.
#   bench/cluster.sh [--duration 5] [--cpus-per-node N] [--clients 200] [--no-build]
#
# --cpus-per-node N pins each node to N CPUs of its own, as if each were a
# machine: the single node and cluster node A to CPUs 0..N-1, node B to
# N..2N-1, nats-server to the next three and the load generator to the rest.
# The default is 4 where the machine has at least 2N+7 CPUs, else unpinned
# (0), where the nodes, nats-server and the load generator share every CPU.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
[[ $build = /* ]] || build=$root/$build
source "$root/bench/lib.sh"

duration=5
do_build=1
per_node=""
clients=200
while [[ $# -gt 0 ]]; do
  case $1 in
    --duration) duration=$2; shift 2 ;;
    --cpus-per-node) per_node=$2; shift 2 ;;
    --clients) clients=$2; shift 2 ;;
    --no-build) do_build=0; shift ;;
    *) echo "usage: bench/cluster.sh [--duration S] [--cpus-per-node N] [--clients N] [--no-build]" >&2
       exit 2 ;;
  esac
done
[[ $do_build == 1 ]] && build_release
ensure_debian_package nats-server nats-server
ensure_debian_package node nodejs

cpus=$(nproc)
if [[ -z $per_node ]]; then
  per_node=0
  (( cpus >= 15 )) && per_node=4
fi
pin_a=() pin_b=() pin_nats=() pin_load=()
if (( per_node > 0 )); then
  if (( cpus < 2 * per_node + 5 )); then
    echo "--cpus-per-node $per_node needs at least $((2 * per_node + 5)) CPUs; this machine has $cpus" >&2
    exit 2
  fi
  pin_a=(taskset -c "0-$((per_node - 1))")
  pin_b=(taskset -c "$per_node-$((2 * per_node - 1))")
  pin_nats=(taskset -c "$((2 * per_node))-$((2 * per_node + 2))")
  pin_load=(taskset -c "$((2 * per_node + 3))-$((cpus - 1))")
  echo "pinned: nodes ${pin_a[2]} and ${pin_b[2]}, nats-server ${pin_nats[2]}, load generator ${pin_load[2]}" >&2
fi

out=$build/bench-results
mkdir -p "$out"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do stop_pid "$p" || true; done
  rm -rf "$work"
}
trap cleanup EXIT

start_node() {  # port log pin-word-count pin... env...
  local port=$1 log=$2 n=$3
  shift 3
  local pin=("${@:1:n}")
  shift "$n"
  (cd "$work" && exec env "$@" "${pin[@]}" "$build/chat-relay" -p "$port" -w=false >"$log" 2>"$log.err") &
  pids+=($!)
  wait_listening "$port" $! || { echo "node on $port did not start" >&2; exit 1; }
}

run_pairs() {  # label args...
  local label=$1
  shift
  local lg="$out/cluster-$label.loadgen.txt"
  timeout 120 "${pin_load[@]}" "$build/bench/loadgen" --scenario=pairs --duration="$duration" "$@" >"$lg" 2>&1 ||
    { echo "$label: loadgen failed (see $lg)" >&2; tail -n 5 "$lg" >&2; exit 1; }
  grep '^RESULT' "$lg" | tail -n 1
}

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }
light=(--clients=2 --inflight=1)

single_port=$(free_port)
start_node "$single_port" "$out/cluster-single.server.log" "${#pin_a[@]}" "${pin_a[@]}"
single=$(run_pairs single --port="$single_port" --clients="$clients")
single_light=$(run_pairs single-light --port="$single_port" "${light[@]}")
stop_pid "${pids[-1]}"; unset 'pids[-1]'

nats_port=$(free_port)
"${pin_nats[@]}" nats-server -a 127.0.0.1 -p "$nats_port" -js --store_dir "$work/nats" >"$out/cluster-nats.log" 2>&1 &
pids+=($!)
wait_listening "$nats_port" $! || { echo "nats-server did not start" >&2; exit 1; }
a=$(free_port)
b=$(free_port)
url="nats://127.0.0.1:$nats_port"
start_node "$a" "$out/cluster-a.server.log" "${#pin_a[@]}" "${pin_a[@]}" CHAT_RELAY_NATS="$url"
start_node "$b" "$out/cluster-b.server.log" "${#pin_b[@]}" "${pin_b[@]}" CHAT_RELAY_NATS="$url"
sleep 1  # heartbeats: each node sees the other
cross=$(run_pairs cross --port="$a" --port2="$b" --clients="$clients")
cross_light=$(run_pairs cross-light --port="$a" --port2="$b" "${light[@]}")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
printf '%-34s %14s %14s %8s\n' "metric ($clients clients)" single-node cross-node ratio
for key in msgs_per_s p50_us p99_us; do
  s=$(field "$key" "$single")
  c=$(field "$key" "$cross")
  printf '%-34s %14s %14s %8s\n' "$key" "$s" "$c" "$(ratio "$c" "$s")"
done
for key in p50_us p99_us; do
  s=$(field "$key" "$single_light")
  c=$(field "$key" "$cross_light")
  printf '%-34s %14s %14s %8s\n' "light load (2 clients) $key" "$s" "$c" "$(ratio "$c" "$s")"
done
echo "cross-node messages/s per node: $(awk -v a="$(field msgs_per_s "$cross")" 'BEGIN { printf "%.0f", a / 2 }')"
added() { awk -v a="$(field "$1" "$3")" -v b="$(field "$1" "$2")" 'BEGIN { printf "%.1f", a - b }'; }
echo "added latency p50/p99 (us), light load: $(added p50_us "$single_light" "$cross_light") / $(added p99_us "$single_light" "$cross_light")"
echo "added latency p50/p99 (us), full load: $(added p50_us "$single" "$cross") / $(added p99_us "$single" "$cross")"
