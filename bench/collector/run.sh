#!/usr/bin/env bash
# Whole-process comparison of the collector's host build with the tools an
# examiner would otherwise chain, side by side in one hyperfine run each:
#   1. listing without hashing: `kestrel-collector find DIR` against
#      `toybox find DIR ! -type d -printf ...` giving the same metadata
#      (path, size, mode, owner IDs, time, SELinux context);
#   2. hashing: `kestrel-collector find -H DIR` (MD5, SHA-1, SHA-256, SHA-512
#      and MIME type, W workers) against `find | xargs -0 sha256sum`
#      (SHA-256 only, one process), the same with W processes, and W
#      processes computing the same four digests with coreutils;
#   3. one large file: the four digests on one worker against sha256sum.
# Usage: bench/collector/run.sh [BUILD_DIR] [FILES]   (defaults: build, 200000)
# The tables land in $COLLECTOR_BENCH_DIR (default /tmp/kestrel_collector_bench) as
# list.md, hash.md and big.md.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
files=${2:-200000}
collector=$build/kestrel-collector-host
work=${COLLECTOR_BENCH_DIR:-/tmp/kestrel_collector_bench}
tree=$work/tree_$files
workers=$(( $(nproc) - 3 )); (( workers < 1 )) && workers=1

if [ ! -d "$tree" ]; then
  echo "creating $files files below $tree ..."
  mkdir -p "$work"
  # 200 files per folder, two levels; sizes 0..8 KiB of mixed content (text,
  # random bytes, a few JPEG/PNG/ZIP headers) so that MIME detection works.
  python3 - "$tree" "$files" <<'PY'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rnd = random.Random(1)
heads = [b"", b"\xff\xd8\xff\xe0", b"\x89PNG\r\n\x1a\n", b"PK\x03\x04", b"%PDF-1.4\n"]
for i in range(n):
    d = os.path.join(root, "d%03d" % (i // 20000), "e%03d" % (i // 200 % 100))
    if i % 200 == 0:
        os.makedirs(d, exist_ok=True)
    size = rnd.randrange(0, 8192)
    kind = i % 3
    if kind == 0:
        body = (b"line of text %d\n" % i) * (size // 16 + 1)
    else:
        body = rnd.choice(heads) + rnd.randbytes(size)
    with open(os.path.join(d, "f%06d.dat" % i), "wb") as f:
        f.write(body[:size] if kind == 0 else body)
PY
fi
big=$work/big.bin
[ -f "$big" ] || head -c $((1024 * 1024 * 1024)) /dev/urandom > "$big"

count=$("$collector" find "$tree" | wc -l)
echo "files listed by kestrel-collector: $count; workers: $workers"
echo "toybox lines: $(toybox find "$tree" ! -type d -printf '%p %s %M %U %G %T@ %Z\n' | wc -l)"

hyperfine -N --warmup 1 --runs 5 --export-markdown "$work/list.md" \
  -n "kestrel-collector find" "$collector find $tree" \
  -n "toybox find -printf" "toybox find $tree ! -type d -printf '%p %s %M %U %G %T@ %Z\n'"

hyperfine --warmup 1 --runs 3 --export-markdown "$work/hash.md" \
  -n "kestrel-collector find -H (4 digests + MIME)" "$collector find -H $tree > /dev/null" \
  -n "find | xargs sha256sum" "find $tree -type f -print0 | xargs -0 sha256sum > /dev/null" \
  -n "find | xargs -P$workers sha256sum" \
     "find $tree -type f -print0 | xargs -0 -P$workers -n 2000 sha256sum > /dev/null" \
  -n "find | xargs -P$workers md5sum+sha1sum+sha256sum+sha512sum" \
     "find $tree -type f -print0 | xargs -0 -P$workers -n 2000 sh -c 'md5sum \"\$@\"; sha1sum \"\$@\"; sha256sum \"\$@\"; sha512sum \"\$@\"' sh > /dev/null"

hyperfine -N --warmup 1 --runs 3 --export-markdown "$work/big.md" \
  -n "kestrel-collector find -H (1 GiB, 4 digests)" "$collector find -H $big" \
  -n "sha256sum (1 GiB)" "sha256sum $big" \
  -n "sha512sum (1 GiB)" "sha512sum $big"

echo
echo "executable sizes (bytes):"
for f in "$build/collector_arm" "$build/collector_arm64" "$collector"; do
  printf '  %-50s %10d\n' "$(basename "$f")" "$(stat -c %s "$f")"
done
