# Helpers shared by bench/run.sh and bench/http.sh (sourced, not run).

# Builds chat-relay and the load generator (Release) in $build; ninja makes
# this quick when nothing changed.
build_release() {
  "$root/scripts/setup.sh" build
  echo "building (Release) in $build" >&2
  (cd "$root" && JOBS=${JOBS:-4} scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=Release \
    -DCHAT_RELAY_TESTS=OFF -DCHAT_RELAY_BENCH=ON)
}

# Installs a Debian package when the command it provides is missing.
ensure_debian_package() {  # command package
  command -v "$1" >/dev/null 2>&1 && return 0
  local sudo=()
  [[ $(id -u) -ne 0 ]] && sudo=(sudo)
  echo "installing $2" >&2
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "$2" >&2
}

# Installs the comparison relays' packages from the committed lock file when
# they are missing or older than it.
ensure_peers() {
  local peers=$root/bench/peers
  ensure_debian_package node nodejs
  ensure_debian_package npm npm
  if [[ ! -f $peers/node_modules/.package-lock.json ||
        $peers/package-lock.json -nt $peers/node_modules/.package-lock.json ]]; then
    echo "installing the comparison relays' packages (npm ci)" >&2
    (cd "$peers" && timeout 600 npm ci --no-audit --no-fund >&2)
  fi
  # The bun package puts its binary in place from a per-platform optional
  # dependency; where the install script did not run, run it now.
  if ! "$peers/node_modules/.bin/bun" --version >/dev/null 2>&1; then
    (cd "$peers/node_modules/bun" && timeout 300 node install.js >&2)
  fi
}

# Prints a TCP port that is free on the loopback interface right now.
free_port() {
  node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => {
    console.log(s.address().port); s.close(); });'
}

# Waits up to 10 s until something accepts on 127.0.0.1:port; fails early if
# the process died.
wait_listening() {  # port pid
  local i
  for ((i = 0; i < 100; i++)); do
    kill -0 "$2" 2>/dev/null || return 1
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

# Stops one process that this script started: TERM, then KILL after 5 s.
stop_pid() {  # pid
  local pid=$1 i
  [[ -n $pid ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# Raises this shell's open-file limit (inherited by the servers started from
# it) so that idle runs with many connections fit.
raise_fd_limit() {  # wanted
  local want=$1 hard
  hard=$(ulimit -Hn)
  if [[ $hard != unlimited && $hard -lt $want ]]; then
    ulimit -Hn "$want" 2>/dev/null && hard=$want
  fi
  if [[ $hard == unlimited || $hard -ge $want ]]; then
    ulimit -Sn "$want"
  else
    ulimit -Sn "$hard"
    echo "note: open files limited to $hard" >&2
  fi
}

# ---- CPU sets and CPU time

# Expands a taskset-style CPU list ("0-3,8") into one number per line.
expand_cpus() {  # list
  local part
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done
}

# The CPUs this shell may run on that are not in the given list, as a
# comma-separated list (empty when none are left).
other_cpus() {  # list
  local allowed
  allowed=$(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status)
  comm -23 <(expand_cpus "$allowed" | sort) <(expand_cpus "$1" | sort) | sort -n | paste -sd,
}

# How many distinct CPUs a CPU list names.
count_cpus() {  # list
  expand_cpus "$1" | sort -u | wc -l
}

# CPU seconds used so far by a process and its live child processes (nginx's
# workers are children of its master), all threads included.
cpu_seconds() {  # pid
  local pids files=() p
  pids=$(ps -o pid= --ppid "$1" 2>/dev/null || true)
  for p in "$1" $pids; do [[ -r /proc/$p/stat ]] && files+=("/proc/$p/stat"); done
  [[ ${#files[@]} -gt 0 ]] || { echo 0; return; }
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); t += $12 + $13 } END { printf "%.2f\n", t / hz }' \
    "${files[@]}" 2>/dev/null || echo 0
}

# Number of threads of a running process: for chat-relay, its event loops
# (the main thread runs the first loop; no other threads exist).
thread_count() {  # pid
  ls "/proc/$1/task" 2>/dev/null | wc -l
}

# ---- the website benchmarks' files

# Makes DIR/page with the files the website benchmarks ask for: small.txt
# (1001 bytes), big.bin (1 MiB) and index.html. World-readable, because
# nginx workers run as an unprivileged user.
make_web_dir() {  # dir
  chmod 755 "$1"
  mkdir -p "$1/page"
  head -c 1000 /dev/zero | tr '\0' 'a' >"$1/page/small.txt"
  printf '\n' >>"$1/page/small.txt"
  head -c $((1024 * 1024)) /dev/urandom >"$1/page/big.bin"
  printf '<!doctype html><title>bench</title>\n' >"$1/page/index.html"
  chmod -R a+rX "$1/page"
}

# ---- nginx, the comparison server of the HTTP benchmarks

# nginx's built-in defaults plus what the comparison needs:
# - worker_processes: as many as chat-relay's event loops;
# - sendfile on, and tcp_nopush on with it as Debian's shipped configuration
#   has it (chat-relay sends the head of a file reply with MSG_MORE, which
#   does the same);
# - access_log off: chat-relay writes no line per HTTP request;
# - keepalive_requests and keepalive_timeout raised: chat-relay closes no
#   keep-alive connection after a number of requests or an idle time, and
#   nginx's default of 1000 requests would make wrk reconnect;
# - worker_connections above wrk's connection count;
# - the types and the /count and 404 replies below, so that both servers
#   send the same bodies with the same content types.
write_nginx_conf() {  # dir port workers  (writes dir/nginx/nginx.conf; serves dir/page)
  local dir=$1 port=$2 workers=$3
  mkdir -p "$dir/nginx"
  cat >"$dir/nginx/nginx.conf" <<EOF
worker_processes $workers;
daemon off;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  client_body_temp_path $dir/nginx/body;
  proxy_temp_path $dir/nginx/proxy;
  fastcgi_temp_path $dir/nginx/fastcgi;
  uwsgi_temp_path $dir/nginx/uwsgi;
  scgi_temp_path $dir/nginx/scgi;
  types { text/plain txt; application/octet-stream bin; text/html html; }
  server {
    listen 127.0.0.1:$port;
    location /static/ { alias $dir/page/; }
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
