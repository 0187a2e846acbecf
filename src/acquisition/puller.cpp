#include "acquisition/puller.h"

#include <optional>

#include "adb/adb.h"
#include "util/strings.h"

namespace kestrel::acquisition {

std::vector<std::string> StreamingPuller::CommandLine(std::vector<std::string> args) const {
  return adb::CommandLine(adbPath, serial, args);
}

Status StreamingPuller::PullToWriter(const std::string& path, Writer* sink) const {
  if (path.empty()) return Fail("remote path cannot be empty");
  if (sink == nullptr) return Fail("writer cannot be nil");
  if (auto s = runner_->Run(CommandLine({"exec-out", "cat", path}), sink); !s) {
    return Wrap(s.error(), "failed to pull {} to writer", Quote(path));
  }
  return {};
}

namespace {

// Passes a backup stream on and remembers whether it began as one: a backup
// that the phone's owner refused (or that timed out) is an empty stream.
class BackupHeaderCheck : public Writer {
 public:
  explicit BackupHeaderCheck(Writer* out) : out_(out) {}
  Status Write(std::string_view data) override {
    if (head_.size() < kMagic.size()) {
      head_.append(data.substr(0, kMagic.size() - head_.size()));
    }
    size_ += data.size();
    return out_->Write(data);
  }
  Status Check() const {
    if (size_ == 0)
      return Fail("the device sent no backup data (refused or timed out on the device)");
    if (head_ != kMagic) {
      return Failf("the device sent {} bytes that are not an Android backup stream", size_);
    }
    return {};
  }

 private:
  static constexpr std::string_view kMagic = "ANDROID BACKUP\n";
  Writer* out_;
  std::string head_;
  uint64_t size_ = 0;
};

}  // namespace

Status StreamingPuller::BackupToWriter(const std::string& arg, Writer* sink) const {
  if (arg.empty()) return Fail("backup argument cannot be empty");
  if (sink == nullptr) return Fail("writer cannot be nil");
  BackupHeaderCheck checked(sink);
  auto s = runner_->Run(CommandLine({"exec-out", "bu", "backup", "-nocompress", arg}), &checked);
  if (s) s = checked.Check();
  if (!s) {
    return Wrap(s.error(), "failed to create backup {} to writer", Quote(arg));
  }
  return {};
}

namespace {

// Reads bugreportz's answer as it arrives, line by line: "OK:<path>" when the
// report is written, "FAIL:<reason>" when it is not; with -p also
// "BEGIN:<path>" and "PROGRESS:<done>/<total>". Every byte is passed on to
// `messages`. The phone is not trusted to be brief: only the figure lines are
// endless, and every other line is kept up to a bound.
class BugreportzAnswer : public Writer {
 public:
  explicit BugreportzAnswer(Writer* messages) : messages_(messages) {}
  Status Write(std::string_view data) override {
    for (char c : data) {
      if (c == '\n') {
        Line();
      } else if (line_.size() < kMostLine) {
        line_.push_back(c);
      }
    }
    if (messages_ != nullptr) return messages_->Write(data);
    return {};
  }
  // After the command ended: takes an unfinished last line.
  void Finish() { Line(); }

  // The report's path, when bugreportz named it with "OK:".
  const std::optional<std::string>& path() const { return path_; }
  // Whether bugreportz printed any line of its protocol.
  bool answered() const { return answered_; }
  // What bugreportz said besides its progress, on one line.
  std::string said() const { return adb::AdbWords(said_); }

 private:
  static constexpr size_t kMostLine = 4096;
  static constexpr size_t kMostSaid = 16384;

  void Line() {
    std::string_view line = TrimSpace(line_);
    if (line.starts_with("OK:")) {
      path_ = std::string(line.substr(3));
    }
    if (line.starts_with("OK:") || line.starts_with("FAIL:") || line.starts_with("BEGIN:") ||
        line.starts_with("PROGRESS:")) {
      answered_ = true;
    }
    if (!line.empty() && !line.starts_with("PROGRESS:") && !line.starts_with("BEGIN:") &&
        said_.size() < kMostSaid) {
      said_.append(line).push_back('\n');
    }
    line_.clear();
  }

  Writer* messages_;
  std::string line_;
  std::string said_;
  std::optional<std::string> path_;
  bool answered_ = false;
};

}  // namespace

Result<std::string> StreamingPuller::generateBugreport(Writer* messages) const {
  BugreportzAnswer with_progress(messages);
  BugreportzAnswer plain(messages);
  BugreportzAnswer* answer = &with_progress;
  Status s = runner_->Run(CommandLine({"shell", "bugreportz", "-p"}), answer);
  answer->Finish();
  if (!s && !adb::IsIncomplete(s.error()) && !answer->answered()) {
    // bugreportz 1.0 (Android 7.0) knows no -p: it prints its usage and
    // fails. The report is generated without progress lines then.
    answer = &plain;
    s = runner_->Run(CommandLine({"shell", "bugreportz"}), answer);
    answer->Finish();
  }
  bool named = answer->path() && !answer->path()->empty();
  if (!s && (named || !answer->answered() || adb::IsIncomplete(s.error()))) {
    return Wrap(s.error(), "failed to generate bugreport with bugreportz");
  }
  if (!named) {
    std::string said = answer->said();
    if (said.empty() && !s) said = s.error().message();
    return Failf("bugreportz failed: {}", said);
  }
  return *answer->path();
}

Status StreamingPuller::cleanupDeviceFile(const std::string& path) const {
  if (path.empty()) return {};
  if (auto s = runner_->Run(CommandLine({"shell", "rm", adb::shellQuote(path)}), nullptr); !s) {
    return Wrap(s.error(), "failed to remove {} from the device", Quote(path));
  }
  return {};
}

Status StreamingPuller::BugreportToWriter(Writer* sink, Writer* messages, Status* removed,
                                          std::string* made) const {
  if (sink == nullptr) return Fail("writer cannot be nil");
  auto path = generateBugreport(messages);
  if (!path) return std::unexpected(path.error());
  if (made != nullptr) *made = *path;
  CountingWriter counted(sink);
  auto s = runner_->Run(CommandLine({"exec-out", "cat", *path}), &counted);
  Status cleaned = cleanupDeviceFile(*path);
  if (removed != nullptr) *removed = std::move(cleaned);
  if (s && counted.count() == 0) s = Failf("the report {} is empty", Quote(*path));
  if (!s) return Wrap(s.error(), "failed to stream bugreport file");
  return {};
}

}  // namespace kestrel::acquisition
