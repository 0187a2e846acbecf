// One run of the tool against one device: its identity, where its output
// goes, what was learnt about the device at the start, and the handles the
// modules write through. Written as acquisition.json at the end.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acquisition/puller.h"
#include "acquisition/run_record.h"
#include "acquisition/store.h"
#include "adb/adb.h"
#include "adb/collector.h"
#include "archive/encrypted_zip_writer.h"
#include "console/prompt.h"
#include "log/logger.h"
#include "util/error.h"

namespace kestrel::acquisition {

struct Acquisition {
  // The record, written as acquisition.json.
  std::string UUID;
  std::string KestrelVersion;
  std::string StoragePath;
  Timestamp Started;
  Timestamp Completed;
  std::shared_ptr<adb::Collector> Collector;
  std::string TmpDir;
  std::string SdCard;
  std::string Cpu;

  // Ends the run's log: command.log is then complete and stored (a file of
  // the folder, or an entry of the archive). Called once, by CloseLog.
  log::Closer closeLog;
  // Where every result goes, chosen once by New: the folder, or (streaming
  // mode) the encrypted archive alone; Streaming() tells which.
  std::unique_ptr<Store> store;
  // The process-wide bridge to the device.
  adb::ADB* Adb = nullptr;
  // Whether New created the folder (then clean-up may remove it once empty).
  bool createdFolder = false;
  // What happened during the run, written as run.json.
  RunRecord run;
  // The run's questions: the answers given on the command line, and every
  // answer so far (into run.json at the end).
  console::Answers answers;
  // Where a keyed run's encrypted file goes (secure storage of a folder
  // run), and the file once written.
  crypto::KeyLocation key;
  std::string encryptedPath;
  std::string encryptedSha256;
  // Why the key file in force could not be used when the run started (said
  // then in a WARNING); empty when it was absent or usable.
  std::string keyUnusable;
  // The collector was removed from the device again.
  bool collectorRemoved = false;
  // SHA-256 of SHA256SUMS once written (the custody digest of a folder),
  // and the signature files written beside the evidence.
  std::string checksumsSha256;
  std::vector<std::string> signatures;

  // Records a file that a listing named but that was not copied, with the
  // reason (logged at DEBUG; named in run.json).
  void NoteNotCopied(std::string module, std::string device_path, std::string reason);
  // Records a file stored under a name that differs from its device path.
  void NoteRenamed(std::string module, std::string device_path, std::string stored_name);
  // Records a symbolic link of the device: its target text, never its
  // content.
  void NoteLink(std::string module, std::string device_path, std::string target);
  // Records a file of kestrel's own found on the device (the collector, a
  // scratch file), which is not stored as the phone's evidence.
  void NoteOwnFile(std::string module, std::string device_path, std::string what);
  // Records a source that the phone refused to answer (a content provider,
  // a dump), with the phone's own words (logged at DEBUG; named in run.json).
  void NoteRefused(std::string module, std::string source, std::string reason);

  // True when results go into the encrypted archive.
  bool Streaming() const { return store != nullptr && store->Streaming(); }

  // The outcome of a copy into the store.
  struct Copied {
    Status status;              // the failure, its text carrying the reason
    bool stored = false;        // an output holds what arrived (all of it on success)
    bool store_failed = false;  // the failure is the output's (creation or write)
    // The device refused the file itself, in its own words (no such file,
    // permission denied, not a regular file): nothing went wrong with the
    // copy.
    bool refused = false;
    // The file is a symbolic link to this target: recorded, never read.
    std::optional<std::string> link;
    uint64_t bytes = 0;
    // The output that holds what arrived of a cut copy, when not its own name.
    std::string kept_as;
    explicit operator bool() const { return status.has_value(); }
  };
  // Copies one APK file of the device into output `name`, in either store,
  // through the completeness-checked stream. The output under `name` always
  // holds a whole copy: a cut copy's bytes are kept as "<name>.partial". The
  // folder store gets the bytes as they come under that name and renames
  // the file once whole; the archive holds them up to the puller's memory
  // cap until the copy ended, and streams a larger file into its output
  // under `name` from the first byte past the cap, which then keeps what
  // arrived if the copy is cut.
  Copied CopyAPK(const std::string& device_path, const std::string& name);

