// Building the report's HTML. Every text that reaches the page goes through
// Text() or Attr(): the acquisition holds what a hostile phone chose to send
// (file names, package names, command lines), so nothing from it may become
// markup, a character reference, or a direction override that changes how a
// neighbouring name reads.
#pragma once

#include <string>
#include <string_view>

namespace kestrel::report {

// `s` as HTML text (also safe inside a double-quoted attribute): & < > " '
// as references; C0 controls, DEL, C1 controls and the bidirectional
// overrides and isolates (U+202A..U+202E, U+2066..U+2069) as visible \xHH or
// \uXXXX escapes; bytes that are not valid UTF-8 as U+FFFD.
std::string Text(std::string_view s);

// True when Text(s), as a browser shows it, gives back `s` itself, so that
// a command copied from the page is the command written: no control
// character, invalid UTF-8, C1 control or bidirectional mark in it.
bool CopiesIntact(std::string_view s);

// A number with thousands separators: 1234567 -> "1,234,567".
std::string Count(uint64_t n);

// A byte count for people: "512 B", "1.5 KiB", "3.2 GiB".
std::string Bytes(uint64_t n);

// `path` as one word for a POSIX shell (single-quoted when it needs quoting).
std::string ShellWord(std::string_view path);

}  // namespace kestrel::report
