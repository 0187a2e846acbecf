#include "adb/collector.h"

#include <charconv>

#include "assets/assets.h"
#include "console/escape.h"
#include "console/progress.h"
#include "crypto/sha256.h"
#include "log/logger.h"
#include "platform/files.h"

namespace kestrel::adb {

namespace {

// Holds a command's output up to a limit; beyond it the command is stopped,
// or, with an overflow sink, what is held and everything after go there.
class BoundedSink : public Writer {
 public:
  explicit BoundedSink(size_t limit, Writer* overflow = nullptr)
      : limit_(limit), overflow_(overflow) {}
  Status Write(std::string_view data) override {
    if (over_) return overflow_->Write(data);
    if (text_.size() + data.size() > limit_) {
      if (overflow_ == nullptr) return Failf("the output is larger than {} bytes", limit_);
      over_ = true;
      if (auto s = overflow_->Write(text_); !s) return s;
      text_ = std::string();
      return overflow_->Write(data);
    }
    text_.append(data);
    return {};
  }
  std::string& text() { return text_; }
  bool over() const { return over_; }

 private:
  size_t limit_;
  Writer* overflow_;
  std::string text_;
  bool over_ = false;
};

// The compiled-in build for an ABI: 32-bit ARM for "armeabi-v…", 64-bit for
// "arm64-v8…", none otherwise.
std::optional<std::string> BuildFor(const std::string& abi) {
  if (abi.starts_with("armeabi-v")) return "collector_arm";
  if (abi.starts_with("arm64-v8")) return "collector_arm64";
  return std::nullopt;
}

// Removes the workstation's temporary file however the installation ends.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
  ~TempFileGuard() { (void)platform::RemoveAll(path_); }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;

 private:
  std::string path_;
};

}  // namespace

namespace {

std::string Outcome(const Status& s) { return s ? "ok" : s.error().message(); }

}  // namespace

Status Collector::Install() {
  if (auto present = Adb->FileExists(ExePath); present && *present) {
    // A run that ended before its clean-up (killed, or the link lost) left
    // its collector; or something else lies at the path. Either way it goes.
    log::Infof("A file is at the collector's path {} (a collector left by an earlier run); it is "
               "removed",
               console::Escape(ExePath));
    auto rm = Adb->Shell({"rm", shellQuote(ExePath)}, kFixedAnswerLimit);
    Adb->NoteChange({.action = "remove",
                     .path = ExePath,
                     .outcome = Outcome(rm.status),
                     .note = "a file found at the collector's path (left by an earlier run)"});
    if (!rm) return std::unexpected(rm.status.error());
  }
  auto build = BuildFor(Architecture);
  if (!build) return Failf("unsupported architecture for collector: {}", Architecture);
  log::Debugf("Deploying collector binary '{}' for architecture '{}'.", *build, Architecture);
  auto bytes = assets::CollectorFile(*build);
  if (!bytes) return Fail("couldn't find the collector binary");

  auto tmp = platform::CreateTemp("collector_");
  if (!tmp) return std::unexpected(tmp.error());
  TempFileGuard guard(tmp->path());
  if (auto s = tmp->Write(*bytes); !s) return s;
  // adb push gives the device's copy the mode of the local file.
  if (auto s = tmp->Chmod(kMode); !s) return s;
  if (auto s = tmp->Close(); !s) return s;
  crypto::Sha256 digest;
  digest.Update(*bytes);
  sha256 = digest.HexDigest();
  build_name = *build;
  // adb push reports its progress only when it writes to a terminal itself;
  // the line shows what is being sent, and for how long, while the push runs.
  console::Progress progress("Collector");
  progress.Sending(bytes->size());
  progress.KeepClockRunning();
  auto push = Adb->Push(tmp->path(), ExePath);
  progress.Finish();
  Adb->NoteChange({.action = "push",
                   .path = ExePath,
                   .sha256 = sha256,
                   .mode = fmt::format("{:04o}", kMode),
                   .outcome = Outcome(push.status),
                   .note = fmt::format("the collector ({}, {} bytes)", *build, bytes->size())});
  if (!push) return std::unexpected(push.status.error());
  auto chmod = Adb->Shell({"chmod", "+x", shellQuote(ExePath)}, kFixedAnswerLimit);
  if (!chmod) {
    Adb->NoteChange({.action = "chmod +x",
                     .path = ExePath,
                     .outcome = Outcome(chmod.status),
                     .note = "the collector"},
                    ADB::Said::kDebug);
    return std::unexpected(chmod.status.error());
  }
  Installed = true;
  return {};
}

