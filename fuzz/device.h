// A phone for the fuzz targets whose every answer comes from the fuzz input.
//
// The input is a list of answers separated by kAnswerSeparator; each device
// command takes the next one, starting again from the first after the last.
// An answer's first byte may choose how the command ends: '\x01' the link
// drops after the rest of the answer (the runner's completeness error),
// '\x02' the command exits with status 1 after printing the rest; any other
// answer is printed whole and the command succeeds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "adb/adb.h"
#include "adb/runner.h"
#include "log/logger.h"
#include "util/error.h"
#include "util/io.h"

namespace kestrel::fuzz {

inline constexpr std::string_view kAnswerSeparator = "\n--8<--\n";

inline std::vector<std::string_view> SplitAnswers(std::string_view input) {
  std::vector<std::string_view> answers;
  for (;;) {
    size_t at = input.find(kAnswerSeparator);
    answers.push_back(input.substr(0, at));
    if (at == std::string_view::npos) break;
    input.remove_prefix(at + kAnswerSeparator.size());
  }
  return answers;
}

class ScriptedDevice : public adb::CommandRunner {
 public:
  explicit ScriptedDevice(std::string_view input) : answers_(SplitAnswers(input)) {}

  Status Run(const std::vector<std::string>&, Writer* out, platform::Stderr,
             const std::string&) override {
    std::string_view a = answers_[next_++ % answers_.size()];
    char how = a.empty() ? 0 : a[0];
    if (how == '\x01' || how == '\x02') a.remove_prefix(1);
    if (out != nullptr && !a.empty()) {
      if (auto s = out->Write(a); !s) return s;
    }
    ++commands;
    if (how == '\x01') return std::unexpected(adb::IncompleteError(a.size()));
    if (how == '\x02') return Fail("exit status 1");
    return {};
  }

  adb::ADB Handle() {
    adb::ADB h;
    h.ExePath = "adb";
    h.Serial = "FUZZ0001";
    h.runner = this;
    return h;
  }

  size_t commands = 0;

 private:
  std::vector<std::string_view> answers_;
  size_t next_ = 0;
};

// Keeps the logger's console quiet (every level still passes through the
// formatting code) for the whole fuzzing process.
inline void QuietLogger() {
  static bool done = [] {
    log::Get().SetConsole([](std::string_view) {}, false);
    log::SetLogLevel(log::Level::kDebug);
    return true;
  }();
  (void)done;
}

}  // namespace kestrel::fuzz
