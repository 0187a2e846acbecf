// The run from start to end: New creates the acquisition and chooses its
// store, Complete ends it.
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>

#include "acquisition/acquisition.h"
#include "platform/executable.h"
#include "platform/files.h"
#include "platform/signals.h"
#include "util/strings.h"
#include "util/version.h"

namespace kestrel::acquisition {

Result<std::string> NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // Never fall back to a weaker source: the UUID names the evidence.
    return Fail("failed to generate a random UUID: the random source failed");
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    AppendHexByte(out, b[i]);
  }
  return out;
}

Result<std::unique_ptr<Acquisition>> New(adb::ADB& adb, const std::string& output) {
  return NewIn(adb, output, crypto::DefaultKeyLocation());
}

Result<std::unique_ptr<Acquisition>> NewIn(adb::ADB& adb, const std::string& output,
                                           const std::string& key_folder) {
  return NewIn(adb, output, crypto::KeyLocation::Beside(key_folder));
}

namespace {

// Streaming mode writes nothing into the folder: it goes again when this
// run created it and it is still empty.
Status RemoveScratchFolder(const Acquisition& acq) {
  if (acq.StoragePath.empty() || !acq.createdFolder) return {};
  if (auto gone = platform::RemoveDir(acq.StoragePath); !gone && !gone.error().IsNotFound()) {
    auto code = gone.error().code();
    if (code == std::errc::directory_not_empty || code == std::errc::file_exists) {
      log::Infof("The folder {} was kept: it holds files this run did not create", acq.StoragePath);
      return {};
    }
    return gone;
  }
  return {};
}

// Makes the acquisition's folder, or takes the folder that is there.
Status PrepareFolder(Acquisition& acq) {
  if (auto st = platform::Stat(acq.StoragePath); st) {
    if (!S_ISDIR(st->st_mode)) return Fail("path exist and is not a folder");
    if (auto free = CheckOutputFolder(acq.StoragePath); !free) return free;
  } else if (st.error().IsNotFound()) {
    if (auto made = platform::MakeDir(acq.StoragePath, 0755); !made) {
      return Wrap(made.error(), "failed to create acquisition folder");
    }
    acq.createdFolder = true;
  } else {
    // Neither present nor absent (a parent that cannot be searched, ...):
    // never carry on as if it were a usable folder.
    return Wrap(st.error(), "failed to access acquisition folder");
  }
  return {};
}

// Streaming mode: everything goes into the encrypted archive, the log too.
Status UseArchiveStore(Acquisition& acq, std::unique_ptr<archive::EncryptedZipWriter> writer) {
  log::Info("Using encrypted streaming mode - data will be written directly to encrypted archive");
  acq.store = std::make_unique<ArchiveStore>(std::move(writer));
  // The log's lines are held until the log ends, then stored whole as
  // command.log.
  auto lines = std::make_shared<StringWriter>();
  auto closer = log::EnableWriterLog(log::Level::kDebug, lines.get());
  if (!closer) return Wrap(closer.error(), "failed to enable writer logging");
  acq.closeLog = [detach = *closer, lines, store = acq.store.get()] {
    detach();
    if (lines->str().empty()) return;
    if (auto s = store->SaveString("command.log", lines->str()); !s) {
      log::ErrorExc("Failed to add command.log to encrypted archive", s.error());
    }
  };
  return {};
}

// Normal mode: everything lands in the folder, the log in command.log.
// `unencrypted` says why the archive could not be written.
Status UseFolderStore(Acquisition& acq, const crypto::KeyLocation& key, const Error& unencrypted) {
  log::Debug("Encrypted streaming not available, using normal mode");
  // A key.txt that cannot be used must not pass in silence: the examiner
  // expects encryption. Said once the log is open, so command.log keeps it.
  std::vector<std::string> notes;
  if (auto st = platform::Stat(key.key_path); st || !st.error().IsNotFound()) {
    std::string_view name = key.key_path;
    if (auto slash = name.rfind('/'); slash != std::string_view::npos)
      name.remove_prefix(slash + 1);
    notes.push_back(fmt::format(
        "WARNING: {} is unusable ({}); the acquisition continues in normal mode, unencrypted", name,
        unencrypted));
    acq.keyUnusable = unencrypted.message();
  }
  acq.store = NewFolderStore(acq.StoragePath, acq.UUID.substr(0, 8));
  // command.log is the run's own file like every result: a file of that
  // name left by someone else is kept aside.
  auto log_path = acq.store->Reserve("command.log");
  if (!log_path) {
    return Wrap(log_path.error(), "failed to enable file logging");
  }
  auto closer = log::EnableFileLog(log::Level::kDebug, *log_path);
  auto say_notes = [&] {
    for (const auto& note : notes) {
      if (note.starts_with("WARNING")) {
        log::Warning(note);
      } else {
        log::Info(note);
      }
    }
  };
  if (!closer) {
    say_notes();
    return Wrap(closer.error(), "failed to enable file logging");
  }
  // The journal exists before the first result, so that a run that dies
  // leaves the digests of what it finished; started last, so that a start
  // that fails before leaves none to refuse the folder with.
  if (auto s = acq.store->StartJournal(); !s) {
    say_notes();
    return Wrap(s.error(), "failed to create the journal of file hashes");
  }
  acq.closeLog = [detach = *closer, store = acq.store.get()] {
    detach();
    // Hashed now that it is complete.
    store->Adopt("command.log");
    store->Settle();
  };
  say_notes();
  return {};
}

}  // namespace

