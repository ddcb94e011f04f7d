#!/usr/bin/env bash
# Load benchmarks: runs each WebSocket scenario of bench/loadgen against
# chat-relay and the two comparison relays of bench/peers (Node.js + ws, Bun),
# one server at a time on a free loopback port, and prints a table with the
# ratio chat-relay / best peer.
#
# Usage: bench/run.sh [--duration S] [--warmup S] [--connections N]
#                     [--threads N] [--scenarios "pairs fanin idle stalled"]
#                     [--servers "chat-relay ws bun"] [--stall-wait S] [--no-build]
#                     [--cpus LIST]
#   --cpus LIST     pin every server to these CPUs (taskset) and the load
#                   generator to the others, so the two do not compete for
#                   cores; chat-relay then runs one event loop per CPU listed
#   --stall-wait S  how long the stalled scenario keeps watching for the drop
#                   after the load (default 15: the server's write time limit
#                   is 10 s, and the stalled client's buffers fill first)
# Environment: BUILD_DIR (default build-bench), OUT_DIR (default
# BUILD_DIR/bench-results).
# Exit status: 0 when every run verified, 1 when some run failed.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
out=${OUT_DIR:-$build/bench-results}
duration=5
warmup=1
connections=10000
threads=4
scenarios="pairs fanin idle stalled"
servers="chat-relay ws bun"
stall_wait=15
do_build=1
server_cpus=""

while [[ $# -gt 0 ]]; do
  case $1 in
    --duration) duration=$2; shift 2 ;;
    --warmup) warmup=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --scenarios) scenarios=$2; shift 2 ;;
    --servers) servers=$2; shift 2 ;;
    --no-build) do_build=0; shift ;;
    --stall-wait) stall_wait=$2; shift 2 ;;
    --cpus) server_cpus=$2; shift 2 ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

source "$root/bench/lib.sh"

# ---- prerequisites
if [[ $do_build == 1 || ! -x $build/chat-relay || ! -x $build/bench/loadgen ]]; then
  build_release
fi
[[ -x $build/bench/loadgen ]] || { echo "run.sh: $build/bench/loadgen was not built" >&2; exit 1; }
if [[ " $servers " == *" ws "* || " $servers " == *" bun "* ]]; then
  ensure_peers
fi
ensure_debian_package node nodejs   # free_port uses it
mkdir -p "$out"
raise_fd_limit $((connections * 2 + 1024))

server_pin=()
loadgen_pin=()
if [[ -n $server_cpus ]]; then
  server_pin=(taskset -c "$server_cpus")
  rest=$(python3 - "$server_cpus" "$(nproc)" <<'PY'
import sys
chosen = set()
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    chosen.update(range(int(a), int(b or a) + 1))
print(",".join(str(c) for c in range(int(sys.argv[2])) if c not in chosen))
PY
)
  [[ -n $rest ]] && loadgen_pin=(taskset -c "$rest")
fi

# ---- one run
declare -A result   # result[server,scenario,key]=value
failed=0

start_server() {  # name port log -> sets server_pid
  local name=$1 port=$2 log=$3
  case $name in
    chat-relay) "${server_pin[@]}" "$build/chat-relay" -p "$port" -w=false >"$log" 2>"$log.err" & ;;
    ws) "${server_pin[@]}" node "$root/bench/peers/ws_relay.js" "$port" >"$log" 2>"$log.err" & ;;
    bun) "${server_pin[@]}" "$root/bench/peers/node_modules/.bin/bun" "$root/bench/peers/bun_relay.js" \
           "$port" >"$log" 2>"$log.err" & ;;
  esac
  server_pid=$!
  wait_listening "$port" "$server_pid"
}

