#!/usr/bin/env bash
# Cluster benchmark: the pairs load against one node and against clusters of
# nodes joined through one local nats-server (started with
# deploy/nats-server.conf), each node pinned to CPUs of its own as if each
# were a machine. Scenarios, each measured in the same round:
#   single        one node on N CPUs (the reference for two nodes)
#   cross         two nodes, every pair split across them (every message crosses)
#   half          two nodes, half the pairs split across them
#   single-small  one node on M CPUs (the reference for three nodes)
#   three         three nodes on M CPUs each, every pair split across two
#   three-half    three nodes, half the pairs split
# plus a light load (two clients, one message in flight: latency without
# queueing) on one node and across two. The load generator checks every
# delivery: each sender's messages arrive once each, in order.
#   bench/cluster.sh [--duration 5] [--rounds 1] [--clients 200] [--size 100]
#                    [--inflight 16] [--cpus 0-6] [--nats-cpus 1] [--loadgen-cpus A-B]
#                    [--before-build DIR] [--only "single cross ..."] [--no-build]
#
# --cpus FIRST-LAST is the range for the nodes and nats-server: the two-node
# scenarios give each node half of what is left after nats-server (0-6:
# nodes on 0-2 and 3-5), the three-node ones a third of it (0-1, 2-3, 4-5),
# and nats-server the last --nats-cpus CPUs of the range (default one). The
# load generator runs on --loadgen-cpus (default: every CPU after the
# range). Without --cpus nothing is pinned. --before-build DIR measures
# DIR/chat-relay as "before" in the same rounds, alternating with this
# tree's build; the figures are medians.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
[[ $build = /* ]] || build=$root/$build
source "$root/bench/lib.sh"

duration=5
rounds=1
do_build=1
clients=200
size=100
inflight=16
cpus=""
loadgen_cpus=""
before=""
only=""
nats_n=1
usage() {
  echo "usage: bench/cluster.sh [--duration S] [--rounds N] [--clients N] [--size B] [--inflight N]" \
    "[--cpus FIRST-LAST] [--nats-cpus N] [--loadgen-cpus A-B] [--before-build DIR] [--no-build]" >&2
  exit 2
}
while [[ $# -gt 0 ]]; do
  case $1 in
    --duration) duration=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --clients) clients=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --inflight) inflight=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --loadgen-cpus) loadgen_cpus=$2; shift 2 ;;
    --before-build) before=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --nats-cpus) nats_n=$2; shift 2 ;;
    --no-build) do_build=0; shift ;;
    *) usage ;;
  esac
done
[[ $do_build == 1 ]] && build_release
ensure_debian_package nats-server nats-server
ensure_debian_package node nodejs
loadgen=$build/bench/loadgen
servers=(now)
declare -A binary=([now]=$build/chat-relay)
if [[ -n $before ]]; then
  [[ -x $before/chat-relay ]] || { echo "no chat-relay in $before" >&2; exit 2; }
  servers=(now before)
  binary[before]=$before/chat-relay
fi

# CPU sets: two[i] for node i of two, three[i] for node i of three.
two=("" "") three=("" "" "") nats_cpus="" load_pin=()
if [[ -n $cpus ]]; then
  first=${cpus%-*} last=${cpus#*-}
  (( last - first + 1 >= 4 )) || { echo "--cpus needs at least 4 CPUs" >&2; exit 2; }
  (( nats_n >= 1 && last - first + 1 - nats_n >= 3 )) || { echo "--nats-cpus leaves too few CPUs" >&2; exit 2; }
  span=$((last - first + 1 - nats_n))  # CPUs besides nats-server's
  per2=$((span / 2)) per3=$((span / 3))
  (( per3 >= 1 )) || per3=1
  two=("$first-$((first + per2 - 1))" "$((first + per2))-$((first + 2 * per2 - 1))")
  three=("$first-$((first + per3 - 1))" "$((first + per3))-$((first + 2 * per3 - 1))"
    "$((first + 2 * per3))-$((first + 3 * per3 - 1))")
  nats_cpus=$((last - nats_n + 1))-$last
  [[ -z $loadgen_cpus ]] && loadgen_cpus="$((last + 1))-$(($(nproc) - 1))"
  echo "pinned: two nodes ${two[*]}, three nodes ${three[*]}, nats-server $nats_cpus," \
    "load generator $loadgen_cpus" >&2
fi
[[ -n $loadgen_cpus ]] && load_pin=(taskset -c "$loadgen_cpus")

out=$build/bench-results
mkdir -p "$out"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do stop_pid "$p" || true; done
  rm -rf "$work"
}
trap cleanup EXIT

pin() {  # cpus: the taskset words for a CPU set, none when unpinned
  [[ -n $1 ]] && echo "taskset -c $1"
  return 0
}

start_node() {  # server port cpus [env...]
  local server=$1 port=$2 set=$3
  shift 3
  # Website mode: the load generator starts the load once every node's
  # /count has every client (a name reaches other nodes once its claim has
  # gone round), and /count is served in that mode only.
  # shellcheck disable=SC2046
  (cd "$work" && exec env "$@" $(pin "$set") "${binary[$server]}" -p "$port" -w=true \
    >"$out/cluster-$server-$port.log" 2>&1) &
  pids+=($!)
  wait_listening "$port" $! || { echo "$server node on $port did not start" >&2; exit 1; }
}

stop_all() {
  for p in "${pids[@]}"; do stop_pid "$p" || true; done
  pids=()
}

start_nats() {  # sets nats_url
  local port
  port=$(free_port)
  rm -rf "$work/nats"
  # shellcheck disable=SC2046
  $(pin "$nats_cpus") nats-server -c "$root/deploy/nats-server.conf" -a 127.0.0.1 -p "$port" \
    --store_dir "$work/nats" >"$out/cluster-nats.log" 2>&1 &
  pids+=($!)
  wait_listening "$port" $! || { echo "nats-server did not start" >&2; exit 1; }
  nats_url="nats://127.0.0.1:$port"
}

run_pairs() {  # label args...
  local label=$1
  shift
  local lg="$out/cluster-$label.loadgen.txt"
  timeout 180 "${load_pin[@]}" "$loadgen" --scenario=pairs --duration="$duration" \
    --size="$size" "$@" >"$lg" 2>&1 ||
    { echo "$label: loadgen failed (see $lg)" >&2; tail -n 5 "$lg" >&2; exit 1; }
  grep '^RESULT' "$lg" | tail -n 1
}

want() {  # scenarios...: whether any of them is to be measured
  local sc
  [[ -z $only ]] && return 0
  for sc in "$@"; do [[ " $only " == *" $sc "* ]] && return 0; done
  return 1
}

declare -A runs  # runs[server,scenario,key]="v1 v2 ..."
record() {  # server scenario result-line
  local key v
  for key in msgs_per_s p50_us p99_us; do
    v=$(sed -n "s/.* $key=\([^ ]*\).*/\1/p" <<<"$3")
    runs[$1,$2,$key]+="$v "
  done
}

# One round of every scenario for one server build.
round() {  # server
  local s=$1 port ports=() full=(--clients="$clients" --inflight="$inflight")
  local light=(--clients=2 --inflight=1)
  if want single single-light; then
    port=$(free_port)
    start_node "$s" "$port" "${two[0]}"
    want single && record "$s" single "$(run_pairs "$s-single" --port="$port" "${full[@]}")"
    want single-light &&
      record "$s" single-light "$(run_pairs "$s-single-light" --port="$port" "${light[@]}")"
    stop_all
  fi
  if want single-small; then
    port=$(free_port)
    start_node "$s" "$port" "${three[0]}"
    record "$s" single-small "$(run_pairs "$s-single-small" --port="$port" "${full[@]}")"
    stop_all
  fi
  if want cross cross-light half; then
    start_nats
    ports=("$(free_port)" "$(free_port)")
    start_node "$s" "${ports[0]}" "${two[0]}" CHAT_RELAY_NATS="$nats_url"
    start_node "$s" "${ports[1]}" "${two[1]}" CHAT_RELAY_NATS="$nats_url"
    local two_ports="${ports[0]},${ports[1]}"
    want cross && record "$s" cross "$(run_pairs "$s-cross" --ports="$two_ports" "${full[@]}")"
    want cross-light && record "$s" cross-light \
      "$(run_pairs "$s-cross-light" --ports="$two_ports" "${light[@]}")"
    want half && record "$s" half \
      "$(run_pairs "$s-half" --ports="$two_ports" --crossing=half "${full[@]}")"
    stop_all
  fi
  if want three three-half; then
    start_nats
    ports=("$(free_port)" "$(free_port)" "$(free_port)")
    for i in 0 1 2; do start_node "$s" "${ports[$i]}" "${three[$i]}" CHAT_RELAY_NATS="$nats_url"; done
    local three_ports="${ports[0]},${ports[1]},${ports[2]}"
    want three && record "$s" three "$(run_pairs "$s-three" --ports="$three_ports" "${full[@]}")"
    want three-half && record "$s" three-half \
      "$(run_pairs "$s-three-half" --ports="$three_ports" --crossing=half "${full[@]}")"
    stop_all
  fi
  return 0
}

for ((r = 1; r <= rounds; r++)); do
  for s in "${servers[@]}"; do
    echo "round $r: $s" >&2
    round "$s"
  done
done

median() {  # values...
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2];
    else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
m() {  # server scenario key
  # shellcheck disable=SC2086
  median ${runs[$1,$2,$3]:-}
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

echo "pairs load: $clients clients, $inflight in flight each, $size-byte messages;" \
  "median of $rounds round(s) of ${duration}s"
for s in "${servers[@]}"; do
  echo "== $s"
  printf '%-14s %12s %9s %9s %10s\n' scenario msgs/s p50_us p99_us "vs single"
  for sc in single cross half single-small three three-half; do
    ref=single
    [[ $sc == three* || $sc == single-small ]] && ref=single-small
    printf '%-14s %12s %9s %9s %10s\n' "$sc" "$(m "$s" "$sc" msgs_per_s)" "$(m "$s" "$sc" p50_us)" \
      "$(m "$s" "$sc" p99_us)" "$(ratio "$(m "$s" "$sc" msgs_per_s)" "$(m "$s" "$ref" msgs_per_s)")"
  done
  for sc in single-light cross-light; do
    printf '%-14s %12s %9s %9s\n' "$sc" "$(m "$s" "$sc" msgs_per_s)" "$(m "$s" "$sc" p50_us)" \
      "$(m "$s" "$sc" p99_us)"
  done
  added() {
    awk -v a="$(m "$s" cross-light "$1")" -v b="$(m "$s" single-light "$1")" \
      'BEGIN { printf "%.1f", a - b }'
  }
  echo "added latency at light load, p50/p99 (us): $(added p50_us) / $(added p99_us)"
  for sc in single cross half single-small three three-half; do
    [[ -n ${runs[$s,$sc,msgs_per_s]:-} ]] && echo "  $sc msgs/s by round: ${runs[$s,$sc,msgs_per_s]}"
  done
done
