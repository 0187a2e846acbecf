// The parts that the copy code of this folder shares between its files, and
// no module uses: one file copied alone with a status line, the member names
// of the device's tar, the walk of whole folders that a tar stream carries,
// and one tar stream for a batch of files. Only single_copy.cpp,
// tar_stream.cpp and folder_walk.cpp include it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "acquisition/acquisition.h"
#include "modules/folder_walk.h"
#include "modules/single_copy.h"
#include "modules/tar_stream.h"

namespace kestrel::console {
class Progress;
}

namespace kestrel::modules::detail {

// CopyDeviceFile, with the bytes counted into `progress` when given.
CopyResult CopyAlone(acquisition::Acquisition& acq, const std::string& device_path,
                     const std::string& name, const std::optional<acquisition::ModTime>& modified,
                     console::Progress* progress);

// The member name a device's tar gives `path`: leading slashes removed.
inline std::string MemberName(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return std::string(path);
}

// A device path without its trailing slashes ("/" stays).
inline std::string NoTrailingSlash(std::string path) {
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  return path;
}

// A walk of whole folders by the device's tar: the member names below which
// its members lie (a folder's name with its slash, or a file's own name),
// with the folder each belongs to (none for a file), and every path that the
// folders' listings named (without a trailing slash).
struct Walk {
  const acquisition::Acquisition* acq = nullptr;
  std::vector<std::pair<std::string, const FolderToCopy*>> roots;
  std::unordered_set<std::string> listed;

  // The root that member `name` lies in, or null.
  const std::pair<std::string, const FolderToCopy*>* RootOf(std::string_view name) const {
    for (const auto& root : roots) {
      const std::string& r = root.first;
      if (!root.second) {
        if (name == r) return &root;
      } else if (r.empty() || name.starts_with(r) || std::string(name) + "/" == r) {
        return &root;
      }
    }
    return nullptr;
  }
};

enum class Batch { kDone, kNoTar };

// One tar stream for `batch`; fills the results of the files it settled and
// adds the others to `alone` (copied one by one afterwards). The bytes of
// the stream count into `progress`, which is hidden before anything is
// logged.
//
// With `walk`, the device's tar walks the walk's roots instead of taking the
// batch's names; files that appeared are added to `files` and `results`, and
// a listed file that a whole walk left out without a reason is added to
// `unseen` (what became of it is the device's to say).
Batch StreamBatch(acquisition::Acquisition& acq, std::vector<FileToCopy>& files,
                  const std::vector<size_t>& batch, std::vector<CopyResult>& results,
                  std::vector<size_t>& alone, uint64_t stage, console::Progress& progress,
                  const Walk* walk = nullptr, std::vector<size_t>* unseen = nullptr);

// The line shown while the files of a folder arrive.
constexpr std::string_view kCopyingLabel = "Copying";

// StreamDeviceFiles, with the bytes counted into `progress`.
StreamedFiles Stream(acquisition::Acquisition& acq, const std::vector<FileToCopy>& files,
                     uint64_t stage, console::Progress& progress);

}  // namespace kestrel::modules::detail
