#!/usr/bin/env bash
# The example host's first backup of one data set, unencrypted and with
# AES-256-GCM under a password, alternating runs; prints every run, the
# medians and the encrypted throughput as a share of the plain one.
#
# Usage: bench/backup_encr.sh DATASET_DIR WORKDIR [RUNS]
#   DATASET_DIR  the data set (any directory tree), read from the kernel's cache
#   WORKDIR      scratch space on the disk under test (replaced)
#   RUNS         runs per side (default 3)
# Needs a release build (scripts/build) and GNU time (/usr/bin/time). Pin it
# with taskset to keep it off cores others measure on.
set -euo pipefail
DS=${1:?usage: backup_encr.sh DATASET_DIR WORKDIR [RUNS]}
W=${2:?usage: backup_encr.sh DATASET_DIR WORKDIR [RUNS]}
RUNS=${3:-3}
here=$(cd "$(dirname "$0")/.." && pwd)
host="$here/build/examples/zepx-backup"
[ -x "$host" ] || { echo "no $host: run scripts/build first" >&2; exit 1; }
rm -rf "$W"; mkdir -p "$W"
bytes=$(du -sb "$DS" | cut -f1)
find "$DS" -type f -exec cat {} + > /dev/null  # into the kernel's cache
printf 'bench-password\n' > "$W/pw"

# One first backup into a fresh archive; prints its wall seconds.
run() {
  rm -rf "$W/ar"
  local extra=()
  [ "$1" = encrypted ] && extra=(--password-file "$W/pw")
  /usr/bin/time -f '%e' -o "$W/time.out" "$host" backup "$DS" "$W/ar/bench" "${extra[@]}" >/dev/null 2>"$W/last.err" ||
    { tail -5 "$W/last.err" >&2; exit 1; }
  tail -1 "$W/time.out"
}

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

plain=() enc=()
for i in $(seq 1 "$RUNS"); do
  p=$(run plain); e=$(run encrypted)
  plain+=("$p"); enc+=("$e")
  printf 'run %d plain %.2fs (%.0f MB/s) encrypted %.2fs (%.0f MB/s)\n' "$i" "$p" "$(echo "$bytes/$p/1000000" | bc -l)" \
    "$e" "$(echo "$bytes/$e/1000000" | bc -l)"
done
mp=$(median "${plain[@]}"); me=$(median "${enc[@]}")
printf 'dataset_bytes %d\nmedian plain %.2fs (%.0f MB/s) encrypted %.2fs (%.0f MB/s) share %.1f%%\n' "$bytes" \
  "$mp" "$(echo "$bytes/$mp/1000000" | bc -l)" "$me" "$(echo "$bytes/$me/1000000" | bc -l)" \
  "$(echo "100*$mp/$me" | bc -l)"
rm -rf "$W"
