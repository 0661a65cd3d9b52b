#!/usr/bin/env bash
# What hostile or broken clients can make the daemon hold: for each load, a fresh daemon's resident
# memory, threads and descriptors idle, at the load's peak, and after its clients have gone.
#   bench/loads.sh [load...]                 (all loads by default; names as the output shows)
#   BEFORE=/path/to/other/vekhost-server bench/loads.sh   (the same loads against that build too)
set -euo pipefail
source "$(dirname "$0")/../scripts/common.sh"

install_missing_packages
BUILD="$ROOT/build"
configure "$BUILD" -DCMAKE_BUILD_TYPE=Release
cmake --build "$BUILD" --target server load_probe -- -j"$(jobs)" >/dev/null

if [[ -n "${BEFORE:-}" ]]; then
    echo "== before: $BEFORE"
    "$BUILD/bench/load_probe" "$BEFORE" "$@"
    echo
    echo "== this build"
fi
"$BUILD/bench/load_probe" "$BUILD/server/vekhost-server" "$@"
