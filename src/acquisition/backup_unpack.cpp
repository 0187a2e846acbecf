/*
 * Unpacks an Android backup into single files of the store while its bytes are still arriving.
 * Bytes given to Write pass through reader_ into tar_, which calls back Begin and End for the
 * members; Begin opens an output and End closes and counts it. A member that cannot be unpacked is
 * listed with its reason in the shared record, and the rest go on. Finish must run after the last
 * byte to settle the record, and the destructor calls it if nobody did.
 */
#include "acquisition/backup_unpack.h"

#include "log/logger.h"
#include "util/strings.h"

namespace kestrel::acquisition {

// Refuses a bad name instead of repairing it, so an accepted path is the member's name unchanged
// and stays below the unpack folder.
Result<std::string> BackupMemberPath(std::string_view name) {
  if (name.empty()) return Fail("an empty name");
  if (name.size() > 4096) return Fail("a name longer than 4096 bytes");
  // Unsigned, so that UTF-8 bytes from 0x80 up pass; as negative chars they would count as below
  // 0x20.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return Fail("a name that holds a control byte");
    if (c == '\\') return Fail("a name that holds a backslash");
  }
  if (name.front() == '/') return Fail("an absolute name");
  for (const auto& part : Split(name, '/')) {
    if (part.empty() || part == "." || part == "..") {
      return Fail("a name with an empty, \".\" or \"..\" component");
    }
    if (part.size() > 255) return Fail("a name component longer than 255 bytes");
  }
  return std::string(name);
}

// The record is filled in through a reference up to the destructor, so it must outlive the
// unpacker.
BackupUnpacker::BackupUnpacker(Store& store, std::string folder, BackupContent& record)
    : store_(store), folder_(std::move(folder)), record_(record), tar_(*this), reader_(&tar_) {}

BackupUnpacker::~BackupUnpacker() { Finish(); }

std::string BackupUnpacker::Below(const std::string& path) const {
  return folder_.empty() ? path : folder_ + "/" + path;
}

// Reports success even when unpacking failed: the first error goes into the record and later bytes
// are dropped.
Status BackupUnpacker::Write(std::string_view data) {
  if (stopped_ || finished_) return {};
  if (auto s = reader_.Write(data); !s) {
    stopped_ = true;
    if (record_.problem.empty()) record_.problem = s.error().message();
  }
  return {};
}

void BackupUnpacker::Skip(const std::string& name, std::string reason) {
  // Beyond the cap members are only counted, which bounds the record however many the backup
  // holds.
  if (record_.not_unpacked.size() < kMostListed) {
    record_.not_unpacked.push_back({name, std::move(reason)});
  } else {
    ++record_.not_unpacked_unlisted;
  }
}

// "apps/org.example/f/x" counts under "org.example", "shared/0/x" under "shared", and "apps/x",
// with only two parts, under "apps". Once kMostPackages keys exist, new ones share "(other)". The
// reference holds only until the next call, which may grow the vector.
BackupPackage& BackupUnpacker::PackageOf(std::string_view name) {
  auto parts = Split(name, '/');
  std::string key = parts.empty() ? std::string(name) : parts[0];
  if (parts.size() >= 3 && parts[0] == "apps") key = parts[1];
  auto it = package_index_.find(key);
  if (it == package_index_.end()) {
    if (package_index_.size() >= kMostPackages) key = "(other)";
    it = package_index_.find(key);
    if (it == package_index_.end()) {
      it = package_index_.emplace(key, record_.packages.size()).first;
      record_.packages.push_back({key, 0, 0});
    }
  }
  return record_.packages[it->second];
}

// Makes the folders that lead to `path` (and `path` itself when
// `include_last`), below the unpack folder.
Status BackupUnpacker::MakeFolders(const std::string& path, bool include_last) {
  if (!folder_made_) {
    if (!folder_.empty()) {
      if (auto s = store_.MakeFolder(folder_); !s) return s;
    }
    folder_made_ = true;
  }
  auto parts = Split(path, '/');
  std::string at;
  for (size_t i = 0; i < parts.size(); ++i) {
    // For "a/b/c" without the last part this makes "a" and "a/b".
    if (i + 1 == parts.size() && !include_last) break;
    at += (at.empty() ? "" : "/") + parts[i];
    if (folders_.contains(at)) continue;
    if (auto s = store_.MakeFolder(Below(at)); !s) return s;
    folders_.insert(at);
  }
  return {};
}

