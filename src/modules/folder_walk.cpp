#include "modules/folder_walk.h"

#include <algorithm>

#include "adb/runner.h"
#include "console/progress.h"
#include "log/logger.h"
#include "modules/copy_internals.h"
#include "util/strings.h"

namespace kestrel::modules {

// The copy code shared between the files of this folder.
using namespace detail;

namespace {

// What became of listed files that a whole walk of their folder did not
// send, as the device says it, in one command per batch of names: gone
// since the listing, unreadable, a folder or a link now (not read through)
// are failed with that reason; a file that is there after all goes to
// `alone`, as does every file when the answer is not one word per file.
void CheckUnseen(acquisition::Acquisition& acq, const std::vector<FileToCopy>& files,
                 const std::vector<size_t>& unseen, std::vector<CopyResult>& results,
                 std::vector<size_t>& alone) {
  if (unseen.empty()) return;
  std::vector<std::string> quoted;
  for (size_t i : unseen) quoted.push_back(adb::shellQuote(files[i].device_path));
  for (const auto& batch : adb::Batches(quoted)) {
    std::string line = "for f in";
    for (size_t k : batch) line += " " + quoted[k];
    line +=
        "; do if [ -L \"$f\" ]; then echo l; elif [ -d \"$f\" ]; then echo d; elif [ ! -e "
        "\"$f\" ]; then echo n; elif [ ! -r \"$f\" ]; then echo r; else echo y; fi; done";
    auto out = acq.Adb->Shell({line});
    auto words = Split(out.text, '\n');
    const bool usable =
        out && words.size() == batch.size() &&
        std::all_of(words.begin(), words.end(), [](const std::string& w) {
          return w.size() == 1 && std::string_view("ldnry").find(w[0]) != std::string_view::npos;
        });
    if (!usable) {
      log::Debugf(
          "Could not tell what became of {} listed files the walk did not send ({}); "
          "copying them one by one",
          batch.size(),
          out ? "an answer that is not one word per file" : out.status.error().message());
    }
    for (size_t j = 0; j < batch.size(); ++j) {
      const size_t i = unseen[batch[j]];
      const char said = usable ? words[j][0] : 'y';
      std::string why;
      switch (said) {
        case 'n':
          why = "No such file or directory: gone from the device since its folder was listed";
          break;
        case 'r':
          why = "Permission denied";
          break;
        case 'd':
          why = "Is a directory: a folder on the device since its folder was listed";
          break;
        case 'l':
          why = "a symbolic link on the device since its folder was listed (not read through)";
          break;
        default:
          alone.push_back(i);
          continue;
      }
      results[i].status = std::unexpected(Error(why));
      results[i].refused = true;
    }
  }
}

}  // namespace

FolderCopies CopyDeviceFolders(acquisition::Acquisition& acq,
                               const std::vector<FolderToCopy>& folders,
                               const std::vector<FileToCopy>& files, console::Progress* shown) {
  console::Progress own{std::string(kCopyingLabel)};
  console::Progress& progress = shown != nullptr ? *shown : own;
  if (shown == nullptr) own.KeepClockRunning();
  FolderCopies out;
  out.results.resize(files.size());
  std::vector<size_t> alone;
  const adb::ADB::Tools& tools = acq.Adb->tools;
  bool walked = false;
  if (!files.empty() && !tools.no_tar && !tools.tar_cannot_walk) {
    Walk walk;
    walk.acq = &acq;
    for (const auto& folder : folders) {
      std::string member = MemberName(folder.device_path);
      if (!member.empty() && !member.ends_with('/')) member += '/';
      walk.roots.emplace_back(member, &folder);
      if (folder.listing == nullptr) continue;
      for (const auto& p : folder.listing->paths) walk.listed.insert(NoTrailingSlash(p));
    }
    // A path listed twice is copied twice, the second time alone; a file
    // outside every folder is a root of the walk of its own.
    std::set<std::string> seen;
    std::vector<FileToCopy> once;
    std::vector<size_t> index, batch;
    for (size_t i = 0; i < files.size(); ++i) {
      std::string member = MemberName(files[i].device_path);
      if (!seen.insert(member).second) {
        alone.push_back(i);
        continue;
      }
      if (walk.RootOf(member) == nullptr) walk.roots.emplace_back(member, nullptr);
      batch.push_back(once.size());
      once.push_back(files[i]);
      index.push_back(i);
    }
    const size_t asked = once.size();
    std::vector<CopyResult> results(asked);
    std::vector<size_t> streamed_alone, unseen;
    if (StreamBatch(acq, once, batch, results, streamed_alone, 0, progress, &walk, &unseen) ==
        Batch::kDone) {
      walked = true;
      CheckUnseen(acq, once, unseen, results, streamed_alone);
      for (size_t k = 0; k < asked; ++k) out.results[index[k]] = std::move(results[k]);
      std::vector<size_t> appeared_alone;
      for (size_t k : streamed_alone) {
        if (k < asked) {
          alone.push_back(index[k]);
        } else {
          appeared_alone.push_back(k);
        }
      }
      for (size_t k = asked; k < once.size(); ++k) {
        if (std::find(appeared_alone.begin(), appeared_alone.end(), k) != appeared_alone.end()) {
          const FileToCopy& f = once[k];
          results[k] = CopyAlone(acq, f.device_path, f.name, f.modified, &progress);
        }
        out.appeared.push_back(std::move(once[k]));
        out.appeared_results.push_back(std::move(results[k]));
      }
    } else {
      alone.clear();
    }
  }
  if (!walked) {
    auto streamed = Stream(acq, files, 0, progress);
    out.results = std::move(streamed.results);
    alone = std::move(streamed.alone);
  }
  std::sort(alone.begin(), alone.end());
  for (size_t i : alone) {
    const FileToCopy& f = files[i];
    out.results[i] = CopyAlone(acq, f.device_path, f.name, f.modified, &progress);
  }
  progress.Hide();
  return out;
}

}  // namespace kestrel::modules
