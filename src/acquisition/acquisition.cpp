#include "acquisition/acquisition.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include "assets/assets.h"
#include "cli/options.h"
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
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xF];
  }
  return out;
}

Result<std::unique_ptr<Acquisition>> New(adb::ADB& adb, const std::string& output) {
  return NewIn(adb, output, GetExecutableDirectory());
}

namespace {

std::vector<std::string> ListFolder(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(path, ec)) {
    names.push_back(e.path().filename().string());
  }
  return names;
}

// Removes the acquisition folder of a streaming run: whole when this run
// created it, otherwise only the entries that were not there before.
Status RemoveScratchFolder(const Acquisition& acq) {
  std::error_code ec;
  if (acq.StoragePath.empty() || !std::filesystem::is_directory(acq.StoragePath, ec)) return {};
  if (acq.createdFolder) {
    std::filesystem::remove_all(acq.StoragePath, ec);
  } else {
    for (const auto& name : ListFolder(acq.StoragePath)) {
      if (std::find(acq.folderEntriesBefore.begin(), acq.folderEntriesBefore.end(), name) !=
          acq.folderEntriesBefore.end()) {
        continue;
      }
      std::filesystem::remove_all(platform::JoinPath(acq.StoragePath, name), ec);
      if (ec) break;
    }
  }
  if (ec) return std::unexpected(Error(ec.message(), ec));
  return {};
}

}  // namespace

Result<std::unique_ptr<Acquisition>> NewIn(adb::ADB& adb, const std::string& output,
                                           const std::string& key_folder) {
  auto acq = std::make_unique<Acquisition>();
  auto uuid = NewUUID();
  if (!uuid) return std::unexpected(uuid.error());
  acq->UUID = *uuid;
  acq->Started = Timestamp::Now();
  acq->KestrelVersion = std::string(cli::kVersion);
  acq->StoragePath = output.empty() ? acq->UUID : output;
  acq->Adb = &adb;

  struct stat st {};
  if (::stat(acq->StoragePath.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Fail("path exist and is not a folder");
    acq->folderEntriesBefore = ListFolder(acq->StoragePath);
  } else if (errno == ENOENT) {
    if (::mkdir(acq->StoragePath.c_str(), 0755) < 0) {
      auto err = Error::FromErrno("mkdir " + acq->StoragePath, errno);
      return Wrapf(err, "failed to create acquisition folder: {}", err);
    }
    acq->createdFolder = true;
  } else {
    // Neither present nor absent (a parent that cannot be searched, ...):
    // never carry on as if it were a usable folder.
    auto err = Error::FromErrno("stat " + acq->StoragePath, errno);
    return Wrapf(err, "failed to access acquisition folder: {}", err);
  }

  if (auto s = GetSystemInformation(*acq); !s) return std::unexpected(s.error());

  // The collector lists files and processes; without it the modules use the
  // device's own tools.
  if (auto collector = adb::GetCollector(adb, acq->TmpDir, acq->Cpu); collector) {
    acq->Collector = *collector;
  } else {
    log::Debugf("failed to upload collector: {}", collector.error());
  }

  if (auto writer = archive::NewEncryptedZipWriter(acq->UUID, key_folder); writer) {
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
  acq->StreamingMode = false;
  acq->store = NewFolderStore(acq->StoragePath);
  auto closer =
      log::EnableFileLog(log::Level::kDebug, platform::JoinPath(acq->StoragePath, "command.log"));
  if (!closer) return Wrapf(closer.error(), "failed to enable file logging: {}", closer.error());
  acq->closeLog = *closer;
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
  if (auto s = platform::WriteFile(path, info, 0644); !s) {
    return Wrapf(s.error(), "failed to write acquisition details to file: {}", s.error());
  }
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
  (void)acq.Adb->KillServer();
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
  auto buf = Puller->PullToBuffer(device_path);
  if (!buf) return Wrapf(buf.error(), "failed to pull APK {}: {}", Quote(device_path), buf.error());
  if (auto s = store->SaveString(entry, (*buf)->Bytes()); !s) {
    return Wrapf(s.error(), "failed to add APK {} to encrypted zip: {}", Quote(device_path),
                 s.error());
  }
  return {};
}

Status Acquisition::StreamBackupToZip(const std::string& arg, const std::string& entry) {
  if (auto s = validateStreamingMode(); !s) return s;
  if (arg.empty()) return Fail("backup argument cannot be empty");
  if (entry.empty()) return Fail("zip path cannot be empty");
  auto sink = store->Create(entry);
  if (!sink) return Wrapf(sink.error(), "failed to create zip entry for backup: {}", sink.error());
  if (auto s = Puller->BackupToWriter(arg, sink->get()); !s) {
    return Wrapf(s.error(), "failed to stream backup {} to zip: {}", Quote(arg), s.error());
  }
  return {};
}

Status Acquisition::StreamBugreportToZip(const std::string& entry) {
  if (auto s = validateStreamingMode(); !s) return s;
  if (entry.empty()) return Fail("zip path cannot be empty");
  auto sink = store->Create(entry);
  if (!sink) {
    return Wrapf(sink.error(), "failed to create zip entry for bugreport: {}", sink.error());
  }
  if (auto s = Puller->BugreportToWriter(sink->get()); !s) {
    return Wrapf(s.error(), "failed to stream bugreport to zip: {}", s.error());
  }
  return {};
}

}  // namespace kestrel::acquisition

namespace kestrel::acquisition {

Acquisition::Copied Acquisition::CopyFromDevice(const std::string& device_path,
                                                const std::string& name) {
  if (!Streaming()) {
    auto local = store->LocalPath(name);
    if (!local) return {"", std::unexpected(local.error())};
    auto out = Adb->Pull(device_path, *local);
    return {std::move(out.text), std::move(out.status)};
  }
  auto sink = store->Create(name);
  if (!sink) return {"", std::unexpected(sink.error())};
  Status s = Puller->PullToWriter(device_path, sink->get());
  if (s) s = (*sink)->Close();
  return {"", std::move(s)};
}

}  // namespace kestrel::acquisition
