// Helpers of the modules that copy files of the phone into the acquisition
// (logs, the temporary folder, Intrusion Logging). Their paths come from the
// phone's own listings, which a hostile phone controls: every output name is
// checked to stay below the module's folder before anything is written, and
// bytes that no output name may hold are written percent-encoded.
//
// Every listed file ends in one of three ways: copied whole; copied in part
// (what arrived is kept and the failure is said); or not copied at all, with
// no output left behind and the reason noted in the acquisition.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "acquisition/acquisition.h"
#include "adb/adb.h"

namespace kestrel::console {
class Progress;
}

namespace kestrel::modules {

// True when one line of `text` holds `pattern`, both compared in lower case;
// a pattern holding a line feed never matches.
bool ContainsNoCase(std::string_view text, std::string_view pattern);

// `relative` with every byte that an output name may not hold (controls,
// DEL, the backslash) written as %XX, and "%" itself as %25, so the device
// name can always be read back from the local one.
std::string SafeName(std::string_view relative);

// The output name `folder` + "/" + SafeName(`relative`), cleaned (repeated
// slashes and dot segments resolved); nothing when the result does not lie
// below `folder`.
std::optional<std::string> NameBelow(std::string_view folder, std::string_view relative);

// `path` as it stands when it holds no control bytes, otherwise quoted with
// escapes, so that a log line is one line and names the real file.
std::string Printable(std::string_view path);

// Creates output folder `name` and every missing parent.
Status MakeFolders(acquisition::Store& store, const std::string& name);

// What lies below (and including) a device folder, in one device command
// where the device's find prints records (-printf): each path with its kind
// and modification time, NUL-separated, so a name holding a line feed is read
// whole. Otherwise the names alone, NUL-separated where find knows -print0
// (else line by line), and the folders from a second listing; the device's
// find is asked about -printf once per run.
struct DeviceListing {
  std::vector<std::string> paths;  // the folder first, then files and folders
  std::set<std::string> folders;   // the folders among them
  // The modification times of the regular files, where the listing gave
  // one that parses (ParseDeviceTime).
  std::map<std::string, acquisition::ModTime> times;
  // The symbolic links among them, with their targets as the device gives
  // them: a link is recorded, never read through.
  std::map<std::string, std::string> links;
  Status status;  // a listing cut short: what arrived is kept

  // The time of `path`, if the listing gave one.
  std::optional<acquisition::ModTime> TimeOf(const std::string& path) const;
  // True when no listed path lies below folder `path`: only then is the
  // folder made as it stands (a folder with files is made by their copies,
  // so that copies that all failed leave no empty folder behind). False
  // for a listing cut short.
  bool EmptyFolder(const std::string& path) const;
};
DeviceListing ListForCopy(adb::ADB& adb, const std::string& folder);

// A modification time as the device's find prints it (%T@): decimal seconds
// since 1970, optionally a point and a fraction, nothing else; at most year
// 9999. Nothing when `text` is anything else: the text comes from the phone.
std::optional<acquisition::ModTime> ParseDeviceTime(std::string_view text);

// The outcome of one copy, as the acquisition reports its own.
using CopyResult = acquisition::Acquisition::Copied;

// Copies device file `device_path` into output `name`, in either store,
// through the completeness-checked stream (`exec-out cat`). The output (and
// its folders) is made with the first byte, or at the end of a successful
// copy of an empty file: a copy that fails before any data leaves nothing.
// The output keeps `modified` as its time when given. When the device's cat
// failed, the device is asked why (no such file, permission denied, a
// folder) and that is the failure's text.
CopyResult CopyDeviceFile(acquisition::Acquisition& acq, const std::string& device_path,
                          const std::string& name,
                          const std::optional<acquisition::ModTime>& modified = std::nullopt);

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

// Says that `device_path`, which a walk of its folder found, appeared after
// the folder was listed (module `module` keeps it as it keeps a listed file).
void SayAppeared(std::string_view module, const std::string& device_path);

// True when output `name` is `folder` + "/" + `relative` (a leading slash of
// `relative` dropped) as it stands: no byte encoded, nothing cleaned away.
bool StoredAsIs(std::string_view folder, std::string_view relative, std::string_view name);

// What the run must know about one copy besides its success: a link is
// recorded with its target (and said), a stored name that differs from the
// device path is recorded with both. True when the file was a link.
bool NoteCopyFacts(acquisition::Acquisition& acq, const std::string& module,
                   const std::string& device_path, const std::string& name, bool renamed,
                   const CopyResult& copied);

// The copies of one module, counted for its result: a copy that was cut or
// failed (not the device's refusal of a file, nor a link) makes the module
// incomplete when something arrived, failed when nothing did.
class CopyTally {
 public:
  void Add(const std::string& device_path, const CopyResult& copied);
  // A failure that is no copy's (a listing cut short).
  void AddFailure(const std::string& what, const Error& e);
  // Success when nothing failed; otherwise one line with the count and the
  // first failure.
  Status Outcome() const;

 private:
  size_t whole_ = 0, partial_ = 0, failed_ = 0;
  std::string first_;
};

// What `device_path` is when kestrel itself put it on the device (the
// collector of this run, a complaints file of a tar stream); empty for the
// phone's own files.
std::string OwnFile(const acquisition::Acquisition& acq, const std::string& device_path);

// The reason noted for a copy that failed: its failure, and for an output
// that holds part of the file, how much of it was kept.
std::string NotCopiedReason(const CopyResult& copied);

// Why the shell user cannot read `path`, as the device's tools say it; empty
// when the device sees no reason.
std::string WhyUnreadable(adb::ADB& adb, const std::string& path);

}  // namespace kestrel::modules
