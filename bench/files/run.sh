#!/usr/bin/env bash
# The Files module on a simulated phone holding many files, beside the bare
# listing it builds on: `adb exec-out` of the collector's `find /` into
# /dev/null. For each size (default 100k and 500k extra files below
# /data/bulk/, which only the listing of "/" reaches), one simulated phone
# serves, in one run:
#   bare     adb exec-out /data/local/tmp/collector find / > /dev/null
#   kestrel  build/kestrel -m files (the whole process: adb server restart,
#            collector upload, fifteen listings, files.json, hashing)
#   module   the Files module alone: its start and end lines in command.log
#            (whole seconds)
# with wall time and peak memory (/usr/bin/time). The two are run
# alternately, twice each; the table shows every run.
#
#   bench/files/run.sh [SIZE...]     e.g. bench/files/run.sh 100k 500k
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$top/build
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100k 500k)
for exe in kestrel kestrel-devsim collector_arm64; do
  [ -x "$build/$exe" ] || { echo "run.sh: build $exe first (scripts/build)" >&2; exit 1; }
done
source "$top/bench/lib.sh"

seconds() { date -d "$1" +%s; }

printf '%-6s %-8s %9s %12s %9s\n' size run wall_s peak_rss_MiB records
for size in "${sizes[@]}"; do
  start_phone --set "files.bulk=$size"
  for round in 1 2; do
    # The bare listing, with the collector put there as kestrel puts it.
    adb connect "$serial" >/dev/null 2>&1
    adb -s "$serial" push "$build/collector_arm64" /data/local/tmp/collector >/dev/null
    adb -s "$serial" shell chmod +x /data/local/tmp/collector
    /usr/bin/time -f '%e %M' -o "$scratch/time" \
      adb -s "$serial" exec-out /data/local/tmp/collector find / >"$scratch/bare.jsonl"
    read -r wall rss <"$scratch/time"
    lines=$(wc -l <"$scratch/bare.jsonl")
    rm -f "$scratch/bare.jsonl"
    printf '%-6s %-8s %9s %12s %9s\n' "$size" bare "$wall" $((rss / 1024)) "$lines"
    adb -s "$serial" shell rm /data/local/tmp/collector

    out=$scratch/acq-$size-$round
    (cd "$scratch" && /usr/bin/time -f '%e %M' -o "$scratch/time" \
      "$build/kestrel" -c "$serial" -m files -o "$out" </dev/null >"$scratch/kestrel.out" 2>&1)
    read -r wall rss <"$scratch/time"
    records=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))))' "$out/files.json")
    printf '%-6s %-8s %9s %12s %9s\n' "$size" kestrel "$wall" $((rss / 1024)) "$records"
    start=$(sed -n 's/^\([^ ]*\) \[INFO\] Collecting list of files.*/\1/p' "$out/command.log")
    end=$(sed -n 's/^\([^ ]*\) \[DEBUG\] Listed [0-9]* files$/\1/p' "$out/command.log")
    printf '%-6s %-8s %9s\n' "$size" module $(( $(seconds "$end") - $(seconds "$start") ))
    chmod -R u+w "$out" && rm -rf "$out"
  done
  stop_phone
done
