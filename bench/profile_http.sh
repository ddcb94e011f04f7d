#!/usr/bin/env bash
# Profiles chat-relay's HTTP path under wrk load, route by route:
#   1. system calls per request, counted with perf's syscall tracepoints
#      (cheap enough not to change the load), for chat-relay and for nginx
#      configured as in bench/http.sh;
#   2. where the CPU time goes, for both servers: perf record -g, grouped by
#      the system call each sample falls in (share, and microseconds of CPU
#      per request), then the top functions by self time;
#   3. strace -c -f on chat-relay for a short run: every system call by name,
#      per request (strace slows the server down a lot; only the counts per
#      request are meant to be read from it).
#
# Usage: bench/profile_http.sh [--routes "/count /static/small.txt"]
#          [--duration S] [--connections N] [--threads N] [--cpus LIST]
#          [--wrk-cpus LIST] [--no-strace] [--no-build]
#   --cpus LIST  run the servers on these CPUs (taskset), wrk on the others;
#                without it a 4-CPU set is chosen when the machine has at
#                least 8, so that the server, not wrk, is the bottleneck
# Environment: BUILD_DIR (default build-bench), OUT_DIR (default
# BUILD_DIR/bench-results); reports and perf data go to OUT_DIR/profile.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
out=${OUT_DIR:-$build/bench-results}/profile
routes="/count /static/small.txt"
duration=4
connections=128
wrk_threads=8
server_cpus=""
wrk_cpus=""
do_strace=1
do_build=1

while [[ $# -gt 0 ]]; do
  case $1 in
    --routes) routes=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --threads) wrk_threads=$2; shift 2 ;;
    --cpus) server_cpus=$2; shift 2 ;;
    --wrk-cpus) wrk_cpus=$2; shift 2 ;;
    --no-strace) do_strace=0; shift ;;
    --no-build) do_build=0; shift ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) echo "profile_http.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

source "$root/bench/lib.sh"

if [[ $do_build == 1 || ! -x $build/chat-relay ]]; then build_release; fi
ensure_debian_package wrk wrk
ensure_debian_package node nodejs
ensure_debian_package perf linux-perf
[[ $do_strace == 0 ]] || ensure_debian_package strace strace
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x $nginx_bin ]] || { ensure_debian_package /usr/sbin/nginx nginx-light; nginx_bin=/usr/sbin/nginx; }

workers=$(getconf _NPROCESSORS_ONLN)
if [[ -z $server_cpus && $(count_cpus "$(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status)") -ge 8 ]]; then
  server_cpus=$(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status | { read -r l; expand_cpus "$l"; } | head -4 | paste -sd,)
fi
server_pin=() wrk_pin=()
if [[ -n $server_cpus ]]; then
  server_pin=(taskset -c "$server_cpus")
  [[ -n $wrk_cpus ]] || wrk_cpus=$(other_cpus "$server_cpus")
fi
[[ -n $wrk_cpus ]] && wrk_pin=(taskset -c "$wrk_cpus")

mkdir -p "$out"
work=$(mktemp -d /tmp/chat-relay-profile.XXXXXX)
relay_pid="" nginx_pid="" helper_pid=""
cleanup() {
  stop_pid "$helper_pid"
  stop_pid "$relay_pid"
  stop_pid "$nginx_pid"
  rm -rf "$work"
}
trap cleanup EXIT
make_web_dir "$work"

relay_port=$(free_port)
(cd "$work" && exec "${server_pin[@]}" "$build/chat-relay" -p "$relay_port") >"$out/chat-relay.log" 2>&1 &
relay_pid=$!
wait_listening "$relay_port" "$relay_pid" || { echo "chat-relay did not start" >&2; exit 1; }
nginx_port=$(free_port)
write_nginx_conf "$work" "$nginx_port" "$workers"
"${server_pin[@]}" "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" \
  >"$out/nginx.log" 2>&1 &
nginx_pid=$!
wait_listening "$nginx_port" "$nginx_pid" || { echo "nginx did not start" >&2; exit 1; }

run_wrk() {  # port path seconds output
  timeout $(($3 + 30)) "${wrk_pin[@]}" wrk -t"$wrk_threads" -c"$connections" -d"$3s" \
    "http://127.0.0.1:$1$2" >"$4" 2>&1
}
requests_of() {  # wrk output -> requests completed
  awk '/requests in/ { print $1 }' "$1"
}

# The system calls the HTTP path makes; everything else is summed as "other".
calls=(recvfrom sendto writev sendfile64 epoll_wait epoll_ctl openat newfstatat close setsockopt
  pread64 read write futex accept4)

