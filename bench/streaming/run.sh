#!/usr/bin/env bash
# kestrel's streamed pull of a 1 GiB device file of random bytes through
# kestrel-devsim, side by side with `adb exec-out cat > /dev/null` and with
# the pipeline an examiner would otherwise chain (`adb exec-out cat | gzip -1
# | age -r KEY`). Usage: run.sh [BUILD_DIR]
set -euo pipefail
build=${1:-$(cd "$(dirname "$0")/../.." && pwd)/build}
[ -x "$build/pull_bench" ] || { echo "build first: cmake --build build --target benchmarks" >&2; exit 1; }
size=$((1024 * 1024 * 1024))
source "$(dirname "$0")/../lib.sh"
work=$scratch
start_phone
adb connect "$serial" >/dev/null
adb -s "$serial" wait-for-device
adb -s "$serial" shell "head -c $size /dev/urandom > /data/local/tmp/big"
age-keygen -o "$work/id.txt" 2>/dev/null
age-keygen -y "$work/id.txt" >"$work/key.txt"

timed() {
  local start end
  start=$(date +%s.%N)
  "$@"
  end=$(date +%s.%N)
  python3 -c "print(f'{$size / ($end - $start) / 1e6:6.0f} MB/s ({$end - $start:.2f} s)')"
}
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@"
  end=$(date +%s.%N)
  python3 -c "print(f'{$end - $start:.3f}')"
}

# The bare copy and kestrel's, alternating, three rounds each: the machine is
# shared and noisy, so the ratio is taken from medians of one run.
bare=() ours=()
for round in 1 2 3; do
  bare+=("$(seconds sh -c "adb -s '$serial' exec-out cat /data/local/tmp/big >/dev/null")")
  ours+=("$("$build/pull_bench" adb "$serial" /data/local/tmp/big null)")
done
python3 - "${bare[@]}" "${ours[@]}" <<'PY'
import statistics, sys
v = [float(x) for x in sys.argv[1:]]
bare, ours = v[:3], v[3:]
mb = 1024 * 1024 * 1024 / 1e6
b, o = statistics.median(bare), statistics.median(ours)
print(f"adb exec-out cat > /dev/null:        {mb / b:6.0f} MB/s (median {b:.2f} s of {bare})")
print(f"kestrel pull to a null sink:         {mb / o:6.0f} MB/s (median {o:.2f} s of {ours})")
print(f"kestrel / bare:                      {o / b:.3f}x")
PY
printf 'adb exec-out cat | gzip -1 | age:    '
timed sh -c "adb -s '$serial' exec-out cat /data/local/tmp/big | gzip -1 -c | age -r \$(cat '$work/key.txt') >'$work/out.age'"
rm -f "$work/out.age"
"$build/pull_bench" adb "$serial" /data/local/tmp/big "$work"

# The cost of one short device command: bare `adb shell` against the ADB
# client with its completeness trailer.
n=50
bare_cmd=$(seconds sh -c "for i in \$(seq $n); do adb -s '$serial' shell getprop ro.product.model >/dev/null; done")
ours_cmd=$("$build/pull_bench" adb "$serial" shell $n)
python3 -c "b=$bare_cmd/$n; o=$ours_cmd; print(f'short command, bare adb shell:       {b*1000:6.1f} ms'); print(f'short command, kestrel Shell:        {o*1000:6.1f} ms ({o/b:.2f}x, {(o-b)*1000:+.1f} ms)')"
