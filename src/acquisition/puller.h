// Moving data from the device to the workstation without an intermediate
// file: `adb exec-out` with its standard output going into a capped memory
// buffer or straight into a caller's sink (an entry of the encrypted
// archive). The adb path and the serial are taken from the ADB client, and
// the commands run through the runner it uses, which checks that every
// transfer is complete.
//
// Device paths must reach the device's shell as one literal word exactly
// once. adb quotes every argument after the first of `exec-out` itself, but
// joins the words of `shell` unquoted; so paths are passed raw to exec-out
// and through shellQuote to shell.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adb/runner.h"
#include "util/error.h"
#include "util/io.h"

namespace kestrel::acquisition {

inline constexpr int64_t kMaxPullMemory = 104857600;  // 100 MiB

// A memory buffer that accepts bytes up to its cap and refuses, whole, any
// write that would pass it.
class StreamingBuffer : public Writer {
 public:
  explicit StreamingBuffer(int64_t max_mem) : maxMem((max_mem / (1 << 20)) * (1 << 20)) {}

  Status Write(std::string_view data) override;
  // The content not yet read.
  std::string_view Bytes() const { return std::string_view(buffer).substr(read_); }
  // A reader over the content not yet read.
  StringReader Reader() const { return StringReader(Bytes()); }
  int64_t Size() const { return size; }
  void Reset() {
    buffer.clear();
    size = 0;
    read_ = 0;
  }

  std::string buffer;
  int64_t size = 0;
  int64_t maxMem;

 private:
  size_t read_ = 0;
};

class StreamingPuller {
 public:
  StreamingPuller(std::string adb_path, std::string serial, int64_t max_mem = kMaxPullMemory,
                  adb::CommandRunner& runner = adb::DefaultRunner())
      : adbPath(std::move(adb_path)),
        serial(std::move(serial)),
        maxMem(max_mem),
        runner_(&runner) {}

  Result<std::unique_ptr<StreamingBuffer>> PullToBuffer(const std::string& path) const;
  Status PullToWriter(const std::string& path, Writer* sink) const;
  Status BackupToWriter(const std::string& arg, Writer* sink) const;
  // The phone generates a bug report (bugreportz), which is copied into
  // `sink` and then removed from the phone. While it is generated, what
  // bugreportz prints (its progress lines among them) also goes to
  // `messages`, when given. An empty report is a failure. Whether the
  // report could be removed from the phone goes to `removed`, and the
  // report's path on the phone (once bugreportz named it) to `made`, when
  // given.
  Status BugreportToWriter(Writer* sink, Writer* messages = nullptr, Status* removed = nullptr,
                           std::string* made = nullptr) const;

  // Runs bugreportz with its progress lines (-p), or without them on a
  // phone whose bugreportz does not know -p; returns the report's path.
  Result<std::string> generateBugreport(Writer* messages = nullptr) const;
  Status cleanupDeviceFile(const std::string& path) const;

  // adb path, serial prefix, then the arguments.
  std::vector<std::string> CommandLine(std::vector<std::string> args) const;

  std::string adbPath;
  std::string serial;
  int64_t maxMem;

 private:
  adb::CommandRunner* runner_;
};

}  // namespace kestrel::acquisition
