#!/usr/bin/env bash
# `cmake --install` into a scratch prefix installs exactly the examiner's
# programs, the manual page and the bash completion, and they work from there.
# Usage: tree_test.sh BUILD_DIR PROGRAM...   (the programs the build made)
set -uo pipefail
build=$1
shift
. "$(cd "$(dirname "$0")" && pwd)/check.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/usr

if ! cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1; then
  cat "$scratch/install.log"
  echo "FAIL: cmake --install"
  exit 1
fi

# Exactly these files: no tests, no benchmarks; the validation kit below
# lib/kestrel (its phone's profile is checked apart, below).
expected=()
commands=("$@")
for program in "$@"; do
  expected+=("bin/$program")
done
expected+=(share/doc/kestrel/README.md share/doc/kestrel/copyright share/doc/kestrel/changelog.gz
  share/lintian/overrides/kestrel)
if [ -e "$prefix/lib/kestrel" ]; then
  commands+=(kestrel-validate)
  expected+=(lib/kestrel/kestrel-devsim lib/kestrel/libdevsim-exec.so)
  for f in kestrel-validate lab.py checks.py scenarios.py report.py trace.py pixel.tar.gz; do
    expected+=("lib/kestrel/validate/$f")
  done
  check "bin/kestrel-validate links to the kit" \
    test "$(readlink "$prefix/bin/kestrel-validate")" = ../lib/kestrel/validate/kestrel-validate
  check "the simulated phone's profile is installed" \
    tar -tzf "$prefix/lib/kestrel/validate/pixel.tar.gz" pixel/system/etc/devsim/props
  out=$("$prefix/bin/kestrel-validate" -list 2>&1)
  check "installed kestrel-validate -list (said: $out)" grep -q "cut-copy" <<<"$out"
fi
# Every command has its manual page and its completion.
for program in "${commands[@]}"; do
  expected+=("share/man/man1/$program.1.gz" "share/bash-completion/completions/$program")
done
diff <(printf '%s\n' "${expected[@]}" | sort) \
  <(cd "$prefix" && find . -type f | sed 's|^\./||' | sort) \
  >"$scratch/diff"
check "installed files differ from the expected list: $(cat "$scratch/diff")" test ! -s "$scratch/diff"
for program in "$@"; do
  check "$program is executable" test -x "$prefix/bin/$program"
done

# The programs run from the installed tree.
out=$(cd "$scratch" && "$prefix/bin/kestrel" -version 2>&1)
check "installed kestrel -version (said: $out)" grep -q "Kestrel version: 1.8.3" <<<"$out"

# kestrel-ab unpacks a backup from the installed tree.
if [ -x "$prefix/bin/kestrel-ab" ]; then
  mkdir -p "$scratch/ab/apps/com.android.providers.telephony/d_f"
  echo '[{"body":"hi"}]' >"$scratch/ab/apps/com.android.providers.telephony/d_f/000000_sms_backup"
  { printf 'ANDROID BACKUP\n5\n0\nnone\n'; tar -C "$scratch/ab" -cf - apps; } >"$scratch/backup.ab"
  out=$("$prefix/bin/kestrel-ab" "$scratch/backup.ab" "$scratch/unpacked" 2>&1)
  check "installed kestrel-ab unpacks a backup (said: $out)" \
    test -f "$scratch/unpacked/apps/com.android.providers.telephony/d_f/000000_sms_backup"
  check "kestrel-ab's hash list checks with sha256sum" \
    bash -c "cd / && cut -d, -f1,2 --output-delimiter='  ' '$scratch/unpacked/hashes.csv' | awk -F'  ' '{print \$2\"  \"\$1}' | sha256sum -c --quiet"
fi

# The manual pages: compressed, rendered by man without a warning, each
# naming its program and the options its -h gives.
if command -v man >/dev/null; then
  while IFS='|' read -r program texts; do
    [[ " ${commands[*]} " == *" $program "* ]] || continue
    man=$prefix/share/man/man1/$program.1.gz
    check "$program(1) is gzip" gzip -t "$man"
    rendered=$(MANWIDTH=100 man --warnings=w -l "$man" 2>"$scratch/man.err")
    check "man renders $program(1) without warnings: $(cat "$scratch/man.err")" \
      test ! -s "$scratch/man.err"
    check "$program(1) is named $program" grep -q "^NAME" <<<"$rendered"
    check "$program(1) opens with its name" grep -qE "^ +$program - " <<<"$rendered"
    IFS=';' read -ra wanted <<<"$texts"
    for text in "${wanted[@]}" "EXIT STATUS"; do
      check "$program(1) mentions '$text'" grep -qF -- "$text" <<<"$rendered"
    done
  done <<'PAGES'
kestrel|-backup sms|all|none;-download all|non-system|none;-remove yes|no;-intrusion-logs yes|no;-stall-limit MINUTES;-key, -k FILE;-case ID;case.jsonld;ANDROID_ADB_SERVER_PORT;-pair HOST:PORT;-pair-code-file FILE;kestrel-verify FOLDER;kestrel-verify -i IDENTITY ARCHIVE.zip.age;kestrel-report(1);kestrel-ab BACKUP OUTDIR;kestrel-validate(1)
kestrel-verify|-signer KEY.pub;-expect DIGEST;-strict;-i, -identity IDENTITY;SHA256SUMS.journal;ARCHIVE.zip.age.sha256
kestrel-report|-o, --output FILE;ACQUISITION.report.html
kestrel-apkcert|certificate_error;trusted;--
kestrel-ab|-tar;unpack.json;hashes.csv
kestrel-validate|-kestrel PATH;-devsim PATH;-adb PATH;-quick;-only NAME;-sign KEY;-list;validation.json
PAGES
fi

# The completion: options, and the values of the answer options.
complete_words() {  # words of the command line; prints the completions of the last
  bash -c '
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    _kestrel
    printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "
  ' _ "$prefix/share/bash-completion/completions/kestrel" "$@"
}
# The last word is the one being completed; EMPTY stands for a new, empty word.
while IFS='|' read -r words want; do
  # shellcheck disable=SC2086
  set -- $words
  args=("$@")
  [ "${args[-1]}" = EMPTY ] && args[-1]=""
  got=$(complete_words "${args[@]}")
  check "completion of '$words' gave '$got', wanted '$want'" test "$got" = "$want"
done <<'CASES'
kestrel -back|-backup 
kestrel -backup EMPTY|all none sms 
kestrel -download n|non-system none 
kestrel -remove EMPTY|no yes 
kestrel -intrusion-logs y|yes 
kestrel -m root|root_binaries 
kestrel --st|--stall-limit 
kestrel -ve|-verbose -version 
kestrel -pa|-pair -pair-code -pair-code-file 
kestrel --download=a|all 
kestrel --download = a|all 
kestrel -remove = EMPTY|no yes 
CASES

# kestrel-validate completes -only with the scenarios that -list names.
if [ -x "$prefix/bin/kestrel-validate" ]; then
  listed=$("$prefix/bin/kestrel-validate" -list | awk '{print ($1 == "*" ? $2 : $1)}' | sort | tr '\n' ' ')
  offered=$(bash -c '
    source "$1"
    COMP_WORDS=(kestrel-validate -only ""); COMP_CWORD=2
    _kestrel_validate
    printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "
  ' _ "$prefix/share/bash-completion/completions/kestrel-validate")
  check "kestrel-validate -only completes the scenarios of -list ('$offered', wanted '$listed')" \
    test "$offered" = "$listed"
fi

[ "$fail" -eq 0 ] && echo "tree: all checks passed"
exit "$fail"