Result<Writer*> BackupUnpacker::Begin(const archive::TarMember& m) {
  std::string name = m.name;
  // A folder member may end in '/'.
  if (m.type == '5') {
    while (name.size() > 1 && name.back() == '/') name.pop_back();
  }
  auto path = BackupMemberPath(name);
  if (!path) {
    Skip(m.name, path.error().message());
    return nullptr;
  }
  if (!m.regular() && m.type != '5') {
    Skip(m.name, m.Describe() + ": only files and folders are unpacked");
    return nullptr;
  }
  // A file over a folder or below a file of an earlier member would need
  // one of them replaced.
  std::string above;
  // Tests each parent but not the path itself: for "a/b/c" that is "a" and "a/b".
  for (const auto& part : Split(*path, '/')) {
    if (files_.contains(above)) {
      Skip(m.name, fmt::format("below the file {} of an earlier member", Quote(above)));
      return nullptr;
    }
    above += (above.empty() ? "" : "/") + part;
  }
  if (m.type == '5') {
    if (files_.contains(*path)) {
      Skip(m.name, "a folder of the name of an earlier file");
      return nullptr;
    }
    if (auto s = MakeFolders(*path, true); !s) Skip(m.name, s.error().message());
    return nullptr;
  }
  if (files_.contains(*path)) {
    Skip(m.name, "a second member of this name: the first is kept");
    return nullptr;
  }
  if (folders_.contains(*path)) {
    Skip(m.name, "a file of the name of an earlier folder");
    return nullptr;
  }
  if (auto s = MakeFolders(*path, false); !s) {
    Skip(m.name, s.error().message());
    return nullptr;
  }
  std::string out_name = Below(*path);
  const std::optional<ModTime> when = MemberTime(m);
  Result<std::unique_ptr<Output>> out =
      when ? store_.CreateDated(out_name, *when) : store_.Create(out_name);
  if (!out) {
    // Only a broken store is an error for the caller; any other failure costs just this member.
    if (store_.Broken()) return std::unexpected(out.error());
    Skip(m.name, out.error().message());
    return nullptr;
  }
  // Noted only after the output exists, so a later member of the same name may still succeed.
  files_.insert(*path);
  out_ = std::move(*out);
  out_name_ = m.name;
  return out_.get();
}

Status BackupUnpacker::End(const archive::TarMember& m) {
  // Begin opened no output for this member, so it is not counted.
  if (!out_) return {};
  Status closed = out_->Close();
  out_.reset();
  BackupPackage& p = PackageOf(m.name);
  ++p.entries;
  p.bytes += m.size;
  ++record_.entries;
  record_.bytes += m.size;
  if (!closed) {
    Skip(m.name, closed.error().message());
    if (store_.Broken()) return closed;
  }
  return {};
}

void BackupUnpacker::Finish() {
  if (finished_) return;
  finished_ = true;
  if (const auto& h = reader_.header()) {
    record_.header_read = true;
    record_.version = h->version;
    record_.compressed = h->compressed;
    record_.encryption = h->encryption;
    if (h->encrypted()) {
      // Replaces any earlier problem, since encryption explains it.
      record_.problem = fmt::format(
          "the backup is encrypted ({}); without its password it is stored as {}, not unpacked",
          h->encryption, record_.file);
      return;
    }
  }
  // After a failed Write the reader is not finished, as its error is already recorded.
  Status read = stopped_ ? Status() : reader_.Finish();
  if (!read && record_.problem.empty()) record_.problem = read.error().message();
  Status tar = reader_.header() ? tar_.Finish() : Status();
  if (const archive::TarMember* open = tar_.open_member(); open && out_) {
    // What arrived of a cut member is kept and counted, and said.
    uint64_t got = tar_.open_received();
    (void)out_->Close();
    out_.reset();
    BackupPackage& p = PackageOf(open->name);
    ++p.entries;
    // Counts what arrived, not the declared size: 400 of 1000 bytes add 400.
    p.bytes += got;
    ++record_.entries;
    record_.bytes += got;
    Skip(open->name, fmt::format("cut: {} of {} bytes arrived and are kept", got, open->size));
  }
  if (!tar && record_.problem.empty() && reader_.header()) {
    record_.problem = tar.error().message();
  }
  if (folder_made_) record_.folder = folder_.empty() ? "." : folder_;
}

}  // namespace kestrel::acquisition
