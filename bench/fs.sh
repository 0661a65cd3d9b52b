#!/usr/bin/env bash
# File-system streaming throughput of the daemon over loopback, beside `cat` and OpenSSH's
# sftp-server (run without ssh) on the same page-cached file, measured in one run.
#   bench/fs.sh [size-MiB]      (default 1024; RUNS=n runs of each operation, default 3)
# BEFORE=<path of another vekhost-server binary> measures that one too, in the same runs, to show a
# change's effect beside the same references.
set -euo pipefail
source "$(dirname "$0")/../scripts/common.sh"

SIZE_MIB="${1:-1024}"
RUNS="${RUNS:-3}"
PACKAGES+=(openssh-sftp-server openssh-client)
install_missing_packages

BUILD="$ROOT/build"
configure "$BUILD" -DCMAKE_BUILD_TYPE=Release
cmake --build "$BUILD" --target server fs_client -- -j"$(jobs)" >/dev/null

WORK="$(mktemp -d "${TMPDIR:-/tmp}/vekhost-bench-XXXXXX")"
trap 'exec 3>&- 4>&- 2>/dev/null || true; rm -rf "$WORK"' EXIT
SRC="$WORK/data.bin"
head -c "$((SIZE_MIB * 1024 * 1024))" /dev/urandom > "$SRC"
# Written back and page-cached: a file still being written back to disk slows down whatever runs
# beside the writeback, unevenly.
sync "$SRC"
cat "$SRC" > /dev/null

now() { date +%s.%N; }
rate() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", b / s / 1e6 }'; }
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }
BYTES=$(stat -c %s "$SRC")

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
exec 3> >(exec "$BUILD/server/vekhost-server" --port "$PORT" --instance bench >/dev/null)
PID=$!
for _ in $(seq 200); do
    (exec 9<>/dev/tcp/127.0.0.1/"$PORT") 2>/dev/null && break
    sleep 0.05
done
cpu() { awk '{ print $14 + $15 }' "/proc/${1:-$PID}/stat"; }
BEFORE="${BEFORE:-}"
if [[ -n "$BEFORE" ]]; then
    BPORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    exec 4> >(exec "$BEFORE" --port "$BPORT" --instance bench >/dev/null 3>&-)
    BPID=$!
    for _ in $(seq 200); do
        (exec 9<>/dev/tcp/127.0.0.1/"$BPORT") 2>/dev/null && break
        sleep 0.05
    done
