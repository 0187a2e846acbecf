// Listed files of the phone copied as one stream of the device's tar
// (in batches of command lines), each file's bytes unpacked straight into
// its output as they arrive; what the stream does not settle is copied
// alone. The stream's own names are held against the files asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "acquisition/acquisition.h"
#include "modules/copy_outcome.h"

namespace kestrel::modules {

// One file of a listed folder to copy: its device path, its output name and
// the modification time that its listing gave (DeviceListing::TimeOf), kept
// by a copy that does not travel in the stream.
struct FileToCopy {
  std::string device_path;
  std::string name;
  std::optional<acquisition::ModTime> modified = std::nullopt;
};

// Copies `files` (regular files of listed folders) into their outputs, in
// either store, and returns one result per file, in order. The files travel
// as one `tar` stream over `exec-out` (in batches, adb::Batches), unpacked
// as they arrive: each file's bytes go straight into its output, which keeps
// the file's modification time on the phone. The
// stream's own names are checked against the files asked for; anything else
// in it ends the reading. Per file:
// - in the stream whole: copied;
// - in the stream when it was cut: what arrived is kept, the cut is its
//   failure; the files after it failed with the same cut;
// - left out by the device's tar with a reason (its own words on its
//   standard error, kept in a file of the device's temporary folder and read
//   afterwards): failed with that reason;
// - anything else (a link, a stream that broke off for another reason, a
//   device whose tar is missing or refuses the options): copied alone with
//   CopyDeviceFile, keeping the listed time. A device or FIFO is not read at
//   all.
// A device found without tar (the shell cannot find or run it) is
// remembered for the run: later calls copy every file alone at once.
// While the files arrive, a status line on the terminal (never in the log)
// shows the bytes received, the time spent and the file being copied.
std::vector<CopyResult> CopyDeviceFiles(acquisition::Acquisition& acq,
                                        const std::vector<FileToCopy>& files);

// The stream alone: results for the files it settled, and the files left to
// be copied one by one (`alone`, in order; their results are unset), with
// the same status line while the stream runs. With `stage` > 0 a cut
// file's output is named "<name>.partial" (`kept_as`) and the output under
// its own name always holds a whole copy: in a store that renames, each
// file is written under "<name>.partial" as it arrives and renamed once
// whole; otherwise a file of at most `stage` bytes is held in memory until
// it ended, and a larger one streams into the output under its own name.
struct StreamedFiles {
  std::vector<CopyResult> results;
  std::vector<size_t> alone;
};
StreamedFiles StreamDeviceFiles(acquisition::Acquisition& acq, const std::vector<FileToCopy>& files,
                                uint64_t stage = 0);

// What `device_path` is when kestrel itself put it on the device (the
// collector of this run, a complaints file of a tar stream); empty for the
// phone's own files.
std::string OwnFile(const acquisition::Acquisition& acq, const std::string& device_path);

}  // namespace kestrel::modules
