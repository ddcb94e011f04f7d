#!/usr/bin/env bash
# Long soak, fault and hostile-input run against the real server binary.
#
#   scripts/soak.sh                  # scale 50, RelWithDebInfo build in build/
#   SCALE=200 scripts/soak.sh        # longer
#   BUILD_DIR=build-asan scripts/soak.sh   # an existing tree (e.g. a sanitizer
#                                          # build: it is only rebuilt, never
#                                          # reconfigured to another type)
#   FILTER='SoakChurn*' scripts/soak.sh    # one suite
#
# The sizes of the soak tests grow with CHAT_RELAY_SOAK_SCALE (the quick CI
# run uses the default of 1). Every test prints its figures on lines that
# start with "[ figures  ]"; they are repeated at the end. Exit status is
# that of the test run.
set -euo pipefail
cd "$(dirname "$0")/.."

scale=${SCALE:-50}
dir=${BUILD_DIR:-build}
filter=${FILTER:-'Soak*:Hostile*'}

if [[ -f "$dir/CMakeCache.txt" ]]; then
  cmake --build "$dir" -j "${JOBS:-4}" --target e2e_tests
else
  JOBS=${JOBS:-4} scripts/build.sh "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCHAT_RELAY_TESTS=ON
fi

log=$(mktemp -t chat-relay-soak-XXXXXX.log)
echo "== soak: scale $scale, $dir, filter $filter (log: $log)"
status=0
CHAT_RELAY_SOAK_SCALE=$scale "$dir/tests/e2e_tests" --gtest_filter="$filter" 2>&1 | tee "$log" ||
  status=$?

echo
echo "== figures (scale $scale)"
awk '/^\[ RUN      \]/ { test = $4 } /^\[ figures  \]/ { sub(/^\[ figures  \] */, ""); print test ": " $0 }' "$log"
grep -E '^\[  (PASSED|FAILED)  \]' "$log" || true
exit "$status"
