#!/bin/sh
# Our cksum against this machine's GNU cksum on the same 256 MiB file, side
# by side in one run: both of our algorithms, several runs each, the best
# time of each, the throughput ratio, and the peak memory of ours on a small
# and on the large file. Runs inside the appliance sandbox (the file lives in
# its private /tmp). Run as root: bench/cksum.sh [RUNS]
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
if [ "${1:-}" != "--inside" ]; then
  DIR=$("$ROOT/scripts/build" normal)
  exec "$DIR/sandbox/appliance" --project "$ROOT" --project "$DIR" -- \
    /bin/sh "$ROOT/bench/cksum.sh" --inside "$DIR" "${1:-5}"
fi
DIR=$2
RUNS=$3
OURS="$DIR/cksum/cksum"
GNU=/usr/bin/cksum
FILE=/tmp/cksum-bench.bin
head -c 268435456 /dev/urandom > "$FILE"
head -c 16777216 "$FILE" > /tmp/cksum-small.bin

now() { date +%s%N; }
# best of RUNS, in nanoseconds
best() {
  b=0
  i=0
  while [ "$i" -lt "$RUNS" ]; do
    t0=$(now)
    "$@" "$FILE" > /dev/null
    t1=$(now)
    d=$((t1 - t0))
    if [ "$b" -eq 0 ] || [ "$d" -lt "$b" ]; then b=$d; fi
    i=$((i + 1))
  done
  echo "$b"
}

ours_posix=$("$OURS" "$FILE" | cut -d' ' -f1-2)
gnu_posix=$("$GNU" "$FILE" | cut -d' ' -f1-2)
[ "$ours_posix" = "$gnu_posix" ] || { echo "CRC mismatch: ours $ours_posix, GNU $gnu_posix" >&2; exit 1; }

"$GNU" "$FILE" > /dev/null   # warm the page cache
gnu=$(best "$GNU")
posix=$(best "$OURS")
zlib=$(best "$OURS" -o 3)

mib() { awk -v ns="$1" 'BEGIN { printf "%.0f", 256 / (ns / 1e9) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b / a }'; }
echo "file: 256 MiB, best of $RUNS runs each"
echo "GNU cksum (POSIX CRC):       $(mib "$gnu") MiB/s"
echo "our cksum (POSIX CRC):       $(mib "$posix") MiB/s   ratio to GNU $(ratio "$posix" "$gnu")"
echo "our cksum -o 3 (zlib CRC):   $(mib "$zlib") MiB/s   ratio to GNU $(ratio "$zlib" "$gnu")"
if [ -x /usr/bin/time ]; then
  small=$(/usr/bin/time -f %M "$OURS" -o 3 /tmp/cksum-small.bin 2>&1 >/dev/null)
  large=$(/usr/bin/time -f %M "$OURS" -o 3 "$FILE" 2>&1 >/dev/null)
  echo "our cksum -o 3 peak memory:  ${small} KiB on 16 MiB, ${large} KiB on 256 MiB"
fi
rm -f "$FILE" /tmp/cksum-small.bin
