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

RESULTS="$(for _ in $(seq "$RUNS"); do
    "$BUILD/bench/startup_probe" "$BUILD/server/vekhost-server"
done)"
# field <n>: the values of the n-th "name=value" column, sorted numerically.
field() { cut -d' ' -f"$1" <<<"$RESULTS" | cut -d= -f2 | sort -n; }
median() { awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "runs: $RUNS, daemon threads: $(field 3 | tail -1)"
echo "start-up to accepting: median $(field 1 | median) ms, max $(field 1 | tail -1) ms"
echo "VmRSS with one idle connection: median $(field 2 | median) KiB, max $(field 2 | tail -1) KiB"
