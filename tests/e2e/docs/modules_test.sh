#!/usr/bin/env bash
# Every module that `kestrel -l` lists is in the README's table of modules,
# the MODULES section of the manual page and the completion's -module words,
# and none of those names a module the program does not have.
# Usage: modules_test.sh KESTREL SOURCE_DIR
set -uo pipefail
kestrel=$1
src=$2
fail=0

listed=$("$kestrel" -l | sed -n 's/^- //p')
[ -n "$listed" ] || { echo "FAIL: kestrel -l lists no module"; exit 1; }

readme=$(sed -n '/^| Module | Writes |$/,/^$/p' "$src/README.md" | sed -n 's/^| `\([a-z_]*\)` |.*/\1/p')
manual=$(sed -n '/^\.SH MODULES$/,/^\.SH /p' "$src/packaging/kestrel.1" |
  sed -n '/^\.TP$/{n;s/^\.B //p}')
completion=$(sed -n '/-module|module|m)/,/return ;;/p' "$src/packaging/kestrel.bash-completion" |
  sed -n "s/.*-W '//;s/' --.*//;/^ *[a-z_ ]*$/p" | tr -s ' ' '\n' | sed '/^$/d')

compare() {  # what, names
  local missing extra
  missing=$(comm -23 <(sort <<<"$listed") <(sort <<<"$2"))
  extra=$(comm -13 <(sort <<<"$listed") <(sort <<<"$2"))
  if [ -n "$missing" ] || [ -n "$extra" ]; then
    echo "FAIL: $1: missing: [${missing//$'\n'/ }] not a module: [${extra//$'\n'/ }]"
    fail=1
  fi
}
compare "README.md table of modules" "$readme"
compare "packaging/kestrel.1 MODULES" "$manual"
compare "packaging/kestrel.bash-completion -module" "$completion"
# The README and the manual give them in the run's order.
[ "$readme" = "$listed" ] || { echo "FAIL: README.md table not in the order of kestrel -l"; fail=1; }
[ "$manual" = "$listed" ] || { echo "FAIL: kestrel.1 MODULES not in the order of kestrel -l"; fail=1; }
[ "$fail" -eq 0 ] && echo "modules: $(wc -l <<<"$listed") modules in every document"
exit "$fail"
