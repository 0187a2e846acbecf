#include "adb/listing.h"

#include "adb/adb.h"
#include "log/logger.h"
#include "util/strings.h"

namespace kestrel::adb {

// The listings of the ADB handle.

Result<std::vector<std::string>> ADB::ListFiles(const std::string& folder, ListBy by) {
  std::vector<std::string> files;
  if (by == ListBy::kFind) {
    // A folder that cannot be read simply gives little or nothing.
    auto out = Shell({"find", shellQuote(folder), "2>", "/dev/null"});
    // A listing cut short would pass for a folder holding fewer files.
    if (!out && IsIncomplete(out.status.error())) return std::unexpected(out.status.error());
    if (out.text.empty()) return files;
    for (auto& line : Split(out.text, '\n')) {
      if (line.starts_with("find:")) continue;
      files.push_back(std::move(line));
    }
    return files;
  }
  auto out = Shell({"ls", shellQuote(folder)});
  if (!out) return std::unexpected(out.status.error());
  if (out.text.starts_with("ls:")) return Fail(out.text);
  return Split(out.text, '\n');
}

namespace {

// Runs a listing command and gives every line to `line_fn`; reports the
// lines that were too long to be records.
Status StreamLines(ADB& adb, const std::vector<std::string>& words,
                   const LineSink::LineFn& line_fn) {
  LineSink sink(line_fn);
  Status s = adb.ShellTo(words, &sink);
  // What arrived before a failure still counts: a cut listing keeps its
  // records, and the caller learns of the cut from the error.
  Status last = sink.Finish();
  if (sink.overlong() > 0) {
    log::Debugf("Skipped {} over-long lines in the output of {}", sink.overlong(), words[0]);
  }
  if (!s) return s;
  return last;
}

Result<std::vector<FileInfo>> Collect(const std::function<Status(const FileFn&)>& list) {
  std::vector<FileInfo> out;
  Status s = list([&](FileInfo&& f) -> Status {
    out.push_back(std::move(f));
    return {};
  });
  if (!s) return std::unexpected(s.error());
  return out;
}

}  // namespace

Status ADB::FindLimitedEach(const std::string& folder, const FileFn& each) {
  // Names end in a NUL, so that a name holding a line feed is one path. A
  // find that knows no -print0 prints nothing and fails: it is asked again
  // for one name per line, where such a name cannot be told from two.
  bool named = false;
  auto take = [&](std::string_view name) -> Status {
    if (name.empty()) return {};
    named = true;
    FileInfo f;
    f.Path = std::string(name);
    return each(std::move(f));
  };
  LineSink sink(take, kMaxLineLength, '\0');
  Status s =
      ShellTo({"find", shellQuote(folder), "-type", "f", "-print0", "2>", "/dev/null"}, &sink);
  Status last = sink.Finish();
  if (sink.overlong() > 0) {
    log::Debugf("Skipped {} over-long names in the find listing of {}", sink.overlong(),
                Quote(folder));
  }
  if (named || s || IsIncomplete(s.error())) {
    if (!s) return s;
    return last;
  }
  log::Debugf("The device's find gave no NUL-ended names for {} ({}); asking for lines",
              Quote(folder), s.error());
  return StreamLines(*this, {"find", shellQuote(folder), "-type", "f", "2>", "/dev/null"}, take);
}

Status ADB::FindFullEach(const std::string& folder, const FileFn& each) {
  // Each record ends in a NUL. Text that is not a record (between records,
  // or after the last) is skipped alone and said here; it never costs the
  // record beside it.
  size_t skipped = 0;
  LineSink sink(
      [&](std::string_view record) -> Status {
        auto f = ParseFindFullRecord(record, skipped);
        if (!f) return {};
        return each(std::move(*f));
      },
      kMaxLineLength, '\0');
  Status s = ShellTo({"find", shellQuote(folder), "-type", "f", "-printf",
                      std::string(kFindFullFormat), "2>", "/dev/null"},
                     &sink);
  Status last = sink.Finish();
  if (skipped > 0) {
    log::Debugf("Skipped {} lines of the find listing of {} that are not records", skipped,
                Quote(folder));
  }
  if (sink.overlong() > 0) {
    log::Debugf("Skipped {} over-long records in the find listing of {}", sink.overlong(),
                Quote(folder));
  }
  if (!s) return s;
  return last;
}

Result<std::vector<FileInfo>> ADB::FindLimitedCommand(const std::string& folder) {
  return Collect([&](const FileFn& each) { return FindLimitedEach(folder, each); });
}

Result<std::vector<FileInfo>> ADB::FindFullCommand(const std::string& folder) {
  return Collect([&](const FileFn& each) { return FindFullEach(folder, each); });
}

}  // namespace kestrel::adb
