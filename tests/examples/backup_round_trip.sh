#!/usr/bin/env bash
# Round trip of the example backup host over a small generated tree: full
# backup, changes, incremental backup (unchanged files skipped), restore of
# both slices, verify (equal, with witness proofs of every file; then a
# difference found), list (in the archive's order, through the slice's
# items), vanished entries deleted, shrunk files truncated, change lists,
# differential and full chains, and refusals.
# Usage: backup_round_trip.sh PATH/TO/zepx-backup
set -euo pipefail
bin=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
src=$work/src
ar=$work/store/demo
fail() { echo "FAIL: $*" >&2; exit 1; }

# A tree: 300 small files in nested directories, a 3 MiB file, a sparse
# file, symbolic links, an empty directory, odd names.
mkdir -p "$src/empty" "$src/deep/a/b/c"
for d in 0 1 2 3 4 5; do
  mkdir -p "$src/dir$d"
  for f in $(seq 0 49); do
    printf 'file %d/%d %s\n' "$d" "$f" "$(head -c $(( (d * 50 + f) * 37 % 3000 )) /dev/zero | tr '\0' x)" \
      > "$src/dir$d/f$f.txt"
  done
done
head -c $((3 << 20)) /dev/urandom > "$src/big.bin"
truncate -s 5M "$src/sparse.img"
printf 'in the middle' | dd of="$src/sparse.img" bs=1 seek=$((2 << 20)) conv=notrunc status=none
: > "$src/zero-length"
echo deep > "$src/deep/a/b/c/leaf"
printf 'name with spaces and a back\\slash\n' > "$src/dir0/odd name \\ here"
ln -s dir0/f1.txt "$src/link-to-file"
ln -s ../nowhere "$src/dir1/dangling"
ln -s deep/a "$src/link-to-dir"
chmod 0640 "$src/dir2/f3.txt"
chmod 0700 "$src/deep"

if ! "$bin" backup "$src" "$ar" --workers 3 > "$work/b1.log" 2> "$work/b1.err"; then
  cat "$work/b1.log" "$work/b1.err"
  # Skipped (77) while the library refuses item calls as not built (-5004).
  grep -q "(-5004)" "$work/b1.err" && { echo "SKIP: the library's item calls are not built yet"; exit 77; }
  fail "first backup"
fi
cat "$work/b1.log"
grep -q "full slice 1" "$work/b1.log" || fail "the first backup is not a full slice 1"
cp -a "$src" "$work/src-v1"

# Changes: one file rewritten with the same length, one grown, one shrunk,
# one added, one removed, a link retargeted.
sleep 1.1
printf 'FILE 0/0 changed\n' > "$src/dir0/f0.txt"
printf 'more\n' >> "$src/dir3/f7.txt"
printf 'short\n' > "$src/dir4/f40.txt"
echo new > "$src/dir5/new.txt"
rm "$src/dir5/f2.txt"
rm -r "$src/deep/a/b"
head -c $((1 << 20)) "$src/big.bin" > "$work/big.1m"; mv "$work/big.1m" "$src/big.bin"
touch -d @$(stat -c %Y "$work/src-v1/big.bin") "$src/big.bin"
rm "$src/link-to-file"; ln -s dir0/f2.txt "$src/link-to-file"

"$bin" backup "$src" "$ar" > "$work/b2.log" || { cat "$work/b2.log"; fail "incremental backup"; }
cat "$work/b2.log"
grep -q "incremental slice 2" "$work/b2.log" || fail "the second backup is not an incremental slice 2"
skipped=$(sed -n 's/.* \([0-9]*\) unchanged skipped.*/\1/p' "$work/b2.log")
[ -n "$skipped" ] && [ "$skipped" -gt 290 ] || fail "incremental backup skipped only '$skipped' entries"
grep -q ", 4 vanished deleted" "$work/b2.log" || fail "the vanished entries were not deleted"

