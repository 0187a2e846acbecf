#include "adb/runner.h"

#include <optional>
#include <random>

#include "adb/adb.h"
#include "log/logger.h"
#include "platform/signals.h"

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

std::string g_activity;
std::chrono::milliseconds g_idle_after{std::chrono::seconds(60)};

platform::Watch DeviceWatch() {
  platform::Watch watch;
  watch.idle_after = g_idle_after;
  watch.on_idle = [] {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(g_idle_after).count();
    std::string who = g_activity.empty() ? "" : fmt::format(" (module {})", g_activity);
    log::Infof(
        "The device has sent nothing for {} seconds{}. Press Ctrl+C to finish the acquisition "
        "with what has been collected.",
        seconds, who);
  };
  return watch;
}

// Index of the command word in argv (after the executable and "-s SERIAL").
size_t CommandIndex(const std::vector<std::string>& argv) {
  return argv.size() > 2 && argv[1] == "-s" ? 3 : 1;
}

bool IsDeviceCommand(const std::vector<std::string>& argv) {
  size_t i = CommandIndex(argv);
  return i + 1 < argv.size() && (argv[i] == "shell" || argv[i] == "exec-out");
}

// A marker that no earlier command used: a device's output may well hold the
// text of an earlier command line (a process list, a log).
std::string NewMarker() {
  static std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  uint64_t v = rng();
  std::string m = "KESTREL-END-";
  for (int i = 0; i < 16; ++i, v >>= 4) m += kHex[v & 0xF];
  return m;
}

// The longest trailer: marker, blank, a status of up to three digits, line feed.
constexpr size_t kStatusRoom = 3 + 1;

}  // namespace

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

TrailerSink::TrailerSink(Writer* out, std::string marker)
    : out_(out), marker_("\n" + marker + " "), keep_(marker_.size() + kStatusRoom) {}

Status TrailerSink::Forward(std::string_view data) {
  if (data.empty() || out_ == nullptr) return {};
  return out_->Write(data);
}

Status TrailerSink::Write(std::string_view data) {
  received_ += data.size();
  if (tail_.size() + data.size() <= keep_) {
    tail_.append(data);
    return {};
  }
  // Pass on everything but the last keep_ bytes; the bulk goes through
  // without being copied here.
  if (data.size() >= keep_) {
    if (auto s = Forward(tail_); !s) return s;
    tail_.clear();
    if (auto s = Forward(data.substr(0, data.size() - keep_)); !s) return s;
    tail_.assign(data.substr(data.size() - keep_));
    return {};
  }
  size_t excess = tail_.size() + data.size() - keep_;
  if (auto s = Forward(std::string_view(tail_).substr(0, excess)); !s) return s;
  tail_.erase(0, excess);
  tail_.append(data);
  return {};
}

Result<int> TrailerSink::Finish(const Status& adb_status) {
  // tail_ must end with "\n" + marker + " " + digits + "\n".
  size_t at = tail_.rfind(marker_);
  if (at != std::string::npos && tail_.size() >= at + marker_.size() + 2 && tail_.back() == '\n') {
    std::string_view digits =
        std::string_view(tail_).substr(at + marker_.size(), tail_.size() - at - marker_.size() - 1);
    bool ok = !digits.empty() && digits.size() < kStatusRoom;
    int status = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') ok = false;
      status = status * 10 + (c - '0');
    }
    if (ok) {
      uint64_t trailer = tail_.size() - at;
      if (auto s = Forward(std::string_view(tail_).substr(0, at)); !s)
        return std::unexpected(s.error());
      received_ -= trailer;
      tail_.clear();
      return status;
    }
  }
  // Cut short: what came is evidence and goes on to the caller.
  if (auto s = Forward(tail_); !s) return std::unexpected(s.error());
  tail_.clear();
  return std::unexpected(IncompleteError(received_, adb_status));
}

namespace {

// Remembers whether the caller's sink refused, so that its error is told
// apart from adb's.
class RefusalWatch : public Writer {
 public:
  explicit RefusalWatch(Writer* out) : out_(out) {}
  Status Write(std::string_view data) override {
    auto s = out_->Write(data);
    if (!s) refused_ = s;
    return s;
  }
  const Status& refused() const { return refused_; }

 private:
  Writer* out_;
  Status refused_;
};

}  // namespace

Status ProcessRunner::Run(const std::vector<std::string>& argv, Writer* out, platform::Stderr err,
                          const std::string& cwd) {
  if (!IsDeviceCommand(argv)) return platform::Run(argv, out, err, cwd);
  std::string marker = NewMarker();
  std::optional<RefusalWatch> watch;
  if (out != nullptr) watch.emplace(out);
  TrailerSink sink(watch ? &*watch : nullptr, marker);
  Status adb_status = platform::Run(WithTrailer(argv, marker), &sink, err, cwd, DeviceWatch());
  if (watch && !watch->refused()) return watch->refused();
  if (!adb_status && platform::IsInterrupted(adb_status.error())) {
    // What arrived before the interrupt is evidence like a cut's.
    (void)sink.Finish(adb_status);
    if (watch && !watch->refused()) return watch->refused();
    return std::unexpected(Error(
        fmt::format("interrupted: the device command was stopped after {} bytes", sink.received()),
        std::error_code(kIncomplete, Category())));
  }
  auto status = sink.Finish(adb_status);
  if (watch && !watch->refused()) return watch->refused();
  if (!status) return std::unexpected(status.error());
  if (*status != 0) return Failf("exit status {}", *status);
  return {};
}

void SetActivity(std::string name) { g_activity = std::move(name); }
void SetIdleNotice(std::chrono::milliseconds after) { g_idle_after = after; }

CommandRunner& DefaultRunner() {
  static ProcessRunner runner;
  return runner;
}

}  // namespace kestrel::adb
