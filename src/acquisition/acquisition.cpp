#include "acquisition/acquisition.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <optional>

#include "assets/assets.h"
#include "cli/options.h"
#include "console/progress.h"
#include "json/json.h"
#include "platform/executable.h"
#include "platform/files.h"
#include "util/strings.h"

namespace kestrel::acquisition {

Timestamp Timestamp::Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return {static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec), false};
}

std::string Timestamp::Rfc3339() const {
  if (zero) return std::string(json::kZeroTime);
  return json::FormatTime(seconds, nanos, 0);
}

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
  return NewIn(adb, output, crypto::KeyLocationInForce());
}

Result<std::unique_ptr<Acquisition>> NewIn(adb::ADB& adb, const std::string& output,
                                           const std::string& key_folder) {
  return NewIn(adb, output, crypto::KeyLocation::Beside(key_folder));
}

namespace {

// Removes what this run made in the acquisition folder, then the folder
// itself when this run created it and it is empty by then.
Status RemoveScratchFolder(const Acquisition& acq) {
  if (acq.StoragePath.empty()) return {};
  Status s = RemoveRecorded(acq.StoragePath, acq.created);
  if (!acq.createdFolder) return s;
  if (auto gone = platform::RemoveDir(acq.StoragePath); !gone && !gone.error().IsNotFound()) {
    auto code = gone.error().code();
    if (code == std::errc::directory_not_empty || code == std::errc::file_exists) {
      log::Infof("The folder {} was kept: it holds files this run did not create", acq.StoragePath);
    } else if (s) {
      s = gone;
    }
  }
  return s;
}

}  // namespace

Result<std::unique_ptr<Acquisition>> NewIn(adb::ADB& adb, const std::string& output,
                                           const crypto::KeyLocation& key) {
  auto acq = std::make_unique<Acquisition>();
  auto uuid = NewUUID();
  if (!uuid) return std::unexpected(uuid.error());
  acq->UUID = *uuid;
  acq->Started = Timestamp::Now();
  acq->KestrelVersion = std::string(cli::kVersion);
  acq->StoragePath = output.empty() ? acq->UUID : output;
  acq->Adb = &adb;

  if (auto st = platform::Stat(acq->StoragePath); st) {
    if (!S_ISDIR(st->st_mode)) return Fail("path exist and is not a folder");
  } else if (st.error().IsNotFound()) {
    if (auto made = platform::MakeDir(acq->StoragePath, 0755); !made) {
      return Wrapf(made.error(), "failed to create acquisition folder: {}", made.error());
    }
    acq->createdFolder = true;
  } else {
    // Neither present nor absent (a parent that cannot be searched, ...):
    // never carry on as if it were a usable folder.
    return Wrapf(st.error(), "failed to access acquisition folder: {}", st.error());
  }

  if (auto s = GetSystemInformation(*acq); !s) return std::unexpected(s.error());

  // The collector lists files and processes; without it the modules use the
  // device's own tools.
  if (auto collector = adb::GetCollector(adb, acq->TmpDir, acq->Cpu); collector) {
    acq->Collector = *collector;
  } else {
    log::Debugf("failed to upload collector: {}", collector.error());
  }

  auto writer = archive::NewEncryptedZipWriter(acq->UUID, key);
  if (writer) {
    log::Info(
        "Using encrypted streaming mode - data will be written directly to encrypted archive");
    acq->StreamingMode = true;
    acq->store = std::make_unique<ArchiveStore>(std::move(*writer));
    acq->Puller =
        std::make_unique<StreamingPuller>(adb.ExePath, adb.Serial, kMaxPullMemory, *adb.runner);
    acq->logBuffer = std::make_unique<StringWriter>();
    auto closer = log::EnableWriterLog(log::Level::kDebug, acq->logBuffer.get());
    if (!closer)
      return Wrapf(closer.error(), "failed to enable writer logging: {}", closer.error());
    acq->closeLog = *closer;
    return acq;
  }

  // Normal mode: everything lands in the folder, the log in command.log.
  log::Debug("Encrypted streaming not available, using normal mode");
  // A key.txt that cannot be used must not pass in silence: the examiner
  // expects encryption. Said once the log is open, so command.log keeps it.
  std::string unusable;
  if (auto st = platform::Stat(key.key_path); st || !st.error().IsNotFound()) {
    std::string_view name = key.key_path;
    if (auto slash = name.rfind('/'); slash != std::string_view::npos)
      name.remove_prefix(slash + 1);
    unusable = fmt::format(
        "WARNING: {} is unusable ({}); the acquisition continues in normal mode, unencrypted", name,
        writer.error());
  }
  acq->StreamingMode = false;
  acq->store = NewFolderStore(acq->StoragePath, &acq->created);
  std::string log_path = platform::JoinPath(acq->StoragePath, "command.log");
  if (auto st = platform::Lstat(log_path); st) {
    // The log of an earlier run in this folder is appended to; hashing made
    // it read-only.
    if (S_ISREG(st->st_mode) && (st->st_mode & S_IWUSR) == 0) {
      (void)platform::Chmod(log_path, 0600);
    }
  } else {
    acq->created.Add("command.log");
  }
  auto closer = log::EnableFileLog(log::Level::kDebug, log_path);
  if (!closer) {
    if (!unusable.empty()) log::Warning(unusable);
    return Wrapf(closer.error(), "failed to enable file logging: {}", closer.error());
  }
  acq->closeLog = *closer;
  if (!unusable.empty()) log::Warning(unusable);
  return acq;
}