# Change lists between the slices: a deleted file, a shrunk one, one
# rewritten in place, an unchanged one, refusals.
"$bin" changes "$ar" dir5/f2.txt 1 2 > "$work/c.log" || fail "changes of a deleted file"
grep -q "not in slice 2" "$work/c.log" || { cat "$work/c.log"; fail "a deleted file still shows in slice 2"; }
"$bin" changes "$ar" /deep/a/b/c/leaf 1 2 | grep -q "not in slice 2" || fail "a file of a vanished directory still shows"
"$bin" changes "$ar" big.bin 1 2 > "$work/c.log" || fail "changes of a shrunk file"
grep -q "size 3145728 -> 1048576" "$work/c.log" || { cat "$work/c.log"; fail "the shrunk file was not truncated"; }
"$bin" changes "$ar" dir0/f0.txt 1 2 > "$work/c.log" || fail "changes of a rewritten file"
grep -q "^  0-" "$work/c.log" || { cat "$work/c.log"; fail "no changed range at the start of a rewritten file"; }
"$bin" changes "$ar" dir1/f1.txt 1 2 > "$work/c.log" || fail "changes of an unchanged file"
grep -q "^0 ranges, 0 bytes differ" "$work/c.log" || { cat "$work/c.log"; fail "an unchanged file shows changes"; }
if "$bin" changes "$ar" no/such/file 1 2 2>/dev/null; then fail "changes of a missing file"; fi
if "$bin" changes "$ar" big.bin 1 9 2>/dev/null; then fail "changes against a missing slice"; fi
if "$bin" changes "$ar" big.bin 1 2>/dev/null; then fail "changes without SLICE_B"; fi

"$bin" list "$ar" > "$work/list.log" || fail "list"
grep -q "/dir5/new.txt" "$work/list.log" || fail "list misses a new file"
if grep -q "/dir5/f2.txt" "$work/list.log"; then fail "list shows a removed file"; fi
"$bin" list "$ar" --slice 1 > "$work/list1.log" || fail "list of slice 1"
grep -q "/dir5/f2.txt" "$work/list1.log" || fail "slice 1 does not list the file removed later"
# list walks the slice's items in the archive's order: a directory's entries
# before the contents of its subdirectories, a directory before its contents.
at() { grep -n " $2\$" "$1" | head -n 1 | cut -d: -f1 || true; }
for check in "list.log /zero-length /dir0/f0.txt" "list.log /deep /deep/a" "list.log /dir0 /dir0/f1.txt" \
             "list.log /link-to-dir /dir1/dangling" "list.log /sparse.img /deep/a" "list.log /deep/a /dir0/f0.txt" \
             "list1.log /deep/a /deep/a/b/c/leaf" "list1.log /deep/a/b/c/leaf /dir0/f0.txt"; do
  set -- $check
  a=$(at "$work/$1" "$2"); b=$(at "$work/$1" "$3")
  [ -n "$a" ] && [ -n "$b" ] && [ "$a" -lt "$b" ] || fail "$1 shows $2 (line '$a') not before $3 (line '$b')"
done
if grep -q "zepx-manifest" "$work/list.log"; then fail "list shows the manifest item"; fi
for v in "$src list.log" "$work/src-v1 list1.log"; do
  set -- $v
  n=$(find "$1" -mindepth 1 | wc -l)
  grep -q "^$n entries," "$work/$2" || fail "$2 does not count the $n entries of $1: $(tail -n 1 "$work/$2")"
  [ "$(grep -c '^[-dl] ' "$work/$2")" -eq "$n" ] || fail "$2 does not show $n entries"
done
grep -q "^l .* /link-to-file\$" "$work/list.log" || fail "list does not show the link's type"
grep -q "^d .* /empty\$" "$work/list.log" || fail "list does not show the empty directory"

