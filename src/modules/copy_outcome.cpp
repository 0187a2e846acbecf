#include "modules/copy_outcome.h"

#include "adb/runner.h"
#include "log/logger.h"
#include "modules/output_names.h"
#include "util/strings.h"

namespace kestrel::modules {

bool ContainsNoCase(std::string_view text, std::string_view pattern) {
  std::string wanted = ToLower(pattern);
  for (const auto& line : Split(text, '\n')) {
    if (ToLower(line).find(wanted) != std::string::npos) return true;
  }
  return false;
}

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

}  // namespace kestrel::modules
