#include "acquisition/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "archive/entry_name.h"
#include "platform/files.h"
#include "util/strings.h"

namespace kestrel::acquisition {

Status Store::SaveString(const std::string& name, std::string_view text) {
  auto out = Create(name);
  if (!out) return std::unexpected(out.error());
  if (auto s = (*out)->Write(text); !s) return s;
  return (*out)->Close();
}

void Ledger::Add(const std::string& name, bool tree) {
  if (!Has(name)) entries_.emplace_back(name, tree);
}

std::vector<std::string> Ledger::names() const {
  std::vector<std::string> names;
  for (const auto& e : entries_) names.push_back(e.first);
  return names;
}

bool Ledger::Has(const std::string& name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const auto& e) { return e.first == name; });
}

bool Ledger::IsTree(const std::string& name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const auto& e) { return e.first == name && e.second; });
}

Status RemoveRecorded(const std::string& folder, const Ledger& ledger) {
  Status first;
  auto note = [&](Status s) {
    if (!s && first) first = s;
  };
  std::vector<std::string> folders;
  for (const auto& name : ledger.names()) {
    std::string path = platform::JoinPath(folder, name);
    auto st = platform::Lstat(path);
    if (!st) {
      if (!st.error().IsNotFound()) note(std::unexpected(st.error()));
      continue;
    }
    if (S_ISDIR(st->st_mode) && ledger.IsTree(name)) {
      note(platform::RemoveAll(path));
    } else if (S_ISDIR(st->st_mode)) {
      folders.push_back(path);
    } else if (auto gone = platform::Remove(path); !gone && !gone.error().IsNotFound()) {
      note(gone);
    }
  }
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    // A folder that holds what this run did not make is kept.
    if (auto gone = platform::RemoveDir(*it); !gone) {
      auto code = gone.error().code();
      if (code != std::errc::directory_not_empty && code != std::errc::file_exists &&
          !gone.error().IsNotFound()) {
        note(gone);
      }
    }
  }
  return first;
}

bool IsStorageFailure(const Error& e) {
  const auto& c = e.code();
  return c == std::errc::no_space_on_device || c == std::errc::io_error ||
         c == std::errc::read_only_file_system || c == std::errc::file_too_large ||
         c == std::error_code(EDQUOT, std::generic_category());
}

namespace {

// Removes an earlier entry at `path` that is not a folder: the new output
// must be a file of its own, never the target of a link.
Status ClearEarlier(const std::string& path) {
  auto st = platform::Lstat(path);
  if (!st || S_ISDIR(st->st_mode)) return {};
  if (auto gone = platform::Remove(path); !gone && !gone.error().IsNotFound()) return gone;
  return {};
}

class FileOutput : public Output {
 public:
  explicit FileOutput(platform::File file) : file_(std::move(file)) {}
  Status Write(std::string_view data) override {
    if (auto s = file_.Write(data); !s) {
      return Wrapf(s.error(), "failed to write content to file {}: {}", Quote(file_.path()),
                   s.error());
    }
    return {};
  }
  Status Close() override {
    if (closed_) return {};
    closed_ = true;
    if (auto s = file_.Sync(); !s) {
      return Wrapf(s.error(), "failed to sync file {}: {}", Quote(file_.path()), s.error());
    }
    (void)file_.Close();
    return {};
  }

 private:
  platform::File file_;
  bool closed_ = false;
};

class FolderStore : public Store {
 public:
  FolderStore(std::string folder, Ledger* ledger) : folder_(std::move(folder)), ledger_(ledger) {}
  bool Streaming() const override { return false; }

  Result<std::unique_ptr<Output>> Create(const std::string& name) override {
    auto path = LocalPath(name);
    if (!path) return std::unexpected(path.error());
    auto f = platform::File::Open(*path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (!f) return Wrapf(f.error(), "failed to create file {}: {}", Quote(*path), f.error());
    return std::make_unique<FileOutput>(std::move(*f));
  }

  Status MakeFolder(const std::string& name) override {
    auto path = LocalPath(name);
    if (!path) return std::unexpected(path.error());
    auto st = platform::Lstat(*path);
    if (st && S_ISDIR(st->st_mode)) return {};
    if (auto s = platform::MakeDir(*path, 0755); !s) return s;
    if (!st && ledger_ != nullptr) ledger_->Add(name);
    return {};
  }

  // The path is free when this returns: an earlier entry that is not a
  // folder was removed.
  Result<std::string> LocalPath(const std::string& name) const override {
    if (auto s = archive::validateZipEntryName(name); !s) return std::unexpected(s.error());
    std::string path = platform::JoinPath(folder_, name);
    auto before = platform::Lstat(path);
    if (auto s = ClearEarlier(path); !s) return std::unexpected(s.error());
    // A folder that was there before is not this run's to remove.
    if (ledger_ != nullptr && !(before && S_ISDIR(before->st_mode))) ledger_->Add(name, true);
    return path;
  }

 private:
  std::string folder_;
  Ledger* ledger_;
};

class EntryOutput : public Output {
 public:
  EntryOutput(Writer* entry, ArchiveStore* store) : entry_(entry), store_(store) {}
  Status Write(std::string_view data) override {
    if (const Error* broken = store_->Broken()) {
      return Wrapf(*broken, "failed to copy data to zip file: {}", *broken);
    }
    if (auto s = entry_->Write(data); !s) {
      store_->MarkBroken(s.error());
      return Wrapf(s.error(), "failed to copy data to zip file: {}", s.error());
    }
    return {};
  }
  // The archive finishes an entry when the next one starts.
  Status Close() override { return {}; }

 private:
  Writer* entry_;
  ArchiveStore* store_;
};

}  // namespace

std::unique_ptr<Store> NewFolderStore(std::string folder, Ledger* ledger) {
  return std::make_unique<FolderStore>(std::move(folder), ledger);
}

Result<std::unique_ptr<Output>> ArchiveStore::Create(const std::string& name) {
  if (broken_) return Wrapf(*broken_, "failed to create file in zip: {}", *broken_);
  // A refused name fails only its entry; any other failure here is the
  // archive's own.
  if (auto s = archive::validateZipEntryName(name); !s) {
    return Wrapf(s.error(), "failed to create file in zip: {}", s.error());
  }
  auto entry = writer_->CreateFile(name);
  if (!entry) {
    if (!writer_->IsClosed()) MarkBroken(entry.error());
    return Wrapf(entry.error(), "failed to create file in zip: {}", entry.error());
  }
  return std::make_unique<EntryOutput>(*entry, this);
}

Status ArchiveStore::MakeFolder(const std::string& name) {
  return archive::validateZipEntryName(name);
}

}  // namespace kestrel::acquisition
