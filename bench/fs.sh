#!/usr/bin/env bash
# File-system streaming throughput of the daemon over loopback, beside `cat` and OpenSSH's
# sftp-server (run without ssh) on the same page-cached file, measured in one run.
#   bench/fs.sh [size-MiB]      (default 1024)
set -euo pipefail
source "$(dirname "$0")/../scripts/common.sh"

SIZE_MIB="${1:-1024}"
PACKAGES+=(openssh-sftp-server openssh-client)
install_missing_packages

BUILD="$ROOT/build"
configure "$BUILD" -DCMAKE_BUILD_TYPE=Release
cmake --build "$BUILD" --target server fs_client -- -j"$(jobs)" >/dev/null

WORK="$(mktemp -d "${TMPDIR:-/tmp}/vekhost-bench-XXXXXX")"
trap 'exec 3>&- 2>/dev/null || true; rm -rf "$WORK"' EXIT
SRC="$WORK/data.bin"
head -c "$((SIZE_MIB * 1024 * 1024))" /dev/urandom > "$SRC"
cat "$SRC" > /dev/null  # page-cache it

now() { date +%s.%N; }
rate() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", b / s / 1e6 }'; }
BYTES=$(stat -c %s "$SRC")

t0=$(now); cat "$SRC" > /dev/null; t1=$(now)
CAT_S=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')

SFTP=/usr/lib/openssh/sftp-server
echo "get $SRC /dev/null" > "$WORK/get.batch"
echo "put $SRC $WORK/sftp-put.bin" > "$WORK/put.batch"
t0=$(now); sftp -q -D "$SFTP" -b "$WORK/get.batch" >/dev/null; t1=$(now)
SGET_S=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
t0=$(now); sftp -q -D "$SFTP" -b "$WORK/put.batch" >/dev/null; t1=$(now)
SPUT_S=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
rm -f "$WORK/sftp-put.bin"

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
exec 3> >(exec "$BUILD/server/vekhost-server" --port "$PORT" --instance bench >/dev/null)
PID=$!
for _ in $(seq 200); do
    (exec 9<>/dev/tcp/127.0.0.1/"$PORT") 2>/dev/null && break
    sleep 0.05
done
cpu() { awk '{ print $14 + $15 }' "/proc/$PID/stat"; }
TICK=$(getconf CLK_TCK)
CLIENT="$BUILD/bench/fs_client"

c0=$(cpu); READ=$("$CLIENT" --port "$PORT" --instance bench read "$SRC"); c1=$(cpu)
READ_S=$(sed -E 's/.*"seconds":([0-9.]+).*/\1/' <<<"$READ")
READ_CPU=$(awk -v a="$c0" -v b="$c1" -v t="$TICK" -v n="$BYTES" 'BEGIN { printf "%.2f", (b - a) / t / (n / 2^30) }')
c0=$(cpu); WRITE=$("$CLIENT" --port "$PORT" --instance bench write "$WORK/written.bin" "$SRC"); c1=$(cpu)
WRITE_S=$(sed -E 's/.*"seconds":([0-9.]+).*/\1/' <<<"$WRITE")
WRITE_CPU=$(awk -v a="$c0" -v b="$c1" -v t="$TICK" -v n="$BYTES" 'BEGIN { printf "%.2f", (b - a) / t / (n / 2^30) }')
cmp -s "$SRC" "$WORK/written.bin" || { echo "written file differs from the source" >&2; exit 1; }
exec 3>&-
wait "$PID" 2>/dev/null || true

printf '%-28s %10s %12s\n' "operation ($SIZE_MIB MiB)" "MB/s" "ratio"
printf '%-28s %10s %12s\n' "cat > /dev/null" "$(rate "$BYTES" "$CAT_S")" "-"
printf '%-28s %10s %12s\n' "sftp-server get" "$(rate "$BYTES" "$SGET_S")" "1.00"
printf '%-28s %10s %12s\n' "vekhost readFile" "$(rate "$BYTES" "$READ_S")" \
    "$(awk -v a="$SGET_S" -v b="$READ_S" 'BEGIN { printf "%.2f", a / b }') x get"
printf '%-28s %10s %12s\n' "sftp-server put" "$(rate "$BYTES" "$SPUT_S")" "1.00"
printf '%-28s %10s %12s\n' "vekhost writeFile" "$(rate "$BYTES" "$WRITE_S")" \
    "$(awk -v a="$SPUT_S" -v b="$WRITE_S" 'BEGIN { printf "%.2f", a / b }') x put"
echo "daemon CPU seconds per GiB: readFile $READ_CPU, writeFile $WRITE_CPU"
