#!/usr/bin/env bash
# Load benchmarks: runs each WebSocket scenario of bench/loadgen against
# chat-relay and the two comparison relays of bench/peers (Node.js + ws, Bun),
# one server at a time on a free loopback port, and prints a table with the
# ratio chat-relay / best peer.
#
# Usage: bench/run.sh [--duration S] [--warmup S] [--connections N]
#                     [--threads N] [--scenarios "pairs fanin idle stalled"]
#                     [--servers "chat-relay ws bun"] [--stall-wait S] [--no-build]
#                     [--cpus LIST] [--loadgen-cpus LIST] [--rounds N]
#                     [--connect-parallel N] [--storm-timeout S] [--before-build DIR]
#   scenarios       pairs fanin fanin-slow idle stalled big storm; a scenario
#                   written NAME@N runs with N connections (idle@19000,
#                   storm@19000; fanin-slow@N: N slow senders, 1000 by default)
#   servers         also chat-relay+jemalloc and chat-relay+mimalloc: chat-relay
#                   with Debian's allocator of that name preloaded;
#                   chat-relay+features: with signed names, metrics (scraped
#                   every second), a drain and a bind address all on
#   --cpus LIST     pin every server to these CPUs (taskset) and the load
#                   generator to the others, so the two do not compete for
#                   cores; chat-relay then runs one event loop per CPU listed
#   --loadgen-cpus LIST  the load generator's CPUs (default: all, or with
#                   --cpus the others)
#   --rounds N      run everything N times, servers alternating, and report
#                   the median of each figure
#   --connect-parallel N  handshakes in flight at once (default 200)
#   --storm-timeout S  how long the storm's clients may take to come back (60)
#   --before-build DIR  the server "before" is DIR/chat-relay (an older build,
#                   measured in the same rounds; a column "vs before" is added)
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
# The key chat-relay+features checks names with (a bench's, not a secret).
bench_token_key=bench-key-0123456789abcdefghijklmnopqrstuvwxyz
stall_wait=15
do_build=1
server_cpus=""
loadgen_cpus=""
rounds=1
connect_parallel=200
storm_limit=60
before_build=""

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
    --loadgen-cpus) loadgen_cpus=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --connect-parallel) connect_parallel=$2; shift 2 ;;
    --storm-timeout) storm_limit=$2; shift 2 ;;
    --before-build) before_build=$(cd "$2" && pwd); shift 2 ;;
    -h|--help) sed -n '2,30p' "$0"; exit 0 ;;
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
# The allocators chat-relay can be run with, preloaded (Debian's packages).
declare -A preload=(
  [jemalloc]=/usr/lib/x86_64-linux-gnu/libjemalloc.so.2
  [mimalloc]=/usr/lib/x86_64-linux-gnu/libmimalloc.so.2
)
declare -A preload_package=([jemalloc]=libjemalloc2 [mimalloc]=libmimalloc2.0)
for name in $servers; do
  case $name in
    chat-relay|ws|bun) ;;
    before)
      [[ -x $before_build/chat-relay ]] || { echo "run.sh: server 'before' needs --before-build DIR" >&2; exit 2; } ;;
    chat-relay+jemalloc|chat-relay+mimalloc)
      lib=${name#chat-relay+}
      if [[ ! -f ${preload[$lib]} ]]; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
          "${preload_package[$lib]}" >&2
      fi
      ;;
    chat-relay+features) ;;
    *) echo "run.sh: unknown server $name" >&2; exit 2 ;;
  esac