Status GetSystemInformation(Acquisition& acq) {
  auto cpu = acq.Adb->Shell({"getprop ro.product.cpu.abi"});
  if (!cpu) return std::unexpected(cpu.status.error());
  acq.Cpu = cpu.text;
  log::Debugf("CPU architecture: {}", acq.Cpu);

  auto env = acq.Adb->Shell({"env"});
  if (!env)
    return Wrapf(env.status.error(), "failed to run `adb shell env`: {}", env.status.error());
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

std::string EncodeInfo(const Acquisition& acq) {
  std::string out;
  json::Writer w(out, 1);
  w.BeginObject()
      .Field("uuid", acq.UUID)
      .Field("kestrel_version", acq.KestrelVersion)
      .Field("storage_path", acq.StoragePath)
      .Field("started", acq.Started.Rfc3339())
      .Field("completed", acq.Completed.Rfc3339())
      .Key("collector");
  if (acq.Collector) {
    acq.Collector->WriteJson(w);
  } else {
    w.Null();
  }
  w.Field("tmp_dir", acq.TmpDir)
      .Field("sdcard", acq.SdCard)
      .Field("cpu", acq.Cpu)
      .Field("streaming_mode", acq.StreamingMode)
      .EndObject();
  return out;
}

Status StoreInfo(Acquisition& acq) {
  if (acq.StreamingMode) return {};
  log::Info("Saving details about acquisition and device...");
  acq.Completed = Timestamp::Now();
  std::string info = EncodeInfo(acq);
  std::string path = platform::JoinPath(acq.StoragePath, "acquisition.json");
  // A new file every time: an earlier run's record (or a link in its place)
  // is replaced, never written through. Every failure names the file.
  Status s;
  if (auto old = platform::Lstat(path); old && !S_ISDIR(old->st_mode)) {
    s = platform::Remove(path);
  }
  std::optional<platform::File> file;
  if (s) {
    auto f = platform::File::Open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (f) {
      acq.created.Add("acquisition.json");
      file.emplace(std::move(*f));
    } else {
      s = std::unexpected(f.error());
    }
  }
  if (s) s = file->Write(info);
  if (s) s = file->Sync();
  if (s) s = file->Close();
  if (!s) return Wrapf(s.error(), "failed to write acquisition details to file: {}", s.error());
  return {};
}

// Finishes the archive of a streaming run: the record and the log as its
// last entries, then the archive itself, then the scratch folder.
void CompleteStreaming(Acquisition& acq) {
  auto& archive = static_cast<ArchiveStore&>(*acq.store).archive();
  std::string info = EncodeInfo(acq);
  if (auto s = acq.store->SaveString("acquisition.json", info); !s) {
    log::ErrorExc("Failed to store acquisition info in encrypted archive", s.error());
  }
  if (acq.closeLog) {
    acq.closeLog();
    acq.closeLog = nullptr;
  }
  if (acq.logBuffer && !acq.logBuffer->str().empty()) {
    if (auto s = acq.store->SaveString("command.log", acq.logBuffer->str()); !s) {
      log::ErrorExc("Failed to add command.log to encrypted archive", s.error());
    }
  }
  if (auto s = archive.Close(); !s) {
    log::ErrorExc("Failed to close encrypted archive", s.error());
  }
  if (const Error* broken = acq.store->Broken()) {
    log::Errorf("ERROR: the encrypted archive {} is incomplete: {}", archive.GetOutputPath(),
                *broken);
  }
  if (auto s = RemoveScratchFolder(acq); !s) {
    log::ErrorExc("Failed to clean up temporary storage directory", s.error());
  }
}

void Complete(Acquisition& acq) {
  acq.Completed = Timestamp::Now();
  if (acq.Streaming()) CompleteStreaming(acq);
  if (acq.Collector) {
    (void)acq.Adb->Shell({"rm", adb::shellQuote(acq.Collector->ExePath)});
  }
  acq.Adb->KillServerIfAlone();
  (void)assets::CleanAssets();
  if (acq.closeLog) {
    acq.closeLog();
    acq.closeLog = nullptr;
  }
}

}  // namespace kestrel::acquisition