"$bin" verify "$src" "$ar" > "$work/v2.log" || { cat "$work/v2.log"; fail "verify of the source against slice 2"; }
cat "$work/v2.log"
# The witness: verify sealed the tree of both backups' files and proved
# every file it read against the recorded root.
files=$(sed -n 's/.*, \([0-9]*\) files compared.*/\1/p' "$work/v2.log")
grep -q "witness: sealed a tree with root" "$work/v2.log" || fail "verify did not seal the witness tree"
grep -q "witness: $files proofs checked against 1 recorded roots" "$work/v2.log" || fail "not every file was proved"
[ "$(wc -l < "$ar.roots")" = 1 ] || fail "one root recorded"
"$bin" verify "$work/src-v1" "$ar" --slice 1 > "$work/v1.log" || { cat "$work/v1.log"; fail "verify of slice 1"; }
if grep -q "sealed a tree" "$work/v1.log"; then fail "nothing new to seal, yet a tree was sealed"; fi
files1=$(sed -n 's/.*, \([0-9]*\) files compared.*/\1/p' "$work/v1.log")
grep -q "witness: $files1 proofs checked" "$work/v1.log" || fail "not every file of slice 1 was proved"
# A recorded root that is not the tree's: every proof fails.
cp "$ar.roots" "$work/roots.good"
sed -i 's/^0/x/; s/^[1-9a-f]/0/; s/^x/1/' "$ar.roots"  # another first digit
if "$bin" verify "$src" "$ar" > "$work/vr.log"; then fail "verify accepted proofs against a wrong root"; fi
grep -q "its witness proof does not lead to a recorded root" "$work/vr.log" || fail "no witness difference reported"
cp "$work/roots.good" "$ar.roots"
"$bin" restore "$ar" "$work/r2" || fail "restore of slice 2"
diff -r --no-dereference "$src" "$work/r2" || fail "restored slice 2 differs"
"$bin" restore "$ar" "$work/r1" --slice 1 || fail "restore of slice 1"
diff -r --no-dereference "$work/src-v1" "$work/r1" || fail "restored slice 1 differs"
[ "$(stat -c %a "$work/r2/dir2/f3.txt")" = 640 ] || fail "mode not restored"
[ "$(stat -c %Y "$work/r2/big.bin")" = "$(stat -c %Y "$src/big.bin")" ] || fail "mtime not restored"
[ -d "$work/r2/empty" ] || fail "empty directory not restored"
blocks=$(stat -c %b "$work/r2/sparse.img")
[ "$blocks" -lt 2048 ] || fail "sparse file restored with $blocks blocks"

# A difference is found and reported.
printf 'x' | dd of="$src/big.bin" bs=1 seek=12345 conv=notrunc status=none
if "$bin" verify "$src" "$ar" > "$work/v.log"; then fail "verify missed a changed byte"; fi
grep -q "big.bin: content differs at byte 12345" "$work/v.log" || { cat "$work/v.log"; fail "difference not reported"; }

