// Moving data from the device to the workstation without an intermediate
// file: `adb exec-out` with its standard output going straight into a
// caller's sink (an output of the store, a capped staging buffer). The adb path and the serial are taken from the ADB client, and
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

class StreamingPuller {
 public:
  StreamingPuller(std::string adb_path, std::string serial, int64_t max_mem,
                  adb::CommandRunner& runner)
      : adbPath(std::move(adb_path)),
        serial(std::move(serial)),
        maxMem(max_mem),
        runner_(&runner) {}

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
