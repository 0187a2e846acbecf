#!/usr/bin/env bash
# Peak memory of the command-output modules against a phone whose commands
# print far more than any real one: by default an 800 MiB `dumpsys`, a
# 100 MiB `getprop` and a 100 MiB `mount` (kestrel-devsim's dumpsys.bytes,
# getprop.bytes and mount.bytes). Each module runs alone (kestrel -m) with
# /usr/bin/time; the table gives its wall time, peak resident memory and the
# bytes it stored. With a second build folder (for example one of an earlier
# commit), the same runs are made with its kestrel too, against the same
# simulated phone of this build.
#
#   bench/memory/run.sh [BEFORE_BUILD] [MODULE...]
#   DUMPSYS=800m GETPROP=100m MOUNT=100m bench/memory/run.sh /tmp/old/build
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$top/build
before=${1:-}
[ $# -gt 0 ] && shift
modules=("$@")
[ ${#modules[@]} -gt 0 ] ||
  modules=(getprop dumpsys services settings selinux environment mounts logcat processes)
for exe in "$build/kestrel" "$build/kestrel-devsim" ${before:+"$before/kestrel"}; do
  [ -x "$exe" ] || { echo "run.sh: $exe is missing (scripts/build)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "run.sh: /usr/bin/time is missing (scripts/deps)" >&2; exit 1; }
source "$top/bench/lib.sh"

start_phone --set "dumpsys.bytes=${DUMPSYS:-800m}" \
  --set "getprop.bytes=${GETPROP:-100m}" --set "mount.bytes=${MOUNT:-100m}"

printf '%-7s %-12s %8s %13s %14s  %s\n' build module wall_s peak_rss_MiB stored_MiB result
builds=(after)
[ -n "$before" ] && builds=(before after)
for module in "${modules[@]}"; do
  for which in "${builds[@]}"; do
    exe=$build/kestrel
    [ "$which" = before ] && exe=$before/kestrel
    out=$scratch/acq-$which-$module
    (cd "$scratch" && /usr/bin/time -f '%e %M' -o "$scratch/time" \
      "$exe" -c "$serial" -m "$module" -o "$out" </dev/null >"$scratch/kestrel.out" 2>&1) || true
    read -r wall rss <"$scratch/time"
    # What the module stored: every file but the run's own records.
    stored=0
    if [ -d "$out" ]; then
      stored=$(find "$out" -type f ! -name command.log ! -name hashes.csv ! -name '*.json' \
        -printf '%s\n' | awk '{s += $1} END {printf "%.1f", s / 1048576}')
    fi
    result=$(grep -o 'ERROR: .*' "$scratch/kestrel.out" | head -1 | cut -c1-110 || true)
    printf '%-7s %-12s %8s %13s %14s  %s\n' "$which" "$module" "$wall" $((rss / 1024)) \
      "$stored" "${result:-ok}"
    if [ -d "$out" ]; then chmod -R u+w "$out" && rm -rf "$out"; fi
  done
done