done
ensure_debian_package node nodejs   # free_port uses it
mkdir -p "$out"
most=$connections
for scenario in $scenarios; do
  [[ $scenario == *@* ]] && ((${scenario#*@} > most)) && most=${scenario#*@}
done
raise_fd_limit $((most * 2 + 1024))
# chat-relay answers /count in its default (website) mode, which serves
# files from page/ under its working directory.
web_dir=$(mktemp -d)
trap 'rm -rf "$web_dir"' EXIT
make_web_dir "$web_dir"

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
if [[ -n $loadgen_cpus ]]; then
  loadgen_pin=(taskset -c "$loadgen_cpus")
  rest=$loadgen_cpus
fi

# ---- one run
declare -A result   # result[server,scenario,key]=value (the median over rounds)
declare -A runs     # runs[server,scenario,key]="value value ..." (one per round)
failed=0
failures=()

start_server() {  # name port log [website] -> sets server_pid
  local name=$1 port=$2 log=$3 website=${4:-false} env=()
  case $name in
    # Every optional feature on: names must carry a token signed with the
    # bench's key (the load generator mints them), metrics are served and
    # scraped every second, a drain is armed, and it listens on one address.
    chat-relay+features)
      metrics_port=$(free_port)
      env=(env "CHAT_RELAY_TOKEN_KEYS=$bench_token_key" "CHAT_RELAY_METRICS=127.0.0.1:$metrics_port"
           "CHAT_RELAY_DRAIN_SECONDS=5" "CHAT_RELAY_HOST=127.0.0.1") ;;
    chat-relay+*) env=(env "LD_PRELOAD=${preload[${name#chat-relay+}]}") ;;
  esac
  case $name in
    chat-relay*|before)
      local bin=$build/chat-relay
      [[ $name == before ]] && bin=$before_build/chat-relay
      (cd "$web_dir" && exec "${env[@]}" "${server_pin[@]}" "$bin" -p "$port" \
        -w="$website") >"$log" 2>"$log.err" &
      ;;
    ws) "${server_pin[@]}" node "$root/bench/peers/ws_relay.js" "$port" >"$log" 2>"$log.err" & ;;
    bun) "${server_pin[@]}" "$root/bench/peers/node_modules/.bin/bun" "$root/bench/peers/bun_relay.js" \
           "$port" >"$log" 2>"$log.err" & ;;
  esac
  server_pid=$!
  wait_listening "$port" "$server_pid" || return
  if [[ $name == chat-relay+features ]]; then
    scrape_metrics "$metrics_port" "$server_pid" &
  fi
}

# Reads the metrics endpoint once a second while the server runs (bounded
# to an hour), as a Prometheus server would.
scrape_metrics() {  # port server-pid
  local i
  for ((i = 0; i < 3600; i++)); do
    kill -0 "$2" 2>/dev/null || return 0
    { exec 3<>"/dev/tcp/127.0.0.1/$1" &&
      printf 'GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&3 &&
      cat <&3 >/dev/null; exec 3<&-; } 2>/dev/null || true
    sleep 1
  done
}

# The reconnect storm: the load generator connects every client and says
# so; then the server is killed and started again on the same port, and
# the load generator times the clients' return.
run_storm() {  # name port log lg args...
  local name=$1 port=$2 log=$3 lg=$4 lgpid i rc=0
  shift 4
  timeout --kill-after=5 $((storm_limit + 120)) "${loadgen_pin[@]}" "$build/bench/loadgen" "$@" >"$lg" 2>&1 &
  lgpid=$!
  # Bounded: the load generator gives up connecting after its own time-out.
  for ((i = 0; i < 1500; i++)); do
    grep -q '^STORM ready' "$lg" 2>/dev/null && break
    kill -0 "$lgpid" 2>/dev/null || break
    sleep 0.1
  done
  if grep -q '^STORM ready' "$lg"; then
    echo "  killing $name (pid $server_pid) and starting it again on port $port" >&2
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    if ! start_server "$name" "$port" "$log.restart" "$storm_website"; then
      echo "  $name did not listen again on $port (see $log.restart.err)" >&2
    fi
  else
    echo "  the load generator did not report its clients ready; $name not restarted" >&2
  fi
  wait "$lgpid" || rc=$?
  return $rc
}

