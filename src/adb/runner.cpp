#include "adb/runner.h"

#include <sys/stat.h>

#include <optional>
#include <random>

#include "adb/adb.h"
#include "console/escape.h"
#include "log/logger.h"
#include "platform/files.h"
#include "platform/signals.h"
#include "util/hex.h"
#include "util/strings.h"

namespace kestrel::adb {
namespace {

class DeviceCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "kestrel.device"; }
  std::string message(int) const override { return "output incomplete"; }
};

const DeviceCategory& Category() {
  static const DeviceCategory category;
  return category;
}

constexpr int kIncomplete = 1;

// The file that an adb command writes itself, whose growth is its progress:
// the local path of `pull`, backup.ab of `backup`, the report of
// `bugreport`; empty for the others.
std::string WrittenFile(const std::vector<std::string>& argv, const std::string& cwd) {
  size_t i = CommandIndex(argv);
  if (i >= argv.size()) return "";
  std::string path;
  if (argv[i] == "pull" && argv.size() >= i + 3) {
    path = argv.back();
  } else if (argv[i] == "backup") {
    path = "backup.ab";
  } else if (argv[i] == "bugreport" && argv.size() == i + 2) {
    path = argv[i + 1];
  }
  if (path.empty() || path.starts_with('/') || cwd.empty()) return path;
  return cwd + "/" + path;
}

}  // namespace

platform::Watch ChildWatch(const std::vector<std::string>& argv, const std::string& cwd,
                           const WatchSettings& settings, std::string* errors) {
  platform::Watch watch;
  watch.errors = errors;
  watch.idle_after = settings.idle_after;
  watch.stall_after = settings.stall_after;
  // Only adb's own standard error: a device command's errors reach adb's
  // standard error too, and the phone does not decide that it is gone.
  if (!IsDeviceCommand(argv)) watch.give_up_on = "waiting for device";
  watch.on_idle = [settings] {
    std::string who =
        settings.activity.empty() ? "" : fmt::format(" (module {})", settings.activity);
    std::string limit =
        settings.stall_after.count() > 0
            ? fmt::format(" Without data for {} it is stopped and the acquisition goes on.",
                          platform::DescribeDuration(settings.stall_after))
            : "";
    log::Infof(
        "The device has sent nothing for {}{}. Press Ctrl+C to finish the acquisition with what "
        "has been collected.{}",
        platform::DescribeDuration(settings.idle_after), who, limit);
  };
  if (std::string file = WrittenFile(argv, cwd); !file.empty()) {
    watch.progress = [file]() -> uint64_t {
      auto st = platform::Lstat(file);
      return st && S_ISREG(st->st_mode) ? static_cast<uint64_t>(st->st_size) : 0;
    };
  }
  return watch;
}

Error StoppedError(const Error& e, const std::string& word, CommandKind kind, uint64_t received) {
  const bool device_command = kind == CommandKind::kDevice;
  std::error_code code(kIncomplete, Category());
  if (device_command && platform::IsInterrupted(e)) {
    return Error(fmt::format("{}: the device command was stopped after {} bytes", e, received),
                 code);
  }
  if (platform::IsStalled(e)) {
    // "stopped after N bytes: no data for M minutes"
    std::string text = e.message();
    if (device_command) {
      auto colon = text.find(": ");
      return Error(fmt::format("output incomplete: the device command was stopped after {} "
                               "bytes{}",
                               received, colon == std::string::npos ? "" : text.substr(colon)),
                   code);
    }
    return Error(fmt::format("adb {} was {}", word, text), code);
  }
  if (platform::IsGaveUp(e)) {
    return Error(fmt::format("the device is not reachable: adb {} is waiting for it ({})", word,
                             Quote(e.message())),
                 code);
  }
  return e;
}

Status WithWords(Status s, const std::string& errors) {
  if (s || errors.empty()) return s;
  std::string words = AdbWords(errors);
  if (words.empty()) return s;
  return Wrapf(s.error(), "{}: {}", s.error(), words);
}

bool IsDeviceCommand(const std::vector<std::string>& argv) {
  size_t i = CommandIndex(argv);
  return i + 1 < argv.size() && (argv[i] == "shell" || argv[i] == "exec-out");
}

std::string NewMarker() {
  static std::mt19937_64 rng{std::random_device{}()};
  uint64_t v = rng();
  return "KESTREL-END-" + HexEncode(&v, sizeof v);
}

// Index of the command word in argv (after the executable and "-s SERIAL").
size_t CommandIndex(const std::vector<std::string>& argv) {
  return argv.size() > 2 && argv[1] == "-s" ? 3 : 1;
}

std::string CommandWord(const std::vector<std::string>& argv) {
  size_t i = CommandIndex(argv);
  return i < argv.size() ? argv[i] : std::string();
}

