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
OURS="$DIR/platform/cksum/cksum"
GNU=/usr/bin/cksum
FILE=/tmp/cksum-bench.bin
head -c 268435456 /dev/urandom > "$FILE"
head -c 16777216 "$FILE" > /tmp/cksum-small.bin

. "$ROOT/bench/timing.sh"

ours_posix=$("$OURS" "$FILE" | cut -d' ' -f1-2)
gnu_posix=$("$GNU" "$FILE" | cut -d' ' -f1-2)
[ "$ours_posix" = "$gnu_posix" ] || { echo "CRC mismatch: ours $ours_posix, GNU $gnu_posix" >&2; exit 1; }

"$GNU" "$FILE" > /dev/null   # warm the page cache
gnu=$(best_of "$RUNS" "$GNU" "$FILE")
posix=$(best_of "$RUNS" "$OURS" "$FILE")
zlib=$(best_of "$RUNS" "$OURS" -o 3 "$FILE")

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
