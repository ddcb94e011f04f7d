#!/usr/bin/env bash
# Fails when a C++ source is not formatted as .clang-format says.
#   scripts/check-format.sh          check
#   scripts/check-format.sh --fix    format in place
# Reads the source folders only (no build trees, no node_modules), so it also
# works on an exported tree without git.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(find app bench cluster fuzz relay server tests website websocket \
  -name node_modules -prune -o -type f \( -name '*.cpp' -o -name '*.hpp' \) -print | sort)
if [[ ${1:-} == --fix ]]; then
  clang-format -i "${files[@]}"
  exit 0
fi
bad=()
for f in "${files[@]}"; do
  clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if [[ ${#bad[@]} -gt 0 ]]; then
  echo "check-format: ${#bad[@]} files differ from .clang-format (scripts/check-format.sh --fix):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted as .clang-format says"
