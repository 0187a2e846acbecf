#!/usr/bin/env bash
# The copy of a device folder holding many small files: one tar stream per
# folder against one command per file (a phone without tar, `tar=absent`).
# One simulated phone each gets N small files (default 1000, a few bytes
# each, made with one device shell command) in its temporary folder, which
# the Temp module copies; both sides run alternately, ROUNDS times each
# (default 2), and the table shows the Temp module's own time (from run.json)
# and the whole process's, then the ratio of the medians.
#
#   bench/files/folder_copies.sh [N] [ROUNDS]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$top/build
count=${1:-1000}
rounds=${2:-2}
for exe in kestrel kestrel-devsim; do
  [ -x "$build/$exe" ] || { echo "folder_copies.sh: build $exe first (scripts/build)" >&2; exit 1; }
done
source "$top/bench/lib.sh"

start_phone_with_files() {  # devsim switches...; sets serial
  start_phone "$@"
  adb connect "$serial" >/dev/null
  adb -s "$serial" shell "mkdir -p /data/local/tmp/small && cd /data/local/tmp/small && \
    i=0; while [ \$i -lt $count ]; do echo \"file \$i\" > f\$i.log; i=\$((i+1)); done"
}
start_phone_with_files
stream=$serial
start_phone_with_files --set tar=absent
alone=$serial

now() { date +%s.%N; }
run() {  # label serial
  rm -rf "$scratch/out"
  local t0 t1
  t0=$(now)
  "$build/kestrel" -c "$2" -m temp -o "$scratch/out" </dev/null >"$scratch/log" 2>&1
  t1=$(now)
  python3 - "$scratch/out/run.json" "$1" "$(echo "$t1 - $t0" | bc -l)" <<'EOF'
import json, sys
from datetime import datetime
d = json.load(open(sys.argv[1]))
m = [m for m in d["modules"] if m["name"] == "temp"][0]
t = lambda s: datetime.fromisoformat(s.rstrip("Z")[:26])
files = sum(1 for _ in d.get("not_copied") or [])
print(f'{sys.argv[2]:8s} {(t(m["finished"]) - t(m["started"])).total_seconds():10.2f} '
      f'{float(sys.argv[3]):10.2f} {m["bytes"]:10d}')
EOF
}

printf '%-8s %10s %10s %10s\n' side module-s process-s bytes
: >"$scratch/times"
for _ in $(seq "$rounds"); do
  run stream "$stream" | tee -a "$scratch/times"
  run alone "$alone" | tee -a "$scratch/times"
done
python3 - "$scratch/times" <<'EOF'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
med = lambda side: statistics.median(float(r[1]) for r in rows if r[0] == side)
s, a = med("stream"), med("alone")
print(f"median module time: stream {s:.2f} s, one command per file {a:.2f} s, ratio {a / s:.1f}x")
EOF