  // The puller of the run, made afresh from the bridge as it stands; valid
  // until the next call.
  StreamingPuller& puller();

  // An Android backup (`arg`: a package or "-all") into output `name`, in
  // either store, through the completeness-checked stream, with its bytes on
  // the progress line. What arrived is kept; a cut, refused or damaged
  // backup fails. `also`, when given, sees every byte too; its refusals are
  // ignored.
  Status CopyBackup(const std::string& arg, const std::string& name, Writer* also = nullptr);
  // The phone's bug report into output `name`, in either store: the phone's
  // progress while it generates the report, then the bytes of the copy. The
  // output is made with the first byte, so a report the phone never made
  // leaves none; a cut copy keeps what arrived.
  Status CopyBugreport(const std::string& name);

 private:
  std::unique_ptr<StreamingPuller> puller_;
};

// Creates the acquisition: folder (created, or taken when it exists and
// holds no acquisition, see CheckOutputFolder),
// device information, then the storage mode: streaming into an encrypted
// archive when the key file (key.txt beside the executable) holds a usable
// key, otherwise
// normal mode with command.log in the folder.
Result<std::unique_ptr<Acquisition>> New(adb::ADB& adb, const std::string& output);
// The same with key.txt and the archive in `key_folder` (for tests).
Result<std::unique_ptr<Acquisition>> NewIn(adb::ADB& adb, const std::string& output,
                                           const std::string& key_folder);
// The same with the key file and the archive folder of `key` (the file
// named with -key).
Result<std::unique_ptr<Acquisition>> NewIn(adb::ADB& adb, const std::string& output,
                                           const crypto::KeyLocation& key);

// Refuses an output folder that already holds an acquisition (its record,
// hash list, SHA256SUMS or journal, or record files an earlier version
// kept aside): its proof would no longer hold. Any other content (the
// examiner's notes) is allowed; a missing folder is fine.
Status CheckOutputFolder(const std::string& folder);

// Reads the CPU ABI, the temporary folder and the external storage folder.
Status GetSystemInformation(Acquisition& acq);

// acquisition.json: the record, one blank of indentation per level.
std::string EncodeInfo(const Acquisition& acq);
// Stores acquisition.json (both stores).
Status StoreInfo(Acquisition& acq);
// run.json, four blanks of indentation per level.
std::string EncodeRun(const Acquisition& acq);
// Stores run.json (both stores).
Status StoreRunRecord(Acquisition& acq);

// The end of the run on the device: removes the collector and reads the
// device's clock and state once more. Failures are logged and otherwise ignored.
void ReleaseDevice(Acquisition& acq);
// Removes the collector from the device, if one was pushed (logged at DEBUG
// when that fails); sets collectorRemoved when it is gone.
void ReleaseCollector(Acquisition& acq);

// A start that failed: stops what the run started on the workstation (the
// device shell session, the adb server when the run is alone on it, the
// deployed adb). The phone is left as New found it by New itself.
void AbandonStart(adb::ADB& adb);

// Closes the log: command.log is complete (stored in the archive in
// streaming mode). Later lines reach the console only.
void CloseLog(Acquisition& acq);

// Streaming mode: finishes the encrypted archive and writes its SHA-256
// beside it as "<archive>.sha256" (sha256sum's format).
Status FinishArchive(Acquisition& acq);

// Writes `sha256` for the file at `path` as "<path>.sha256" in sha256sum's
// format (digest, two blanks, the file's name).
Status WriteDigestFile(const std::string& path, const std::string& sha256);

// Ends the run: stops the adb server, removes the deployed adb and, in
// streaming mode, the scratch folder; closes the log if still open. Every
// failure is ignored.
void Complete(Acquisition& acq);

// A random version-4 UUID from the system's cryptographic source.
Result<std::string> NewUUID();

}  // namespace kestrel::acquisition
