#!/usr/bin/env bash
# The companion programs answer -h/--help with their usage on standard output
# and status 0, and never take "--help" for a file to open; "--" still lets a
# file whose name begins with '-' be named.
# Usage: help_test.sh PROGRAM...   (absolute paths)
set -uo pipefail
. "$(cd "$(dirname "$0")" && pwd)/check.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

for exe in "$@"; do
  name=$(basename "$exe")
  for flag in --help -h; do
    out=$("$exe" "$flag" 2>"$scratch/err")
    status=$?
    check "$name $flag exits 0 (got $status)" test "$status" -eq 0
    check "$name $flag prints its usage on stdout" grep -q "^Usage: $name" <<<"$out"
    check "$name $flag opens no file (stderr: $(cat "$scratch/err"))" test ! -s "$scratch/err"
  done
  # An unknown option is a usage error (2), not a file that cannot be read.
  "$exe" --no-such-option >/dev/null 2>"$scratch/err"
  status=$?
  check "$name --no-such-option exits 2 (got $status)" test "$status" -eq 2
  check "$name --no-such-option names the option" grep -q -- "--no-such-option" "$scratch/err"
done

# kestrel-apkcert: after "--", "--help" is a file name like any other.
for exe in "$@"; do
  [ "$(basename "$exe")" = kestrel-apkcert ] || continue
  out=$("$exe" -- --help 2>/dev/null)
  status=$?
  check "kestrel-apkcert -- --help reads a file named --help (status $status)" test "$status" -eq 1
  check "kestrel-apkcert -- --help reports the missing file" \
    grep -q '"path": "--help"' <<<"$out"
done

[ "$fail" -eq 0 ] && echo "help: all checks passed"
exit "$fail"
