/*
 * Prints findings as they come and counts the failing ones by kind, so that Tally can sum them up
 * at the end.
 */
#include "report.h"

#include <fmt/format.h>

#include "util/strings.h"

namespace kestrel::verify {

void Report::Note(std::string_view kind, std::string_view text) {
  fmt::print(out_, "{}: {}\n", kind, text);
  std::fflush(out_);
}

void Report::Problem(std::string_view kind, std::string_view text) {
  Note(kind, text);
  ++problems_;
  const std::string k(kind);
  // The map sorts by name, so order_ records which kind came first: changed, missing, changed
  // gives "2 changed, 1 missing".
  if (counts_[k]++ == 0) order_ += k + "\n";
}

void Report::Say(std::string_view text) {
  fmt::print(out_, "{}\n", text);
  std::fflush(out_);
}

void Report::Unusable(std::string_view text) {
  // Flushed first so that the two streams keep their order on one terminal.
  std::fflush(out_);
  fmt::print(err_, "kestrel-verify: {}\n", text);
  std::fflush(err_);
}

std::string Report::Tally() const {
  std::string out;
  for (const std::string& kind : Split(order_, '\n')) {
    if (kind.empty()) continue;
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", counts_.at(kind), kind);
  }
  return out;
}

}  // namespace kestrel::verify
