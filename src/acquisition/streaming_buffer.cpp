#include "acquisition/streaming_buffer.h"

#include "adb/adb.h"
#include "util/strings.h"

namespace kestrel::acquisition {

Status StreamingBuffer::Write(std::string_view data) {
  if (size + static_cast<int64_t>(data.size()) > maxMem) {
    return Failf("write would exceed memory limit of {} bytes", maxMem);
  }
  buffer.append(data);
  size += static_cast<int64_t>(data.size());
  return {};
}

std::vector<std::string> StreamingPuller::CommandLine(std::vector<std::string> args) const {
  return adb::CommandLine(adbPath, serial, args);
}

Result<std::unique_ptr<StreamingBuffer>> StreamingPuller::PullToBuffer(
    const std::string& path) const {
  if (path.empty()) return Fail("remote path cannot be empty");
  auto buf = std::make_unique<StreamingBuffer>(maxMem);
  // A refused write makes the runner end adb, so a file over the cap never
  // leaves the child blocked; the refusal is the cause then.
  if (auto s = runner_->Run(CommandLine({"exec-out", "cat", path}), buf.get()); !s) {
    return Wrapf(s.error(), "failed to pull {} to buffer: {}", Quote(path), s.error());
  }
  return buf;
}

Status StreamingPuller::PullToWriter(const std::string& path, Writer* sink) const {
  if (path.empty()) return Fail("remote path cannot be empty");
  if (sink == nullptr) return Fail("writer cannot be nil");
  if (auto s = runner_->Run(CommandLine({"exec-out", "cat", path}), sink); !s) {
    return Wrapf(s.error(), "failed to pull {} to writer: {}", Quote(path), s.error());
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
    return Wrapf(s.error(), "failed to create backup {} to writer: {}", Quote(arg), s.error());
  }
  return {};
}

Result<std::string> StreamingPuller::generateBugreport() const {
  auto r = runner_->Capture(CommandLine({"shell", "bugreportz"}));
  if (!r.status) {
    return Wrapf(r.status.error(), "failed to generate bugreport with bugreportz: {}",
                 r.status.error());
  }
  std::string_view out = TrimSpace(r.output);
  if (!out.starts_with("OK:")) return Failf("bugreportz failed: {}", out);
  return std::string(out.substr(3));
}

void StreamingPuller::cleanupDeviceFile(const std::string& path) const {
  if (path.empty()) return;
  (void)runner_->Run(CommandLine({"shell", "rm", adb::shellQuote(path)}), nullptr);
}

Status StreamingPuller::BugreportToWriter(Writer* sink) const {
  if (sink == nullptr) return Fail("writer cannot be nil");
  auto path = generateBugreport();
  if (!path) return std::unexpected(path.error());
  auto s = runner_->Run(CommandLine({"exec-out", "cat", *path}), sink);
  cleanupDeviceFile(*path);
  if (!s) return Wrapf(s.error(), "failed to stream bugreport file: {}", s.error());
  return {};
}

}  // namespace kestrel::acquisition
