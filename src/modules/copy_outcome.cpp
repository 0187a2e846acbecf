#include "modules/copy_outcome.h"

#include <cctype>

#include "adb/runner.h"
#include "log/logger.h"
#include "modules/output_names.h"
#include "platform/files.h"
#include "util/strings.h"

namespace kestrel::modules {
namespace {

// True when one line of `text` holds `pattern`, both compared in lower case;
// a pattern holding a line feed never matches.
bool ContainsNoCase(std::string_view text, std::string_view pattern) {
  std::string wanted = ToLower(pattern);
  for (const auto& line : Split(text, '\n')) {
    if (ToLower(line).find(wanted) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

void SayAppeared(std::string_view module, const std::string& device_path) {
  log::Infof(
      "{} appeared on the device after its folder was listed; {} copies it as it copies "
      "the listed files",
      Printable(device_path), module);
}

bool NoteCopyFacts(acquisition::Acquisition& acq, const std::string& module,
                   const std::string& device_path, const std::string& name, bool renamed,
                   const CopyResult& copied) {
  if (copied.link) {
    log::Infof("Not reading {}: it is a symbolic link to {} (recorded in run.json)",
               Printable(device_path), Printable(*copied.link));
    acq.NoteLink(module, device_path, *copied.link);
    return true;
  }
  if (copied.stored && (renamed || !copied.kept_as.empty())) {
    acq.NoteRenamed(module, device_path, copied.kept_as.empty() ? name : copied.kept_as);
  }
  return false;
}

void CopyTally::Add(const std::string& device_path, const CopyResult& copied) {
  if (copied || copied.link) {
    whole_ += copied.link ? 0 : 1;
    return;
  }
  if (copied.refused) return;
  ++failed_;
  if (copied.stored) ++partial_;
  if (first_.empty()) {
    first_ = fmt::format("{}: {}", Printable(device_path), NotCopiedReason(copied));
  }
}

void CopyTally::AddFailure(const std::string& what, const Error& e) {
  ++failed_;
  if (first_.empty()) first_ = fmt::format("{}: {}", what, e.message());
}

Status CopyTally::Outcome() const {
  if (failed_ == 0) return {};
  std::string text = fmt::format("{} of {} copies failed or were cut; the first: {}", failed_,
                                 failed_ + whole_, first_);
  if (whole_ + partial_ == 0) return std::unexpected(Error(std::move(text)));
  // Something arrived: the module is incomplete, as a cut command is.
  return std::unexpected(Error(std::move(text), adb::IncompleteError(0).code()));
}

std::string NotCopiedReason(const CopyResult& copied) {
  std::string why = copied.status ? std::string() : copied.status.error().message();
  if (!copied.stored) return why;
  return fmt::format("incomplete, {} bytes kept: {}", copied.bytes, why);
}

bool ReportCopy(acquisition::Acquisition& acq, CopyTally& tally, const CopyWords& words,
                const std::string& device_path, const std::string& name, bool renamed,
                const CopyResult& copied) {
  const bool streaming = acq.Streaming();
  tally.Add(device_path, copied);
  if (NoteCopyFacts(acq, words.module, device_path, name, renamed, copied)) return false;
  if (words.folder) {
    log::Debugf("From: {}", Printable(device_path));
    if (streaming) {
      log::Debugf("To encrypted archive as: {}", name);
    } else {
      log::Debugf("To: {}", platform::JoinPath(*words.folder, name));
    }
  }
  if (copied) {
    if (streaming && words.streamed_as) {
      log::Debugf("Streamed {} {} directly to encrypted archive as {}", words.file,
                  Printable(device_path), name);
    } else if (streaming) {
      log::Debugf("Streamed {} {} directly to encrypted archive", words.file,
                  Printable(device_path));
    }
    return true;
  }
  const Error& e = copied.status.error();
  if (copied.store_failed && !copied.stored && streaming) {
    log::Errorf("Failed to create zip entry for {} {}: {}\n",
                words.entry.empty() ? words.file : words.entry, Printable(device_path), e);
  } else if (words.denied_quietly && !copied.stored &&
             ContainsNoCase(e.message(), "Permission denied")) {
    // The file's words open the line: "Log file ... not copied".
    std::string lead = words.file;
    if (!lead.empty()) {
      lead[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(lead[0])));
    }
    log::Debugf("{} {} not copied: {}", lead, Printable(device_path), e);
  } else if (streaming) {
    log::Errorf("Failed to stream {} {}: {}\n", words.file, Printable(device_path), e);
  } else {
    log::Errorf("Failed to pull {} {}: {}\n", words.file, Printable(device_path), e);
  }
  acq.NoteNotCopied(words.module, device_path, NotCopiedReason(copied));
  return false;
}

}  // namespace kestrel::modules