std::vector<std::string> CommandLine(std::string_view exe, std::string_view serial,
                                     const std::vector<std::string>& args) {
  std::vector<std::string> argv{std::string(exe)};
  if (!serial.empty()) {
    argv.emplace_back("-s");
    argv.emplace_back(serial);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

Error IncompleteError(uint64_t received, const Status& adb_status) {
  std::string text =
      fmt::format("output incomplete: the connection to the device ended after {} bytes", received);
  if (!adb_status) text += fmt::format(" (adb: {})", adb_status.error());
  return Error(std::move(text), std::error_code(kIncomplete, Category()));
}

bool IsIncomplete(const Error& e) { return e.code() == std::error_code(kIncomplete, Category()); }

platform::Captured CommandRunner::Capture(const std::vector<std::string>& argv,
                                          platform::Stderr err) {
  StringWriter sink;
  Status status = Run(argv, &sink, err);
  return {sink.str(), std::move(status)};
}

std::vector<std::string> WithTrailer(const std::vector<std::string>& argv,
                                     const std::string& marker) {
  const std::string trailer = "s=$?;echo;echo " + marker + " $s";
  size_t i = CommandIndex(argv);
  std::vector<std::string> out(argv.begin(), argv.begin() + static_cast<long>(i) + 1);
  if (argv[i] == "shell") {
    // adb joins the words with blanks; the trailer runs after the command
    // line, on a line of its own, whatever the command ends with.
    out.insert(out.end(), argv.begin() + static_cast<long>(i) + 1, argv.end());
    out.push_back("\n" + trailer);
    return out;
  }
  std::string line = argv[i + 1];
  for (size_t j = i + 2; j < argv.size(); ++j) line += " " + shellQuote(argv[j]);
  out.push_back(line + " 2>/dev/null\n" + trailer);
  return out;
}

Status ProcessRunner::Run(const std::vector<std::string>& argv, Writer* out, platform::Stderr err,
                          const std::string& cwd) {
  std::string errors;
  const std::string word = CommandWord(argv);
  platform::Watch watch = ChildWatch(argv, cwd, this->watch(), &errors);
  if (!IsDeviceCommand(argv)) {
    // Output that nobody keeps is still read: it is a sign of life.
    CountingWriter counted(out);
    Status s = platform::Run(argv, &counted, out != nullptr ? err : platform::Stderr::kDiscard, cwd,
                             watch);
    if (!s && !counted.refused()) return s;
    if (!s && (platform::IsStalled(s.error()) || platform::IsGaveUp(s.error()))) {
      return std::unexpected(StoppedError(s.error(), word, CommandKind::kAdb, counted.count()));
    }
    if (!s) return WithWords(s, errors);
    return {};
  }
  std::string marker = NewMarker();
  std::optional<CountingWriter> refusal;
  if (out != nullptr) refusal.emplace(out);
  TrailerSink sink(refusal ? &*refusal : nullptr, marker);
  Status adb_status = platform::Run(WithTrailer(argv, marker), &sink, err, cwd, watch);
  if (refusal && !refusal->refused()) return refusal->refused();
  if (!adb_status &&
      (platform::IsInterrupted(adb_status.error()) || platform::IsStalled(adb_status.error()) ||
       platform::IsGaveUp(adb_status.error()))) {
    // What arrived before the command was stopped is evidence like a cut's.
    (void)sink.Finish(adb_status);
    if (refusal && !refusal->refused()) return refusal->refused();
    return std::unexpected(
        StoppedError(adb_status.error(), word, CommandKind::kDevice, sink.received()));
  }
  auto status = sink.Finish(WithWords(adb_status, errors));
  if (refusal && !refusal->refused()) return refusal->refused();
  if (!status) return std::unexpected(status.error());
  if (*status != 0) return WithWords(Failf("exit status {}", *status), errors);
  return {};
}

std::string AdbWords(std::string_view text) {
  std::string line;
  for (const auto& raw : Split(text, '\n')) {
    std::string_view part = TrimSpace(raw);
    if (part.empty()) continue;
    // A line that ends in a colon introduces the next one.
    if (!line.empty()) line += line.back() == ':' ? " " : "; ";
    line.append(part);
  }
  for (char& c : line) {
    if (c == '\t') c = ' ';
  }
  line = console::Escape(line);
  constexpr size_t kMost = 500;
  if (line.size() > kMost) {
    line.resize(kMost);
    line += "...";
  }
  return line;
}

void CommandRunner::SetActivity(std::string name) {
  WatchSettings settings = watch_;
  settings.activity = std::move(name);
  SetWatch(std::move(settings));
}

void CommandRunner::SetIdleNotice(std::chrono::milliseconds after) {
  WatchSettings settings = watch_;
  settings.idle_after = after;
  SetWatch(std::move(settings));
}

void CommandRunner::SetStallLimit(std::chrono::milliseconds limit) {
  WatchSettings settings = watch_;
  settings.stall_after = limit;
  SetWatch(std::move(settings));
}

CommandRunner& DefaultRunner() {
  static ProcessRunner runner;
  return runner;
}

}  // namespace kestrel::adb
