#!/usr/bin/env bash
# Real-client tests of the relay: the npm ws client, headless chromium driving
# the chat page, and TLS through nginx with deploy/nginx.conf.
# Usage: tests/browser/run.sh BINARY
# Works with Debian's Node.js 18 and with newer ones; npm's install output
# goes to build/logs/npm-ci.log (or under CHAT_RELAY_LOG_DIR).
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
checkout=$(cd "$here/../.." && pwd)
log_dir=$(realpath -m -- "${CHAT_RELAY_LOG_DIR:-$checkout/build/logs}")
log=$log_dir/npm-ci.log
# Said relative to where the caller stands, when it is below.
shown_log=$(realpath -m --relative-base=. -- "$log")
cd "$here"

# node:test with before/after hooks and per-test time-outs is in 18.
node_major=$(node -p 'process.versions.node.split(".")[0]')
if ((node_major < 18)); then
  echo "$0: Node.js $(node --version) is too old; these tests need 18 or newer" >&2
  exit 2
fi

# Reinstall when node_modules is missing or was installed from another lock.
lock_sum=$(sha256sum package-lock.json | cut -d' ' -f1)
stamp=node_modules/.installed-from-lock
if [[ ! -f $stamp || $(cat "$stamp") != "$lock_sum" ]]; then
  mkdir -p "$log_dir"
  echo "== npm ci in tests/browser (log: $shown_log)"
  if ! npm ci --no-audit --no-fund >"$log" 2>&1; then
    echo "$0: npm ci failed; the end of $shown_log:" >&2
    tail -n 30 "$log" >&2
    echo "(full log: $shown_log)" >&2
    exit 1
  fi
  echo "$lock_sum" > "$stamp"
fi

export CHAT_RELAY_BINARY=$binary
export CHAT_RELAY_SOURCE_DIR=$checkout
# Every test carries its own time-out; this bounds the whole run in case the
# runner itself or a hook hangs. A passing run takes well under a minute.
readonly kRunLimit=900s
# timeout(1) puts itself and everything under it in a process group of its
# own, so at the limit the browser, nginx and the relays go too. That group
# no longer gets the terminal's Ctrl-C, so it is handed on.
timeout --kill-after=10s "$kRunLimit" node --test \
  ws_interop.test.mjs browser.test.mjs tokens.test.mjs tls_nginx.test.mjs &
runner=$!
trap 'kill -TERM "$runner" 2>/dev/null || true' INT TERM HUP
status=0
wait "$runner" || status=$?
# A signal ends the first wait early; the runner is still stopping.
while kill -0 "$runner" 2>/dev/null; do
  status=0
  wait "$runner" || status=$?
done
if ((status == 124)); then
  echo "$0: the browser tests did not finish within $kRunLimit" >&2
fi
exit "$status"
