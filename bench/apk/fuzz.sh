#!/usr/bin/env bash
# Builds the APK reader's libFuzzer target and runs it.
#
#   bench/apk/fuzz.sh [SECONDS] [extra libFuzzer flags...]
#
# Built with clang's -fsanitize=fuzzer plus ASan/UBSan. clang 14 cannot
# compile libstdc++ 12's <expected>; compat/ supplies a small stand-in for the
# fuzz build only. The seed corpus is the signed fixture APKs of the unit
# tests (built first when missing). Output: build/fuzz-apk/ (binary, corpus,
# crash artifacts).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-120}
shift || true
out=$top/build/fuzz-apk
mkdir -p "$out/corpus" "$out/crashes"
flags=(-std=c++2b -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
  -I"$top/bench/apk/compat" -I"$top/src")
srcs=("$top"/src/apk/*.cpp "$top/src/util/error.cpp" "$top/src/json/json.cpp")
clang++ "${flags[@]}" "$top/bench/apk/fuzz_apk.cpp" "${srcs[@]}" \
  -lcrypto -lz -lfmt -o "$out/fuzz_apk"
fixtures=$top/build/tests/unit/apk/fixtures
[[ -f $fixtures/cases.tsv ]] || bash "$top/tests/fixtures/apk/make_apks.sh" "$fixtures"
cp -n "$fixtures"/apk/*.apk "$out/corpus/" 2>/dev/null || true
cd "$out"
ASAN_OPTIONS=detect_leaks=1 ./fuzz_apk -max_total_time="$seconds" -rss_limit_mb=1024 \
  -max_len=65536 -timeout=10 -artifact_prefix=crashes/ -print_final_stats=1 "$@" corpus
