# Sourced by the install tests. `check WHAT COMMAND...` runs COMMAND; when it
# fails, it prints "FAIL: WHAT" and marks the test failed ($fail, which the
# test returns as its exit status).
fail=0
check() {
  local what=$1
  shift
  if ! "$@"; then
    echo "FAIL: $what"
    fail=1
  fi
}

# `build_deb BUILD_DIR SCRATCH` builds the Debian package with CPack into
# SCRATCH/out and sets `deb` to its path; when it cannot, it prints why and
# ends the test.
build_deb() {
  if ! (cd "$2" && cpack -G DEB -B "$2/out" --config "$1/CPackConfig.cmake") \
      >"$2/cpack.log" 2>&1; then
    cat "$2/cpack.log"
    echo "FAIL: cpack -G DEB"
    exit 1
  fi
  deb=$(ls "$2"/out/kestrel_*_amd64.deb 2>/dev/null | head -1)
  if [ -z "$deb" ]; then
    cat "$2/cpack.log"
    echo "FAIL: no kestrel_*_amd64.deb"
    exit 1
  fi
}
