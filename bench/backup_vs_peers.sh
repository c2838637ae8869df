#!/usr/bin/env bash
# The example host against restic and borg on one data set, in one run, on
# the same disk: first backup, unchanged second backup, restore, stored
# size and the host's peak resident memory.
#
# Usage: bench/backup_vs_peers.sh DATASET_DIR WORKDIR [PEERS_SCRIPT]
#   DATASET_DIR  the data set (any directory tree)
#   WORKDIR      scratch space on the disk under test (replaced)
#   PEERS_SCRIPT a script "PEERS_SCRIPT DATASET_DIR WORKDIR" that times the
#                peers and prints their lines; without it only this library
#                runs.
# Needs a release build (scripts/build) and GNU time (/usr/bin/time).
set -euo pipefail
DS=${1:?usage: backup_vs_peers.sh DATASET_DIR WORKDIR [PEERS_SCRIPT]}
W=${2:?usage: backup_vs_peers.sh DATASET_DIR WORKDIR [PEERS_SCRIPT]}
PEERS=${3:-}
here=$(cd "$(dirname "$0")/.." && pwd)
host="$here/build/examples/zepx-backup"
[ -x "$host" ] || { echo "no $host: run scripts/build first" >&2; exit 1; }

rm -rf "$W"; mkdir -p "$W/zepx"
bytes=$(du -sb "$DS" | cut -f1)

# Runs "$@", prints "<wall seconds> <peak RSS KiB>".
timed() {
  /usr/bin/time -f '%e %M' -o "$W/time.out" "$@" >/dev/null 2>"$W/last.err" || { tail -5 "$W/last.err" >&2; return 1; }
  tail -1 "$W/time.out"
}

# Every tool reads the data set from the kernel's cache, as the peers' script
# runs them; this library reads its archive with O_DIRECT, past that cache.
read -r zf zfm < <(timed "$host" backup "$DS" "$W/zepx/bench")
read -r zi zim < <(timed "$host" backup "$DS" "$W/zepx/bench")
read -r zr zrm < <(timed "$host" restore "$W/zepx/bench" "$W/zepx-out")
zs=$(du -sb "$W/zepx" | cut -f1)
diff -r --no-dereference "$DS" "$W/zepx-out" >/dev/null || { echo "restore differs from the data set" >&2; exit 1; }
rm -rf "$W/zepx-out"

echo "dataset_bytes $bytes"
printf "zepx   first %.2fs (%.0f MB/s) second %.2fs restore %.2fs repo %d peak_rss %d/%d/%d KiB\n" \
  "$zf" "$(echo "$bytes/$zf/1000000" | bc -l)" "$zi" "$zr" "$zs" "$zfm" "$zim" "$zrm"
if [ -n "$PEERS" ]; then
  "$PEERS" "$DS" "$W/peers" | grep -v '^dataset_bytes'
fi
