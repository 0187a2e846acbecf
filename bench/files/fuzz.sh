#!/usr/bin/env bash
# The listing readers' fuzz target, alone: scripts/fuzz builds it (with every
# other target) from fuzz/listing.cpp and runs it.
#
#   bench/files/fuzz.sh [SECONDS]    (default 120)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
exec "$top/scripts/fuzz" "${1:-120}" listing
