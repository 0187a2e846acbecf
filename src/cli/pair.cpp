#include "cli/pair.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "adb/runner.h"
#include "log/logger.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/terminal.h"
#include "util/strings.h"

namespace kestrel::cli {
namespace {

constexpr std::string_view kPaired = "Successfully paired to ";
// What adb prints on its standard output before it reads the code from its
// standard input.
constexpr std::string_view kPrompt = "Enter pairing code:";
constexpr int kPromptTries = 3;
// adb gives up on a pairing port that does not answer well within this; a
// pairing that shows no sign of life for so long is not going anywhere.
constexpr auto kPairStall = std::chrono::minutes(2);

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// True for HOST:PORT with a host and a port of 1 to 65535 ("[::1]:5555"
// too).
bool IsHostPort(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view port = address.substr(colon + 1);
  if (!AllDigits(port) || port.size() > 5) return false;
  int value = std::stoi(std::string(port));
  return value >= 1 && value <= 65535;
}

std::string_view HostOf(std::string_view address) { return address.substr(0, address.rfind(':')); }

// adb's answer as one line, with the prompt it printed before reading the
// code taken off, and the code itself masked should adb ever repeat it.
std::string AnswerWords(std::string_view answer, std::string_view code = {}) {
  std::string text(answer);
  if (size_t at = text.find(kPrompt); at != std::string::npos) text.erase(at, kPrompt.size());
  if (!code.empty()) {
    for (size_t at = text.find(code); at != std::string::npos; at = text.find(code, at)) {
      text.replace(at, code.size(), "******");
    }
  }
  return adb::AdbWords(TrimSpace(text));
}

}  // namespace

bool IsPairingCode(std::string_view code) { return code.size() == 6 && AllDigits(code); }

std::optional<std::string> PairingComplaint(const Options& options) {
  if (options.pair.empty()) {
    if (!options.pair_code.empty() || !options.pair_code_file.empty()) {
      return std::string(
          "-pair-code and -pair-code-file go with -pair HOST:PORT (the pairing address the phone "
          "shows beside the code)");
    }
    return std::nullopt;
  }
  if (!IsHostPort(options.pair)) {
    return fmt::format(
        "invalid value {} for flag -pair: the pairing address is HOST:PORT, as the phone shows it "
        "beside the code",
        Quote(options.pair));
  }
  if (options.connect.empty()) {
    return std::string(
        "-pair needs the address to connect to after the pairing, which has a port of its own: "
        "give -c HOST:PORT (\"IP address & Port\" on the phone's Wireless debugging screen), or "
        "-c :PORT for the pairing host");
  }
  if (options.connect.starts_with(':') && !IsHostPort("h" + options.connect)) {
    return fmt::format("invalid value {} for flag -c: :PORT needs a port of 1 to 65535",
                       Quote(options.connect));
  }
  // The value itself is never repeated: it is a secret.
  if (!options.pair_code.empty() && !IsPairingCode(options.pair_code)) {
    return std::string("invalid value for flag -pair-code: the pairing code is six digits");
  }
  if (!options.pair_code.empty() && !options.pair_code_file.empty()) {
    return std::string("-pair-code and -pair-code-file both give the pairing code: give one");
  }
  return std::nullopt;
}

std::string ConnectAddress(const Options& options) {
  if (!options.pair.empty() && options.connect.starts_with(':')) {
    return std::string(HostOf(options.pair)) + options.connect;
  }
  return options.connect;
}

CodeSource TerminalCodeSource() {
  return {
      platform::IsTerminal(platform::kStdin),
      [] { return platform::ReadHiddenLine(platform::kStdin); },
      [](std::string_view text) { (void)platform::WriteAll(platform::kStdout, text, "stdout"); }};
}

Result<std::string> PairingCode(const Options& options, const CodeSource& source) {
  if (!options.pair_code.empty()) return options.pair_code;
  if (!options.pair_code_file.empty()) {
    auto text = platform::ReadFile(options.pair_code_file);
    if (!text) {
      return Failf("cannot read -pair-code-file {}: {}", options.pair_code_file,
                   text.error().message());
    }
    std::string_view first = *text;
    first = TrimSpace(first.substr(0, first.find('\n')));
    if (!IsPairingCode(first)) {
      return Failf("-pair-code-file {}: its first line is not a six-digit pairing code",
                   options.pair_code_file);
    }
    return std::string(first);
  }
  if (!source.terminal) {
    return Fail(
        "-pair asks for the pairing code on the terminal without echo, and standard input is not "
        "a terminal: give it with -pair-code CODE or -pair-code-file FILE");
  }
  for (int attempt = 0; attempt < kPromptTries; ++attempt) {
    source.show(fmt::format("Pairing code for {} (six digits, shown on the phone; not echoed): ",
                            options.pair));
    auto line = source.read_hidden();
    // The examiner's Enter was not echoed either.
    source.show("\n");
    if (!line) return Failf("cannot read the pairing code: {}", line.error().message());
    if (!*line) return Fail("no pairing code was given (the input ended)");
    if (std::string_view code = TrimSpace(**line); IsPairingCode(code)) return std::string(code);
    source.show("That is not six digits.\n");
  }
  return Failf("no six-digit pairing code was given in {} tries", kPromptTries);
}

Result<std::string> PairedAddress(std::string_view answer) {
  for (const auto& raw : Split(answer, '\n')) {
    std::string_view line = TrimSpace(raw);
    size_t at = line.find(kPaired);
    if (at == std::string_view::npos) continue;
    auto fields = Fields(line.substr(at + kPaired.size()));
    if (!fields.empty()) return std::string(fields.front());
  }
  std::string words = AnswerWords(answer);
  if (words.empty()) return Fail("adb gave no answer");
  return Fail(words);
}

Status Pair(adb::ADB& adb, const std::string& address, const std::string& code) {
  log::Infof("Pairing with the phone at {}...", address);
  std::vector<std::string> argv = adb.ServerCommandLine({"pair", address});
  log::Debugf("Running adb pair {} with the pairing code on its standard input", address);
  StringWriter answer;
  platform::Watch watch;
  watch.input = code + "\n";
  watch.stall_after = kPairStall;
  Status ran = platform::Run(argv, &answer, platform::Stderr::kJoin, "", watch);
  std::string words = AnswerWords(answer.str(), code);
  if (words.find("unknown command pair") != std::string::npos) {
    return Failf(
        "this adb cannot pair ({}): wireless debugging pairing needs adb 30.0.0 or later "
        "(Android SDK Platform-Tools)",
        words);
  }
  if (!ran) {
    std::string why = ran.error().message();
    return Fail(words.empty() ? why : fmt::format("{} ({})", words, why));
  }
  auto paired = PairedAddress(answer.str());
  if (!paired) return Fail(words.empty() ? std::string("adb gave no answer") : words);
  log::Infof("ADB pair output: {}", words);
  return {};
}

std::string Transport(const Options& options, std::string_view serial) {
  // adb's names for phones it found on the network by their announcement.
  const bool tls_service = serial.find("._adb-tls-connect._tcp") != std::string_view::npos;
  const bool network = tls_service || serial.find("._adb._tcp") != std::string_view::npos ||
                       IsHostPort(serial) || serial.starts_with("emulator-");
  if (!network) return "usb";
  if (tls_service || !options.pair.empty()) return "tls-paired";
  return "tcp";
}

}  // namespace kestrel::cli
