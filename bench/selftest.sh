#!/usr/bin/env bash
# Checks that the load generator's verification catches broken delivery: it
# must pass against a faithful relay and fail (exit status 1) against relays
# that drop, truncate, duplicate or reorder messages (bench/peers/faulty_relay.js).
# Usage: bench/selftest.sh [--no-build]. Takes about half a minute.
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
      --drain-timeout=2 >"$log" 2>&1 || rc=$?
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

for scenario in pairs fanin; do
  check none "$scenario" 0
  for fault in drop truncate duplicate reorder; do check "$fault" "$scenario" 1; done
done
echo "$passed passed, $failed failed"
[[ $failed == 0 ]]
