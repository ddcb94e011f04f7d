#!/usr/bin/env bash
# Real-client tests of the relay: the npm ws client, headless chromium driving
# the chat page, and TLS through nginx with deploy/nginx.conf.
# Usage: tests/browser/run.sh BINARY
set -euo pipefail
if [[ $# -ne 1 ]]; then
  echo "usage: $0 BINARY" >&2
  exit 2
fi
binary=$(realpath -- "$1")
if [[ ! -x $binary ]]; then
  echo "$0: $1 is not an executable file" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"

# Reinstall when node_modules is missing or was installed from another lock.
lock_sum=$(sha256sum package-lock.json | cut -d' ' -f1)
stamp=node_modules/.installed-from-lock
if [[ ! -f $stamp || $(cat "$stamp") != "$lock_sum" ]]; then
  echo "== npm ci (tests/browser)"
  npm ci --no-audit --no-fund --loglevel=error
  echo "$lock_sum" > "$stamp"
fi

export CHAT_RELAY_BINARY=$binary
export CHAT_RELAY_SOURCE_DIR=$(cd ../.. && pwd)
# Each test bounds itself; this is the backstop for one that hangs.
exec node --test --test-timeout=120000 \
  ws_interop.test.mjs browser.test.mjs tls_nginx.test.mjs
