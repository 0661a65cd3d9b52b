#!/usr/bin/env bash
# Builds the RPC micro-benchmark in a Release folder of its own and prints its figures: small
# calls per second through the executor and MB/s of a Base64 stream to the client, each beside a
# reference measured in the same run.
#   BEFORE=/path/to/other/rpc_bench bench/rpc.sh   (that build's benchmark first, in the same run)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build-bench}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEKHOST_BENCH=ON \
    -DBUILD_TESTING=OFF >/dev/null
ninja -C "$BUILD" -j"${JOBS:-2}" rpc_bench >/dev/null
if [[ -n "${BEFORE:-}" ]]; then
    echo "== before: $BEFORE"
    "$BEFORE" --benchmark_min_time="${MIN_TIME:-1}" "$@"
    echo
    echo "== this build"
fi
"$BUILD/bench/rpc_bench" --benchmark_min_time="${MIN_TIME:-1}" "$@"
