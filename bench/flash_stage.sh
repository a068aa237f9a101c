#!/bin/sh
# The MTD flash stage of the sample patch on the simulated flash, from the
# flash journal: per partition the bytes read before the write (bootloader
# comparison, backup and its read-back) and the bytes the write step wrote,
# read back and erased, against the image and partition sizes; and the stage's peak resident memory during the write, with the
# sample's images and with images 16 times smaller, side by side (each in a
# sandbox of its own). Run as root: bench/flash_stage.sh
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DIR=$("$ROOT/scripts/build" normal)
run() {
  "$DIR/sandbox/appliance" --project "$ROOT" --project "$DIR" \
    --install "$DIR/platform/cksum/cksum:/usr/bin/cksum" -- "$DIR/bench/flash_stage_bench" "$1"
}
full=$(run 1)
small=$(run 16)
echo "$full" | grep -v '^peak_kib='
echo
echo "$small" | grep -v '^peak_kib='
echo
a=$(echo "$full" | sed -n 's/^peak_kib=//p')
b=$(echo "$small" | sed -n 's/^peak_kib=//p')
awk -v a="$a" -v b="$b" 'BEGIN { printf "peak memory during the write, full images against 1/16: %d KiB / %d KiB = %.2f\n", a, b, a / b }'
