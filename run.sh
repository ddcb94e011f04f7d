#!/usr/bin/env bash
# Installs what is missing, builds, and starts the server on port 8080 in
# website mode, serving ./page of this checkout.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh build
scripts/build.sh build -DCHAT_RELAY_TESTS=OFF -DCHAT_RELAY_BENCH=OFF

# The address to open: CHAT_RELAY_HOST when set (the server listens only
# there), and the port of a -p among the arguments.
port=8080
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case ${args[i]} in
    -p | --p) ((i + 1 < ${#args[@]})) && port=${args[i + 1]} && ((i += 1)) ;;
    -p=* | --p=*) port=${args[i]#*=} ;;
    -* ) ;;
    *) break ;;  # options end at the first word that is not one
  esac
done
host=${CHAT_RELAY_HOST:-localhost}
host=${host#[}
host=${host%]}
[[ $host == *:* ]] && host="[$host]"  # an IPv6 address, as a URL writes it
echo "Open http://$host:$port/ for the chat page (Ctrl-C stops the server)." >&2
exec build/chat-relay "$@"