namespace {

// The exit status at the start of a failure's text ("exit status N"), or -1.
int ExitStatusOf(const Error& e) {
  std::string_view text = e.message();
  constexpr std::string_view kPrefix = "exit status ";
  if (!text.starts_with(kPrefix)) return -1;
  text.remove_prefix(kPrefix.size());
  int status = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), status);
  if (ec != std::errc() || (end != text.data() + text.size() && *end != ':')) return -1;
  return status;
}

}  // namespace

bool Collector::CannotRun(const Error& e) {
  int status = ExitStatusOf(e);
  return status == 126 || status == 132;
}

void Collector::MarkUnusable(const Error& e) {
  if (!unusable.empty()) return;
  int status = ExitStatusOf(e);
  if (status == 132) {
    unusable = fmt::format(
        "the collector at {} dies at once of SIGILL (exit status 132): the phone's CPU lacks an "
        "instruction it uses",
        ExePath);
  } else {
    unusable = fmt::format(
        "the device refuses to execute the collector at {} (exit status 126): its folder may be "
        "mounted without execution",
        ExePath);
  }
  log::Debugf("The collector cannot be used: {} ({})", unusable, e);
}

namespace {

// The device's shell reports a program that is not there (127) or cannot be
// run (126): the collector may have vanished since it was installed.
bool LooksGone(const Error& e) {
  const std::string& text = e.message();
  for (std::string_view status : {"exit status 127", "exit status 126"}) {
    if (text.starts_with(status) &&
        (text.size() == status.size() || text.compare(status.size(), 1, ":") == 0)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// The installation put the program there (push and chmod fail otherwise);
// an invocation does not ask again. Only when one fails as a missing
// program does is the presence tested, and the program installed again when
// it is gone.
Result<bool> Collector::reinstallIfGone() {
  auto present = Adb->FileExists(ExePath);
  if (present && *present) return false;
  // A device that did not answer cannot take a new copy either.
  if (!present && IsIncomplete(present.error())) return std::unexpected(present.error());
  if (auto s = Install(); !s) {
    log::Debug("Impossible to install collector: " + s.error().message());
    return std::unexpected(s.error());
  }
  return true;
}

Status Collector::FindEach(const std::string& folder, const FileFn& each, Hash hash,
                           const std::vector<std::string>& listed) {
  std::vector<std::string> words{shellQuote(ExePath), "find"};
  if (hash == Hash::kYes) words.emplace_back("-H");
  // "--": a folder that begins with a dash is not taken for a flag.
  if (!listed.empty()) words.insert(words.end(), {"--listed", "--"});
  words.push_back(shellQuote(folder));
  for (const auto& l : listed) words.push_back(shellQuote(l));
  bool delivered = false;
  auto list = [&]() -> Status {
    LineSink sink([&](std::string_view line) -> Status {
      auto f = ParseCollectorLine(line);
      if (!f) return {};  // not a record: skipped
      delivered = true;
      return each(std::move(*f));
    });
    Status s = Adb->ShellTo(words, &sink);
    Status last = sink.Finish();
    if (sink.overlong() > 0) {
      log::Debugf("Skipped {} over-long lines of the collector's listing of {}", sink.overlong(),
                  folder);
    }
    if (!s) return s;
    return last;
  };
  Status s = list();
  if (!s && !delivered && LooksGone(s.error())) {
    auto again = reinstallIfGone();
    if (!again) return std::unexpected(again.error());
    if (*again) s = list();
  }
  return s;
}

std::vector<Status> Collector::FindEachOf(const std::vector<std::string>& folders,
                                          const IndexedFileFn& each) {
  std::vector<Status> out(folders.size(), Status(std::unexpected(Error("not listed"))));
  if (folders.empty()) return out;
  const std::string token = "kestrel-end-" + NewMarker();
  // The shell's positional parameters hold the folders listed whole so far:
  // each run of the program is told them, and leaves out what they gave.
  std::string line = "set --; for d in";
  for (const auto& f : folders) line += " " + shellQuote(f);
  // The line feed before the closing line ends the program's last line.
  line += "; do " + shellQuote(ExePath) + " find --listed -- \"$d\" \"$@\"; s=$?; echo; echo \"" +
          token + " $s\"; if [ \"$s\" = 0 ]; then set -- \"$@\" \"$d\"; fi; done";
  size_t current = 0;      // the folder whose records arrive
  bool delivered = false;  // a record of the current folder arrived
  std::vector<bool> gone(folders.size(), false);
  LineSink sink([&](std::string_view l) -> Status {
    if (l.starts_with(token + " ")) {
      if (current >= folders.size()) return {};  // more closings than folders: ignored
      int status = -1;
      std::string_view digits = l.substr(token.size() + 1);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
      if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
        out[current] = Fail("the listing's closing line holds no exit status");
      } else if (status == 0) {
        out[current] = {};
      } else {
        out[current] = Failf("exit status {}", status);
        gone[current] = !delivered && (status == 127 || status == 126);
      }
      ++current;
      delivered = false;
      return {};
    }
    auto f = ParseCollectorLine(l);
    if (!f || current >= folders.size()) return {};  // not a record: skipped
    delivered = true;
    return each(current, std::move(*f));
  });
  Status ran = Adb->ShellTo({line}, &sink);
  Status last = sink.Finish();
  if (sink.overlong() > 0) {
    log::Debugf("Skipped {} over-long lines of the collector's listing", sink.overlong());
  }
  if (ran && !last) ran = last;
  if (current == 0 && ran) {
    // Not one folder closed, yet the command succeeded: the shell did not
    // run the loop. Each folder is listed alone.
    log::Debug("The device's shell did not run the listing loop; listing each folder alone");
    std::fill(gone.begin(), gone.end(), true);
  }
  for (size_t i = current; i < folders.size(); ++i) {
    if (!ran) out[i] = ran;
  }
  // A folder whose program was missing is listed again (and the program
  // installed again), in order.
  for (size_t i = 0; i < folders.size(); ++i) {
    // Once the program is known not to run, the others are not tried again.
    if (!gone[i] || !Usable()) continue;
    bool delivered_alone = false;
    // Every folder listed whole by now went before it.
    std::vector<std::string> listed;
    for (size_t k = 0; k < folders.size(); ++k) {
      if (k != i && out[k]) listed.push_back(folders[k]);
    }
    out[i] = FindEach(
        folders[i],
        [&](FileInfo&& f) {
          delivered_alone = true;
          return each(i, std::move(f));
        },
        Hash::kNo, listed);
    if (!out[i] && !delivered_alone && CannotRun(out[i].error())) MarkUnusable(out[i].error());
  }
  return out;
}

Result<std::vector<FileInfo>> Collector::Find(const std::string& folder) {
  std::vector<FileInfo> out;
  auto s = FindEach(folder, [&](FileInfo&& f) -> Status {
    out.push_back(std::move(f));
    return {};
  });
  if (!s) return std::unexpected(s.error());
  return out;
}

Result<std::vector<FileInfo>> Collector::FindHash(const std::string& folder) {
  std::vector<FileInfo> out;
  auto s = FindEach(
      folder,
      [&](FileInfo&& f) -> Status {
        out.push_back(std::move(f));
        return {};
      },
      Hash::kYes);
  if (!s) return std::unexpected(s.error());
  return out;
}

Result<ProcessList> Collector::Processes(std::string* raw, ProcessList* partial, Writer* overflow) {
  BoundedSink sink(kMaxProcessListBytes, overflow);
  Status s = Adb->ShellTo({shellQuote(ExePath), "ps"}, &sink);
  if (!s && sink.text().empty() && !sink.over() && LooksGone(s.error())) {
    auto again = reinstallIfGone();
    if (!again) return std::unexpected(again.error());
    if (*again) s = Adb->ShellTo({shellQuote(ExePath), "ps"}, &sink);
  }
  if (sink.over()) {
    Error over = OverLimitError("collector ps", kMaxProcessListBytes);
    if (!s) return Wrapf(over, "{} ({})", over, s.error());
    return std::unexpected(over);
  }
  if (!s && sink.text().empty() && CannotRun(s.error())) MarkUnusable(s.error());
  if (s) {
    auto list = ParseProcessList(sink.text(), partial);
    if (list) return list;
    s = std::unexpected(list.error());
  } else if (partial != nullptr) {
    // A list cut short: the records whole before the cut.
    (void)ParseProcessList(sink.text(), partial);
  }
  if (raw != nullptr) *raw = std::move(sink.text());
  return std::unexpected(s.error());
}

Status Collector::Clean() {
  auto out = Adb->Shell({"rm", shellQuote(ExePath)}, kFixedAnswerLimit);
  Adb->NoteChange({.action = "remove",
                   .path = ExePath,
                   .outcome = out ? std::string("ok")
                                  : out.status.error().message() + " (it stays on the device)",
                   .note = "the collector, at the end of the run"});
  if (!out) return std::unexpected(out.status.error());
  return {};
}

Result<std::shared_ptr<Collector>> GetCollector(ADB& adb, const std::string& tmp_dir,
                                                const std::string& abi) {
  auto c = std::make_shared<Collector>();
  c->ExePath = platform::JoinPath(tmp_dir, "collector");
  c->Adb = &adb;
  c->Architecture = abi;
  if (auto s = c->Install(); !s) {
    // A copy that was pushed but could not be made ready goes again.
    if (!c->sha256.empty() && c->Adb->FileExists(c->ExePath).value_or(false)) (void)c->Clean();
    return std::unexpected(s.error());
  }
  return c;
}

}  // namespace kestrel::adb