run_one() {  # server scenario(NAME or NAME@CONNECTIONS)
  local name=$1 label=$2 scenario=${2%@*} port log lg rc=0 count=$connections website=false
  [[ $label == *@* ]] && count=${label#*@}
  [[ $label != *@* && $scenario == big ]] && count=300
  [[ $label != *@* && $scenario == storm ]] && count=19000
  [[ $label != *@* && $scenario == fanin-slow ]] && count=1000
  port=$(free_port)
  log="$out/$name-$label.r$round.server.log"
  lg="$out/$name-$label.r$round.loadgen.txt"
  # Each big envelope names a 1 MiB recipient nobody has, and the relay's
  # console line quotes it: those lines are not kept.
  [[ $scenario == big ]] && log=/dev/null
  [[ $scenario == storm && ($name == chat-relay* || $name == before) ]] && website=true
  storm_website=$website
  if ! start_server "$name" "$port" "$log" "$website"; then
    echo "  $name did not start listening on $port (see $log.err)" >&2
    stop_pid "$server_pid"
    failed=1
    failures+=("$name $label round $round: did not start")
    return
  fi
  # fanin-slow: the fan-in with many senders, each sending one message
  # every 100 ms instead of keeping a window full.
  local lg_scenario=$scenario
  [[ $scenario == fanin-slow ]] && lg_scenario=fanin
  local args=(--scenario="$lg_scenario" --port="$port" --server-pid="$server_pid"
              --threads="$threads" --duration="$duration" --warmup="$warmup"
              --connect-parallel="$connect_parallel")
  [[ $name == chat-relay+features ]] && args+=(--token-key="$bench_token_key")
  case $scenario in
    idle|big|storm) args+=(--connections="$count") ;;
    fanin-slow) args+=(--senders="$count" --sender-rate=10) ;;
  esac
  # Ports: one loopback source address per 10,000 clients keeps every run
  # clear of the ports left in TIME_WAIT by the one before.
  [[ $scenario == idle || $scenario == storm ]] && args+=(--src-addrs=$((count / 10000 + 1)))
  # chat-relay trims its heaps at most every 2 s as connections go: the
  # readings after the clients came and after they left wait 3 s.
  [[ $scenario == idle ]] && args+=(--settle=3)
  [[ $scenario == stalled ]] && args+=(--stall-wait="$stall_wait")
  [[ $scenario == storm ]] && args+=(--storm-timeout="$storm_limit")
  local limit
  limit=$(awk -v d="$duration" -v w="$warmup" -v s="$stall_wait" 'BEGIN { printf "%d", d + w + s + 120 }')
  if [[ $scenario == storm ]]; then
    run_storm "$name" "$port" "$log" "$lg" "${args[@]}" || rc=$?
  else
    timeout --kill-after=5 "$limit" "${loadgen_pin[@]}" "$build/bench/loadgen" "${args[@]}" >"$lg" 2>&1 || rc=$?
  fi
  stop_pid "$server_pid"
  sed 's/^/  /' "$lg" | grep -v -e '^  RESULT' -e '^  STORM' >&2 || true
  if [[ $rc != 0 ]]; then
    echo "  $name $label: loadgen exit status $rc (see $lg)" >&2
    failed=1
    failures+=("$name $label round $round: loadgen exit status $rc")
    return
  fi
  runs[$name,$label,ok]+="1 "
  local kv
  for kv in $(grep '^RESULT ' "$lg" | head -1 | cut -d' ' -f2-); do
    runs[$name,$label,${kv%%=*}]+="${kv#*=} "
  done
}
storm_website=false

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
[[ -n $server_cpus ]] && echo "servers pinned to CPUs $server_cpus, load generator to ${rest:-any}" >&2
[[ -z $server_cpus && -n $loadgen_cpus ]] && echo "load generator pinned to CPUs $loadgen_cpus" >&2
# With both pairs and stalled asked for, each server runs them back to back,
# so that the comparison of the two meets the same machine load. Rounds
# alternate the servers, so a change in the machine's load meets all alike.
for ((round = 1; round <= rounds; round++)); do
  for scenario in $scenarios; do
    [[ $scenario == stalled && " $scenarios " == *" pairs "* ]] && continue
    for name in $servers; do
      echo "== $scenario against $name (round $round of $rounds)" >&2
      run_one "$name" "$scenario"
      if [[ $scenario == pairs && " $scenarios " == *" stalled "* ]]; then
        echo "== stalled against $name (round $round of $rounds)" >&2
        run_one "$name" stalled
      fi
    done
  done
done

