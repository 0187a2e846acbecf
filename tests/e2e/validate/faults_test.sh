#!/usr/bin/env bash
# kestrel-validate names planted faults: a kestrel that writes a file beside
# its output folder, and one that reports a cut copy as whole. A clean run of
# a scenario passes, and its report is signed when a key is given.
# Usage: faults_test.sh KESTREL_VALIDATE KESTREL [clean|leaky|far|whole]
# (without the third argument, every case in turn).
set -uo pipefail
validate=$1
kestrel=$2
only=${3:-}
runs() { [ -z "$only" ] || [ "$only" = "$1" ]; }
. "$(cd "$(dirname "$0")/../install" && pwd)/check.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# A clean scenario: exit 0, both reports, a signature ssh-keygen accepts.
if runs clean; then
ssh-keygen -q -t ed25519 -N '' -C examiner -f "$scratch/examiner" >/dev/null
out=$("$validate" -kestrel "$kestrel" -only refused-backup -o "$scratch/clean" \
  -sign "$scratch/examiner" 2>&1)
status=$?
check "a clean scenario passes (said: $out)" test "$status" -eq 0
check "validation.html written" grep -q "refused-backup" "$scratch/clean/validation.html"
check "validation.json says passed" python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
assert d["passed"] and d["scenarios"][0]["name"] == "refused-backup"
assert all(c["passed"] for c in d["scenarios"][0]["checks"]) and d["scenarios"][0]["checks"]
assert len(d["programs"]["kestrel"]["sha256"]) == 64
' "$scratch/clean/validation.json"
echo "examiner $(cat "$scratch/examiner.pub")" >"$scratch/allowed"
check "the signature verifies" bash -c 'ssh-keygen -Y verify -f "$1/allowed" -I examiner -n file \
  -s "$1/clean/validation.json.sig" <"$1/clean/validation.json" >/dev/null 2>&1' _ "$scratch"
fi

# A file written outside the output folder (in the working folder).
if runs leaky; then
cat >"$scratch/leaky" <<SH
#!/bin/sh
"$kestrel" "\$@"; s=\$?; echo leaked >stray.txt; exit \$s
SH
chmod +x "$scratch/leaky"
out=$("$validate" -kestrel "$scratch/leaky" -only refused-backup -o "$scratch/leaky-report" 2>&1)
status=$?
check "a file outside the folder fails the run (status $status)" test "$status" -eq 1
check "the scenario and the file are named (said: $out)" \
  grep -q "FAIL nothing written outside the output folder: written outside: work/stray.txt" <<<"$out"
check "the failed scenario is named" grep -q "failed scenarios: refused-backup" <<<"$out"
fi

# A file written far from the output folder (an absolute path): strace sees it.
if runs far && command -v strace >/dev/null; then
  cat >"$scratch/far" <<SH
#!/bin/sh
"$kestrel" "\$@"; s=\$?; echo leaked >"$scratch/far-away.txt"; rm -f "$scratch/far-away.txt"; exit \$s
SH
  chmod +x "$scratch/far"
  out=$("$validate" -kestrel "$scratch/far" -only folder -o "$scratch/far-report" 2>&1)
  check "the far file is named, though removed again (said: $out)" \
    grep -q "FAIL no write outside the folder (traced): written outside: $scratch/far-away.txt" <<<"$out"
fi

# A cut copy reported whole: the record loses the cut and every status says completed.
if runs whole; then
cat >"$scratch/whole" <<SH
#!/bin/sh
"$kestrel" "\$@"; s=\$?
python3 - <<'PY'
import json, os
p = "case/run.json"
if os.path.exists(p):
    os.chmod(p, 0o600)
    r = json.load(open(p))
    for m in r["modules"]:
        m["status"], m["reason"] = "completed", ""
    r["not_copied"] = [n for n in r["not_copied"] if not n["path"].startswith(("/data", "/sdcard"))]
    json.dump(r, open(p, "w"), indent=4)
PY
exit \$s
SH
chmod +x "$scratch/whole"
out=$("$validate" -kestrel "$scratch/whole" -only cut-copy -o "$scratch/whole-report" 2>&1)
status=$?
check "a cut copy reported whole fails the run (status $status)" test "$status" -eq 1
check "the cut copy is named (said: $out)" grep -qE "FAIL logs: copies equal the phone's files: .*cut copy \([0-9]+ of [0-9]+ bytes\) reported whole" <<<"$out"
check "the failed scenario is named" grep -q "failed scenarios: cut-copy" <<<"$out"
fi

[ "$fail" -eq 0 ] && echo "faults: all checks passed"
exit "$fail"
