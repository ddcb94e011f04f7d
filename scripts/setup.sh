#!/usr/bin/env bash
# Installs what building and testing need, from Debian packages only.
# Usage: scripts/setup.sh build|test
# Idempotent: when every package is already installed it returns at once.
set -euo pipefail

build_packages=(g++ cmake ninja-build libboost1.81-dev libssl-dev pkg-config libnats-dev)
test_packages=(googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev nodejs npm chromium nginx-light openssl
  python3 procps nats-server)

want=("${build_packages[@]}")
if [[ "${1:-build}" == test ]]; then
  want+=("${test_packages[@]}")
fi

missing=()
for p in "${want[@]}"; do
  # A Node.js installed from elsewhere brings its own npm, which Debian's
  # npm package would conflict with.
  if [[ $p == npm || $p == nodejs ]] && command -v node >/dev/null && command -v npm >/dev/null; then
    continue
  fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