Status CheckOutputFolder(const std::string& folder) {
  if (folder.empty()) return {};
  auto st = platform::Stat(folder);
  if (!st || !S_ISDIR(st->st_mode)) return {};
  auto record = [](std::string_view name) {
    for (std::string_view exact :
         {"acquisition.json", "hashes.csv", "run.json", "case.jsonld", "SHA256SUMS",
          "SHA256SUMS.journal"}) {
      if (name == exact) return true;
    }
    // The record files that earlier versions kept aside when a folder was
    // used again: "acquisition.<uuid>.json", "hashes.<uuid>-2.csv", ...
    for (auto [stem, ext] : {std::pair{"acquisition.", ".json"}, std::pair{"run.", ".json"},
                             std::pair{"hashes.", ".csv"}, std::pair{"command.", ".log"}}) {
      std::string_view s(stem), e(ext);
      if (name.size() <= s.size() + e.size() || !name.starts_with(s) || !name.ends_with(e)) {
        continue;
      }
      std::string_view tag = name.substr(s.size(), name.size() - s.size() - e.size());
      if (tag.find_first_not_of("0123456789abcdefABCDEF-") == std::string_view::npos ||
          tag.starts_with("earlier")) {
        return true;
      }
    }
    return false;
  };
  auto names = platform::ListDir(folder);
  if (!names) return Wrap(names.error(), "failed to read the acquisition folder");
  std::sort(names->begin(), names->end());
  std::string found;
  for (const auto& name : *names) {
    if (record(name)) {
      found = name;
      break;
    }
  }
  if (!found.empty()) {
    return Failf(
        "the folder {} already holds an acquisition ({} is there); choose another folder with -o",
        folder, found);
  }
  return {};
}

Result<std::unique_ptr<Acquisition>> NewIn(adb::ADB& adb, const std::string& output,
                                           const crypto::KeyLocation& key) {
  auto acq = std::make_unique<Acquisition>();
  auto uuid = NewUUID();
  if (!uuid) return std::unexpected(uuid.error());
  acq->UUID = *uuid;
  acq->Started = Timestamp::Now();
  acq->KestrelVersion = std::string(kVersion);
  acq->StoragePath = output.empty() ? acq->UUID : output;
  acq->Adb = &adb;
  if (auto s = PrepareFolder(*acq); !s) return std::unexpected(s.error());

  if (auto s = GetSystemInformation(*acq); !s) return std::unexpected(s.error());
  acq->key = key;
  acq->run.adb_serial = adb.Serial;
  acq->run.adb_version = AdbVersion(adb);
  if (auto id = ReadDeviceIdentity(adb); id) {
    acq->run.device = *id;
  } else {
    log::Debugf("failed to read the device's identity: {}", id.error());
    acq->run.device.notes.push_back(
        fmt::format("the device's identity could not be read: {}", id.error()));
  }
  acq->run.clock_start = ReadDeviceClock(adb);

  acq->run.tool = ReadToolIdentity(adb);

  // From here on a failure leaves the phone as it was found: the collector
  // goes again before the error is returned.
  auto failed = [&](const Error& e) -> Result<std::unique_ptr<Acquisition>> {
    // The start is over: its clean-up reaches the phone also after an
    // interrupt.
    platform::BeginFinishing();
    ReleaseCollector(*acq);
    // A folder this run made and left empty goes again.
    if (acq->createdFolder) (void)platform::RemoveDir(acq->StoragePath);
    return std::unexpected(e);
  };
  // A key that is not there, or that is no key, leaves the run in normal
  // mode (with a WARNING for a file that is there). A usable key is the
  // examiner's request for encryption: when its archive cannot be created
  // the run ends, and nothing is collected unencrypted.
  Status opened;
  if (auto recipient = crypto::ReadArchiveKey(key); !recipient) {
    opened = UseFolderStore(*acq, key, recipient.error());
  } else {
    auto writer = archive::NewEncryptedZipWriter(acq->UUID, key);
    if (!writer) {
      return failed(
          Wrap(writer.error(),
               "failed to create the encrypted archive (the key is valid, so the run does not go "
               "on without it)")
              .error());
    }
    opened = UseArchiveStore(*acq, std::move(*writer));
  }
  if (!opened) return failed(opened.error());
  // The phone as the examiner found it, before kestrel or any module
  // touched it.
  acq->run.state_start = ReadDeviceState(*acq, "device_state_start.txt");

  // The collector lists files and processes; without it the modules use the
  // device's own tools. Installed once the log is open, so that command.log
  // holds the change to the device.
  if (auto collector = adb::GetCollector(adb, acq->TmpDir, acq->Cpu); collector) {
    acq->Collector = *collector;
  } else {
    log::Debugf("failed to upload collector: {}", collector.error());
  }
  return acq;
}

