#!/usr/bin/env bash
# Builds the listing readers' libFuzzer target and runs it.
#
#   bench/files/fuzz.sh [SECONDS] [extra libFuzzer flags...]
#
# Built with clang's -fsanitize=fuzzer plus ASan/UBSan, with the same
# <expected> stand-in as the APK target (bench/apk/compat). The seed corpus
# is a few collector records, find lines and process lists. Output:
# build/fuzz-listing/ (binary, corpus, crash artifacts).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-120}
shift || true
out=$top/build/fuzz-listing
mkdir -p "$out/corpus" "$out/crashes"
flags=(-std=c++2b -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
  -I"$top/bench/apk/compat" -I"$top/src")
srcs=("$top/src/adb/records.cpp" "$top/src/util/error.cpp" "$top/src/util/strings.cpp"
  "$top/src/json/json.cpp")
clang++ "${flags[@]}" "$top/bench/files/fuzz_listing.cpp" "${srcs[@]}" -lfmt -o "$out/fuzz_listing"

seed() { printf '%s' "$2" >"$out/corpus/$1"; }
seed record '{"path":"/sdcard/a b","size":3,"mode":"-rw-r--r--","user_id":1000,"group_id":1015,"changed_time":1734430532,"modified_time":1734430532,"access_time":0,"error":"","context":"u:object_r:media_rw_data_file:s0","md5":"","sha1":"","sha256":"","sha512":"","mime_type":""}
not json
{"path":"/x\u00e9","size":-1,"user_id":4294967295}
'
seed find '1734430532.5 644 1024 root sdcard_rw /sdcard/My  notes.txt
1.0 644 1
nan 755 x u g /p
'
seed ps '[{"pid":1,"uid":0,"ppid":0,"pgroup":1,"psid":1,"filename":"(init)","priority":20,"state":"S","user_time":3,"kernel_time":9,"path":"","context":"u:r:init:s0","previous_context":"","command_line":["/init","second_stage"],"env":null,"cwd":"/"},{"pid":2,"command_line":null,"env":[]}]
'
seed nested '[{"x":[[[[{"y":[[null]]}]]]],"pid":7}]'
cd "$out"
ASAN_OPTIONS=detect_leaks=1 ./fuzz_listing -max_total_time="$seconds" -rss_limit_mb=1024 \
  -max_len=65536 -timeout=10 -artifact_prefix=crashes/ -print_final_stats=1 "$@" corpus
