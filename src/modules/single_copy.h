// One file of the phone copied alone into the acquisition, through the
// completeness-checked stream of the device's cat: its output is made with
// the first byte (a copy that fails before any data leaves nothing), and a
// failure of the device's cat is said in the device's own words. The output
// made with its first byte serves any copy that must leave nothing behind
// when nothing arrives.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "acquisition/acquisition.h"
#include "adb/adb.h"
#include "modules/copy_outcome.h"
#include "util/io.h"

namespace kestrel::modules {

// Makes the output, and its folders, only when the first byte arrives; the
// output keeps `modified` as its time when given. A write of no bytes makes
// nothing.
class LazyOutput : public Writer {
 public:
  LazyOutput(acquisition::Store& store, std::string name,
             std::optional<acquisition::ModTime> modified = std::nullopt);

  Status Write(std::string_view data) override;
  // Makes the output now, if it is not made yet (an empty file read whole).
  Status Open();
  // Closes the output, if it was made.
  Status Close();

  bool opened() const { return out_ != nullptr; }
  // The output could not be made, written or closed.
  bool failed() const { return failed_; }
  // The bytes passed to the output (those of a write it refused included).
  uint64_t bytes() const { return bytes_; }

 private:
  acquisition::Store& store_;
  std::string name_;
  std::optional<acquisition::ModTime> modified_;
  std::unique_ptr<acquisition::Output> out_;
  uint64_t bytes_ = 0;
  bool failed_ = false;
};

// Copies device file `device_path` into output `name`, in either store,
// through the completeness-checked stream (`exec-out cat`). The output (and
// its folders) is made with the first byte, or at the end of a successful
// copy of an empty file: a copy that fails before any data leaves nothing.
// The output keeps `modified` as its time when given. When the device's cat
// failed, the device is asked why (no such file, permission denied, a
// folder) and that is the failure's text.
CopyResult CopyDeviceFile(acquisition::Acquisition& acq, const std::string& device_path,
                          const std::string& name,
                          const std::optional<acquisition::ModTime>& modified = std::nullopt);

// Why the shell user cannot read `path`, as the device's tools say it; empty
// when the device sees no reason.
std::string WhyUnreadable(adb::ADB& adb, const std::string& path);

}  // namespace kestrel::modules