run_one() {  # server scenario
  local name=$1 scenario=$2 port log lg rc=0
  port=$(free_port)
  log="$out/$name-$scenario.server.log"
  lg="$out/$name-$scenario.loadgen.txt"
  if ! start_server "$name" "$port" "$log"; then
    echo "  $name did not start listening on $port (see $log.err)" >&2
    stop_pid "$server_pid"
    failed=1
    result[$name,$scenario,status]=FAIL
    return
  fi
  local args=(--scenario="$scenario" --port="$port" --server-pid="$server_pid"
              --threads="$threads" --duration="$duration" --warmup="$warmup")
  [[ $scenario == idle ]] && args+=(--connections="$connections")
  [[ $scenario == stalled ]] && args+=(--stall-wait="$stall_wait")
  local limit
  limit=$(awk -v d="$duration" -v w="$warmup" -v s="$stall_wait" 'BEGIN { printf "%d", d + w + s + 120 }')
  timeout --kill-after=5 "$limit" "${loadgen_pin[@]}" "$build/bench/loadgen" "${args[@]}" >"$lg" 2>&1 || rc=$?
  stop_pid "$server_pid"
  sed 's/^/  /' "$lg" | grep -v '^  RESULT' >&2 || true
  if [[ $rc != 0 ]]; then
    echo "  $name $scenario: loadgen exit status $rc (see $lg)" >&2
    failed=1
    result[$name,$scenario,status]=FAIL
    return
  fi
  result[$name,$scenario,status]=ok
  local kv
  for kv in $(grep '^RESULT ' "$lg" | head -1 | cut -d' ' -f2-); do
    result[$name,$scenario,${kv%%=*}]=${kv#*=}
  done
}

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
[[ -n $server_cpus ]] && echo "servers pinned to CPUs $server_cpus, load generator to ${rest:-any}" >&2
# With both pairs and stalled asked for, each server runs them back to back,
# so that the comparison of the two meets the same machine load.
for scenario in $scenarios; do
  [[ $scenario == stalled && " $scenarios " == *" pairs "* ]] && continue
  for name in $servers; do
    echo "== $scenario against $name" >&2
    run_one "$name" "$scenario"
    if [[ $scenario == pairs && " $scenarios " == *" stalled "* ]]; then
      echo "== stalled against $name" >&2
      run_one "$name" stalled
    fi
  done
done

# ---- table
# Throughput-like figures: the best peer is the highest; latency and memory:
# the lowest. The ratio is chat-relay / best peer either way, so above 1 is
# better for throughput and below 1 is better for latency and memory.
# better=none: figures that are no contest between the servers; no ratio.
row() {  # scenario key label better(high|low|none)
  local scenario=$1 key=$2 label=$3 better=$4 name v best="" line
  line=$(printf '%-8s %-22s' "$scenario" "$label")
  for name in $servers; do
    if [[ ${result[$name,$scenario,status]:-} != ok ]]; then
      v=${result[$name,$scenario,status]:-"-"}
    else
      v=${result[$name,$scenario,$key]:-"-"}
    fi
    line+=$(printf ' %12s' "$v")
    if [[ $better != none && $name != chat-relay && $v =~ ^[0-9.]+$ && ! $v =~ ^0*\.?0*$ ]]; then
      if [[ -z $best ]] || awk -v a="$v" -v b="$best" -v h="$better" \
          'BEGIN { exit !((h == "high") ? a > b : a < b) }'; then
        best=$v
      fi
    fi
  done
  local mine=${result[chat-relay,$scenario,$key]:-}
  if [[ ${result[chat-relay,$scenario,status]:-} == ok && $mine =~ ^[0-9.]+$ && -n $best ]]; then
    line+=$(awk -v a="$mine" -v b="$best" 'BEGIN { printf " %8.2f", a / b }')
  else
    line+=$(printf ' %8s' "-")
  fi
  echo "$line"
}

derive() {  # messages per server CPU-second, from msgs_per_s and server_cores
  local name scenario
  for scenario in $scenarios; do
    for name in $servers; do
      local m=${result[$name,$scenario,msgs_per_s]:-} c=${result[$name,$scenario,server_cores]:-}
      if [[ $m =~ ^[0-9.]+$ && $c =~ ^[0-9.]+$ ]] && awk -v c="$c" 'BEGIN { exit !(c > 0) }'; then
        result[$name,$scenario,msgs_per_cpu_s]=$(awk -v m="$m" -v c="$c" 'BEGIN { printf "%.0f", m / c }')
      fi
    done
  done
  # The stalled scenario is the pairs load plus the stalled client and its
  # senders: its figures over those of the plain pairs run show what the
  # stalled client costs everyone else.
  for name in $servers; do
    local key
    for key in msgs_per_s p99_us; do
      local a=${result[$name,stalled,$key]:-} b=${result[$name,pairs,$key]:-}
      if [[ ${result[$name,stalled,status]:-} == ok && ${result[$name,pairs,status]:-} == ok &&
            $a =~ ^[0-9.]+$ && $b =~ ^[0-9.]+$ ]] && awk -v b="$b" 'BEGIN { exit !(b > 0) }'; then
        result[$name,stalled,${key}_vs_pairs]=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }')
      fi
    done
  done
}
derive

echo
echo "WebSocket load: $(nproc) cores, ${duration} s measured after ${warmup} s warm-up, loadgen threads $threads"
header=$(printf '%-8s %-22s' scenario metric)
for name in $servers; do header+=$(printf ' %12s' "$name"); done
header+=$(printf ' %8s' ratio)
echo "$header"
for scenario in $scenarios; do
  case $scenario in
    idle)
      row idle handshakes_per_s "handshakes/s" high
      row idle rss_per_conn "server bytes/conn" low
      ;;
    *)
      row "$scenario" msgs_per_s "messages/s" high
      row "$scenario" p50_us "p50 latency us" low
      row "$scenario" p99_us "p99 latency us" low
      row "$scenario" server_cores "server CPU cores" low
      row "$scenario" msgs_per_cpu_s "messages/CPU-s" high
      if [[ $scenario == stalled ]]; then
        row stalled msgs_per_s_vs_pairs "msgs/s stalled/pairs" none
        row stalled p99_us_vs_pairs "p99 stalled/pairs" none
        row stalled drop_s "stalled dropped after s" none
      fi
      ;;
  esac
done
echo "ratio = chat-relay / best peer (throughput: above 1 is better; latency, CPU, memory: below 1 is better)"
if [[ " $scenarios " == *" stalled "* ]]; then
  kept=${result[chat-relay,stalled,msgs_per_s_vs_pairs]:-}
  if [[ -n $kept ]]; then
    verdict=$(awk -v k="$kept" 'BEGIN { print (k >= 0.90 ? "met" : "MISSED") }')
    watched=$(awk -v d="$duration" -v w="$warmup" -v s="$stall_wait" 'BEGIN { print d + w + s }')
    drop=${result[chat-relay,stalled,drop_s]:-none}
    if [[ $drop == none ]]; then
      # Only a write that stays blocked for the whole limit drops the client;
      # with a short load the socket buffers can take everything sent.
      drop="not dropped within $watched s"
    else
      drop="dropped after $drop s (watched for $watched s)"
    fi
    echo "stalled: chat-relay keeps ${kept} of its plain pairs throughput with a stalled recipient" \
      "(target 0.90: $verdict); stalled client $drop; write time limit 10 s"
  elif [[ " $scenarios " != *" pairs "* ]]; then
    echo "stalled: run the pairs scenario in the same invocation to compare with it"
  fi
fi
echo "raw outputs: $out"
exit $failed
