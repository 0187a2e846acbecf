// The runes that quoting shows as they are: letters, marks, numbers,
// punctuation, symbols (Unicode categories L, M, N, P, S) and the ASCII
// space. Every other rune (controls, format characters, other spaces,
// private use, surrogates, unassigned code points) is shown as an escape, so
// that nothing in a quoted text is invisible or acts on the terminal.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrel {

struct RuneRange {
  uint32_t lo;
  uint32_t hi;  // inclusive
};

// Sorted, disjoint, generated from the Unicode character database
// (tools/unicode/gen_printable.py).
extern const RuneRange kPrintableRanges[];
extern const size_t kPrintableRangeCount;

// Whether `rune` is shown as it is.
bool IsPrintable(uint32_t rune);

}  // namespace kestrel