# Chains: a differential backup over a copy of full slice 1 (slice 3, hidden),
# a second one that again sees slice 1 and not the first differential, then
# a new full chain that writes everything.
count_skipped() { sed -n 's/.* \([0-9]*\) unchanged skipped.*/\1/p' "$1"; }
sleep 1.1
echo diff one > "$src/dir0/d1.txt"
"$bin" backup "$src" "$ar" --chain diff > "$work/b3.log" || { cat "$work/b3.log"; fail "differential backup"; }
cat "$work/b3.log"
grep -q "differential slice 4" "$work/b3.log" || fail "the first differential is not slice 4"
[ "$(count_skipped "$work/b3.log")" -gt 290 ] || fail "differential backup skipped too few entries"
cp -a "$src" "$work/src-v4"
sleep 1.1
rm "$src/dir0/d1.txt"
echo diff two > "$src/dir1/d2.txt"
"$bin" backup "$src" "$ar" --chain diff > "$work/b4.log" || { cat "$work/b4.log"; fail "second differential"; }
cat "$work/b4.log"
grep -q "differential slice 6" "$work/b4.log" || fail "the second differential is not slice 6"
"$bin" restore "$ar" "$work/r6" || fail "restore of slice 6"
diff -r --no-dereference "$src" "$work/r6" || fail "restored slice 6 differs"
"$bin" restore "$ar" "$work/r4" --slice 4 || fail "restore of slice 4"
diff -r --no-dereference "$work/src-v4" "$work/r4" || fail "restored slice 4 differs"
"$bin" restore "$ar" "$work/r1b" --slice 1 || fail "restore of slice 1 after the chains"
diff -r --no-dereference "$work/src-v1" "$work/r1b" || fail "slice 1 changed under the chains"
"$bin" backup "$src" "$ar" --chain full > "$work/b5.log" || { cat "$work/b5.log"; fail "full chain"; }
cat "$work/b5.log"
grep -q "full slice 7" "$work/b5.log" || fail "the new full chain is not slice 7"
[ "$(count_skipped "$work/b5.log")" = 0 ] || fail "a full backup skipped entries"
"$bin" verify "$src" "$ar" || fail "verify against the new full slice"
if "$bin" backup "$src" "$ar" --chain weekly 2>/dev/null; then fail "backup with a bad chain"; fi
if "$bin" list "$ar" --chain full 2>/dev/null; then fail "list with --chain"; fi

# Refusals: non-empty destination, missing archive, missing slice, bad usage.
if "$bin" restore "$ar" "$work/r2" 2>/dev/null; then fail "restore into a non-empty directory"; fi
if "$bin" list "$work/store/none" 2>/dev/null; then fail "list of a missing archive"; fi
if "$bin" list "$ar" --slice 9 2>/dev/null; then fail "list of a missing slice"; fi
if "$bin" backup "$src" 2>/dev/null; then fail "backup without ARCHIVE"; fi
# Encrypted: a new archive under a password from a file, backed up, listed,
# verified and restored with it; no plain bytes of a file on storage; the
# wrong password, no password and a password for a plain archive refused.
enc=$work/store/secret
printf 'correct horse\n' > "$work/pw"
"$bin" backup "$src" "$enc" --password-file "$work/pw" > "$work/e1.log" || { cat "$work/e1.log"; fail "encrypted backup"; }
grep -q "full slice 1" "$work/e1.log" || fail "the encrypted backup is not a full slice 1"
ZEPX_PASSWORD='correct horse' "$bin" list "$enc" > "$work/elist.log" || fail "list of the encrypted archive"
grep -q "/dir5/new.txt" "$work/elist.log" || fail "encrypted list misses a file"
"$bin" verify "$src" "$enc" --password-file "$work/pw" || fail "verify of the encrypted archive"
"$bin" restore "$enc" "$work/er" --password-file "$work/pw" || fail "restore of the encrypted archive"
diff -r --no-dereference "$src" "$work/er" || fail "restored encrypted archive differs"
hexof() { od -An -v -tx1 | tr -d ' \n'; }
probe=$(dd if="$src/big.bin" bs=1 skip=8192 count=32 status=none | hexof)
cat "$work/store/"demo* | hexof | grep -q "$probe" || fail "the probe is not found in the plain archive"
if cat "$work/store/"secret* | hexof | grep -q "$probe"; then fail "plain file bytes in the encrypted archive"; fi
printf 'wrong horse\n' > "$work/badpw"
if "$bin" list "$enc" --password-file "$work/badpw" > /dev/null 2> "$work/bad.err"; then fail "list with a wrong password"; fi
grep -q "wrong password" "$work/bad.err" || { cat "$work/bad.err"; fail "wrong password not reported"; }
if "$bin" restore "$enc" "$work/er2" --password-file "$work/badpw" 2>/dev/null; then fail "restore with a wrong password"; fi
if "$bin" list "$enc" > /dev/null 2>&1; then fail "list of an encrypted archive without a password"; fi
if ZEPX_PASSWORD=x "$bin" list "$ar" > /dev/null 2>&1; then fail "a password for a plain archive"; fi
echo "round trip ok"
