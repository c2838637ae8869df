#!/usr/bin/env bash
# The shared library exports exactly what the public headers declare with
# ZEPX_API: no C++ symbol, no internal name, and no declared name missing.
# Usage: exports.sh <libzepx.so> <include dir>
set -euo pipefail
lib=$1
inc=$2
declared=$(perl -0777 -ne 'while (/ZEPX_API\b[^;{]*?\b([A-Za-z_]\w*)\s*[\(\[]/g) {
                               print "$1\n" unless $1 eq "__attribute__" }' "$inc"/zepx/*.h | sort -u)
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort -u)
extra=$(comm -13 <(echo "$declared") <(echo "$exported"))
missing=$(comm -23 <(echo "$declared") <(echo "$exported"))
status=0
if [ -n "$extra" ]; then
  echo "exported but not declared in include/zepx:"; echo "$extra"; status=1
fi
if [ -n "$missing" ]; then
  echo "declared in include/zepx but not exported:"; echo "$missing"; status=1
fi
[ $status = 0 ] && echo "$(echo "$exported" | wc -l) symbols, all declared"
exit $status
