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
