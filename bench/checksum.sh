#!/bin/sh
# The cost of verifying a patch directory against its "checksum.zorv" (one
# cksum child per file) against reading the same bytes with cat, side by
# side in one run: a directory with one 256 MiB file and one with 500 files
# of 4 KiB. For the small files also a cat and a cksum per file, which
# show what the children themselves cost. Best of several runs each, with the page cache warm. Runs inside
# the appliance sandbox with our cksum at /usr/bin/cksum (the files live in
# its private /tmp). Run as root: bench/checksum.sh [RUNS]
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
if [ "${1:-}" != "--inside" ]; then
  DIR=$("$ROOT/scripts/build" normal)
  exec "$DIR/sandbox/appliance" --project "$ROOT" --project "$DIR" \
    --install "$DIR/platform/cksum/cksum:/usr/bin/cksum" -- \
    /bin/sh "$ROOT/bench/checksum.sh" --inside "$DIR" "${1:-5}"
fi
DIR=$2
RUNS=$3
TOOL="$DIR/bench/checksum_bench"
BIG=/tmp/bench-big
SMALL=/tmp/bench-small
mkdir -p "$BIG" "$SMALL"
head -c 268435456 /dev/urandom > "$BIG/hda1.tgz"
i=0
while [ "$i" -lt 500 ]; do
  head -c 4096 /dev/urandom > "$SMALL/file$(printf %03d "$i")"
  i=$((i + 1))
done
"$TOOL" write "$BIG"
"$TOOL" write "$SMALL"

. "$ROOT/bench/timing.sh"
"$TOOL" verify "$BIG"      # fails loudly before anything is timed
"$TOOL" verify "$SMALL"
cat "$BIG"/* "$SMALL"/* > /dev/null   # warm the page cache
big_verify=$(best_of "$RUNS" "$TOOL" verify "$BIG")
big_cat=$(best_of "$RUNS" cat "$BIG/hda1.tgz")
small_verify=$(best_of "$RUNS" "$TOOL" verify "$SMALL")
small_cat=$(best_of "$RUNS" sh -c "cat $SMALL/file* > /dev/null")
small_each=$(best_of "$RUNS" sh -c "for f in $SMALL/file*; do cat \"\$f\"; done > /dev/null")
small_cksum=$(best_of "$RUNS" sh -c "for f in $SMALL/file*; do /usr/bin/cksum -o 3 \"\$f\"; done > /dev/null")

ms() { awk -v ns="$1" 'BEGIN { printf "%.1f ms", ns / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "best of $RUNS runs each, page cache warm"
echo "one 256 MiB file:  verify $(ms "$big_verify"), cat $(ms "$big_cat"); verify/cat $(ratio "$big_verify" "$big_cat")"
echo "500 files, 4 KiB:  verify $(ms "$small_verify"), cat (one process) $(ms "$small_cat"); verify/cat $(ratio "$small_verify" "$small_cat")"
echo "                   cat per file (500 processes) $(ms "$small_each"); verify/cat per file $(ratio "$small_verify" "$small_each")"
echo "                   cksum -o 3 per file (500 processes) $(ms "$small_cksum"); verify/cksum per file $(ratio "$small_verify" "$small_cksum")"
rm -rf "$BIG" "$SMALL"
