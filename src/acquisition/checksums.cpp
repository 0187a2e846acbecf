#include "acquisition/checksums.h"

#include <fcntl.h>

#include "log/logger.h"

namespace kestrel::acquisition {

std::string ChecksumLine(std::string_view name, std::string_view sha256) {
  bool escape = name.find_first_of("\\\n\r") != std::string_view::npos;
  std::string line;
  line.reserve(sha256.size() + name.size() + 4);
  if (escape) line += '\\';
  line += sha256;
  line += "  ";
  for (char c : name) {
    if (!escape) {
      line += c;
    } else if (c == '\\') {
      line += "\\\\";
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line += c;
    }
  }
  line += '\n';
  return line;
}

std::string ChecksumText(const Ledger& ledger) {
  std::string text;
  for (const auto& e : ledger.entries()) {
    if (e.gone || e.folder || e.checksums || e.sha256.empty()) continue;
    text += ChecksumLine(e.name, e.sha256);
  }
  return text;
}

Result<std::unique_ptr<Journal>> Journal::Create(const std::string& folder) {
  std::string path = platform::JoinPath(folder, kJournalName);
  auto f = platform::File::Open(
      path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (!f) return std::unexpected(f.error());
  // The journal exists on disk before the first result does.
  (void)f->Sync();
  return std::unique_ptr<Journal>(new Journal(std::move(*f), folder, std::move(path)));
}

void Journal::Failed(const Error& e) {
  if (failed_) return;
  failed_ = true;
  log::Errorf("ERROR: failed to write the journal of file hashes {}: {}", path_, e);
}

void Journal::SyncNowAndThen() {
  // A flush per file would cost milliseconds for each of thousands of small
  // files; once a second bounds what a power cut can take.
  auto now = std::chrono::steady_clock::now();
  if (now - synced_ < std::chrono::seconds(1)) return;
  synced_ = now;
  if (auto s = file_.DataSync(); !s) Failed(s.error());
}

void Journal::Append(std::string_view name, std::string_view sha256) {
  if (file_.fd() < 0) return;
  // One write per line: what was written stays when the process dies.
  if (auto s = file_.Write(ChecksumLine(name, sha256)); !s) {
    Failed(s.error());
    return;
  }
  SyncNowAndThen();
}

void Journal::Rewrite(std::string_view text) {
  if (file_.fd() < 0) return;
  std::string next = path_ + ".next";
  (void)platform::Remove(next);
  auto f = platform::File::Open(
      next, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (!f) {
    Failed(f.error());
    return;
  }
  Status s = f->Write(text);
  if (s) s = f->DataSync();
  if (s) s = platform::Rename(next, path_);
  if (!s) {
    Failed(s.error());
    (void)platform::Remove(next);
    return;
  }
  (void)f->Close();
  auto reopened = platform::File::Open(path_, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (!reopened) {
    Failed(reopened.error());
    (void)file_.Close();
    return;
  }
  file_ = std::move(*reopened);
}

Status Journal::Remove() {
  (void)file_.Close();
  if (auto gone = platform::Remove(path_); !gone && !gone.error().IsNotFound()) return gone;
  return {};
}

}  // namespace kestrel::acquisition
