// One run of the tool against one device: its identity, where its output
// goes, what was learnt about the device at the start, and the handles the
// modules write through. Written as acquisition.json at the end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "adb/adb.h"
#include "adb/collector.h"
#include "log/logger.h"
#include "util/error.h"

namespace kestrel::acquisition {

// A point in time: seconds and nanoseconds since the epoch, UTC; all zero is
// the zero time (written as 0001-01-01T00:00:00Z).
struct Timestamp {
  int64_t seconds = 0;
  uint32_t nanos = 0;
  bool zero = true;

  static Timestamp Now();
  std::string Rfc3339() const;
};

struct Acquisition {
  std::string UUID;
  std::string KestrelVersion;
  std::string StoragePath;
  Timestamp Started;
  Timestamp Completed;
  std::shared_ptr<adb::Collector> Collector;
  std::string TmpDir;
  std::string SdCard;
  std::string Cpu;
  log::Closer closeLog;
  bool StreamingMode = false;

  // The process-wide bridge to the device.
  adb::ADB* Adb = nullptr;
};

// Creates the acquisition: folder (created, or reused when it exists),
// device information, log file.
Result<std::unique_ptr<Acquisition>> New(adb::ADB& adb, const std::string& output);

// Reads the CPU ABI, the temporary folder and the external storage folder.
Status GetSystemInformation(Acquisition& acq);

// acquisition.json: the record, one blank of indentation per level.
std::string EncodeInfo(const Acquisition& acq);
// Writes acquisition.json into the acquisition folder (folder mode).
Status StoreInfo(Acquisition& acq);

// Ends the run: removes the collector, stops the adb server, removes the
// deployed adb, closes the log. Every failure is ignored.
void Complete(Acquisition& acq);

// A random version-4 UUID from the system's cryptographic source.
Result<std::string> NewUUID();

}  // namespace kestrel::acquisition
