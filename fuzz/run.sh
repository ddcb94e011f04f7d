#!/usr/bin/env bash
# Builds every fuzz target with clang and runs each one for SECONDS seconds
# (default 60), starting from its seed corpus fuzz/corpus/<target>/:
#   fuzz/run.sh [SECONDS]
# The committed corpora are never written: each run works on a copy in a
# temporary directory. Crash inputs and logs go to fuzz/out/ (not tracked).
# Exits non-zero when the build fails or any target finds a crash, a leak,
# a timeout or an out-of-memory input.
#   FUZZ_BUILD_DIR  build tree (default build-fuzz)
#   FUZZ_JOBS       targets fuzzed at the same time (default 4)
#   FUZZ_TARGETS    space-separated subset of targets to run (default all)
#   JOBS            parallel compile jobs (default 4)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=${FUZZ_BUILD_DIR:-build-fuzz}
parallel=${FUZZ_JOBS:-4}
out=fuzz/out

cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "${JOBS:-4}"

if [[ -n "${FUZZ_TARGETS:-}" ]]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  mapfile -t targets <"$build/fuzz_targets.txt"
fi

# Extra libFuzzer flags per target: inputs longer than the default 4096
# bytes where the parser's interesting cases need them (nesting limits,
# 16-bit frame lengths, heads with many fields).
extra_flags() {
  case "$1" in
    envelope_fuzz) echo "-max_len=24000" ;;
    ws_frame_fuzz | http_head_fuzz) echo "-max_len=16384" ;;
    *) echo "" ;;
  esac
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

run_one() {
  local t=$1
  local corpus="$work/corpus/$t"
  mkdir -p "$corpus" "$out/$t"
  if [[ -d fuzz/corpus/$t ]]; then cp -r "fuzz/corpus/$t/." "$corpus/"; fi
  local dict=()
  if [[ -f fuzz/dict/$t.dict ]]; then dict=("-dict=fuzz/dict/$t.dict"); fi
  # extra_flags is split into words on purpose.
  # shellcheck disable=SC2046
  if UBSAN_OPTIONS=print_stacktrace=1 "$build/$t" "$corpus" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$out/$t/" "${dict[@]}" $(extra_flags "$t") >"$out/$t.log" 2>&1; then
    echo 0 >"$work/$t.status"
  else
    echo $? >"$work/$t.status"
  fi
}

running=0
for t in "${targets[@]}"; do
  if [[ ! -x "$build/$t" ]]; then
    echo "fuzz: no target $t" >&2
    exit 1
  fi
  run_one "$t" &
  running=$((running + 1))
  if ((running >= parallel)); then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=0
printf '%-20s %14s  %s\n' target executions result
for t in "${targets[@]}"; do
  status=$(cat "$work/$t.status" 2>/dev/null || echo 1)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$t.log" | tail -1)
  if [[ "$status" == 0 ]]; then
    result=ok
  else
    failed=1
    artifact=$(sed -n 's/^.*Test unit written to //p' "$out/$t.log" | tail -1)
    result="FAILED (exit $status; log $out/$t.log; input ${artifact:-none written})"
  fi
  printf '%-20s %14s  %s\n' "$t" "${runs:-?}" "$result"
done
if ((failed)); then
  echo "fuzz: reproduce with: $build/TARGET INPUT-FILE (see fuzz/README.md)" >&2
fi
exit "$failed"
