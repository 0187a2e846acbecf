#!/usr/bin/env bash
# Throughput and memory of the encrypted archive writer, side by side with the
# pipeline an examiner would otherwise use, `gzip -1 -c | age -r KEY > out`,
# on the same 1 GiB inputs in one run (the machines are shared and noisy: read
# the ratios, not only the figures).
#
#   bench/archive/run.sh                 both inputs, 2 rounds, then the 4 GiB entry
#   ROUNDS=3 SWEEP=1 bench/archive/run.sh   also compare Deflate settings
#
# Environment: BUILD (default build), BENCH_DIR (default a new folder below
# /var/tmp, on disk like a real output; removed at the end unless KEEP=1).
# Needs: age, age-keygen, gzip, unzip, GNU time (/usr/bin/time).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$top/build}
bench=$build/archive_bench
rounds=${ROUNDS:-2}
dir=${BENCH_DIR:-$(mktemp -d /var/tmp/kestrel-bench.XXXXXX)}
mkdir -p "$dir"
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$dir"' EXIT

[ -x "$bench" ] || { echo "build first: cmake --build build --target benchmarks" >&2; exit 1; }
size_mib=1024
bytes=$((size_mib * 1024 * 1024))

age-keygen -o "$dir/identity.txt" 2>/dev/null
age-keygen -y "$dir/identity.txt" > "$dir/key.txt"
key=$(cat "$dir/key.txt")

for kind in incompressible phone; do
  [ -f "$dir/$kind.bin" ] || "$bench" gen "$kind" "$size_mib" "$dir/$kind.bin"
done

# Runs a command under GNU time; prints "<seconds> <max RSS KiB>".
timed() {
  /usr/bin/time -f '%e %M' -o "$dir/time.txt" "$@" >/dev/null
  cat "$dir/time.txt"
}
mbs() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.1f", b / s / 1e6 }'; }

echo "machine: $(nproc) cores; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-15s %-28s %8s %9s %10s %12s\n' input writer seconds MB/s "max RSS" "output MB"
for round in $(seq "$rounds"); do
  for kind in incompressible phone; do
    in=$dir/$kind.bin
    read -r s rss < <(timed "$bench" write "$in" "$dir")
    out=$(stat -c %s "$dir/bench.zip.age")
    printf '%-15s %-28s %8s %9s %7d MiB %12.1f\n' "$kind" "kestrel (zip+age)" "$s" "$(mbs "$s")" \
      $((rss / 1024)) "$(awk -v o="$out" 'BEGIN { print o / 1e6 }')"
    if [ "$round" = 1 ]; then
      # The archive must be a valid one, not only a fast one.
      age -d -i "$dir/identity.txt" -o "$dir/check.zip" "$dir/bench.zip.age"
      unzip -tq "$dir/check.zip" >/dev/null || { echo "unzip -t failed on $kind" >&2; exit 1; }
      cmp <(unzip -p "$dir/check.zip" data.bin) "$in" || { echo "content differs ($kind)" >&2; exit 1; }
      rm -f "$dir/check.zip"
    fi
    read -r s rss < <(timed sh -c "gzip -1 -c '$in' | age -r '$key' > '$dir/pipeline.gz.age'")
    out=$(stat -c %s "$dir/pipeline.gz.age")
    printf '%-15s %-28s %8s %9s %7d MiB %12.1f\n' "$kind" "gzip -1 -c | age -r" "$s" "$(mbs "$s")" \
      $((rss / 1024)) "$(awk -v o="$out" 'BEGIN { print o / 1e6 }')"
  done
done

if [ "${SWEEP:-0}" = 1 ]; then
  echo
  echo "Deflate settings (level threads block-KiB), phone-like and incompressible input:"
  for setting in "1 8 512" "1 4 512" "1 2 512" "1 8 128" "1 8 1024" "2 8 512" "6 8 512"; do
    for kind in phone incompressible; do
      # shellcheck disable=SC2086
      read -r s rss < <(timed "$bench" write "$dir/$kind.bin" "$dir" $setting)
      out=$(stat -c %s "$dir/bench.zip.age")
      printf '%-10s %-15s %8s s %9s MB/s %5d MiB  %.1f%% of input\n' "$setting" "$kind" "$s" \
        "$(mbs "$s")" $((rss / 1024)) "$(awk -v o="$out" -v b="$bytes" 'BEGIN { print 100 * o / b }')"
    done
  done
fi

echo
echo "One entry of 4352 MiB (over 4 GiB, ZIP64), generated on the fly:"
for kind in phone incompressible; do
  /usr/bin/time -f '%e s, max RSS %M KiB' "$bench" stream "$kind" 4352 "$dir" 2>&1 | sed "s/^/$kind: /"
done
