#include "acquisition/store.h"

#include <fcntl.h>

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

namespace {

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
  explicit FolderStore(std::string folder) : folder_(std::move(folder)) {}
  bool Streaming() const override { return false; }

  Result<std::unique_ptr<Output>> Create(const std::string& name) override {
    auto path = LocalPath(name);
    if (!path) return std::unexpected(path.error());
    auto f = platform::File::Open(*path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (!f) return Wrapf(f.error(), "failed to create file {}: {}", Quote(*path), f.error());
    return std::make_unique<FileOutput>(std::move(*f));
  }

  Status MakeFolder(const std::string& name) override {
    auto path = LocalPath(name);
    if (!path) return std::unexpected(path.error());
    if (auto st = platform::Lstat(*path); st && S_ISDIR(st->st_mode)) return {};
    return platform::MakeDir(*path, 0755);
  }

  Result<std::string> LocalPath(const std::string& name) const override {
    if (auto s = archive::validateZipEntryName(name); !s) return std::unexpected(s.error());
    return platform::JoinPath(folder_, name);
  }

 private:
  std::string folder_;
};

class EntryOutput : public Output {
 public:
  explicit EntryOutput(Writer* entry) : entry_(entry) {}
  Status Write(std::string_view data) override {
    if (auto s = entry_->Write(data); !s) {
      return Wrapf(s.error(), "failed to copy data to zip file: {}", s.error());
    }
    return {};
  }
  // The archive finishes an entry when the next one starts.
  Status Close() override { return {}; }

 private:
  Writer* entry_;
};

}  // namespace

std::unique_ptr<Store> NewFolderStore(std::string folder) {
  return std::make_unique<FolderStore>(std::move(folder));
}

Result<std::unique_ptr<Output>> ArchiveStore::Create(const std::string& name) {
  auto entry = writer_->CreateFile(name);
  if (!entry) return Wrapf(entry.error(), "failed to create file in zip: {}", entry.error());
  return std::make_unique<EntryOutput>(*entry);
}

Status ArchiveStore::MakeFolder(const std::string& name) {
  return archive::validateZipEntryName(name);
}

}  // namespace kestrel::acquisition
