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
