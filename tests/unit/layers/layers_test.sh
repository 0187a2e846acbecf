#!/usr/bin/env bash
# scripts/check-layers on two small trees: one that keeps the layering (it
# passes, silently) and one with an include of each kind it must refuse.
#   layers_test.sh SOURCE_ROOT
set -uo pipefail
root=$1
check=$root/scripts/check-layers
fixtures=$root/tests/fixtures/layers
failed=0
fail() { echo "FAIL: $*"; failed=1; }

out=$("$check" "$fixtures/good" 2>&1)
status=$?
[[ $status == 0 ]] || fail "a good tree: status $status"
[[ -z $out ]] || fail "a good tree printed: $out"

out=$("$check" "$fixtures/bad" 2>/dev/null)
status=$?
[[ $status == 1 ]] || fail "a bad tree: status $status"
expected='src/console/markup.h:2: upward include: console -> log (#include "log/logger.h")
src/platform/files.cpp:1: sideways include: platform -> json (#include "json/json.h")
src/util/error.h:2: upward include: util -> json (#include "json/json.h")
src/widgets/w.cpp:1: widgets is in no layer: add it to scripts/check-layers
collector/walk.cpp:3: upward include: collector -> platform (#include "platform/files.h")'
[[ $out == "$expected" ]] || fail "a bad tree printed:
$out
expected:
$expected"

# This tree itself keeps the layering.
"$check" "$root" || fail "the source tree breaks the layering"
exit $failed
