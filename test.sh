#!/usr/bin/env bash
# Installs what is missing, checks that no file includes a header of a layer
# above its own (scripts/check-layers.sh) and that every C++ source is
# formatted as .clang-format says (scripts/check-format.sh), builds, and runs
# every test:
#   1. unit and end-to-end tests (build/),
#   2. the same suite under AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/),
#   3. the concurrency tests under ThreadSanitizer (build-tsan/),
#   4. interoperability and browser tests with real clients (tests/browser/),
#   5. a short run of every fuzz target (fuzz/).
# QUICK=1 ./test.sh runs stage 1 only and skips the slow tests.
# What apt and npm print while installing goes to build/logs/.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh test

jobs=$(nproc)
ctest_args=(--output-on-failure --timeout 600 -j "$jobs")
if [[ "${QUICK:-0}" == 1 ]]; then ctest_args+=(-E Slow); fi

echo "== layers: no include points up"
scripts/check-layers.sh
echo "== format: every C++ source as .clang-format says"
scripts/check-format.sh

echo "== build and test (RelWithDebInfo)"
scripts/build.sh build -DCHAT_RELAY_TESTS=ON -DCHAT_RELAY_BENCH=ON
ctest --test-dir build "${ctest_args[@]}"
[[ "${QUICK:-0}" == 1 ]] && exit 0

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DCHAT_RELAY_SANITIZE=address
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan "${ctest_args[@]}" -E Slow

echo "== ThreadSanitizer (the tests labelled tsan: see tests/CMakeLists.txt)"
scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCHAT_RELAY_SANITIZE=thread
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan "${ctest_args[@]}" -L tsan -E Slow

if [[ -x tests/browser/run.sh ]]; then
  echo "== real clients and browser"
  tests/browser/run.sh build/chat-relay
fi

if [[ -x fuzz/run.sh ]]; then
  echo "== fuzzing (short)"
  fuzz/run.sh "${FUZZ_SECONDS:-60}"
fi
echo "all test stages passed"
