#!/usr/bin/env bash
# Start-up time of the daemon (from starting the process to its first accepted connection) and
# its resident memory (VmRSS) with one idle WebSocket connection open, over several runs.
#   bench/startup.sh [runs]      (default 20)
set -euo pipefail
source "$(dirname "$0")/../scripts/common.sh"

RUNS="${1:-20}"
install_missing_packages
BUILD="$ROOT/build"
configure "$BUILD" -DCMAKE_BUILD_TYPE=Release
cmake --build "$BUILD" --target server startup_probe -- -j"$(jobs)" >/dev/null

for _ in $(seq "$RUNS"); do
    "$BUILD/bench/startup_probe" "$BUILD/server/vekhost-server"
done | awk '
    { split($1, a, "="); split($2, b, "="); split($3, c, "=");
      ms[NR] = a[2]; kib[NR] = b[2]; threads = c[2] }
    END {
        n = asort(ms); asort(kib)
        printf "runs: %d, threads: %s\n", n, threads
        printf "start-up to accepting: median %.2f ms, max %.2f ms\n", ms[int((n + 1) / 2)], ms[n]
        printf "VmRSS with one idle connection: median %d KiB (%.2f MiB), max %d KiB\n",
               kib[int((n + 1) / 2)], kib[int((n + 1) / 2)] / 1024, kib[n]
    }'
