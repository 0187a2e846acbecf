// The progress lines that the phone prints while it makes a bug report
// ("BEGIN:<path>", "PROGRESS:<done>/<total>" among anything else), in pieces
// of any size. Every byte is passed on unchanged; the line drawn stays one
// line of printable text with a percentage of at most 100.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "console/progress.h"
#include "util/io.h"

using namespace kestrel;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// The percentage in a line "Bug report: generating on the phone, N%, ...".
void PercentAtMost100(const std::string& line) {
  const std::string_view what = "generating on the phone, ";
  size_t at = line.find(what);
  if (at == std::string::npos) return;
  size_t p = at + what.size(), n = 0;
  uint64_t percent = 0;
  while (p < line.size() && line[p] >= '0' && line[p] <= '9' && n < 20) {
    percent = percent * 10 + static_cast<uint64_t>(line[p++] - '0');
    ++n;
  }
  Check(n > 0 && n <= 3 && percent <= 100 && p < line.size() && line[p] == '%');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  StringWriter screen, passed;
  // A clock that moves a second per reading: every figure is drawn.
  auto now = std::chrono::steady_clock::time_point{};
  {
    console::Progress progress("Bug report", &screen, [&] {
      now += std::chrono::seconds(1);
      return now;
    });
    console::DeviceProgressWriter reader(&passed, progress);
    size_t at = 0, piece = size % 17 + 1;
    while (at < input.size()) {
      size_t n = std::min(piece, input.size() - at);
      Check(reader.Write(input.substr(at, n)).has_value());
      at += n;
      piece = piece * 3 % 257 + 1;
      PercentAtMost100(progress.Line());
    }
    std::string line = progress.Line();
    PercentAtMost100(line);
    Check(line.find_first_of("\r\n\x1b") == std::string::npos);
    progress.Finish();
  }
  Check(passed.str() == input);
  // What reached the screen: control sequences of the progress line only,
  // never a line feed of the phone's.
  Check(screen.str().find('\n') == std::string::npos);
  return 0;
}
