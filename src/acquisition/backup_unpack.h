// Unpacks an Android backup into the store as the file tree that analysis
// tools read: each tar member "apps/<package>/<domain>/<path>" becomes the
// file "<folder>/apps/<package>/<domain>/<path>" with the member's time,
// hashed and recorded like every output of the run.
//
// Every member name comes from the phone and is hostile: a name that is
// absolute, holds an empty, "." or ".." component, a backslash or a control
// byte, or that would place a file over a folder (or below a file) of an
// earlier member, is not unpacked, and neither is anything but a regular
// file or a folder (links are never followed or made). Each such member is
// named with its reason in the record. A second member of a name already
// unpacked is not unpacked either: the first stays.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "acquisition/run_record.h"
#include "acquisition/store.h"
#include "archive/android_backup.h"
#include "archive/tar_reader.h"
#include "util/io.h"

namespace kestrel::acquisition {

// Where member `name` goes below the unpack folder, or why it goes nowhere.
Result<std::string> BackupMemberPath(std::string_view name);

// Takes the bytes of a backup file as they come and unpacks its content
// into `store` below `folder` (empty: at the store's top), filling `record`. Never refuses a write:
// a damaged backup stops the unpacking (said in the record), never the copy that feeds it.
class BackupUnpacker : public Writer, private archive::TarHandler {
 public:
  BackupUnpacker(Store& store, std::string folder, BackupContent& record);
  ~BackupUnpacker() override;

  Status Write(std::string_view data) override;
  // After the last byte: closes what is open and completes the record.
  void Finish();

  // The listed members not unpacked are bounded; the rest are counted.
  static constexpr size_t kMostListed = 1000;
  // Distinct packages counted; members of further ones count as "(other)".
  static constexpr size_t kMostPackages = 10000;

 private:
  Result<Writer*> Begin(const archive::TarMember& m) override;
  Status End(const archive::TarMember& m) override;
  void Skip(const std::string& name, std::string reason);
  Status MakeFolders(const std::string& path, bool include_last);
  BackupPackage& PackageOf(std::string_view name);
  // The output name of `path`, below the unpack folder.
  std::string Below(const std::string& path) const;

  Store& store_;
  std::string folder_;
  BackupContent& record_;
  archive::TarReader tar_;
  archive::AndroidBackupReader reader_;
  bool stopped_ = false;
  bool finished_ = false;
  bool folder_made_ = false;
  std::unique_ptr<Output> out_;
  std::string out_name_;
  std::set<std::string> files_, folders_;
  std::map<std::string, size_t> package_index_;
};

}  // namespace kestrel::acquisition
