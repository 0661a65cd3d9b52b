#!/usr/bin/env bash
# TCP forwarding throughput of the daemon over loopback, beside socat relaying the same transfer
# between two loopback sockets and beside a direct loopback transfer, measured in one run:
#   connect: the client's stream -> daemon -> a local TCP sink
#   accept:  a local TCP source -> daemon -> the client's stream
#   bench/tcp.sh [size-MiB]      (default 1024; RUNS=n runs of each transfer, default 3)
set -euo pipefail
source "$(dirname "$0")/../scripts/common.sh"

SIZE_MIB="${1:-1024}"
RUNS="${RUNS:-3}"
PACKAGES+=(socat)
install_missing_packages

BUILD="$ROOT/build"
configure "$BUILD" -DCMAKE_BUILD_TYPE=Release
cmake --build "$BUILD" --target server fs_client -- -j"$(jobs)" >/dev/null

CLIENT="$BUILD/bench/fs_client"
BYTES=$((SIZE_MIB * 1024 * 1024))
WORK="$(mktemp -d "${TMPDIR:-/tmp}/vekhost-bench-XXXXXX")"
trap 'exec 3>&- 2>/dev/null || true; kill $(jobs -p) 2>/dev/null || true; rm -rf "$WORK"' EXIT

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_listening() {
    for _ in $(seq 200); do
        (exec 9<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
        sleep 0.05
    done
    echo "nothing listens on $1" >&2
    exit 1
}
# Waits until something listens on the port, without connecting to it (a relay takes one connection).
wait_socket_listening() {
    local pattern
    pattern=$(printf ':%04X 00000000:0000 0A' "$1")
    for _ in $(seq 200); do
        grep -q "$pattern" /proc/net/tcp && return 0
        sleep 0.05
    done
    echo "nothing listens on $1" >&2
    exit 1
}
seconds_of() { sed -E 's/.*"seconds":([0-9.]+).*/\1/' <<<"$1"; }
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }
rate() { awk -v b="$BYTES" -v s="$1" 'BEGIN { printf "%.1f", b / s / 1e6 }'; }

PORT=$(free_port)
exec 3> >(exec "$BUILD/server/vekhost-server" --port "$PORT" --instance bench >/dev/null)
PID=$!
wait_listening "$PORT"
cpu() { awk '{ print $14 + $15 }' "/proc/$PID/stat"; }
TICK=$(getconf CLK_TCK)

# A sink's transfer: starts the sink, runs "$@" with SINK_PORT set, and gives the sink's figures.
through_sink() {
    local out="$WORK/sink.out"
    "$CLIENT" sink >"$out" &
    local sink=$!
    for _ in $(seq 200); do
        [[ -s "$out" ]] && break
        sleep 0.02
    done
    SINK_PORT=$(head -n 1 "$out") "$@" >/dev/null
    wait "$sink"
    sed -n 2p "$out"
}
direct() { "$CLIENT" source "$SINK_PORT" "$BYTES"; }
relayed() {
    local relay_port
    relay_port=$(free_port)
    socat TCP-LISTEN:"$relay_port",bind=127.0.0.1,reuseaddr TCP:127.0.0.1:"$SINK_PORT" &
    local relay=$!
    wait_socket_listening "$relay_port"
    "$CLIENT" source "$relay_port" "$BYTES"
    wait "$relay" 2>/dev/null || true
}

# Each figure is the best of RUNS runs; the transfers take turns within each run. The daemon's CPU
# time is summed over all runs of a direction and given per GiB moved.
DIRECT_S="" SOCAT_S="" SEND_S="" RECEIVE_S="" SEND_TICKS=0 RECEIVE_TICKS=0
for _ in $(seq "$RUNS"); do
    DIRECT_S=$(min "$DIRECT_S" "$(seconds_of "$(through_sink direct)")")
    SOCAT_S=$(min "$SOCAT_S" "$(seconds_of "$(through_sink relayed)")")
    c0=$(cpu); OUT=$("$CLIENT" --port "$PORT" --instance bench tcp-send "$BYTES"); c1=$(cpu)
    SEND_S=$(min "$SEND_S" "$(seconds_of "$OUT")")
    SEND_TICKS=$((SEND_TICKS + c1 - c0))
    c0=$(cpu); OUT=$("$CLIENT" --port "$PORT" --instance bench tcp-receive "$BYTES"); c1=$(cpu)
    RECEIVE_S=$(min "$RECEIVE_S" "$(seconds_of "$OUT")")
    RECEIVE_TICKS=$((RECEIVE_TICKS + c1 - c0))
done
per_gib() { awk -v t="$1" -v k="$TICK" -v n="$BYTES" -v r="$RUNS" 'BEGIN { printf "%.2f", t / k / (n * r / 2^30) }'; }
ratio() { awk -v a="$SOCAT_S" -v b="$1" 'BEGIN { printf "%.2f", a / b }'; }

printf '%-40s %10s %14s\n' "transfer ($SIZE_MIB MiB, best of $RUNS)" "MB/s" "ratio"
printf '%-40s %10s %14s\n' "direct loopback" "$(rate "$DIRECT_S")" "-"
printf '%-40s %10s %14s\n' "socat relay" "$(rate "$SOCAT_S")" "1.00"
printf '%-40s %10s %14s\n' "connect: client -> daemon -> sink" "$(rate "$SEND_S")" "$(ratio "$SEND_S") x socat"
printf '%-40s %10s %14s\n' "accept: source -> daemon -> client" "$(rate "$RECEIVE_S")" "$(ratio "$RECEIVE_S") x socat"
echo "daemon CPU seconds per GiB: connect $(per_gib "$SEND_TICKS"), accept $(per_gib "$RECEIVE_TICKS")"