# Median of the rounds that verified; a figure that is not a number (drop_s=none)
# is taken from the last round.
median() {  # values...
  local numeric=1 v
  for v in "$@"; do [[ $v =~ ^-?[0-9.]+$ ]] || numeric=0; done
  if [[ $numeric == 0 ]]; then echo "${!#}"; return; fi
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.10g\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
for k in "${!runs[@]}"; do
  IFS=',' read -r name scenario key <<<"$k"
  if [[ $key == ok ]]; then
    result[$name,$scenario,status]=ok
  else
    # shellcheck disable=SC2086
    result[$k]=$(median ${runs[$k]})
  fi
done
for name in $servers; do
  for scenario in $scenarios stalled; do
    [[ -n ${result[$name,$scenario,status]:-} ]] || result[$name,$scenario,status]=FAIL
  done
done

# ---- table
# Throughput-like figures: the best peer is the highest; latency and memory:
# the lowest. The ratio is chat-relay / best peer either way, so above 1 is
# better for throughput and below 1 is better for latency and memory.
# better=none: figures that are no contest between the servers; no ratio.
row() {  # scenario key label better(high|low|none)
  local scenario=$1 key=$2 label=$3 better=$4 name v best="" line
  line=$(printf '%-11s %-24s' "$scenario" "$label")
  for name in $servers; do
    if [[ ${result[$name,$scenario,status]:-} != ok ]]; then
      v=${result[$name,$scenario,status]:-"-"}
    else
      v=${result[$name,$scenario,$key]:-"-"}
    fi
    line+=$(printf ' %12s' "$v")
    if [[ $better != none && $name != chat-relay* && $name != before && $v =~ ^[0-9.]+$ &&
          ! $v =~ ^0*\.?0*$ ]]; then
      if [[ -z $best ]] || awk -v a="$v" -v b="$best" -v h="$better" \
          'BEGIN { exit !((h == "high") ? a > b : a < b) }'; then
        best=$v
      fi
    fi
  done
  local mine=${result[chat-relay,$scenario,$key]:-} b=${result[bun,$scenario,$key]:-}
  if [[ $better != none && ${result[chat-relay,$scenario,status]:-} == ok && $mine =~ ^[0-9.]+$ && -n $best ]]; then
    line+=$(awk -v a="$mine" -v b="$best" 'BEGIN { printf " %8.2f", a / b }')
  else
    line+=$(printf ' %8s' "-")
  fi
  if [[ $better != none && ${result[bun,$scenario,status]:-} == ok && $mine =~ ^[0-9.]+$ &&
        $b =~ ^[0-9.]+$ ]] && awk -v b="$b" 'BEGIN { exit !(b > 0) }'; then
    line+=$(awk -v a="$mine" -v b="$b" 'BEGIN { printf " %8.2f", a / b }')
  else
    line+=$(printf ' %8s' "-")
  fi
  if [[ -n $before_build ]]; then
    b=${result[before,$scenario,$key]:-}
    if [[ ${result[before,$scenario,status]:-} == ok && $mine =~ ^[0-9.]+$ && $b =~ ^[0-9.]+$ ]] &&
        awk -v b="$b" 'BEGIN { exit !(b > 0) }'; then
      line+=$(awk -v a="$mine" -v b="$b" 'BEGIN { printf " %9.2f", a / b }')
    else
      line+=$(printf ' %9s' "-")
    fi
  fi
  echo "$line"
}

derive() {  # messages per server CPU-second, from msgs_per_s and server_cores
  local name scenario k
  # Memory figures in MiB for the table.
  for k in "${!result[@]}"; do
    if [[ $k == *,rss_before || $k == *,rss_after || $k == *,rss_peak || $k == *,rss_left || $k == *,rss_idle ||
          $k == *,rss_big || $k == *,anon_before || $k == *,anon_left || $k == *,file_before ||
          $k == *,file_left ]] && [[ ${result[$k]} =~ ^[0-9]+$ ]]; then
      result[${k}_mib]=$(awk -v b="${result[$k]}" 'BEGIN { printf "%.1f", b / 1048576 }')
    fi
  done
  for scenario in $scenarios; do
    for name in $servers; do
      local m=${result[$name,$scenario,msgs_per_s]:-} c=${result[$name,$scenario,server_cores]:-}
      if [[ $m =~ ^[0-9.]+$ && $c =~ ^[0-9.]+$ ]] && awk -v c="$c" 'BEGIN { exit !(c > 0) }'; then
        result[$name,$scenario,msgs_per_cpu_s]=$(awk -v m="$m" -v c="$c" 'BEGIN { printf "%.0f", m / c }')
      fi
    done
  done
  # Many slow senders against the 64 busy ones: what a crowd of light
  # clients does to the latency of one recipient.
  for name in $servers; do
    local a=${result[$name,fanin-slow,p99_us]:-} b=${result[$name,fanin,p99_us]:-}
    if [[ ${result[$name,fanin-slow,status]:-} == ok && ${result[$name,fanin,status]:-} == ok &&
          $a =~ ^[0-9.]+$ && $b =~ ^[0-9.]+$ ]] && awk -v b="$b" 'BEGIN { exit !(b > 0) }'; then
      result[$name,fanin-slow,p99_vs_fanin]=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }')
    fi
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
echo "median of $rounds round(s); connect parallelism $connect_parallel${server_cpus:+; servers on CPUs $server_cpus}${rest:+; load generator on CPUs $rest}"
header=$(printf '%-11s %-24s' scenario metric)
for name in $servers; do header+=$(printf ' %12s' "$name"); done
header+=$(printf ' %8s %8s' ratio "vs bun")
[[ -n $before_build ]] && header+=$(printf ' %9s' "vs before")
echo "$header"
for scenario in $scenarios; do
  case ${scenario%@*} in
    idle)
      row "$scenario" handshakes_per_s "handshakes/s" high
      row "$scenario" rss_per_conn "server bytes/conn" low
      row "$scenario" rss_before_mib "RSS before MiB" none
      row "$scenario" rss_after_mib "RSS connected MiB" none
      row "$scenario" rss_peak_mib "RSS peak (VmHWM) MiB" none
      row "$scenario" rss_left_mib "RSS after all left MiB" none
      row "$scenario" rss_left_ratio "after left / before" low
      row "$scenario" anon_before_mib "RssAnon before MiB" none
      row "$scenario" anon_left_mib "RssAnon after left MiB" none
      row "$scenario" file_before_mib "RssFile before MiB" none
      row "$scenario" file_left_mib "RssFile after left MiB" none
      ;;
    big)
      row "$scenario" rss_idle_mib "RSS fresh idle MiB" none
      row "$scenario" rss_big_mib "RSS after big msgs MiB" none
      row "$scenario" big_idle_ratio "after big / fresh idle" low
      row "$scenario" idle_per_conn "bytes/conn fresh idle" low
      row "$scenario" big_per_conn "bytes/conn after big" low
      ;;
    storm)
      row "$scenario" count_ms "/count back after ms" low
      row "$scenario" back_ms "all registered after ms" low
      row "$scenario" refused_max_ms "longest late refusal ms" low
      row "$scenario" late_refused "clients refused late" none
      row "$scenario" down_ms "down until 1st upgrade ms" none
      ;;
    *)
      row "$scenario" msgs_per_s "messages/s" high
      row "$scenario" p50_us "p50 latency us" low
      row "$scenario" p99_us "p99 latency us" low
      row "$scenario" server_cores "server CPU cores" low
      row "$scenario" msgs_per_cpu_s "messages/CPU-s" high
      if [[ $scenario == fanin-slow ]]; then
        row fanin-slow p99_vs_fanin "p99 fanin-slow/fanin" none
      fi
      if [[ $scenario == stalled ]]; then
        row stalled msgs_per_s_vs_pairs "msgs/s stalled/pairs" none
        row stalled p99_us_vs_pairs "p99 stalled/pairs" none
        row stalled drop_s "stalled dropped after s" none
      fi
      ;;
  esac
done
echo "ratio = chat-relay / best peer, vs bun = chat-relay / bun${before_build:+, vs before = chat-relay / before ($before_build/chat-relay)}" \
  "(throughput: above 1 is better; latency, CPU, memory, time: below 1 is better)"
for f in "${failures[@]}"; do echo "failed: $f"; done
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
