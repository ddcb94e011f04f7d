#!/usr/bin/env bash
# HTTP benchmarks with wrk (keep-alive) against chat-relay and nginx, nginx
# running from its own prefix directory with as many workers as chat-relay
# has event loops (one per online CPU, as std::thread::hardware_concurrency
# counts them, whatever the CPU affinity).
#
#   notfound: chat-relay -w=false answers /usr-nothing with its 404 reply;
#             nginx returns the same small 404 text.
#   website:  chat-relay in website mode serving a ~1 KiB file and a 1 MiB
#             file under /static/, and /count; nginx serves the same
#             directory with sendfile on and a fixed /count reply of the
#             same size. Skipped while chat-relay has no website routes.
#
# Both servers of a part run at once (each idle while the other is
# measured), and each route is measured on chat-relay and then on nginx
# right after it, so a change in the machine's load hits both alike.
#
# Usage: bench/http.sh [--duration S] [--connections N] [--threads N]
#                      [--parts "notfound website"] [--cpus LIST]
#                      [--wrk-cpus LIST] [--nginx-workers N] [--no-build]
#   --cpus LIST      run both servers on these CPUs only (taskset -c LIST,
#                    e.g. 0-3); wrk then runs on the other CPUs
#   --wrk-cpus LIST  the CPUs for wrk (default: all, or with --cpus the rest)
#   --nginx-workers N  nginx worker processes (default: as many as
#                    chat-relay's event loops; for experiments only)
# Environment: BUILD_DIR (default build-bench), OUT_DIR (default
# BUILD_DIR/bench-results); wrk outputs and server logs go to OUT_DIR/http.
# Exit status: 0 when every run completed, 1 otherwise.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
out=${OUT_DIR:-$build/bench-results}/http
duration=5
connections=64
wrk_threads=4
parts="notfound website"
server_cpus=""
wrk_cpus=""
nginx_workers=""
do_build=1

while [[ $# -gt 0 ]]; do
  case $1 in
    --duration) duration=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --threads) wrk_threads=$2; shift 2 ;;
    --parts) parts=$2; shift 2 ;;
    --cpus) server_cpus=$2; shift 2 ;;
    --wrk-cpus) wrk_cpus=$2; shift 2 ;;
    --nginx-workers) nginx_workers=$2; shift 2 ;;
    --no-build) do_build=0; shift ;;
    -h|--help) sed -n '2,28p' "$0"; exit 0 ;;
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

# chat-relay runs one event loop per CPU it may run on (its affinity mask),
# so pinned to a CPU list it runs that many; nginx gets the same number.
workers=$(getconf _NPROCESSORS_ONLN)
[[ -n $server_cpus ]] && workers=$(taskset -c "$server_cpus" nproc)
nginx_workers=${nginx_workers:-$workers}
server_pin=()
wrk_pin=()
if [[ -n $server_cpus ]]; then
  server_pin=(taskset -c "$server_cpus")
  [[ -n $wrk_cpus ]] || wrk_cpus=$(other_cpus "$server_cpus")
  [[ -n $wrk_cpus ]] || { echo "http.sh: no CPUs left for wrk outside $server_cpus" >&2; exit 2; }
fi
[[ -n $wrk_cpus ]] && wrk_pin=(taskset -c "$wrk_cpus")
"${server_pin[@]}" true || { echo "http.sh: bad --cpus $server_cpus" >&2; exit 2; }
"${wrk_pin[@]}" true || { echo "http.sh: bad --wrk-cpus $wrk_cpus" >&2; exit 2; }

mkdir -p "$out"
work=$(mktemp -d /tmp/chat-relay-http.XXXXXX)
relay_pid=""
nginx_pid=""
stop_servers() {
  stop_pid "$relay_pid"; relay_pid=""
  stop_pid "$nginx_pid"; nginx_pid=""
}
cleanup() {
  stop_servers
  rm -rf "$work"
}
trap cleanup EXIT

make_web_dir "$work"
mkdir -p "$work/nginx"

start_relay() {  # website(true|false) port
  (cd "$work" && exec "${server_pin[@]}" "$build/chat-relay" -p "$2" -w="$1") \
    >"$out/chat-relay-w$1.log" 2>&1 &
  relay_pid=$!
  wait_listening "$2" "$relay_pid"
}

start_nginx() {  # port
  local log="$out/nginx.log"
  write_nginx_conf "$work" "$1" "$nginx_workers"
  "$nginx_bin" -t -q -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" \
    >"$log" 2>&1 || { cat "$log" >&2; return 1; }
  "${server_pin[@]}" "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" \
    -e "$work/nginx/error.log" >"$log" 2>&1 &
  nginx_pid=$!
  wait_listening "$1" "$nginx_pid"
}

