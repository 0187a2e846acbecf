// Whole folders of the phone copied in one walk of the device's tar, with
// what arrives held against the folders' listings: a listed file the walk
// did not send is accounted for, and a file that appeared after the listing
// is copied as a listed one is and returned apart.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "acquisition/acquisition.h"
#include "modules/copy_outcome.h"
#include "modules/device_listing.h"
#include "modules/tar_stream.h"

namespace kestrel::console {
class Progress;
}

namespace kestrel::modules {

// A folder of the device copied whole: the device's tar walks it in one
// command, and what arrives is held against its listing.
struct FolderToCopy {
  std::string device_path;  // as it was listed
  // What its listing named; a path it named that is not among the files to
  // copy (a folder, a link, kestrel's own file) is passed over.
  const DeviceListing* listing = nullptr;
  // The output name of a file below the folder that its listing did not name
  // (it appeared after the listing); nothing: it is not stored.
  std::function<std::optional<std::string>(const std::string& device_path)> name_of;
};

// What became of the files of CopyDeviceFolders: one result per file asked
// for, in order, and the files that the walk found below the folders but no
// listing named, with their results.
struct FolderCopies {
  std::vector<CopyResult> results;
  std::vector<FileToCopy> appeared;
  std::vector<CopyResult> appeared_results;
};

// Copies `files` (regular files of the listed `folders`, and files of their
// own) into their outputs, in either store: the device's tar walks every
// folder (and takes every file outside them) in one command, unpacked as
// CopyDeviceFiles does. The walk is held against the listings:
// - a listed file in the stream is copied (whole, or cut as above);
// - a listed file the walk did not send is failed with the reason the
//   device's tar gave for it or for a folder above it; without one, the
//   device is asked what became of it (in one command for many files): gone
//   since the listing, unreadable, or copied alone when it is there after
//   all; after a cut, as CopyDeviceFiles;
// - a file the walk sent that no listing named appeared after the listing:
//   it is copied under the name `name_of` gives and returned in `appeared`;
//   kestrel's own files, folders and the paths a listing named but that are
//   not in `files` are passed over.
// A device whose tar sends nothing for the walk (it cannot walk a folder,
// or refuses the command) is remembered for the run: its files then travel
// in batches of names, as CopyDeviceFiles sends them. `progress`, when
// given, shows the copy instead of a status line of its own.
FolderCopies CopyDeviceFolders(acquisition::Acquisition& acq,
                               const std::vector<FolderToCopy>& folders,
                               const std::vector<FileToCopy>& files,
                               console::Progress* progress = nullptr);

}  // namespace kestrel::modules