# perf stat counts from attach to SIGINT; wrk runs inside that window, so the
# counts cover exactly its requests plus the connection set-up and an idle
# poll or two.
count_syscalls() {  # label pids port path -> prints one line per call
  local label=$1 pids=$2 port=$3 path=$4 events="raw_syscalls:sys_enter" c file stat
  for c in "${calls[@]}"; do events+=",syscalls:sys_enter_$c"; done
  file="$out/wrk-count-$label-$(tr -c 'A-Za-z0-9\n' _ <<<"$path").txt"
  stat="$out/perf-stat-$label-$(tr -c 'A-Za-z0-9\n' _ <<<"$path").csv"
  perf stat -x, -e "$events" -p "$pids" -o "$stat" &
  helper_pid=$!
  sleep 0.5
  run_wrk "$port" "$path" "$duration" "$file" || true
  kill -INT "$helper_pid" 2>/dev/null || true
  wait "$helper_pid" 2>/dev/null || true
  helper_pid=""
  awk -F, -v n="$(requests_of "$file")" -v who="$label" '
    /^[0-9]/ { split($3, e, ":"); v[e[2]] = $1; if (e[2] == "sys_enter" && e[1] == "raw_syscalls") total = $1
               else { sum += $1; order[++k] = e[2] } }
    END {
      if (n == 0) { print who ": no requests"; exit }
      printf "%-10s %8.0f requests, %.2f system calls per request:", who, n, total / n
      for (i = 1; i <= k; i++) if (v[order[i]] / n >= 0.005) {
        name = order[i]; sub(/^sys_enter_/, "", name); printf " %s %.2f", name, v[order[i]] / n }
      printf " other %.2f\n", (total - sum) / n
    }' "$stat"
}

# Groups perf script samples by the system call they fall in ("user space"
# when none), with each group's share and its CPU time per request: every
# sample stands for 1/999 s of the profiled threads' CPU time.
group_samples() {  # requests-in-window
  awk -v requests="$1" '
    function flush() {
      if (n == 0) return
      key = (sys != "") ? sys : (user != "" ? "user space" : "kernel, outside a system call")
      count[key]++; total++
      n = 0; sys = ""; user = ""
    }
    /^[^ \t]/ || /^$/ { flush(); next }
    {
      n++
      if (sys == "" && ($2 ~ /^__x64_sys_/ || $2 ~ /^__do_sys_/)) { sys = $2; sub(/^__(x64|do)_sys_/, "", sys) }
      if (n == 1 && $1 !~ /^ffffffff/) user = $2
    }
    END {
      flush()
      printf "  %6.2f us of CPU per request in all\n", total * 1e6 / 999 / requests
      for (k in count)
        printf "  %6.2f%% %6.2f us  %s\n", 100 * count[k] / total, count[k] * 1e6 / 999 / requests, k | "sort -rn"
    }'
}

profile_route() {  # label pids port path
  local label=$1 pids=$2 port=$3 path=$4 tag data wrk_out rps top=25
  [[ $label == chat-relay ]] || top=12
  tag=$label-$(tr -c 'A-Za-z0-9\n' _ <<<"$path")
  data="$out/perf-$tag.data"
  wrk_out="$out/wrk-perf-$tag.txt"
  rm -f "$data" "$data.old"  # perf would keep the last one as .old
  run_wrk "$port" "$path" $((duration + 2)) "$wrk_out" &
  helper_pid=$!
  sleep 1
  perf record -q -F 999 -g -p "$pids" -o "$data" -- sleep "$duration" >/dev/null 2>&1 || true
  wait "$helper_pid" 2>/dev/null || true
  helper_pid=""
  rps=$(awk '/^Requests\/sec/ { printf "%.0f", $2 }' "$wrk_out")
  echo "$label CPU by system call (perf record -g, $rps requests/s while recorded):"
  # (head closes the pipe early; that is no failure)
  perf script -i "$data" -F ip,sym 2>/dev/null | group_samples $((rps * duration)) | head -12 || true
  echo "$label top functions by self time:"
  perf report -i "$data" --no-children --stdio --sort dso,symbol -g none 2>/dev/null |
    grep -v '^#' | grep -v '^$' | sed 's/ *-  *- *$//; s/ \+$//; s/  \+/ /g' | cut -c1-150 |
    head -"$top" || true
}

strace_route() {  # path
  local path=$1 tag file summary n
  tag=$(tr -c 'A-Za-z0-9\n' _ <<<"$path")
  file="$out/wrk-strace-$tag.txt"
  summary="$out/strace-$tag.txt"
  strace -c -f -p "$relay_pid" -o "$summary" 2>/dev/null &
  helper_pid=$!
  sleep 1
  run_wrk "$relay_port" "$path" 2 "$file" || true
  kill -INT "$helper_pid" 2>/dev/null || true
  wait "$helper_pid" 2>/dev/null || true
  helper_pid=""
  n=$(requests_of "$file")
  echo "strace -c -f, $n requests (calls per request):"
  # Lines: % time, seconds, usecs/call, calls, [errors,] name.
  awk -v n="$n" '$1 ~ /^[0-9.]+$/ && (NF == 5 || NF == 6) && $NF != "total" {
      printf "  %-14s %8.3f\n", $NF, $4 / n }' \
    "$summary" | sort -k2 -rn | head -15 || true
}

{
  echo "machine: $(nproc --all) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "chat-relay $(thread_count "$relay_pid") threads, nginx $(ps -o pid= --ppid "$nginx_pid" | wc -l) workers;" \
    "servers on CPUs ${server_cpus:-all}, wrk -t$wrk_threads -c$connections on CPUs ${wrk_cpus:-all}"
  for path in $routes; do
    echo
    echo "==== $path"
    count_syscalls chat-relay "$relay_pid" "$relay_port" "$path"
    count_syscalls nginx "$(ps -o pid= --ppid "$nginx_pid" | paste -sd,)" "$nginx_port" "$path"
    profile_route chat-relay "$relay_pid" "$relay_port" "$path"
    profile_route nginx "$(ps -o pid= --ppid "$nginx_pid" | paste -sd,)" "$nginx_port" "$path"
    [[ $do_strace == 0 ]] || strace_route "$path"
  done
} | tee "$out/report.txt"
echo "report and raw data: $out"
