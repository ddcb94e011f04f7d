#!/usr/bin/env bash
# HTTP benchmarks with wrk (keep-alive) against chat-relay and nginx, nginx
# running from its own prefix directory with as many workers as chat-relay
# has event loops (one per hardware thread).
#
#   notfound: chat-relay -w=false answers /usr-nothing with its 404 reply;
#             nginx returns the same small 404 text.
#   website:  chat-relay in website mode serving a ~1 KiB file and a 1 MiB
#             file under /static/, and /count; nginx serves the same
#             directory with sendfile on and a fixed /count reply. Skipped
#             while chat-relay has no website routes.
#
# Usage: bench/http.sh [--duration S] [--connections N] [--threads N]
#                      [--parts "notfound website"] [--no-build]
# Environment: BUILD_DIR (default build-bench).
# Exit status: 0 when every run completed, 1 otherwise.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
duration=5
connections=64
wrk_threads=4
parts="notfound website"
do_build=1

while [[ $# -gt 0 ]]; do
  case $1 in
    --duration) duration=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --threads) wrk_threads=$2; shift 2 ;;
    --parts) parts=$2; shift 2 ;;
    --no-build) do_build=0; shift ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    *) echo "http.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

source "$root/bench/lib.sh"

if [[ $do_build == 1 || ! -x $build/chat-relay ]]; then build_release; fi
ensure_debian_package wrk wrk
ensure_debian_package node nodejs   # free_port uses it
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
if [[ ! -x $nginx_bin ]]; then
  ensure_debian_package /usr/sbin/nginx nginx-light
  nginx_bin=/usr/sbin/nginx
fi

workers=$(nproc)
work=$(mktemp -d /tmp/chat-relay-http.XXXXXX)
server_pid=""
cleanup() {
  stop_pid "$server_pid"
  rm -rf "$work"
}
trap cleanup EXIT

# The web directory both servers serve. nginx workers run as an unprivileged
# user, so everything is world-readable.
chmod 755 "$work"
mkdir -p "$work/page" "$work/nginx"
head -c 1000 /dev/zero | tr '\0' 'a' >"$work/page/small.txt"
printf '\n' >>"$work/page/small.txt"
head -c $((1024 * 1024)) /dev/urandom >"$work/page/big.bin"
printf '<!doctype html><title>bench</title>\n' >"$work/page/index.html"
chmod -R a+rX "$work/page"

write_nginx_conf() {  # port
  cat >"$work/nginx/nginx.conf" <<EOF
worker_processes $workers;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { text/plain txt; application/octet-stream bin; text/html html; }
  server {
    listen 127.0.0.1:$1;
    location /static/ { alias $work/page/; }
    location = /count { default_type application/json; return 200 '{"no":0}\n'; }
    location / {
      default_type "text/plain; charset=utf-8";
      add_header X-Content-Type-Options nosniff always;
      return 404 "404 page not found\n";
    }
  }
}
EOF
}

start_server() {  # chat-relay|nginx website(true|false) port
  local log="$work/$1.log"
  case $1 in
    chat-relay) (cd "$work" && exec "$build/chat-relay" -p "$3" -w="$2") >"$log" 2>&1 & ;;
    nginx)
      write_nginx_conf "$3"
      "$nginx_bin" -t -q -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" \
        >"$log" 2>&1 || { cat "$log" >&2; return 1; }
      "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" \
        >"$log" 2>&1 &
      ;;
  esac
  server_pid=$!
  wait_listening "$3" "$server_pid"
}

