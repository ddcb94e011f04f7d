#!/usr/bin/env bash
# Kernel memory of idle WebSocket connections, by the kernel's own counters:
# /proc/net/sockstat (pages charged to TCP socket buffers), /proc/slabinfo
# (the socket objects themselves) and `ss -tm` (each socket's skmem), read
# before chat-relay's clients connect and while N of them sit idle.
#
# Usage: bench/kernel_memory.sh [--connections 10000] [--no-build]
# Environment: BUILD_DIR (default build-bench), OUT_DIR (default
# BUILD_DIR/bench-results). Needs root for /proc/slabinfo.
#
# Both ends of every connection live on this host. chat-relay accepts on a
# dual-stack IPv6 socket, so its ends are TCPv6 slab objects and the load
# generator's (IPv4) ends are TCP objects: the two slabs tell them apart.
# sockstat counts both ends together.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
out=${OUT_DIR:-$build/bench-results}
connections=10000
do_build=1
while [[ $# -gt 0 ]]; do
  case $1 in
    --connections) connections=$2; shift 2 ;;
    --no-build) do_build=0; shift ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    *) echo "kernel_memory.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
source "$root/bench/lib.sh"
if [[ $do_build == 1 || ! -x $build/chat-relay || ! -x $build/bench/loadgen ]]; then build_release; fi
ensure_debian_package node nodejs   # free_port uses it
ensure_debian_package ss iproute2
mkdir -p "$out"
raise_fd_limit $((connections + 1024))

tcp_mem_pages() { awk '$1 == "TCP:" { for (i = 2; i < NF; i += 2) if ($i == "mem") print $(i + 1) }' /proc/net/sockstat; }
# Bytes in use by a slab cache: active objects times object size.
slab_bytes() { awk -v n="$1" '$1 == n { print $2 * $4 }' /proc/slabinfo; }
slabs=(TCPv6 TCP sock_inode_cache filp eventpoll_epi dentry)

port=$(free_port)
log=$out/kernel-memory.server.log
"$build/chat-relay" -p "$port" -w=false >"$log" 2>&1 &
server=$!
trap 'stop_pid "$server"; [[ -n ${lg_pid:-} ]] && stop_pid "$lg_pid"' EXIT
wait_listening "$port" "$server" || { echo "chat-relay did not start" >&2; exit 1; }

declare -A before after
mem_before=$(tcp_mem_pages)
for s in "${slabs[@]}"; do before[$s]=$(slab_bytes "$s"); done

lg=$out/kernel-memory.loadgen.txt
timeout 200 "$build/bench/loadgen" --scenario=idle --port="$port" --server-pid="$server" \
  --connections="$connections" --src-addrs=$((connections / 10000 + 1)) --hold=20 >"$lg" 2>&1 &
lg_pid=$!
for ((i = 0; i < 1200; i++)); do
  grep -q '^HOLD' "$lg" && break
  kill -0 "$lg_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q '^HOLD' "$lg" || { echo "the load generator did not connect (see $lg)" >&2; exit 1; }

mem_after=$(tcp_mem_pages)
for s in "${slabs[@]}"; do after[$s]=$(slab_bytes "$s"); done
# Each server-side socket's skmem: r (receive queue), t (transmit in
# flight), f (forward-allocated quota), w (queued to send), o (options), bl
# (backlog), and the buffer limits rb and tb.
skmem=$(ss -tmnH state established "( sport = :$port )" | grep -o 'skmem:([^)]*)' |
  sed 's/skmem:(//; s/)//' | awk -F, '{
    for (i = 1; i <= NF; i++) { k = $i; sub(/[0-9]+$/, "", k); v = substr($i, length(k) + 1); sum[k] += v }
    n++ }
  END { if (n) printf "%d sockets; average r %.0f t %.0f f %.0f w %.0f o %.0f bl %.0f; rb %.0f tb %.0f\n",
        n, sum["r"] / n, sum["t"] / n, sum["f"] / n, sum["w"] / n, sum["o"] / n, sum["bl"] / n,
        sum["rb"] / n, sum["tb"] / n }')
wait "$lg_pid" || true
lg_pid=

page=$(getconf PAGESIZE)
echo "kernel memory of $connections idle connections (both ends on this host)"
grep -h '^idle:' "$lg" | sed 's/^/  loadgen: /'
awk -v b="$mem_before" -v a="$mem_after" -v p="$page" -v n="$connections" 'BEGIN {
  printf "  sockstat TCP mem: %d -> %d pages, %.0f bytes per connection (both ends), %.0f per socket\n",
    b, a, (a - b) * p / n, (a - b) * p / (2 * n) }'
for s in "${slabs[@]}"; do
  awk -v s="$s" -v b="${before[$s]:-0}" -v a="${after[$s]:-0}" -v n="$connections" 'BEGIN {
    printf "  slab %-17s %+11d bytes, %6.0f per connection\n", s, a - b, (a - b) / n }'
done
echo "  ss -tm, chat-relay's ends: $skmem"
echo "RESULT connections=$connections sockstat_pages=$((mem_after - mem_before))" \
  "tcpv6_slab=$((${after[TCPv6]:-0} - ${before[TCPv6]:-0}))" \
  "tcp_slab=$((${after[TCP]:-0} - ${before[TCP]:-0}))"
