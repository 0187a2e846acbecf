// What several fuzz targets share: a check that stops the run, a UTF-8 test
// written against the decoder the code uses, and a scratch folder of this
// process's own for the targets that store results.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "util/utf8.h"

namespace kestrel::fuzz {

// Stops the run (the fuzzer reports it) when `ok` is false.
inline void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Whether `s` is valid UTF-8 as the project decodes it.
inline bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t rune;
    size_t n = DecodeUtf8(s, i, rune);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Removes `path` and everything below it. Results are made read-only on the
// way; the owner gets back the right to remove them.
inline void RemoveAll(const std::string& path) {
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(path, ec)) {
    std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path, ec);
}

// A folder of this process's own, holding the acquisition folder "acq" and
// nothing else; removed when the process ends. In memory where possible:
// the store syncs every result to disk.
inline const std::string& ScratchBase() {
  struct Folder {
    std::string path;
    Folder()
        : path((std::filesystem::is_directory("/dev/shm")
                    ? std::filesystem::path("/dev/shm")
                    : std::filesystem::temp_directory_path()) /
               "kestrel-fuzz-XXXXXX") {
      if (mkdtemp(path.data()) == nullptr) __builtin_trap();
    }
    ~Folder() { RemoveAll(path); }
  };
  static const Folder base;
  return base.path;
}

// How many entries `folder` holds.
inline size_t EntriesIn(const std::string& folder) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    (void)e;
    ++n;
  }
  return n;
}

}  // namespace kestrel::fuzz