# One plain request; prints the status code and, after a tab, the body.
fetch() {  # port path
  local reply
  reply=$(timeout 5 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1"
    printf "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" "$2" >&3
    cat <&3' _ "$1" "$2" | tr -d '\r\0') || true
  printf '%s\t%s' "$(head -1 <<<"$reply" | cut -d' ' -f2)" "$(sed '1,/^$/d' <<<"$reply" | head -c 200)"
}

declare -A rps xfer
failed=0

bench_route() {  # server label port path
  local out rc=0
  out="$work/wrk-$1-$(tr -c 'A-Za-z0-9\n' _ <<<"$2").txt"
  timeout $((duration + 30)) wrk -t"$wrk_threads" -c"$connections" -d"${duration}s" \
    "http://127.0.0.1:$3$4" >"$out" 2>&1 || rc=$?
  if [[ $rc != 0 ]] || ! grep -q '^Requests/sec:' "$out"; then
    echo "  wrk against $1 $4 failed (status $rc):" >&2
    sed 's/^/    /' "$out" >&2
    rps[$1,$2]=FAIL
    failed=1
    return
  fi
  awk -v p="  $1 $4: " '/Socket errors|Non-2xx/ { print p $0 }' "$out" >&2
  rps[$1,$2]=$(awk '/^Requests\/sec:/ { printf "%.0f", $2 }' "$out")
  xfer[$1,$2]=$(awk '/^Transfer\/sec:/ { print $2 }' "$out")
}

declare -a labels=()
run_part() {  # website(true|false) label path expected-status [label path status]...
  local website=$1; shift
  local server port
  for server in chat-relay nginx; do
    port=$(free_port)
    if ! start_server "$server" "$website" "$port"; then
      echo "  $server did not start (see above)" >&2
      stop_pid "$server_pid"; server_pid=""
      failed=1
      continue
    fi
    local args=("$@")
    while [[ ${#args[@]} -gt 0 ]]; do
      local label=${args[0]} path=${args[1]} want=${args[2]} got
      args=("${args[@]:3}")
      got=$(fetch "$port" "$path")
      if [[ ${got%%$'\t'*} != "$want" ]]; then
        echo "  $server $path answered ${got%%$'\t'*}, expected $want; not measured" >&2
        rps[$server,$label]=FAIL
        failed=1
        continue
      fi
      echo "== $label against $server" >&2
      bench_route "$server" "$label" "$port" "$path"
    done
    stop_pid "$server_pid"; server_pid=""
  done
  local a
  for ((a = 1; a <= $#; a += 3)); do labels+=("${!a}"); done
}

echo "machine: $workers cores, load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
for part in $parts; do
  case $part in
    notfound)
      run_part false "404 /usr-nothing" /usr-nothing 404
      ;;
    website)
      # Only once chat-relay serves the website routes.
      port=$(free_port)
      if start_server chat-relay true "$port" && [[ $(fetch "$port" /count) == 200$'\t'*'"no"'* ]]; then
        stop_pid "$server_pid"; server_pid=""
        run_part true "static 1 KiB" /static/small.txt 200 "static 1 MiB" /static/big.bin 200 \
          "/count" /count 200
      else
        stop_pid "$server_pid"; server_pid=""
        echo "website part skipped: chat-relay does not answer /count yet" >&2
      fi
      ;;
    *) echo "http.sh: unknown part $part" >&2; exit 2 ;;
  esac
done

echo
echo "HTTP (wrk -t$wrk_threads -c$connections, keep-alive, ${duration} s): $workers cores," \
  "chat-relay $workers event loops, nginx $workers workers"
printf '%-18s %12s %12s %8s %12s %12s\n' route chat-relay nginx ratio "xfer relay" "xfer nginx"
for label in "${labels[@]}"; do
  a=${rps[chat-relay,$label]:-"-"}
  b=${rps[nginx,$label]:-"-"}
  ratio=-
  if [[ $a =~ ^[0-9]+$ && $b =~ ^[0-9]+$ && $b != 0 ]]; then
    ratio=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }')
  fi
  printf '%-18s %12s %12s %8s %12s %12s\n' "$label" "$a" "$b" "$ratio" \
    "${xfer[chat-relay,$label]:-"-"}" "${xfer[nginx,$label]:-"-"}"
done
echo "requests/s; ratio = chat-relay / nginx (above 1: chat-relay faster)"
exit $failed
