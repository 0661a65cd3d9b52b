#!/usr/bin/env bash
# The watch service's figures, beside inotifywait on the same tree, measured in one run:
#   - the time from "watchRecursively" on a tree of DIRS directories to its result, beside
#     `inotifywait -m -r` until "Watches established.";
#   - the RSS the daemon gains with that tree watched, beside inotifywait's whole RSS;
#   - the latency from a file write to its event at the client (p50, p99).
#   bench/watch.sh [dirs]      (default 20000; RUNS=n runs of the set-up, default 3)
set -euo pipefail
source "$(dirname "$0")/../scripts/common.sh"

DIRS="${1:-20000}"
RUNS="${RUNS:-3}"
WRITES="${WRITES:-2000}"
PACKAGES+=(inotify-tools)
install_missing_packages

BUILD="$ROOT/build"
configure "$BUILD" -DCMAKE_BUILD_TYPE=Release
cmake --build "$BUILD" --target server watch_client -- -j"$(jobs)" >/dev/null

CLIENT="$BUILD/bench/watch_client"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/vekhost-bench-XXXXXX")"
trap 'exec 3>&- 4>&- 2>/dev/null || true; kill $(jobs -p) 2>/dev/null || true; rm -rf "$WORK"' EXIT

# DIRS directories: 100 in each of DIRS/100 top-level directories (which count too).
TREE="$WORK/tree"
TOP=$((DIRS / 101))
for ((t = 0; t < TOP; t++)); do
    mkdir -p "$TREE/d$t"
    (cd "$TREE/d$t" && mkdir $(seq -f 's%g' 0 99))
done
COUNT=$(find "$TREE" -type d | wc -l)
mkdir -p "$WORK/latency"

rss_kib() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }
field() { sed -E "s/.*\"$1\":([0-9.]+).*/\\1/" <<<"$2"; }

IW_S="" IW_RSS="" D_S="" D_RSS="" D_TOTAL=""
for _ in $(seq "$RUNS"); do
    # inotifywait prints "Watches established." on standard error once set up.
    OUT=$(python3 - "$TREE" <<'PY'
import subprocess, sys, time
start = time.perf_counter()
p = subprocess.Popen(["inotifywait", "-m", "-r", sys.argv[1]],
                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
for line in p.stderr:
    if "Watches established" in line:
        break
seconds = time.perf_counter() - start
rss = 0
with open(f"/proc/{p.pid}/status") as status:
    for line in status:
        if line.startswith("VmRSS"):
            rss = int(line.split()[1])
p.kill()
print(f"{seconds:.6f} {rss}")
PY
)
    IW_S=$(min "$IW_S" "${OUT% *}")
    IW_RSS="${OUT#* }"

    PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    exec 3> >(exec "$BUILD/server/vekhost-server" --port "$PORT" --instance bench >/dev/null)
    PID=$!
    for _ in $(seq 200); do
        (exec 9<>/dev/tcp/127.0.0.1/"$PORT") 2>/dev/null && break
        sleep 0.05
    done
    BEFORE=$(rss_kib "$PID")
    exec 4> >(exec "$CLIENT" --port "$PORT" --instance bench setup "$TREE" >"$WORK/setup.out")
    for _ in $(seq 600); do
        [[ -s "$WORK/setup.out" ]] && break
        sleep 0.05
    done
    D_S=$(min "$D_S" "$(field seconds "$(cat "$WORK/setup.out")")")
    D_TOTAL=$(rss_kib "$PID")
    D_RSS=$((D_TOTAL - BEFORE))
    exec 4>&-
    LAT=$("$CLIENT" --port "$PORT" --instance bench latency "$WORK/latency" "$WRITES")
    exec 3>&-
    wait "$PID" 2>/dev/null || true
    rm -f "$WORK"/latency/* "$WORK/setup.out"
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "tree of $COUNT directories, best of $RUNS runs"
printf '%-44s %12s %10s\n' "recursive set-up" "seconds" "ratio"
printf '%-44s %12s %10s\n' "inotifywait -r (until established)" "$IW_S" "1.00"
printf '%-44s %12s %10s\n' "watchRecursively (until its result)" "$D_S" "$(ratio "$D_S" "$IW_S")"
printf '%-44s %12s\n' "memory" "KiB"
printf '%-44s %12s\n' "inotifywait RSS" "$IW_RSS"
printf '%-44s %12s\n' "daemon RSS gained with the tree watched" "$D_RSS"
printf '%-44s %12s\n' "daemon RSS with the tree watched" "$D_TOTAL"
printf '%-44s %12s %10s\n' "write to event at the client ($WRITES)" "p50 us" "p99 us"
printf '%-44s %12s %10s\n' "daemon" "$(field p50_us "$LAT")" "$(field p99_us "$LAT")"
