// A backup file from the phone, which may be anything: the reader, the tar
// reader behind it and the unpacker into a folder must neither crash nor
// write outside the folder, and every file they write is in the ledger.
// Alternate inputs are read as the zlib body of a compressed backup.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "acquisition/backup_unpack.h"

using namespace kestrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A folder of this process's own, in memory where possible (the store
  // syncs every file it writes), removed when the process ends.
  struct Folder {
    std::string path = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/kestrel-fuzz-ab-XXXXXX"
                                                                 : "/tmp/kestrel-fuzz-ab-XXXXXX";
    Folder() {
      if (mkdtemp(path.data()) == nullptr) __builtin_trap();
    }
    ~Folder() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Folder folder;
  const std::string& root = folder.path;
  std::error_code ec;
  std::filesystem::remove_all(root + "/out", ec);
  std::filesystem::create_directory(root + "/out");
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto store = acquisition::NewFolderStore(root + "/out");
  acquisition::BackupContent record;
  {
    acquisition::BackupUnpacker unpack(*store, "backup", record);
    size_t at = 0, piece = size % 11 + 1;
    while (at < input.size()) {
      size_t n = std::min(piece, input.size() - at);
      if (!unpack.Write(input.substr(at, n))) __builtin_trap();
      at += n;
      piece = piece * 7 % 1021 + 1;
    }
    unpack.Finish();
  }
  // Nothing outside out/backup, and every file written is recorded.
  for (auto& e : std::filesystem::recursive_directory_iterator(root + "/out", ec)) {
    std::string rel = e.path().string().substr(root.size() + 5);
    if (rel != "backup" && !rel.starts_with("backup/")) __builtin_trap();
    if (e.is_symlink()) __builtin_trap();
    if (e.is_regular_file() && !store->ledger().Has(rel)) __builtin_trap();
  }
  if (record.entries > store->ledger().files()) __builtin_trap();
  return 0;
}
