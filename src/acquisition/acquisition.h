// One run of the tool against one device: its identity, where its output
// goes, what was learnt about the device at the start, and the handles the
// modules write through. Written as acquisition.json at the end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "acquisition/store.h"
#include "acquisition/streaming_buffer.h"
#include "adb/adb.h"
#include "adb/collector.h"
#include "archive/encrypted_zip_writer.h"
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
  // Where every result goes, chosen once by New: the folder, or (streaming
  // mode) the encrypted archive alone. StreamingMode records which, for
  // acquisition.json.
  std::unique_ptr<Store> store;
  bool StreamingMode = false;
  std::unique_ptr<StreamingPuller> Puller;
  // Streaming mode: the run's log lines, stored as command.log at the end.
  std::unique_ptr<StringWriter> logBuffer;

  // The process-wide bridge to the device.
  adb::ADB* Adb = nullptr;
  // Whether New created the folder, and what this run made in it: clean-up
  // (streaming mode, secure storage) removes exactly that and never what was
  // there before.
  bool createdFolder = false;
  Ledger created;

  // True when results go into the encrypted archive.
  bool Streaming() const { return store != nullptr && store->Streaming(); }

  // Copies one device file into output `name`, in either store: `adb pull`
  // into the folder, or the streaming puller into the archive entry. `text`
  // is what `adb pull` printed (folder store only); a failure leaves what
  // arrived in the output. `opened` is false when the output itself could
  // not be created (the archive entry, or the checked local path).
  struct Copied {
    std::string text;
    Status status;
    bool opened = true;
    explicit operator bool() const { return status.has_value(); }
  };
  Copied CopyFromDevice(const std::string& device_path, const std::string& name);

  // Streaming operations for the modules that copy device data.
  Status validateStreamingMode() const;
  Status StreamAPKToZip(const std::string& device_path, const std::string& entry);
  Status StreamBackupToZip(const std::string& arg, const std::string& entry);
  Status StreamBugreportToZip(const std::string& entry);
};

// Creates the acquisition: folder (created, or reused when it exists),
// device information, then the storage mode: streaming into an encrypted
// archive when the key file in force (key.txt beside the executable, or the
// file named with -key) holds a usable key, otherwise
// normal mode with command.log in the folder.
Result<std::unique_ptr<Acquisition>> New(adb::ADB& adb, const std::string& output);
// The same with key.txt and the archive in `key_folder` (for tests).
Result<std::unique_ptr<Acquisition>> NewIn(adb::ADB& adb, const std::string& output,
                                           const std::string& key_folder);
// The same with the key file and the archive folder of `key`.
Result<std::unique_ptr<Acquisition>> NewIn(adb::ADB& adb, const std::string& output,
                                           const crypto::KeyLocation& key);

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
