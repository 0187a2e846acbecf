#!/usr/bin/env bash
# Builds the Debian package with CPack and checks it with lintian: no error
# and no warning (what lintian says wrongly is overridden in
# packaging/kestrel.lintian-overrides, each with its reason), and no override
# that no longer matches anything.
# Usage: lintian_test.sh BUILD_DIR
set -uo pipefail
build=$1
. "$(cd "$(dirname "$0")" && pwd)/check.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

if ! command -v lintian >/dev/null; then
  echo "FAIL: lintian is not installed (scripts/packages/package.txt; scripts/deps installs it)"
  exit 1
fi
build_deb "$build" "$scratch"

# --fail-on makes errors and warnings fail lintian itself; the tags are read
# as well, so that what failed is named. Informational tags are shown only.
lintian --fail-on error,warning --display-info --pedantic "$deb" >"$scratch/lintian.log" 2>&1
status=$?
grep -v '^N:' "$scratch/lintian.log" | grep -v 'running with root privileges'
check "lintian exits 0 (status $status)" test "$status" -eq 0
tags=$(grep -E '^[EW]: ' "$scratch/lintian.log")
check "lintian reports no error or warning: $tags" test -z "$tags"
unused=$(grep -E 'unused-override' "$scratch/lintian.log")
check "every override still applies: $unused" test -z "$unused"

[ "$fail" -eq 0 ] && echo "lintian: $(basename "$deb"): no error, no warning"
exit "$fail"
