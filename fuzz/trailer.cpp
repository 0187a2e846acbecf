// The completeness trailer: the end of every device command's output, which
// the phone (or a cut link) may forge, imitate or break anywhere. The bytes
// arrive in pieces of varying size, as a pipe delivers them. Whatever the
// input, every byte before the trailer reaches the sink unchanged and in
// order: on success the sink holds the input less exactly one trailer; on a
// cut it holds the whole input.
#include "adb/trailer.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/io.h"

using namespace kestrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string marker = "KTRL3f9a";
  StringWriter out;
  adb::TrailerSink sink(&out, marker);
  size_t at = 0, piece = size % 7 + 1;
  while (at < input.size()) {
    size_t n = std::min(piece, input.size() - at);
    if (!sink.Write(input.substr(at, n))) __builtin_trap();
    at += n;
    piece = piece * 5 % 613 + 1;
  }
  auto status = sink.Finish({});
  const std::string& got = out.str();
  if (status) {
    if (sink.received() != got.size()) __builtin_trap();
    // What was removed is one trailer: line feed, marker, blank, status,
    // line feed.
    if (got.size() > input.size() || input.substr(0, got.size()) != got) __builtin_trap();
    std::string_view removed = input.substr(got.size());
    std::string head = "\n" + marker + " ";
    if (!removed.starts_with(head) || !removed.ends_with("\n")) __builtin_trap();
    std::string_view digits = removed.substr(head.size(), removed.size() - head.size() - 1);
    if (digits.empty() || std::to_string(*status).size() > digits.size()) __builtin_trap();
  } else if (got != input || sink.received() != input.size()) {
    __builtin_trap();
  }
  return 0;
}
