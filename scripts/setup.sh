#!/usr/bin/env bash
# Installs what building and testing need, from Debian packages only.
# Usage: scripts/setup.sh build|test
# Idempotent: when every package is already installed it returns at once.
# apt's own output goes to a log file (build/logs/setup.log, or under
# CHAT_RELAY_LOG_DIR); the terminal gets one line per step, and the end of
# the log when a step fails.
set -euo pipefail

# openssl: scripts/mint-token hashes with it.
build_packages=(g++ cmake ninja-build libboost1.81-dev libssl-dev pkg-config libnats-dev openssl)
# prometheus: the metrics test runs its own server and promtool. The package
# also installs (and, under systemd, starts) a system service on port 9090;
# the test does not use it.
test_packages=(googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang clang-format libclang-rt-14-dev nodejs npm chromium nginx-light
  python3 procps nats-server prometheus iproute2 nftables vde2)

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
if [[ $(id -u) -ne 0 ]]; then
  if ! command -v sudo >/dev/null; then
    echo "scripts/setup.sh: missing Debian packages: ${missing[*]}" >&2
    echo "run this script as root, or install sudo, to install them" >&2
    exit 1
  fi
  sudo=(sudo)
fi

checkout=$(cd "$(dirname "$0")/.." && pwd)
log_dir=${CHAT_RELAY_LOG_DIR:-$checkout/build/logs}
mkdir -p "$log_dir"
log=$log_dir/setup.log
shown_log=$(realpath -m --relative-base=. -- "$log")
echo "$(date '+%F %T') scripts/setup.sh: installing ${missing[*]}" >"$log"

# Runs one step with its output appended to the log.
step() {
  local what=$1
  shift
  echo "== $what (log: $shown_log)"
  if ! "$@" >>"$log" 2>&1; then
    echo "scripts/setup.sh: $what failed; the end of $shown_log:" >&2
    tail -n 30 "$log" >&2
    echo "(full log: $shown_log)" >&2
    exit 1
  fi
}

# Through env, because sudo resets the environment.
apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get)
step "updating the Debian package lists" "${apt[@]}" update
packages="${#missing[@]} Debian packages"
[[ ${#missing[@]} -eq 1 ]] && packages="1 Debian package"
step "installing $packages" "${apt[@]}" install -y --no-install-recommends "${missing[@]}"
