#!/usr/bin/env bash
# The process service's figures, each beside a reference measured in the same run:
#   - MB/s of a child's `head -c SIZE /dev/zero` through the daemon to the client, beside the same
#     child's pipe read directly (64 KiB reads);
#   - the round trip of one byte through `cat` on a terminal (p50, p99), beside "getGreeting";
#   - runs per second of /bin/true to its exit code, beside posix_spawn + waitpid in a loop.
#   bench/exec.sh [size-MiB]      (default 1024; RUNS=n runs of each figure, default 3)
set -euo pipefail
source "$(dirname "$0")/../scripts/common.sh"

SIZE_MIB="${1:-1024}"
RUNS="${RUNS:-3}"
ROUND_TRIPS="${ROUND_TRIPS:-2000}"
SPAWNS="${SPAWNS:-1000}"
install_missing_packages

BUILD="$ROOT/build"
configure "$BUILD" -DCMAKE_BUILD_TYPE=Release
cmake --build "$BUILD" --target server exec_client -- -j"$(jobs)" >/dev/null

CLIENT="$BUILD/bench/exec_client"
BYTES=$((SIZE_MIB * 1024 * 1024))
trap 'exec 3>&- 2>/dev/null || true' EXIT

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
exec 3> >(exec "$BUILD/server/vekhost-server" --port "$PORT" --instance bench >/dev/null)
for _ in $(seq 200); do
    (exec 9<>/dev/tcp/127.0.0.1/"$PORT") 2>/dev/null && break
    sleep 0.05
done
daemon() { "$CLIENT" --port "$PORT" --instance bench "$@"; }
field() { sed -E "s/.*\"$1\":([0-9.]+).*/\\1/" <<<"$2"; }
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }
max() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b > a) ? b : a }'; }

# Best of RUNS for each figure; the daemon and its reference take turns within each run.
PIPE_S="" STDOUT_S="" ECHO_50="" ECHO_99="" GREET_50="" GREET_99="" SPAWN_RATE="" DIRECT_RATE=""
for _ in $(seq "$RUNS"); do
    PIPE_S=$(min "$PIPE_S" "$(field seconds "$("$CLIENT" pipe "$BYTES")")")
    STDOUT_S=$(min "$STDOUT_S" "$(field seconds "$(daemon stdout "$BYTES")")")
    OUT=$(daemon echo "$ROUND_TRIPS")
    ECHO_50=$(min "$ECHO_50" "$(field p50_us "$OUT")"); ECHO_99=$(min "$ECHO_99" "$(field p99_us "$OUT")")
    OUT=$(daemon greeting "$ROUND_TRIPS")
    GREET_50=$(min "$GREET_50" "$(field p50_us "$OUT")"); GREET_99=$(min "$GREET_99" "$(field p99_us "$OUT")")
    SPAWN_RATE=$(max "$SPAWN_RATE" "$(field per_s "$(daemon spawn "$SPAWNS")")")
    DIRECT_RATE=$(max "$DIRECT_RATE" "$(field per_s "$("$CLIENT" posix-spawn "$SPAWNS")")")
done
rate() { awk -v b="$BYTES" -v s="$1" 'BEGIN { printf "%.1f", b / s / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "best of $RUNS runs"
printf '%-52s %12s %10s\n' "child stdout, $SIZE_MIB MiB" "MB/s" "ratio"
printf '%-52s %12s %10s\n' "pipe read directly" "$(rate "$PIPE_S")" "1.00"
printf '%-52s %12s %10s\n' "through the daemon" "$(rate "$STDOUT_S")" "$(ratio "$PIPE_S" "$STDOUT_S")"
printf '%-52s %12s %10s\n' "round trip, $ROUND_TRIPS each" "p50 us" "p99 us"
printf '%-52s %12s %10s\n' "getGreeting" "$GREET_50" "$GREET_99"
printf '%-52s %12s %10s\n' "one byte through cat on a terminal" "$ECHO_50" "$ECHO_99"
printf '%-52s %12s %10s\n' "/bin/true to its exit code, $SPAWNS each" "per s" "ratio"
printf '%-52s %12s %10s\n' "posix_spawn + waitpid" "$DIRECT_RATE" "1.00"
printf '%-52s %12s %10s\n' "exec through the daemon" "$SPAWN_RATE" "$(ratio "$SPAWN_RATE" "$DIRECT_RATE")"
