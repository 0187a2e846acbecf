// kestrel-verify: the examiner's proof that an acquisition is as kestrel
// wrote it.
//
//   kestrel-verify FOLDER                     checks a folder against its hashes.csv
//   kestrel-verify -i IDENTITY ARCHIVE.zip.age checks an encrypted archive
//
// Exit status: 0 when everything holds, 1 when the verification failed
// (changed, missing, unlisted or damaged evidence), 2 on a usage error or
// an input that cannot be read at all.
#include <cstdio>
#include <string>
#include <string_view>

#include "archive_check.h"
#include "folder_check.h"
#include "report.h"

namespace {

constexpr std::string_view kUsage =
    "Usage: kestrel-verify FOLDER\n"
    "       kestrel-verify -i IDENTITY ARCHIVE.zip.age\n"
    "\n"
    "Checks that an acquisition is exactly as kestrel wrote it.\n"
    "\n"
    "FOLDER: every file listed in FOLDER/hashes.csv is hashed again (SHA-256);\n"
    "changed, missing and unlisted files and symbolic links are reported.\n"
    "\n"
    "ARCHIVE.zip.age: decrypted as a stream with the age X25519 identity in the\n"
    "file IDENTITY (as age-keygen writes it); nothing is written to disk. Every\n"
    "entry's CRC-32, sizes and SHA-256 are checked against its data descriptor and\n"
    "the manifest hashes.csv inside, the central directory against the entries,\n"
    "and the archive's SHA-256 against ARCHIVE.zip.age.sha256 when it exists. A\n"
    "damaged or cut archive names every entry before the damage as intact.\n"
    "\n"
    "Options:\n"
    "  -i, --identity IDENTITY  the age identity file for an archive\n"
    "  -h, --help               this text\n"
    "\n"
    "Exit status: 0 everything holds; 1 the verification failed; 2 usage error\n"
    "or unreadable input.\n";

int UsageError(std::string_view message) {
  std::fprintf(stderr, "kestrel-verify: %.*s\n\n%.*s", static_cast<int>(message.size()),
               message.data(), static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string identity;
  std::string target;
  bool have_identity = false;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!options_done && arg == "--") {
      options_done = true;
      continue;
    }
    if (!options_done && (arg == "-h" || arg == "--help" || arg == "-help")) {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    }
    if (!options_done && (arg == "-i" || arg == "--identity" || arg == "-identity")) {
      if (i + 1 >= argc) return UsageError("-i needs the path of an identity file");
      identity = argv[++i];
      have_identity = true;
      continue;
    }
    if (!options_done && arg.size() > 1 && arg[0] == '-') {
      return UsageError("unknown option " + std::string(arg));
    }
    if (!target.empty()) return UsageError("give one folder or one archive");
    target = arg;
    if (target.empty()) return UsageError("an empty path names nothing");
  }
  if (target.empty()) return UsageError("name a folder, or an archive with -i IDENTITY");

  kestrel::verify::Report report(stdout, stderr);
  kestrel::verify::Outcome outcome;
  if (have_identity) {
    outcome = kestrel::verify::CheckArchive(target, identity, report);
  } else {
    if (target.ends_with(".age")) {
      return UsageError("an encrypted archive needs its identity: -i IDENTITY " + target);
    }
    outcome = kestrel::verify::CheckFolder(target, report);
  }
  std::fflush(stdout);
  return static_cast<int>(outcome);
}