fi
TICK=$(getconf CLK_TCK)
CLIENT="$BUILD/bench/fs_client"
seconds_of() { sed -E 's/.*"seconds":([0-9.]+).*/\1/' <<<"$1"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { print b - a }'; }

# Each figure is the best of RUNS runs: other work on the machine only ever slows a run down. The
# operations take turns within each run, so that a slow spell of the machine hits them alike. The
# daemon's CPU time is summed over all runs of an operation and given per GiB moved.
CAT_S="" SGET_S="" SPUT_S="" READ_S="" WRITE_S="" READ_TICKS=0 WRITE_TICKS=0
BREAD_S="" BWRITE_S="" BREAD_TICKS=0 BWRITE_TICKS=0
SFTP=/usr/lib/openssh/sftp-server
echo "get $SRC /dev/null" > "$WORK/get.batch"
echo "put $SRC $WORK/sftp-put.bin" > "$WORK/put.batch"
# One untimed round of both writes first: a machine's first writes of a run into fresh page-cache
# memory are slower, by up to a factor of four here, and would otherwise fall on whichever write
# comes first.
sftp -q -D "$SFTP" -b "$WORK/put.batch" >/dev/null
rm -f "$WORK/sftp-put.bin"
"$CLIENT" --port "$PORT" --instance bench write "$WORK/written.bin" "$SRC" >/dev/null
rm -f "$WORK/written.bin"
for _ in $(seq "$RUNS"); do
    t0=$(now); cat "$SRC" > /dev/null; t1=$(now)
    CAT_S=$(min "$CAT_S" "$(elapsed "$t0" "$t1")")
    t0=$(now); sftp -q -D "$SFTP" -b "$WORK/get.batch" >/dev/null; t1=$(now)
    SGET_S=$(min "$SGET_S" "$(elapsed "$t0" "$t1")")
    c0=$(cpu); OUT=$("$CLIENT" --port "$PORT" --instance bench read "$SRC"); c1=$(cpu)
    READ_S=$(min "$READ_S" "$(seconds_of "$OUT")")
    READ_TICKS=$((READ_TICKS + c1 - c0))
    t0=$(now); sftp -q -D "$SFTP" -b "$WORK/put.batch" >/dev/null; t1=$(now)
    SPUT_S=$(min "$SPUT_S" "$(elapsed "$t0" "$t1")")
    rm -f "$WORK/sftp-put.bin"
    c0=$(cpu); OUT=$("$CLIENT" --port "$PORT" --instance bench write "$WORK/written.bin" "$SRC"); c1=$(cpu)
    WRITE_S=$(min "$WRITE_S" "$(seconds_of "$OUT")")
    WRITE_TICKS=$((WRITE_TICKS + c1 - c0))
    cmp -s "$SRC" "$WORK/written.bin" || { echo "written file differs from the source" >&2; exit 1; }
    rm -f "$WORK/written.bin"
    if [[ -n "$BEFORE" ]]; then
        c0=$(cpu "$BPID"); OUT=$("$CLIENT" --port "$BPORT" --instance bench read "$SRC"); c1=$(cpu "$BPID")
        BREAD_S=$(min "$BREAD_S" "$(seconds_of "$OUT")")
        BREAD_TICKS=$((BREAD_TICKS + c1 - c0))
        c0=$(cpu "$BPID"); OUT=$("$CLIENT" --port "$BPORT" --instance bench write "$WORK/written.bin" "$SRC"); c1=$(cpu "$BPID")
        BWRITE_S=$(min "$BWRITE_S" "$(seconds_of "$OUT")")
        BWRITE_TICKS=$((BWRITE_TICKS + c1 - c0))
        rm -f "$WORK/written.bin"
    fi
done
exec 3>&-
wait "$PID" 2>/dev/null || true
if [[ -n "$BEFORE" ]]; then exec 4>&-; wait "$BPID" 2>/dev/null || true; fi
per_gib() { awk -v t="$1" -v k="$TICK" -v n="$BYTES" -v r="$RUNS" 'BEGIN { printf "%.2f", t / k / (n * r / 2^30) }'; }

printf '%-28s %10s %12s\n' "operation ($SIZE_MIB MiB, best of $RUNS)" "MB/s" "ratio"
printf '%-28s %10s %12s\n' "cat > /dev/null" "$(rate "$BYTES" "$CAT_S")" "-"
printf '%-28s %10s %12s\n' "sftp-server get" "$(rate "$BYTES" "$SGET_S")" "1.00"
printf '%-28s %10s %12s\n' "vekhost readFile" "$(rate "$BYTES" "$READ_S")" \
    "$(awk -v a="$SGET_S" -v b="$READ_S" 'BEGIN { printf "%.2f", a / b }') x get"
printf '%-28s %10s %12s\n' "sftp-server put" "$(rate "$BYTES" "$SPUT_S")" "1.00"
printf '%-28s %10s %12s\n' "vekhost writeFile" "$(rate "$BYTES" "$WRITE_S")" \
    "$(awk -v a="$SPUT_S" -v b="$WRITE_S" 'BEGIN { printf "%.2f", a / b }') x put"
echo "daemon CPU seconds per GiB: readFile $(per_gib "$READ_TICKS"), writeFile $(per_gib "$WRITE_TICKS")"
if [[ -n "$BEFORE" ]]; then
    printf '%-28s %10s %12s\n' "before: readFile" "$(rate "$BYTES" "$BREAD_S")" \
        "$(awk -v a="$SGET_S" -v b="$BREAD_S" 'BEGIN { printf "%.2f", a / b }') x get"
    printf '%-28s %10s %12s\n' "before: writeFile" "$(rate "$BYTES" "$BWRITE_S")" \
        "$(awk -v a="$SPUT_S" -v b="$BWRITE_S" 'BEGIN { printf "%.2f", a / b }') x put"
    echo "before: daemon CPU seconds per GiB: readFile $(per_gib "$BREAD_TICKS"), writeFile $(per_gib "$BWRITE_TICKS")"
fi
