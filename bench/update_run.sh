#!/bin/sh
# A whole update run of the sample MTD appliance with a tarball that
# decompresses to 256 MiB, timed side by side in one run against its
# unavoidable work (xz -cd of the same hda1.tgz plus one read of each other
# patch file); the same run staged with -v on another file system (ext4 on
# a disk image on this machine's disk, with another writer's data not yet
# synced on it) against that work there plus a plain cp -a of the files it
# moves and a sync of them and of the tarball; and the updater's own peak
# resident memory for a 1 MiB and a 256 MiB tarball. Runs inside the
# appliance sandbox. Run as root:
# bench/update_run.sh [RUNS]
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DIR=$("$ROOT/scripts/build" normal)
# The -v volume's disk image lies on this machine's disk, in the build
# directory, while the benchmark runs.
mkdir -p "$DIR/bench-disk"
exec "$DIR/sandbox/appliance" --project "$ROOT" --project "$DIR" --writable "$DIR/bench-disk" \
  --install "$DIR/platform/cksum/cksum:/usr/bin/cksum" --sys405 ok -- \
  "$DIR/bench/update_run_bench" "${1:-5}" "$DIR/bench-disk"
