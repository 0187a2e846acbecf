#!/usr/bin/env bash
# Throughput of kestrel-verify on an encrypted archive of about 1 GiB, next to
# what an examiner could otherwise run, `age -d -i KEY ARCHIVE | sha256sum`
# (which checks less: no entry digests, no CRC-32, no ZIP structure). The two
# run alternately, ROUNDS times each, on the same file from the page cache;
# the figure to read is the ratio of the medians (these machines are shared
# and noisy).
#
#   bench/verify/run.sh                       incompressible and phone-like data
#   ROUNDS=5 KINDS=phone bench/verify/run.sh
#   SIGNED=1 bench/verify/run.sh              also with -signer (the archive signed
#                                             with ssh-keygen, SHA-512 over its bytes)
#
# Environment: BUILD (default build), BENCH_DIR (default a new folder below
# /var/tmp; removed at the end unless KEEP=1), SIZE_MIB (input size of the
# incompressible archive, default 1024; the phone-like input is twice that,
# which Deflate brings to about 1 GiB).
# Needs: age, age-keygen, sha256sum, GNU time (/usr/bin/time), ssh-keygen
# with SIGNED=1; the targets
# kestrel-verify, verify_bench_archive and archive_bench (its data generator).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$top/build}
rounds=${ROUNDS:-3}
kinds=${KINDS:-"incompressible phone"}
size_mib=${SIZE_MIB:-1024}
dir=${BENCH_DIR:-$(mktemp -d /var/tmp/kestrel-verify-bench.XXXXXX)}
mkdir -p "$dir"
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$dir"' EXIT

for exe in kestrel-verify verify_bench_archive archive_bench; do
  [ -x "$build/$exe" ] || { echo "build first: cmake --build build --target $exe" >&2; exit 1; }
done

age-keygen -o "$dir/identity.txt" 2>/dev/null
recipient=$(age-keygen -y "$dir/identity.txt")
signed=${SIGNED:-0}
[ "$signed" = 1 ] && ssh-keygen -q -t ed25519 -N '' -f "$dir/signer"

# Runs a command under GNU time; prints "<seconds> <max RSS KiB>".
timed() {
  /usr/bin/time -f '%e %M' -o "$dir/time.txt" "$@" >/dev/null
  cat "$dir/time.txt"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "machine: $(nproc) cores; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for kind in $kinds; do
  mib=$size_mib
  [ "$kind" = phone ] && mib=$((2 * size_mib))
  "$build/archive_bench" gen "$kind" "$mib" "$dir/$kind.bin"
  archive=$dir/$kind.zip.age
  "$build/verify_bench_archive" "$archive" "$recipient" "$dir/$kind.bin"
  rm -f "$dir/$kind.bin"
  bytes=$(stat -c %s "$archive")
  # The archive must verify, not only be read fast.
  "$build/kestrel-verify" -i "$dir/identity.txt" "$archive" > "$dir/report.txt" ||
    { cat "$dir/report.txt"; echo "kestrel-verify failed on $kind" >&2; exit 1; }
  if [ "$signed" = 1 ]; then
    ssh-keygen -q -Y sign -f "$dir/signer" -n file "$archive"
    "$build/kestrel-verify" -signer "$dir/signer.pub" -i "$dir/identity.txt" "$archive" \
      > "$dir/report.txt" || { cat "$dir/report.txt"; echo "signature check failed" >&2; exit 1; }
  fi
  cat "$archive" > /dev/null  # into the page cache for both contenders
  echo
  echo "$kind: ${mib} MiB of input, archive $((bytes / 1048576)) MiB"
  printf '%-34s %8s %9s %9s\n' command seconds MB/s "max RSS"
  : > "$dir/verify.txt"
  : > "$dir/pipe.txt"
  : > "$dir/signed.txt"
  for round in $(seq "$rounds"); do
    read -r s rss < <(timed "$build/kestrel-verify" -i "$dir/identity.txt" "$archive")
    echo "$s" >> "$dir/verify.txt"
    printf '%-34s %8s %9.1f %6d MiB\n' "kestrel-verify -i KEY ARCHIVE" "$s" \
      "$(awk -v b="$bytes" -v s="$s" 'BEGIN { print b / s / 1e6 }')" $((rss / 1024))
    if [ "$signed" = 1 ]; then
      read -r s rss < <(timed "$build/kestrel-verify" -signer "$dir/signer.pub" \
        -i "$dir/identity.txt" "$archive")
      echo "$s" >> "$dir/signed.txt"
      printf '%-34s %8s %9.1f %6d MiB\n' "kestrel-verify -signer K -i ..." "$s" \
        "$(awk -v b="$bytes" -v s="$s" 'BEGIN { print b / s / 1e6 }')" $((rss / 1024))
    fi
    read -r s rss < <(timed sh -c "age -d -i '$dir/identity.txt' '$archive' | sha256sum")
    echo "$s" >> "$dir/pipe.txt"
    printf '%-34s %8s %9.1f %6d MiB\n' "age -d -i KEY ARCHIVE | sha256sum" "$s" \
      "$(awk -v b="$bytes" -v s="$s" 'BEGIN { print b / s / 1e6 }')" $((rss / 1024))
  done
  v=$(median < "$dir/verify.txt")
  p=$(median < "$dir/pipe.txt")
  echo "$kind: medians ${v} s (kestrel-verify) and ${p} s (age | sha256sum);" \
    "kestrel-verify runs at $(awk -v v="$v" -v p="$p" 'BEGIN { printf "%.2f", p / v }')x the pipe's throughput"
  if [ "$signed" = 1 ]; then
    g=$(median < "$dir/signed.txt")
    echo "$kind: with -signer, median ${g} s;" \
      "$(awk -v g="$g" -v p="$p" 'BEGIN { printf "%.2f", p / g }')x the pipe's throughput"
  fi
  rm -f "$archive" "$archive.sha256" "$archive.sig"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
