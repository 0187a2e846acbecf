// kestrel-verify's whole check of what an opponent may hand over: an
// encrypted archive with its "<archive>.sha256" sidecar, or an acquisition
// folder with its lists and run record. The input's first byte chooses:
//   0  the rest's first part is the ZIP inside the archive (encrypted here
//      for the verifier's key, so that the fuzzer reaches the ZIP and the
//      lists without forging a MAC); its second part, if any, the sidecar;
//   1  the first part is the archive file as it stands; the second the
//      sidecar;
//   2  the parts are the folder's SHA256SUMS, hashes.csv, run.json,
//      SHA256SUMS.journal and getprop.txt (an empty part leaves the file
//      out).
// Parts are split as in device.h. Besides crashes: an archive called
// verified reads as a sound ZIP, and its sidecar, when there is one, names
// the file's own digest.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "archive/zip_reader.h"
#include "archive_check.h"
#include "crypto/age.h"
#include "crypto/key_text.h"
#include "crypto/sha256.h"
#include "device.h"
#include "folder_check.h"
#include "report.h"
#include "util/io.h"

using namespace kestrel;

namespace {

// A key made for these targets only; the seeds are encrypted to it.
constexpr std::string_view kIdentity =
    "AGE-SECRET-KEY-1VSCWDZWQ0QGRTNGHWQEG908G7DULJDH8PUGJEV6LKP23V0F6H6GQNFRGWP\n";
constexpr std::string_view kRecipient =
    "age1jeeg63q5gyxq2rep3v7sjavttjgumw6ldjfex3xuduwsceqd2seqjz3x38";

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void Put(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), data.size());
}

void Drop(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// The folder of this process's own, in memory where possible, with the
// identity file; removed when the process ends.
struct Fixture {
  std::string dir;
  std::FILE* null = nullptr;
  crypto::X25519Recipient recipient;
  Fixture()
      : dir((std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                       : std::filesystem::temp_directory_path()) /
            "kestrel-fuzz-verify-XXXXXX") {
    if (mkdtemp(dir.data()) == nullptr) __builtin_trap();
    Put(dir + "/key.txt", kIdentity);
    std::filesystem::create_directory(dir + "/acq");
    null = std::fopen("/dev/null", "w");
    auto r = crypto::ParseKeyText(kRecipient);
    if (!r || null == nullptr) __builtin_trap();
    recipient = *r;
  }
  ~Fixture() {
    std::fclose(null);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

const Fixture& Fix() {
  static const Fixture f;
  return f;
}

bool SoundZip(std::string_view zip) {
  StringReader src(zip);
  archive::ZipReader r(src);
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto more = r.Next();
    if (!more) return false;
    if (!*more) break;
    for (;;) {
      auto n = r.Read(buf.data(), buf.size());
      if (!n) return false;
      if (*n == 0) break;
    }
  }
  return r.Finish().has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Fixture& fix = Fix();
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto parts = fuzz::SplitAnswers(input);
  auto part = [&](size_t i) { return i < parts.size() ? parts[i] : std::string_view(); };
  verify::Options options;
  options.identity = fix.dir + "/key.txt";
  verify::Report report(fix.null, fix.null);

  const int mode = data[0] % 3;
  if (mode == 2) {
    const std::string acq = fix.dir + "/acq";
    static const char* const names[] = {"SHA256SUMS", "hashes.csv", "run.json",
                                        "SHA256SUMS.journal", "getprop.txt"};
    for (size_t i = 0; i < std::size(names); ++i) {
      const std::string path = acq + "/" + names[i];
      if (part(i).empty()) {
        Drop(path);
      } else {
        Put(path, part(i));
      }
    }
    (void)verify::CheckFolder(acq, options, report);
    return 0;
  }

  std::string file;
  if (mode == 0) {
    StringWriter out;
    auto age = crypto::AgeWriter::New(out, fix.recipient);
    Check(age.has_value());
    Check((*age)->Write(part(0)).has_value() && (*age)->Close().has_value());
    file = out.str();
  } else {
    file = std::string(part(0));
  }
  const std::string archive = fix.dir + "/5b0c3f4e-8d1a-4c2b-9e7f-0a1b2c3d4e5f.zip.age";
  Put(archive, file);
  const bool sidecar = parts.size() > 1;
  if (sidecar) {
    Put(archive + ".sha256", part(1));
  } else {
    Drop(archive + ".sha256");
  }
  auto outcome = verify::CheckArchive(archive, options, report);
  if (outcome == verify::Outcome::kVerified) {
    Check(report.problems() == 0);
    if (mode == 0) Check(SoundZip(part(0)));
    if (sidecar) {
      crypto::Sha256 h;
      h.Update(file);
      std::string_view line = part(1);
      if (line.starts_with('\\')) line.remove_prefix(1);
      std::string named(line.substr(0, 64));
      for (char& c : named) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      Check(named == h.HexDigest());
    }
  }
  return 0;
}
