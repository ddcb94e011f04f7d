#!/usr/bin/env bash
# Fails when a source file includes a header of a layer it may not use.
#   scripts/check-layers.sh
# The layers, each built only on those below it:
#   server     the HTTP/1.x core (parser, router, server, exchange, console)
#   websocket  the WebSocket protocol on the HTTP core
#   relay      the chat domain: registry, envelope, session, relay step
#   cluster    the NATS mode; plugs into relay/ through relay's interfaces
#   website    the file routes; needs the HTTP core only (the connection
#              count and the web root come in from app/, not from relay/)
#   app        main and the wiring: the one place that joins the layers
# tests/LAYER/ may use what LAYER may use, and the test helpers kept beside
# those layers (tests/LAYER/*.hpp); tests/e2e/, fuzz/ and bench/ may use any
# layer they exercise. Only #include "..." lines are read: the project's own
# headers are always named by their path from the root.
set -euo pipefail
cd "$(dirname "$0")/.."

# The layers a file of each layer may include, itself first.
declare -A allowed=(
  [server]="server"
  [websocket]="websocket server"
  [relay]="relay websocket server"
  [cluster]="cluster relay websocket server"
  [website]="website server"
  [app]="app website cluster relay websocket server"
)
layers="server websocket relay cluster website app"

# Prints the space-separated include prefixes (directories) allowed to `file`.
allowed_for() {
  local file=$1 top rest layer out=""
  top=${file%%/*}
  case "$top" in
    server | websocket | relay | cluster | website | app)
      echo "${allowed[$top]}"
      ;;
    tests)
      rest=${file#tests/}
      layer=${rest%%/*}
      if [[ -n "${allowed[$layer]+set}" ]]; then
        for l in ${allowed[$layer]}; do out+="$l tests/$l "; done
        echo "${out% }"
      else
        # End-to-end tests drive the whole binary.
        echo "$layers tests/$layer"
      fi
      ;;
    fuzz | bench)
      echo "$layers $top"
      ;;
    *)
      echo ""
      ;;
  esac
}

files=()
while IFS= read -r -d '' f; do files+=("${f#./}"); done < <(
  find server websocket relay cluster website app tests fuzz bench \
    -path '*/node_modules' -prune -o -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) \
    -print0 2>/dev/null)

bad=0
for file in "${files[@]}"; do
  ok=$(allowed_for "$file")
  line_no=0
  while IFS= read -r line; do
    line_no=$((line_no + 1))
    [[ "$line" =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]] || continue
    target=${BASH_REMATCH[1]}
    permitted=0
    for prefix in $ok; do
      if [[ "$target" == "$prefix"/* ]]; then
        permitted=1
        break
      fi
    done
    if ((!permitted)); then
      echo "$file:$line_no: includes \"$target\", outside what it may use ($ok)" >&2
      bad=$((bad + 1))
    fi
  done <"$file"
done

if ((bad > 0)); then
  echo "check-layers: $bad include(s) point up or sideways; see the layer list in $0" >&2
  exit 1
fi
echo "check-layers: ${#files[@]} files, every include within its layer or below"
