#!/usr/bin/env bash
# Builds the Debian package with CPack and installs it. As root, with dpkg,
# and when no kestrel package is installed already, it goes into the system
# with dpkg -i, is run from /usr/bin, and is removed again with dpkg -r;
# otherwise it is unpacked with dpkg-deb -x into a scratch folder and run
# from there.
# Usage: package_test.sh BUILD_DIR PROGRAM...   (the programs the build made)
set -uo pipefail
build=$1
shift
programs=("$@")
. "$(cd "$(dirname "$0")" && pwd)/check.sh"
scratch=$(mktemp -d)
installed_here=0
cleanup() {
  if [ "$installed_here" -eq 1 ]; then dpkg -r kestrel >/dev/null 2>&1; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

build_deb "$build" "$scratch"
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"

# The control fields: adb is a dependency, the libraries come from shlibdeps.
depends=$(dpkg-deb -f "$deb" Depends)
echo "package: Depends: $depends"
check "Depends names adb ($depends)" grep -qE '(^|, )adb($|,| )' <<<"$depends"
check "Depends names libssl3 ($depends)" grep -q 'libssl3' <<<"$depends"
check "Package is kestrel" test "$(dpkg-deb -f "$deb" Package)" = kestrel
check "Version is 1.8.3" test "$(dpkg-deb -f "$deb" Version)" = 1.8.3
contents=$(dpkg-deb -c "$deb")
for program in "${programs[@]}"; do
  check "the package holds /usr/bin/$program" grep -q " ./usr/bin/$program\$" <<<"$contents"
done
for page in "${programs[@]}" kestrel-validate; do
  check "the package holds $page(1)" grep -q " ./usr/share/man/man1/$page.1.gz\$" <<<"$contents"
done
for doc in copyright changelog.gz; do
  check "the package holds /usr/share/doc/kestrel/$doc" \
    grep -q " ./usr/share/doc/kestrel/$doc\$" <<<"$contents"
done
recommends=$(dpkg-deb -f "$deb" Recommends)
check "Recommends names bash-completion ($recommends)" \
  grep -qE '(^|, )bash-completion($|,| )' <<<"$recommends"
check "Depends names python3 ($depends)" grep -qE '(^|, )python3($|,| )' <<<"$depends"
check "the package holds the simulated phone" \
  grep -q " ./usr/lib/kestrel/kestrel-devsim\$" <<<"$contents"
check "the package holds kestrel-validate" \
  grep -q " ./usr/bin/kestrel-validate -> ../lib/kestrel/validate/kestrel-validate\$" <<<"$contents"

# Runs the installed programs found below ROOT (/ or an unpacked tree).
run_programs() {
  local root=$1
  out=$(cd "$scratch" && "$root/usr/bin/kestrel" -version 2>&1)
  check "kestrel -version from $root/usr/bin (said: $out)" grep -q "Kestrel version: 1.8.3" <<<"$out"
  for program in "${programs[@]}"; do
    [ "$program" = kestrel ] && continue
    out=$("$root/usr/bin/$program" --help 2>&1)
    check "$program --help from $root/usr/bin exits 0 (said: $out)" test $? -eq 0
  done
  # The validation kit as shipped: one scenario against the packaged phone.
  out=$("$root/usr/bin/kestrel-validate" -only refused-backup -o "$scratch/validation" 2>&1)
  check "kestrel-validate from $root/usr/bin passes a scenario (said: $out)" test $? -eq 0
  check "kestrel-validate used the packaged phone" \
    grep -q "\"$root/usr/lib/kestrel/kestrel-devsim\"" "$scratch/validation/validation.json"
}

dpkg_locked_retry() {  # dpkg ARGS...; waits out another dpkg (apt) holding the lock
  local i
  for i in $(seq 1 60); do
    if dpkg "$@" >"$scratch/dpkg.log" 2>&1; then return 0; fi
    grep -q "lock" "$scratch/dpkg.log" || break
    sleep 2
  done
  cat "$scratch/dpkg.log"
  return 1
}

already=$(dpkg-query -W -f='${Status}' kestrel 2>/dev/null || true)
if [ "$(id -u)" -eq 0 ] && command -v dpkg >/dev/null && [ "$already" != "install ok installed" ]; then
  echo "package: installing into the system with dpkg -i"
  if dpkg_locked_retry -i "$deb"; then
    installed_here=1
    check "dpkg reports kestrel installed" \
      test "$(dpkg-query -W -f='${Status}' kestrel)" = "install ok installed"
    check "kestrel is found on PATH at /usr/bin" test "$(command -v kestrel)" = /usr/bin/kestrel
    run_programs ""
    for page in "${programs[@]}" kestrel-validate; do
      check "man finds $page(1)" test "$(man -w "$page" 2>/dev/null)" = "/usr/share/man/man1/$page.1.gz"
    done
    if dpkg_locked_retry -r kestrel; then
      installed_here=0
      check "dpkg -r removed /usr/bin/kestrel" test ! -e /usr/bin/kestrel
      check "dpkg -r removed kestrel(1)" test ! -e /usr/share/man/man1/kestrel.1.gz
    else
      echo "FAIL: dpkg -r kestrel"
      fail=1
    fi
  else
    echo "FAIL: dpkg -i $deb"
    fail=1
  fi
else
  echo "package: not root, no dpkg, or kestrel already installed: unpacking with dpkg-deb -x"
  dpkg-deb -x "$deb" "$scratch/root"
  run_programs "$scratch/root"
fi

[ "$fail" -eq 0 ] && echo "package: all checks passed"
exit "$fail"
