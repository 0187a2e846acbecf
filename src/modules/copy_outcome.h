// What became of the copies of a module, and how it is said: every listed
// file ends in one of three ways: copied whole; copied in part (what arrived
// is kept and the failure is said); or not copied at all, with no output
// left behind and the reason noted in the acquisition. A link is recorded
// with its target, never read; a file stored under a name other than its
// device path is recorded with both.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "acquisition/acquisition.h"

namespace kestrel::modules {

// The outcome of one copy, as the acquisition reports its own.
using CopyResult = acquisition::Acquisition::Copied;

// Says that `device_path`, which a walk of its folder found, appeared after
// the folder was listed (module `module` keeps it as it keeps a listed file).
void SayAppeared(std::string_view module, const std::string& device_path);

// What the run must know about one copy besides its success: a link is
// recorded with its target (and said), a stored name that differs from the
// device path is recorded with both. True when the file was a link.
bool NoteCopyFacts(acquisition::Acquisition& acq, const std::string& module,
                   const std::string& device_path, const std::string& name, bool renamed,
                   const CopyResult& copied);

// The copies of one module, counted for its result: a copy that was cut or
// failed (not the device's refusal of a file, nor a link) makes the module
// incomplete when something arrived, failed when nothing did.
class CopyTally {
 public:
  void Add(const std::string& device_path, const CopyResult& copied);
  // A failure that is no copy's (a listing cut short).
  void AddFailure(const std::string& what, const Error& e);
  // Success when nothing failed; otherwise one line with the count and the
  // first failure.
  Status Outcome() const;

 private:
  size_t whole_ = 0, partial_ = 0, failed_ = 0;
  std::string first_;
};

// The reason noted for a copy that failed: its failure, and for an output
// that holds part of the file, how much of it was kept.
std::string NotCopiedReason(const CopyResult& copied);

// How a module's log names its copies; the words differ a little from one
// module to the next.
struct CopyWords {
  std::string module;  // the module, as the run record names it
  std::string file;    // one of its files, in the log ("temp file")
  // The file in "Failed to create zip entry for ..."; `file` when empty.
  std::string entry = {};
  // When given, each copy (not a link) is said at DEBUG with where it came
  // from and went to: "From:" the device path, "To:" the output below this
  // folder (in a folder run) or its name in the archive.
  std::optional<std::string> folder = std::nullopt;
  // A file streamed whole into the archive is said with its output name.
  bool streamed_as = true;
  // A copy that kept nothing and that failed with "Permission denied" (in
  // any case) is said at DEBUG only, as the usual answer of a phone without
  // root, not as an error.
  bool denied_quietly = false;
};

// Counts the copy of `device_path` into output `name` in `tally`, notes its
// facts in the run (NoteCopyFacts; `renamed`: the name is not the device
// path as it stands), says its outcome in the words of the acquisition's
// store (a folder, or the encrypted archive) and notes a file that was not
// copied whole with its reason. True when the file was copied whole (a link
// is not).
bool ReportCopy(acquisition::Acquisition& acq, CopyTally& tally, const CopyWords& words,
                const std::string& device_path, const std::string& name, bool renamed,
                const CopyResult& copied);

}  // namespace kestrel::modules
