#!/usr/bin/env bash
# The Files module of two builds against one simulated phone holding SIZE
# extra files below /data/bulk/ (default 2m): wall time and peak memory of
# `kestrel -m files` per build, in alternating rounds, and a check that both
# stored the same records (files.json's paths, sorted, equal, but for those
# below /proc/, /sys/ and /dev/, which change between two runs; each path
# once).
#
#   bench/files/compare.sh BEFORE_BUILD [SIZE] [ROUNDS]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$top/build
before=$(cd "${1:?usage: compare.sh BEFORE_BUILD [SIZE] [ROUNDS]}" && pwd)
size=${2:-2m}
rounds=${3:-2}
for exe in "$build/kestrel" "$build/kestrel-devsim" "$before/kestrel"; do
  [ -x "$exe" ] || { echo "compare.sh: $exe is missing (scripts/build)" >&2; exit 1; }
done
source "$top/bench/lib.sh"

start_phone --set "files.bulk=$size"
echo "files.bulk=$size; load average before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
printf '%-7s %5s %9s %13s %9s\n' build round wall_s peak_rss_MiB records
run() {  # which round
  local exe=$build/kestrel
  [ "$1" = before ] && exe=$before/kestrel
  local out=$scratch/acq-$1
  rm -rf "$out"
  (cd "$scratch" && /usr/bin/time -f '%e %M' -o "$scratch/time" \
    "$exe" -c "$serial" -m files -o "$out" </dev/null >"$scratch/kestrel.out" 2>&1)
  read -r wall rss <"$scratch/time"
  python3 -c '
import json, sys
paths = [r["path"] for r in json.load(open(sys.argv[1]))]
# /proc, /sys and /dev change from one run to the next (the processes of
# the machine): left out of the comparison.
steady = [p for p in paths if not p.startswith(("/proc/", "/sys/", "/dev/"))]
open(sys.argv[2], "w").write("\n".join(sorted(steady)))
print(len(paths), len(set(paths)))' "$out/files.json" "$scratch/paths-$1" >"$scratch/count"
  read -r records distinct <"$scratch/count"
  printf '%-7s %5s %9s %13s %9s\n' "$1" "$2" "$wall" $((rss / 1024)) "$records"
  [ "$records" = "$distinct" ] || echo "  $1: $((records - distinct)) paths listed twice"
  echo "$1 $wall $rss" >>"$scratch/results"
  chmod -R u+w "$out" && rm -rf "$out"
}
: >"$scratch/results"
for r in $(seq "$rounds"); do
  if [ $((r % 2)) = 1 ]; then run before "$r"; run after "$r"; else run after "$r"; run before "$r"; fi
  if cmp -s "$scratch/paths-before" "$scratch/paths-after"; then
    echo "  round $r: the same records (sorted paths equal)"
  else
    echo "  round $r: the records differ:"; { diff "$scratch/paths-before" "$scratch/paths-after" || true; } | head -5
    status=1
  fi
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$scratch/results" <<'PY'
import collections, statistics, sys
runs = collections.defaultdict(list)
for line in open(sys.argv[1]):
    which, wall, rss = line.split()
    runs[which].append((float(wall), int(rss)))
b, a = runs["before"], runs["after"]
mb, ma = statistics.median(w for w, _ in b), statistics.median(w for w, _ in a)
print(f"before {mb:.2f} s, peak {max(r for _, r in b) / 1024:.0f} MiB; "
      f"after {ma:.2f} s, peak {max(r for _, r in a) / 1024:.0f} MiB; time ratio after/before {ma / mb:.2f}")
PY
exit "${status:-0}"
