#!/usr/bin/env bash
# The APK reader's fuzz target, alone: scripts/fuzz builds it (with every
# other target) from fuzz/apk.cpp and runs it.
#
#   bench/apk/fuzz.sh [SECONDS]    (default 120)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
exec "$top/scripts/fuzz" "${1:-120}" apk