# One plain request; prints the status code and, after a tab, the body.
fetch() {  # port path
  local reply
  reply=$(timeout 5 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1"
    printf "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" "$2" >&3
    cat <&3' _ "$1" "$2" | tr -d '\r\0') || true
  printf '%s\t%s' "$(head -1 <<<"$reply" | cut -d' ' -f2)" "$(sed '1,/^$/d' <<<"$reply" | head -c 200)"
}

declare -A rps xfer cores
failed=0

bench_route() {  # server pid label port path
  local server=$1 pid=$2 label=$3 port=$4 path=$5 file rc=0 before after
  file="$out/wrk-$server-$(tr -c 'A-Za-z0-9\n' _ <<<"$label").txt"
  before=$(cpu_seconds "$pid")
  timeout $((duration + 30)) "${wrk_pin[@]}" wrk -t"$wrk_threads" -c"$connections" \
    -d"${duration}s" "http://127.0.0.1:$port$path" >"$file" 2>&1 || rc=$?
  after=$(cpu_seconds "$pid")
  if [[ $rc != 0 ]] || ! grep -q '^Requests/sec:' "$file"; then
    echo "  wrk against $server $path failed (status $rc):" >&2
    sed 's/^/    /' "$file" >&2
    rps[$server,$label]=FAIL
    failed=1
    return
  fi
  awk -v p="  $server $path: " '/Socket errors|Non-2xx/ { print p $0 }' "$file" >&2
  rps[$server,$label]=$(awk '/^Requests\/sec:/ { printf "%.0f", $2 }' "$file")
  xfer[$server,$label]=$(awk '/^Transfer\/sec:/ { print $2 }' "$file")
  # wrk's own duration is what it divides by; the CPU window is a little
  # longer (connecting, wrk's start and exit), so this slightly overstates.
  cores[$server,$label]=$(awk -v a="$before" -v b="$after" -v d="$duration" \
    'BEGIN { printf "%.2f", (b - a) / d }')
}

declare -a labels=()
declare -A target
run_part() {  # website(true|false) label path expected-status target [label path status target]...
  local website=$1; shift
  local relay_port nginx_port
  relay_port=$(free_port)
  if ! start_relay "$website" "$relay_port"; then
    echo "  chat-relay did not start (see $out/chat-relay-w$website.log)" >&2
    stop_servers
    failed=1
    return
  fi
  nginx_port=$(free_port)
  if ! start_nginx "$nginx_port"; then
    echo "  nginx did not start (see $out/nginx.log)" >&2
    stop_servers
    failed=1
    return
  fi
  echo "chat-relay: $(thread_count "$relay_pid") threads; nginx: $(ps -o pid= --ppid "$nginx_pid" | wc -l) workers" >&2
  while [[ $# -gt 0 ]]; do
    local label=$1 path=$2 want=$3 server pid port got
    target[$label]=$4
    labels+=("$label")
    shift 4
    for server in chat-relay nginx; do
      if [[ $server == chat-relay ]]; then pid=$relay_pid port=$relay_port; else pid=$nginx_pid port=$nginx_port; fi
      got=$(fetch "$port" "$path")
      if [[ ${got%%$'\t'*} != "$want" ]]; then
        echo "  $server $path answered ${got%%$'\t'*}, expected $want; not measured" >&2
        rps[$server,$label]=FAIL
        failed=1
        continue
      fi
      echo "== $label against $server" >&2
      bench_route "$server" "$pid" "$label" "$port" "$path"
    done
  done
  stop_servers
}

echo "machine: $(nproc --all) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
for part in $parts; do
  case $part in
    notfound)
      run_part false "404 /usr-nothing" /usr-nothing 404 -
      ;;
    website)
      # Only once chat-relay serves the website routes.
      port=$(free_port)
      if start_relay true "$port" && [[ $(fetch "$port" /count) == 200$'\t'*'"no"'* ]]; then
        stop_servers
        run_part true "static 1 KiB" /static/small.txt 200 1.00 \
          "static 1 MiB" /static/big.bin 200 0.90 \
          "/count" /count 200 1.00
      else
        stop_servers
        echo "website part skipped: chat-relay does not answer /count yet" >&2
      fi
      ;;
    *) echo "http.sh: unknown part $part" >&2; exit 2 ;;
  esac
done

echo
echo "HTTP (wrk -t$wrk_threads -c$connections, keep-alive, ${duration} s): $(nproc --all) cores," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg);" \
  "chat-relay $workers event loops, nginx $nginx_workers workers"
if [[ -n $server_cpus ]]; then
  echo "servers pinned to CPUs $server_cpus, wrk to CPUs $wrk_cpus"
elif [[ -n $wrk_cpus ]]; then
  echo "wrk pinned to CPUs $wrk_cpus"
fi
fmt='%-17s %10s %10s %6s %7s %6s %5s %5s %7s %10s %10s\n'
printf "$fmt" route chat-relay nginx ratio target "" cores cores /CPU-s xfer xfer
printf "$fmt" "" req/s req/s "" "" "" relay nginx ratio relay nginx
for label in "${labels[@]}"; do
  a=${rps[chat-relay,$label]:-"-"}
  b=${rps[nginx,$label]:-"-"}
  ca=${cores[chat-relay,$label]:-"-"}
  cb=${cores[nginx,$label]:-"-"}
  ratio=- per_cpu=- goal=${target[$label]} met=-
  if [[ $a =~ ^[0-9]+$ && $b =~ ^[0-9]+$ && $b != 0 ]]; then
    ratio=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }')
    if [[ $goal != - ]]; then
      met=$(awk -v r="$ratio" -v g="$goal" 'BEGIN { print (r >= g ? "met" : "MISSED") }')
    fi
    per_cpu=$(awk -v a="$a" -v b="$b" -v x="$ca" -v y="$cb" \
      'BEGIN { if (x > 0 && y > 0) printf "%.2f", (a / x) / (b / y); else print "-" }')
  fi
  [[ $goal != - ]] && goal=">=$goal"
  printf "$fmt" "$label" "$a" "$b" "$ratio" "$goal" "$met" "$ca" "$cb" "$per_cpu" \
    "${xfer[chat-relay,$label]:-"-"}" "${xfer[nginx,$label]:-"-"}"
done
echo "req/s: requests per second; ratio = chat-relay / nginx (above 1: chat-relay faster);"
echo "cores: server CPU used during the run; /CPU-s ratio: requests per CPU-second, chat-relay / nginx"
echo "raw outputs: $out"
exit $failed
