#!/usr/bin/env bash
# Installs what is missing, builds, and starts the server on port 8080 in
# website mode, serving ./page of this checkout.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh build
scripts/build.sh build -DCHAT_RELAY_TESTS=OFF -DCHAT_RELAY_BENCH=OFF
exec build/chat-relay "$@"
