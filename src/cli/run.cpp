#include "cli/run.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>

#include "acquisition/acquisition.h"
#include "acquisition/case_export.h"
#include "acquisition/custody.h"
#include "acquisition/secure.h"
#include "adb/adb.h"
#include "adb/runner.h"
#include "cli/pair.h"
#include "console/escape.h"
#include "console/markup.h"
#include "console/prompt.h"
#include "log/logger.h"
#include "modules/module.h"
#include "platform/executable.h"
#include "platform/signals.h"
#include "platform/terminal.h"

namespace kestrel::cli {

void ListModules() {
  log::Info("List of modules:");
  for (const auto& module : modules::List()) log::Infof("- {}", module->Name());
}

namespace {

// The reason of a module's result, one line for the summary and the record.
std::string OneLine(const Error& e) {
  std::string text = e.message();
  if (auto nl = text.find('\n'); nl != std::string::npos) text = text.substr(0, nl) + " ...";
  return text;
}

// Names the module in progress in the runner's idle notice (none: empty).
void SetActivity(acquisition::Acquisition& acq, std::string name) {
  if (acq.Adb != nullptr) acq.Adb->runner->SetActivity(std::move(name));
}

}  // namespace

void RunModules(acquisition::Acquisition& acq,
                const std::vector<std::unique_ptr<modules::Module>>& list, const Options& options) {
  using acquisition::ModuleStatus;
  for (const auto& module : list) {
    acquisition::ModuleRun record{.name = module->Name()};
    record.started = record.finished = acquisition::Timestamp::Now();
    auto skip = [&](std::string reason) {
      record.status = ModuleStatus::kSkipped;
      record.reason = std::move(reason);
      acq.run.modules.push_back(record);
    };
    if (platform::Interrupted()) {
      skip(fmt::format("the run was interrupted ({})",
                       platform::SignalTag(platform::PendingInterrupt())));
      continue;
    }
    if (acq.store && acq.store->Broken()) {
      skip("the encrypted archive can no longer be written");
      continue;
    }
    if (!options.module.empty() && options.module != module->Name()) {
      skip(fmt::format("not selected (-m {})", options.module));
      continue;
    }
    SetActivity(acq, module->Name());
    // Only what this module stores counts as its bytes (not the log's growth).
    uint64_t mark = acq.store ? acq.store->ledger().Mark() : 0;
    Status result = module->InitStorage(acq.StoragePath);
    if (!result) {
      log::Infof("ERROR: failed to initialize storage for module {}: {}", module->Name(),
                 result.error());
    } else {
      result = module->Run(acq, options.fast);
      if (!result) {
        // Output cut short and results that could not be stored are lost
        // evidence: said at ERROR, not in passing.
        if (adb::IsIncomplete(result.error()) || acquisition::IsStorageFailure(result.error()) ||
            (acq.store && acq.store->Broken())) {
          log::Errorf("ERROR: failed to run module {}: {}", module->Name(), result.error());
        } else {
          log::Infof("ERROR: failed to run module {}: {}", module->Name(), result.error());
        }
      }
    }
    if (acq.store) {
      // What child processes wrote is hashed now, while it is fresh.
      acq.store->Settle();
      record.bytes = acq.store->ledger().BytesSince(mark);
    }
    record.finished = acquisition::Timestamp::Now();
    if (platform::PendingInterrupt() != 0) {
      record.status = ModuleStatus::kInterrupted;
      record.reason = result ? fmt::format("interrupted ({})",
                                           platform::SignalTag(platform::PendingInterrupt()))
                             : OneLine(result.error());
    } else if (result) {
      record.status = ModuleStatus::kCompleted;
      size_t refused = 0;
      for (const auto& r : acq.run.refused) refused += r.module == module->Name() ? 1 : 0;
      if (refused > 0) {
        record.reason = fmt::format("{} source{} refused by the phone (named in run.json)", refused,
                                    refused == 1 ? "" : "s");
      }
    } else {
      record.status =
          adb::IsIncomplete(result.error()) ? ModuleStatus::kIncomplete : ModuleStatus::kFailed;
      record.reason = OneLine(result.error());
    }
    acq.run.modules.push_back(std::move(record));
  }
  SetActivity(acq, "");
  if (acq.store && acq.store->Broken()) {
    log::Errorf(
        "ERROR: the encrypted archive can no longer be written ({}); the remaining modules were "
        "skipped and the archive is incomplete",
        *acq.store->Broken());
  }
}

namespace {

// `path` as one word of a shell command line that works from any folder:
// absolute, and quoted when it holds anything but plain characters.
std::string CommandWord(const std::string& path) {
  std::string word = path;
  if (!word.starts_with('/')) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (!ec) word = absolute.lexically_normal().string();
  }
  const bool plain = std::all_of(word.begin(), word.end(), [](unsigned char c) {
    return std::isalnum(c) || std::strchr("/._-+:@%", c) != nullptr;
  });
  return plain ? word : adb::shellQuote(word);
}

// The verifier beside this executable (a build, an unpacked install), or
// the one on PATH.
std::string VerifierCommand() {
  const std::string dir = GetExecutableDirectory();
  if (!dir.empty()) {
    const std::string beside = dir + "/kestrel-verify";
    if (::access(beside.c_str(), X_OK) == 0) return CommandWord(beside);
  }
  return "kestrel-verify";
}

// The end of the run, on the console: where the evidence is, what it holds,
// what failed, and how to check it.
void Summarize(const acquisition::Acquisition& acq) {
  using acquisition::ModuleStatus;
  const auto& ledger = acq.store->ledger();
  log::Info("Summary:");
  if (!acq.encryptedPath.empty()) {
    log::Infof("  Evidence: encrypted archive {}", acq.encryptedPath);
    if (!acq.encryptedSha256.empty()) {
      log::Infof("  SHA-256 of the archive: {} (also in {}.sha256)", acq.encryptedSha256,
                 acq.encryptedPath);
    } else {
      log::Info("  The archive could not be finished: it is incomplete");
    }
  } else {
    log::Infof("  Evidence: folder {}", acq.StoragePath);
  }
  log::Infof("  Stored: {} files, {} bytes", ledger.files(), ledger.bytes());
  size_t done = 0, failed = 0, skipped = 0;
  for (const auto& m : acq.run.modules) {
    if (m.status == ModuleStatus::kCompleted) {
      ++done;
    } else if (m.status == ModuleStatus::kSkipped) {
      ++skipped;
    } else {
      ++failed;
    }
  }
  log::Infof("  Modules: {} completed, {} failed or cut, {} skipped", done, failed, skipped);
  for (const auto& m : acq.run.modules) {
    if (m.status == ModuleStatus::kCompleted || m.status == ModuleStatus::kSkipped) continue;
    log::Infof("  - {} {}: {}", m.name, acquisition::StatusName(m.status),
               console::Escape(m.reason));
  }
  if (!acq.run.not_copied.empty()) {
    log::Infof("  Listed on the device but not copied: {} files (named in run.json)",
               acq.run.not_copied.size());
  }
  if (acq.run.interrupt_signal != 0) {
    log::Infof(
        "  The run was interrupted ({}): the acquisition holds what was collected until then",
        platform::SignalTag(acq.run.interrupt_signal));
  }
  if (!acq.checksumsSha256.empty()) {
    log::Infof("  Custody digest (SHA-256 of SHA256SUMS): {}", acq.checksumsSha256);
  } else {
    log::Info("  SHA256SUMS could not be written: there is no custody digest of the list");
  }
  if (!acq.encryptedPath.empty() && !acq.encryptedSha256.empty()) {
    std::string_view name = acq.encryptedPath;
    name.remove_prefix(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
    log::Infof("  Custody digest (SHA-256 of {}): {}", name, acq.encryptedSha256);
  }
  for (const auto& sig : acq.signatures) log::Infof("  Signature: {}", sig);
  if (!acq.encryptedPath.empty()) {
    log::Infof("  Verify: {} -i IDENTITY {}", VerifierCommand(), CommandWord(acq.encryptedPath));
  } else {
    log::Infof("  Verify: {} {}", VerifierCommand(), CommandWord(acq.StoragePath));
  }
}

// What a run ended at once by a second signal leaves behind.
std::string EndedAtOnce(const acquisition::Acquisition& acq) {
  std::string left;
  if (acq.Streaming()) {
    left = acq.encryptedSha256.empty()
               ? fmt::format("the encrypted archive {} could not be finished and is incomplete",
                             acq.encryptedPath)
               : fmt::format(
                     "the encrypted archive {} holds what was finished, closed and "
                     "readable, with its record, log and hash list",
                     acq.encryptedPath);
  } else {
    left = fmt::format("the folder {} holds what was collected, with its record, log and hash list",
                       acq.StoragePath);
    if (acquisition::SecureStorageAsked(acq)) {
      left += "; it was not encrypted (secure-storage.txt says so)";
    }
  }
  std::string phone =
      acq.Collector && !acq.collectorRemoved
          ? fmt::format("; the collector stays on the phone at {}", acq.Collector->ExePath)
          : "";
  return fmt::format(
      "kestrel: a second signal ({}) ended the run at once, without further commands to the "
      "phone; {}{}",
      platform::SignalTag(platform::PendingInterrupt()), left, phone);
}

}  // namespace

int RunAcquisition(RunContext& run, adb::ADB& adb, const Options& options) {
  acquisition::Signer* signer = run.signer.get();
  // From here on the first Ctrl+C (or SIGTERM) stops the device command in
  // progress and skips the remaining work; the acquisition is finished with
  // what has been collected. Installed before the acquisition exists, so
  // that a signal while it starts (its archive already open) is handled
  // like any other.
  platform::InstallInterruptHandlers();
  platform::EndAtOnceOnSecondSignal();
  auto created = run.key ? acquisition::NewIn(adb, options.output, *run.key)
                         : acquisition::New(adb, options.output);
  if (!created) {
    log::Debug(created.error());
    // What the run started goes before the program ends.
    acquisition::AbandonStart(adb);
    log::FatalExc("Impossible to initialise the acquisition", created.error());
  }
  acquisition::Acquisition& acq = **created;
  acq.answers = run.answers;
  acq.run.case_fields = {options.case_id, options.examiner, options.evidence_id, options.notes};
  acq.run.options = GivenOptions(options);
  acq.run.transport =
      Transport(options, adb.Selected().serial.empty() ? adb.Serial : adb.Selected().serial);
  log::Infof("Started new acquisition in {}", acq.StoragePath);
  if (signer != nullptr) {
    log::Infof("SHA256SUMS will be signed with the key {}", signer->public_key());
  }
  const auto& id = acq.run.device;
  if (id.manufacturer.empty() && id.model.empty() && id.android_version.empty()) {
    log::Infof("Device: serial {}; its model and Android version could not be read",
               console::Escape(id.serial.empty() ? acq.run.adb_serial : id.serial));
  } else {
    log::Infof("Device: {} {} (serial {}), Android {}", console::Escape(id.manufacturer),
               console::Escape(id.model),
               console::Escape(id.serial.empty() ? acq.run.adb_serial : id.serial),
               console::Escape(id.android_version));
  }
  for (const auto& note : id.notes) {
    log::Warning("WARNING: device identity: " + console::Escape(note));
  }

  RunModules(acq, modules::List(), options);
  int interrupt = platform::PendingInterrupt();
  acq.run.interrupt_signal = interrupt;
  if (interrupt != 0) {
    log::Warning(fmt::format(
        "Acquisition interrupted: {} received; the remaining modules were skipped and the "
        "acquisition is finished with what has been collected",
        platform::SignalName(interrupt)));
  }
  platform::BeginFinishing();

  // A second signal ends the run at once: no command reaches the phone any
  // more, and what the run holds is written out (record, log, hash list, the
  // archive's end) in milliseconds. Said in the log while it is open.
  bool told_ending = false;
  auto tell_ending = [&] {
    if (told_ending || !platform::EndingAtOnce()) return;
    told_ending = true;
    log::Warning(fmt::format(
        "WARNING: a second signal ({}) ends the run at once: no further command reaches the "
        "phone, and what the acquisition holds is stored now",
        platform::SignalTag(platform::PendingInterrupt())));
  };

  // Every finishing step runs whatever failed before it.
  if (acq.Streaming()) log::Info("Finalizing encrypted acquisition...");
  tell_ending();
  if (!platform::EndingAtOnce()) acquisition::ReleaseDevice(acq);
  for (const auto& answer : acq.answers.Recorded()) {
    acq.run.answers.push_back({answer.question, answer.answer, answer.source});
  }
  if (auto s = acquisition::StoreInfo(acq); !s) {
    log::ErrorExc("Failed to store the acquisition details", s.error());
  }
  if (auto s = acquisition::StoreRunRecord(acq); !s) {
    log::ErrorExc("Failed to store the run record", s.error());
  }
  // Describes every file stored so far; the log and the hash list follow.
  if (auto s = acquisition::StoreCaseExport(acq); !s) {
    log::ErrorExc("Failed to store the CASE/UCO export", s.error());
  }
  // The log is complete before the hash list covers it; what follows
  // reaches the console only.
  tell_ending();
  acquisition::CloseLog(acq);
  if (auto s = acquisition::HashFiles(acq); !s) {
    log::ErrorExc("Failed to generate list of file hashes", s.error());
  }
  // SHA256SUMS, and its signature, are the last files of the run.
  if (auto s = acquisition::WriteCustody(acq, signer); !s) {
    log::ErrorExc("Failed to write SHA256SUMS", s.error());
  }
  if (acq.Streaming()) {
    (void)acquisition::FinishArchive(acq);
  } else if (platform::EndingAtOnce()) {
    // Packing the folder takes minutes: not when asked to end at once.
    if (acquisition::SecureStorageAsked(acq)) {
      acquisition::RecordUnencrypted(acq, "A second signal ended the run before secure storage.");
    }
  } else if (auto s = acquisition::StoreSecurely(acq); !s) {
    log::ErrorExc("Something failed while encrypting the acquisition", s.error());
    log::Warning(
        "WARNING: The secure storage of the acquisition folder failed! The data is "
        "unencrypted!");
    // Unless the folder is gone already (the encrypted file was written).
    if (acq.encryptedPath.empty()) {
      acquisition::RecordUnencrypted(acq, fmt::format("It failed: {}", s.error().message()));
    }
  }
  // The encrypted file is signed as a whole, beside it; a packed folder's
  // SHA256SUMS.sig is inside it now.
  if (!acq.Streaming() && !acq.encryptedPath.empty()) acq.signatures.clear();
  if (signer != nullptr && !acq.encryptedPath.empty() && !acq.encryptedSha256.empty()) {
    if (auto s = acquisition::SignBeside(acq, *signer, acq.encryptedPath); !s) {
      log::ErrorExc("Failed to sign the encrypted archive", s.error());
    }
  }
  if (signer != nullptr) signer->Stop();

  // The device shell session ends before the adb server may be stopped.
  adb.runner->Close();
  acquisition::Complete(acq);
  log::Info("Acquisition completed.");
  Summarize(acq);

  // The collection is over: at the final prompt Ctrl+C ends the program at
  // once, with the run's real status.
  int status = interrupt != 0 ? 128 + interrupt : 0;
  if (platform::EndingAtOnce()) status = 128 + platform::PendingInterrupt();
  platform::ExitOnSignal(status);
  if (platform::EndingAtOnce()) {
    log::Warning(EndedAtOnce(acq));
    platform::EndedAtOnce();
    return status;
  }
  console::Print("Press {{Enter}}::bold|green to finish ...\n");
  console::WaitForEnter();
  return status;
}

}  // namespace kestrel::cli
