// The ends of one command's answer inside the device shell session: the
// output's trailer and the standard error's end line, which the phone may
// forge, imitate, split or leave out, in pieces of any size. Whatever the
// input: the bytes passed on are the input's own, in order; once the end is
// found, what was passed on, one trailer and what came after it make the
// input again, and the status has at most three digits; before it, or after
// a cut, every byte has been passed on. The error text is the input before
// its first end line, up to its bound.
#include "adb/session.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "adb/trailer.h"
#include "util/io.h"

using namespace kestrel;

namespace {

constexpr size_t kErrorsKept = 16 * 1024;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Feeds `input` to `write` in pieces whose sizes follow from `seed`.
template <typename F>
void InPieces(std::string_view input, size_t seed, F write) {
  size_t at = 0, piece = seed % 13 + 1;
  while (at < input.size()) {
    size_t n = std::min(piece, input.size() - at);
    write(input.substr(at, n));
    at += n;
    piece = piece * 11 % 1543 + 1;
  }
}

// Whether `s` holds a whole trailer at `at`: the head, one to three digits
// and a line feed.
bool TrailerAt(std::string_view s, size_t at, std::string_view head) {
  if (s.substr(at, head.size()) != head) return false;
  size_t p = at + head.size(), digits = 0;
  while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p, ++digits;
  return digits >= 1 && digits <= 3 && p < s.size() && s[p] == '\n';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // A short marker, so that the fuzzer finds it.
  const std::string marker = "KM";

  StringWriter out;
  adb::TrailerScanner scanner(&out, marker);
  InPieces(input, size, [&](std::string_view piece) { Check(scanner.Write(piece).has_value()); });
  const std::string& got = out.str();
  Check(got.size() <= input.size() && input.substr(0, got.size()) == got);
  if (scanner.done()) {
    Check(scanner.status() >= 0 && scanner.status() <= 999);
    Check(scanner.received() == got.size());
    // What lies between the output and what followed is one trailer.
    std::string_view after = scanner.after();
    Check(input.ends_with(after) && got.size() + after.size() <= input.size());
    std::string_view trailer = input.substr(got.size(), input.size() - got.size() - after.size());
    std::string head = "\n" + marker + " ";
    Check(trailer.starts_with(head) && trailer.ends_with("\n"));
    std::string_view digits = trailer.substr(head.size(), trailer.size() - head.size() - 1);
    Check(!digits.empty() && digits.size() <= 3 &&
          digits.find_first_not_of("0123456789") == std::string_view::npos);
    Check(std::stoi(std::string(digits)) == scanner.status());
    // The first trailer in the stream ends it: none lies in the output.
    std::string whole = got + std::string(trailer);
    for (size_t at = got.find(head); at != std::string::npos; at = got.find(head, at + 1)) {
      Check(!TrailerAt(whole, at, head));
    }
  } else {
    Check(scanner.received() == input.size());
    Error cut = scanner.Cut({});
    Check(adb::IsIncomplete(cut));
    Check(out.str() == input);
  }

  adb::ErrorEndScanner err(marker);
  InPieces(input, size / 3, [&](std::string_view piece) { err.Write(piece); });
  const std::string end = "\n" + marker + "\n";
  size_t at = input.find(end);
  Check(err.done() == (at != std::string_view::npos));
  std::string_view before = input.substr(0, at);
  Check(err.text() == before.substr(0, kErrorsKept));
  return 0;
}
