// kestrel-ab: unpacks an Android backup file ("adb backup", backup.ab) taken
// before, as an acquisition unpacks it: the tree apps/<package>/<domain>/...
// below OUTDIR with the members' times, hostile names and links left out and
// named, a hash list of every file (hashes.csv) and what the backup held
// (unpack.json). With -tar it writes the backup's tar, inflated, to standard
// output instead.
//
// Exit status: 0 when the backup was read to its end; 1 when it could not be
// read, is damaged or cut, or is encrypted; 2 on a usage error.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "acquisition/backup_unpack.h"
#include "common/command_line.h"
#include "platform/files.h"
#include "platform/terminal.h"

namespace {

using namespace kestrel;

constexpr std::string_view kUsage =
    "Usage: kestrel-ab [--] BACKUP OUTDIR\n"
    "       kestrel-ab -tar [--] BACKUP > backup.tar\n"
    "\n"
    "Unpacks an Android backup file (backup.ab, from adb backup or an earlier run)\n"
    "into OUTDIR, which must be new or empty: apps/<package>/{_manifest,a,f,db,sp,\n"
    "d_f,k,...} and shared/... with the backup's times, hashes.csv (the SHA-256 of\n"
    "every file) and unpack.json (the header, the files per package, and every\n"
    "entry not unpacked with the reason: absolute or '..' names, links, devices).\n"
    "Nothing is written outside OUTDIR and no link is followed or made.\n"
    "\n"
    "Options:\n"
    "  -tar        write the backup's tar, inflated, to standard output\n"
    "  -h, --help  show this text and exit\n"
    "\n"
    "Exit status: 0 when the backup was read to its end, 1 when it could not be\n"
    "read or is damaged, cut or encrypted (what could be read is still written),\n"
    "2 on a usage error.\n";

// Feeds the file at `path` to `out`.
Status Pump(const std::string& path, Writer& out) {
  auto f = platform::File::Open(path, O_RDONLY | O_CLOEXEC);
  if (!f) return std::unexpected(f.error());
  std::string buf(1 << 20, '\0');
  for (;;) {
    auto n = f->Read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
    if (auto s = out.Write(std::string_view(buf.data(), *n)); !s) return s;
  }
}

class StdoutWriter : public Writer {
 public:
  Status Write(std::string_view data) override {
    return platform::WriteAll(platform::kStdout, data, "standard output");
  }
};

int Fail(std::string_view what) {
  std::fprintf(stderr, "kestrel-ab: %.*s\n", static_cast<int>(what.size()), what.data());
  return 1;
}

int WriteTar(const std::string& backup) {
  StdoutWriter out;
  archive::AndroidBackupReader reader(&out);
  Status s = Pump(backup, reader);
  if (s) s = reader.Finish();
  if (!s) return Fail(s.error().message());
  if (reader.header()->encrypted()) {
    return Fail("the backup is encrypted (" + reader.header()->encryption +
                "); it cannot be read without its password");
  }
  return 0;
}

int Unpack(const std::string& backup, const std::string& outdir) {
  if (auto st = platform::Stat(outdir); st) {
    std::error_code ec;
    bool empty = S_ISDIR(st->st_mode);
    if (empty) {
      auto dir = opendir(outdir.c_str());
      if (dir == nullptr) return Fail("cannot read " + outdir);
      int entries = 0;
      while (auto* e = readdir(dir)) {
        if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") ++entries;
      }
      closedir(dir);
      empty = entries == 0;
    }
    if (!empty) return Fail(outdir + " exists and is not an empty folder");
  } else if (auto made = platform::MakeDir(outdir, 0755); !made) {
    return Fail(made.error().message());
  }
  auto store = acquisition::NewFolderStore(outdir);
  acquisition::BackupContent record;
  record.file = backup;
  Status read;
  {
    acquisition::BackupUnpacker unpack(*store, "", record);
    read = Pump(backup, unpack);
    unpack.Finish();
  }
  std::string json;
  json::Writer w(json, 4);
  acquisition::WriteBackupJson(w, record);
  if (auto s = store->SaveString("unpack.json", json); !s) return Fail(s.error().message());
  if (auto s = store->WriteHashList(); !s) return Fail(s.error().message());
  std::fprintf(stderr, "kestrel-ab: %llu files of %zu packages unpacked into %s\n",
               static_cast<unsigned long long>(record.entries), record.packages.size(),
               outdir.c_str());
  size_t skipped = record.not_unpacked.size() + record.not_unpacked_unlisted;
  if (skipped > 0) {
    std::fprintf(stderr, "kestrel-ab: %zu entries not unpacked (named in unpack.json)\n", skipped);
  }
  if (!read) return Fail(read.error().message());
  if (!record.problem.empty()) return Fail(record.problem);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const tools::CommandLine command_line("kestrel-ab", kUsage);
  // -tar is the one switch; everything else goes to the common parser.
  bool tar = false;
  std::vector<char*> rest{argv[0]};
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--") options_done = true;
    if (!options_done && (a == "-tar" || a == "--tar")) {
      tar = true;
      continue;
    }
    rest.push_back(argv[i]);
  }
  std::vector<std::string> operands;
  if (auto done = command_line.Parse(static_cast<int>(rest.size()), rest.data(), {}, operands)) {
    return *done;
  }
  if (tar) {
    if (operands.size() != 1) return command_line.UsageError("-tar takes one backup file");
    return WriteTar(operands[0]);
  }
  if (operands.size() != 2) return command_line.UsageError("a backup file and a folder are needed");
  return Unpack(operands[0], operands[1]);
}
