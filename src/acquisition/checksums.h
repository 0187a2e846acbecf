// SHA256SUMS: the run's list of what it created, in the text that
// `sha256sum` writes, so that `sha256sum -c SHA256SUMS` in the acquisition
// folder (or in an extracted archive) checks every file without kestrel.
// One line per file of the ledger, in the order the files were made; never
// the list itself, nor its signature, nor a file that was in the folder
// before the run.
//
// The journal, SHA256SUMS.journal, holds the same lines while the run goes
// on: a line is added as each file is finished, so a run that dies (SIGKILL,
// a crash) leaves a list that `sha256sum -c` checks. Each line is one write,
// which survives the end of the process; the journal is flushed to the disk
// at most about once a second, so a power cut loses at most the lines of
// the last second. A finished run removes it once SHA256SUMS is on disk.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "acquisition/store.h"
#include "platform/files.h"
#include "util/error.h"

namespace kestrel::acquisition {

inline constexpr std::string_view kChecksumsName = "SHA256SUMS";
inline constexpr std::string_view kSignatureName = "SHA256SUMS.sig";
inline constexpr std::string_view kJournalName = "SHA256SUMS.journal";

// One line as `sha256sum` writes it: "<hex>  <name>\n". A name holding a
// backslash, a line feed or a carriage return is escaped (\\, \n, \r) and
// the line then begins with a backslash.
std::string ChecksumLine(std::string_view name, std::string_view sha256);

// The lines of every live file of `ledger` with a known digest, in ledger
// order, leaving out the checksum files themselves.
std::string ChecksumText(const Ledger& ledger);

// The journal of a folder run. Appends are best effort: a failure is said
// once and the run goes on (the hash list at the end does not depend on it).
class Journal {
 public:
  // Creates `folder`/SHA256SUMS.journal (exclusively: an existing one is an
  // earlier run's).
  static Result<std::unique_ptr<Journal>> Create(const std::string& folder);

  // Adds the line of a finished file.
  void Append(std::string_view name, std::string_view sha256);
  // Replaces the whole journal with `text` (a file was removed or written
  // anew), written under another name and renamed over it.
  void Rewrite(std::string_view text);
  // Removes the journal (SHA256SUMS is complete and on disk).
  Status Remove();
  const std::string& path() const { return path_; }

 private:
  Journal(platform::File file, std::string folder, std::string path)
      : file_(std::move(file)), folder_(std::move(folder)), path_(std::move(path)) {}
  void Failed(const Error& e);
  void SyncNowAndThen();

  platform::File file_;
  std::string folder_;
  std::string path_;
  std::chrono::steady_clock::time_point synced_{};
  bool failed_ = false;
};

}  // namespace kestrel::acquisition
