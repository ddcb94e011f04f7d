#!/usr/bin/env bash
# Checks that the load generator's verification catches broken delivery: it
# must pass against a faithful relay and fail (exit status 1) against relays
# that drop, truncate, duplicate or reorder messages (bench/peers/faulty_relay.js).
# Also runs the big-message scenario against the faithful relay, and the
# reconnect storm with the relay restarted, left down, or miscounting.
# Usage: bench/selftest.sh [--no-build]. Takes about 45 seconds.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
source "$root/bench/lib.sh"
if [[ ${1:-} != --no-build || ! -x $build/bench/loadgen ]]; then build_release; fi
ensure_peers

passed=0
failed=0
check() {  # fault scenario expected-status
  local port pid rc=0 log
  port=$(free_port)
  log=$(mktemp)
  node "$root/bench/peers/faulty_relay.js" "$port" "$1" >"$log" 2>&1 &
  pid=$!
  if wait_listening "$port" "$pid"; then
    timeout 60 "$build/bench/loadgen" --scenario="$2" --port="$port" --duration=1 --warmup=0.2 \
      --drain-timeout=2 --connections=20 >"$log" 2>&1 || rc=$?
  else
    rc=start-failed
  fi
  stop_pid "$pid"
  if [[ $rc == "$3" ]]; then
    passed=$((passed + 1))
    echo "ok: $2 against a relay with fault '$1' exits $rc"
  else
    failed=$((failed + 1))
    echo "FAILED: $2 against a relay with fault '$1' exits $rc, expected $3"
    sed 's/^/    /' "$log"
  fi
  rm -f "$log"
}

# The reconnect storm: the relay is killed once the clients are ready and,
# unless told otherwise, started again on the same port. It must pass when
# every client comes back and /count says so, and fail when the relay stays
# down or /count does not reach the number of clients.
check_storm() {  # fault restart(yes|no) expected-status
  local port pid rc=0 log lg lgpid i
  port=$(free_port)
  log=$(mktemp)
  lg=$(mktemp)
  node "$root/bench/peers/faulty_relay.js" "$port" "$1" >"$log" 2>&1 &
  pid=$!
  if wait_listening "$port" "$pid"; then
    timeout 60 "$build/bench/loadgen" --scenario=storm --port="$port" --connections=200 \
      --storm-timeout=3 >"$lg" 2>&1 &
    lgpid=$!
    for ((i = 0; i < 300; i++)); do
      grep -q '^STORM ready' "$lg" && break
      kill -0 "$lgpid" 2>/dev/null || break
      sleep 0.1
    done
    stop_pid "$pid"
    pid=
    if [[ $2 == yes ]]; then
      node "$root/bench/peers/faulty_relay.js" "$port" "$1" >>"$log" 2>&1 &
      pid=$!
    fi
    wait "$lgpid" || rc=$?
  else
    rc=start-failed
  fi
  stop_pid "$pid"
  if [[ $rc == "$3" ]]; then
    passed=$((passed + 1))
    echo "ok: storm against a relay with fault '$1', restarted: $2, exits $rc"
  else
    failed=$((failed + 1))
    echo "FAILED: storm against a relay with fault '$1', restarted: $2, exits $rc, expected $3"
    sed 's/^/    /' "$log" "$lg"
  fi
  rm -f "$log" "$lg"
}

for scenario in pairs fanin; do
  check none "$scenario" 0
  for fault in drop truncate duplicate reorder; do check "$fault" "$scenario" 1; done
done
check none big 0
check_storm none yes 0
check_storm none no 1
check_storm miscount yes 1
echo "$passed passed, $failed failed"
[[ $failed == 0 ]]
