// kestrel-verify: the examiner's proof that an acquisition is as kestrel
// wrote it.
//
//   kestrel-verify [OPTIONS] FOLDER                      a folder
//   kestrel-verify [OPTIONS] -i IDENTITY ARCHIVE.zip.age an encrypted archive
//
// Exit status: 0 when everything holds, 1 when the verification failed
// (changed, missing, unlisted or damaged evidence, a run that did not
// finish, a signature or custody digest that does not hold), 2 on a usage
// error or an input that cannot be read at all.
#include <cstdio>
#include <string>
#include <string_view>

#include "archive_check.h"
#include "folder_check.h"
#include "hash_list.h"
#include "input.h"
#include "options.h"
#include "report.h"
#include "util/strings.h"

namespace {

using kestrel::verify::Options;

// Goes to stdout when help is asked for, and to stderr below the message after a usage error.
constexpr std::string_view kUsage =
    "Usage: kestrel-verify [-signer KEY.pub] [-expect DIGEST] [-strict] FOLDER\n"
    "       kestrel-verify [-signer KEY.pub] [-expect DIGEST] -i IDENTITY ARCHIVE.zip.age\n"
    "\n"
    "Checks that an acquisition is exactly as kestrel wrote it.\n"
    "\n"
    "FOLDER: every file listed in FOLDER/SHA256SUMS is hashed again (SHA-256), and\n"
    "hashes.csv must agree with it; changed and missing files and symbolic links\n"
    "are reported, and files the list does not name are told as not part of the\n"
    "acquisition. A folder whose run did not finish (SHA256SUMS.journal, no\n"
    "SHA256SUMS) names the files the journal proves intact and fails. A folder\n"
    "without either is checked against hashes.csv alone.\n"
    "\n"
    "ARCHIVE.zip.age: decrypted as a stream with the age X25519 identity in the\n"
    "file IDENTITY (as age-keygen writes it); nothing is written to disk. Every\n"
    "entry's CRC-32, sizes and SHA-256 are checked against its data descriptor and\n"
    "SHA256SUMS inside, hashes.csv against the entries, the central directory\n"
    "against the entries, and the archive's SHA-256 against ARCHIVE.zip.age.sha256\n"
    "when it exists. A damaged or cut archive names every entry before the damage\n"
    "as intact.\n"
    "\n"
    "The closing line says how the run ended (run.json): finished, interrupted, or\n"
    "with modules that failed or were cut. The custody digest is printed: the\n"
    "SHA-256 of SHA256SUMS (folder) or of the archive file.\n"
    "\n"
    "Options:\n"
    "  -i, -identity IDENTITY  the age identity file for an archive\n"
    "  -signer KEY.pub         an OpenSSH Ed25519 public key: SHA256SUMS.sig (folder)\n"
    "                          or ARCHIVE.zip.age.sig (archive) must be its valid\n"
    "                          signature (ssh-keygen -Y sign -n file); without it a\n"
    "                          signature is reported as not checked\n"
    "  -expect DIGEST          the custody digest written down at the acquisition;\n"
    "                          the check fails when it differs\n"
    "  -strict                 files in the folder that SHA256SUMS does not list fail\n"
    "                          the check\n"
    "  -h, -help               this text\n"
    "\n"
    "Exit status: 0 everything holds; 1 the verification failed; 2 usage error\n"
    "or unreadable input.\n";

// A string_view need not end in a NUL, so both texts are printed with an explicit length.
int UsageError(std::string_view message) {
  std::fprintf(stderr, "kestrel-verify: %.*s\n\n%.*s", static_cast<int>(message.size()),
               message.data(), static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

// Same exit status as a usage error but without the usage text: the command line was well formed,
// and a file it names could not be used.
int Unusable(const std::string& message) {
  std::fprintf(stderr, "kestrel-verify: %s\n", message.c_str());
  return 2;
}

// The long options take one dash or two.
bool Is(std::string_view arg, std::string_view name) {
  // Matches the whole argument, so a value must follow as its own argument: "-expect=..." matches
  // nothing and ends as an unknown option.
  return arg == "-" + std::string(name) || arg == "--" + std::string(name);
}

}  // namespace

// Reads the command line in one pass, loads the signer's key if one is named, then hands over to a
// single check whose outcome becomes the exit status. Options may stand before or after the
// target.
int main(int argc, char** argv) {
  Options options;
  std::string target;
  std::string signer_file;
  bool have_identity = false;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // From here on each argument is taken as the target, which lets a folder whose name begins
    // with a dash be named: "-- -case1".
    if (!options_done && arg == "--") {
      options_done = true;
      continue;
    }
    // Arguments are handled in order, so a mistake before -h is still reported as a usage error
    // with status 2.
    if (!options_done && (arg == "-h" || Is(arg, "help"))) {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    }
    if (!options_done && (arg == "-i" || Is(arg, "identity"))) {
      if (i + 1 >= argc) return UsageError("-i needs the path of an identity file");
      // The next argument is taken as it stands, even if it looks like an option: "-i -strict"
      // names a file called -strict.
      options.identity = argv[++i];
      // Kept apart from options.identity, so that giving -i selects the archive check whatever its
      // value is, an empty one included.
      have_identity = true;
      continue;
    }
    if (!options_done && Is(arg, "signer")) {
      if (i + 1 >= argc) return UsageError("-signer needs the path of a public key file");
      signer_file = argv[++i];
      continue;
    }
    if (!options_done && Is(arg, "expect")) {
      if (i + 1 >= argc) return UsageError("-expect needs a custody digest");
      // IsSha256Hex accepts lower case alone, so a digest written in capitals is lowered first.
      // The error message quotes the argument as it was typed.
      options.expect = kestrel::ToLower(argv[++i]);
      if (!kestrel::verify::IsSha256Hex(options.expect)) {
        return UsageError("-expect needs a SHA-256 digest (64 hex digits), not " +
                          kestrel::Quote(argv[i]));
      }
      continue;
    }
    if (!options_done && Is(arg, "strict")) {
      options.others = kestrel::verify::Others::kFail;
      continue;
    }
    // Must come after the known options, since it refuses whatever else begins with a dash. A lone
    // "-" is let through and becomes the target.
    if (!options_done && arg.size() > 1 && arg[0] == '-') {
      return UsageError("unknown option " + std::string(arg));
    }
    // An empty target doubles as "none given yet", which holds because an empty argument is
    // refused two lines below.
    if (!target.empty()) return UsageError("give one folder or one archive");
    target = arg;
    if (target.empty()) return UsageError("an empty path names nothing");
  }
  if (target.empty()) return UsageError("name a folder, or an archive with -i IDENTITY");
  // Judged by the name, before anything is opened: without an identity the target would go to
  // CheckFolder, and this message tells the user what is needed instead.
  if (!have_identity && target.ends_with(".age")) {
    return UsageError("an encrypted archive needs its identity: -i IDENTITY " + target);
  }
  if (!signer_file.empty()) {
    // Loaded before the check starts, so an unreadable or malformed key ends with status 2 before
    // a report is begun. A link is followed here because the user names this file directly.
    auto text =
        kestrel::verify::ReadRegular(signer_file, 64 * 1024, kestrel::verify::Links::kFollow);
    if (!text) return Unusable("cannot read the signer's key: " + text.error().message());
    auto key = kestrel::verify::ParseSshPublicKey(*text);
    if (!key) {
      return Unusable(kestrel::verify::Shown(signer_file) + ": " + key.error().message());
    }
    options.signer = std::move(*key);
  }

  kestrel::verify::Report report(stdout, stderr);
  // The presence of -i decides, not the file's name: "-i id.txt case.zip" is checked as an archive
  // too.
  const kestrel::verify::Outcome outcome =
      have_identity ? kestrel::verify::CheckArchive(target, options, report)
                    : kestrel::verify::CheckFolder(target, options, report);
  std::fflush(stdout);
  // Outcome's values are the documented exit statuses 0, 1 and 2; renumbering the enum would
  // change what calling scripts see.
  return static_cast<int>(outcome);
}