Status GetSystemInformation(Acquisition& acq) {
  auto cpu = acq.Adb->Shell({"getprop ro.product.cpu.abi"}, adb::kFixedAnswerLimit);
  if (!cpu) return std::unexpected(cpu.status.error());
  acq.Cpu = cpu.text;
  log::Debugf("CPU architecture: {}", acq.Cpu);

  auto env = acq.Adb->Shell({"env"}, adb::kEnvironmentLimit);
  if (!env) return Wrap(env.status.error(), "failed to run `adb shell env`");
  acq.TmpDir = "/data/local/tmp/";
  acq.SdCard = "/sdcard/";
  for (const auto& raw : Split(env.text, '\n')) {
    std::string_view line = TrimSpace(raw);
    if (line.starts_with("TMPDIR=")) acq.TmpDir = std::string(line.substr(7));
    if (line.starts_with("EXTERNAL_STORAGE=")) acq.SdCard = std::string(line.substr(17));
  }
  if (!acq.TmpDir.ends_with('/')) acq.TmpDir += '/';
  if (!acq.SdCard.ends_with('/')) acq.SdCard += '/';
  log::Debugf("Found temp folder at {}", acq.TmpDir);
  log::Debugf("Found sdcard at {}", acq.SdCard);
  return {};
}

void ReleaseCollector(Acquisition& acq) {
  if (!acq.Collector) return;
  if (auto s = acq.Collector->Clean(); !s) {
    log::Debugf("failed to remove the collector from the device: {}", s.error());
  } else {
    acq.collectorRemoved = true;
  }
}

void AbandonStart(adb::ADB& adb) {
  // Its clean-up runs also after an interrupt.
  platform::BeginFinishing();
  adb.runner->Close();
  // Removes the adb this run deployed too, unless another run uses it.
  adb.KillServerIfAlone();
}

void ReleaseDevice(Acquisition& acq) {
  ReleaseCollector(acq);
  acq.run.clock_end = ReadDeviceClock(*acq.Adb);
  acq.run.state_end = ReadDeviceState(acq, "device_state_end.txt");
}

void CloseLog(Acquisition& acq) {
  if (!acq.closeLog) return;
  // Once: a second call finds nothing to close.
  log::Closer close = std::move(acq.closeLog);
  acq.closeLog = nullptr;
  close();
}

Status WriteDigestFile(const std::string& path, const std::string& sha256) {
  std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  // Whole under its name, or under "<name>.sha256.partial".
  return platform::WriteWholeFile(path + ".sha256", sha256 + "  " + name + "\n", 0644);
}

Status FinishArchive(Acquisition& acq) {
  auto* archive = dynamic_cast<ArchiveStore*>(acq.store.get());
  if (archive == nullptr) return {};
  Status closed = archive->Close();
  acq.encryptedPath = archive->OutputPath();
  if (!closed) log::ErrorExc("Failed to close encrypted archive", closed.error());
  if (const Error* broken = acq.store->Broken()) {
    log::Errorf("ERROR: the encrypted archive {} is incomplete: {}", acq.encryptedPath, *broken);
  }
  if (!closed) return closed;
  acq.encryptedSha256 = archive->OutputSha256();
  if (auto s = WriteDigestFile(acq.encryptedPath, acq.encryptedSha256); !s) {
    log::Errorf("ERROR: failed to write the archive's digest beside it: {}", s.error());
  }
  return {};
}

void Complete(Acquisition& acq) {
  acq.Completed = Timestamp::Now();
  // An archive whose finishing steps did not run is finished here, so that
  // what it holds stays readable.
  if (auto* archive = dynamic_cast<ArchiveStore*>(acq.store.get());
      archive && !archive->IsClosed()) {
    CloseLog(acq);
    if (auto s = acq.store->WriteHashList(); !s) {
      log::ErrorExc("Failed to add hashes.csv to encrypted archive", s.error());
    }
    if (auto s = acq.store->WriteChecksums(); !s) {
      log::ErrorExc("Failed to add SHA256SUMS to encrypted archive", s.error());
    }
    (void)FinishArchive(acq);
  }
  if (acq.Streaming()) {
    if (auto s = RemoveScratchFolder(acq); !s) {
      log::ErrorExc("Failed to clean up temporary storage directory", s.error());
    }
  }
  // Removes the adb this run deployed too, unless another run uses it.
  acq.Adb->KillServerIfAlone();
  CloseLog(acq);
}

}  // namespace kestrel::acquisition