namespace kestrel::acquisition {

Status Acquisition::validateStreamingMode() const {
  if (!StreamingMode) return Fail("streaming mode not enabled");
  if (!Streaming()) return Fail("encrypted writer not initialized");
  if (!Puller) return Fail("streaming puller not initialized");
  return {};
}

Status Acquisition::StreamAPKToZip(const std::string& device_path, const std::string& entry) {
  if (auto s = validateStreamingMode(); !s) return s;
  if (device_path.empty()) return Fail("remote path cannot be empty");
  if (entry.empty()) return Fail("zip path cannot be empty");
  // An APK up to the puller's memory cap is held in memory and stored only
  // once it arrived whole. A larger one is not lost: from the first byte past
  // the cap it streams into its entry, which then keeps what arrived even
  // when the copy is cut (and the copy fails).
  class Spill : public Writer {
   public:
    Spill(Store& store, const std::string& entry, int64_t cap)
        : store_(store), entry_(entry), cap_(cap) {}
    Status Write(std::string_view data) override {
      if (out_) return out_->Write(data);
      if (static_cast<int64_t>(buffer.size() + data.size()) <= cap_) {
        buffer.append(data);
        return {};
      }
      auto out = store_.Create(entry_);
      if (!out) return std::unexpected(out.error());
      out_ = std::move(*out);
      auto s = out_->Write(buffer);
      std::string().swap(buffer);
      if (!s) return s;
      return out_->Write(data);
    }
    std::string buffer;
    std::unique_ptr<Output> out_;

   private:
    Store& store_;
    const std::string& entry_;
    int64_t cap_;
  };
  Spill sink(*store, entry, Puller->maxMem);
  Status pulled = Puller->PullToWriter(device_path, &sink);
  Status stored = sink.out_ ? sink.out_->Close() : Status();
  if (!pulled) {
    return Wrapf(pulled.error(), "failed to pull APK {}: {}", Quote(device_path), pulled.error());
  }
  if (stored && !sink.out_) stored = store->SaveString(entry, sink.buffer);
  if (!stored) {
    return Wrapf(stored.error(), "failed to add APK {} to encrypted zip: {}", Quote(device_path),
                 stored.error());
  }
  return {};
}

namespace {

// Copies a long device stream into a new entry, counting it on the
// terminal's progress line; the entry is finished either way, since what
// arrived is evidence. `create_error` words a failure to open the entry.
Status StreamIntoEntry(Store& store, const std::string& entry, const std::string& label,
                       std::string_view create_error, const std::function<Status(Writer*)>& copy) {
  auto sink = store.Create(entry);
  if (!sink) return Wrapf(sink.error(), "{}: {}", create_error, sink.error());
  console::Progress progress(label);
  console::ProgressWriter counted(sink->get(), progress);
  Status s = copy(&counted);
  progress.Finish();
  Status closed = (*sink)->Close();
  if (!s) return s;
  return closed;
}

}  // namespace

Status Acquisition::StreamBackupToZip(const std::string& arg, const std::string& entry) {
  if (auto s = validateStreamingMode(); !s) return s;
  if (arg.empty()) return Fail("backup argument cannot be empty");
  if (entry.empty()) return Fail("zip path cannot be empty");
  return StreamIntoEntry(
      *store, entry, "Backup", "failed to create zip entry for backup", [&](Writer* out) -> Status {
        if (auto s = Puller->BackupToWriter(arg, out); !s) {
          return Wrapf(s.error(), "failed to stream backup {} to zip: {}", Quote(arg), s.error());
        }
        return {};
      });
}

Status Acquisition::StreamBugreportToZip(const std::string& entry) {
  if (auto s = validateStreamingMode(); !s) return s;
  if (entry.empty()) return Fail("zip path cannot be empty");
  return StreamIntoEntry(*store, entry, "Bug report", "failed to create zip entry for bugreport",
                         [&](Writer* out) -> Status {
                           if (auto s = Puller->BugreportToWriter(out); !s) {
                             return Wrapf(s.error(), "failed to stream bugreport to zip: {}",
                                          s.error());
                           }
                           return {};
                         });
}

}  // namespace kestrel::acquisition

namespace kestrel::acquisition {

Acquisition::Copied Acquisition::CopyFromDevice(const std::string& device_path,
                                                const std::string& name) {
  if (!Streaming()) {
    auto local = store->LocalPath(name);
    if (!local) return {"", std::unexpected(local.error()), false};
    auto out = Adb->Pull(device_path, *local);
    return {std::move(out.text), std::move(out.status)};
  }
  auto sink = store->Create(name);
  if (!sink) return {"", std::unexpected(sink.error()), false};
  Status s = Puller->PullToWriter(device_path, sink->get());
  if (s) s = (*sink)->Close();
  return {"", std::move(s)};
}

}  // namespace kestrel::acquisition
