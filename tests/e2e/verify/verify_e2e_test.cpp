// kestrel-verify as an examiner runs it: on acquisition folders and on
// encrypted archives built with the project's own ZIP and age writers (and
// the reference age), unchanged and after the kinds of damage that happen.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include "archive/zip_stream_writer.h"
#include "crypto/age.h"
#include "support/scratch.h"
#include "util/hex.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::ScratchDir;
using testing::WriteFile;

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a fixed command line of the test through /bin/sh.
int Shell(const std::string& command) {
  const int s = std::system(command.c_str());
  return WIFEXITED(s) ? WEXITSTATUS(s) : -1;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return HexEncode(md, n);
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// True when `line` is one whole line of `out`.
bool HasLine(const std::string& out, const std::string& line) {
  return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

std::string CsvField(const std::string& f) {
  const bool quote = f.find_first_of(",\"\r\n") != std::string::npos || (!f.empty() && f[0] == ' ');
  if (!quote) return f;
  std::string out = "\"";
  for (char c : f) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

class VerifyTest : public ::testing::Test {
 protected:
  RunResult Verify(const std::string& args) {
    RunResult r;
    r.status = Shell("'" KESTREL_VERIFY_EXE "' " + args + " > '" + (dir_ / "out.txt") + "' 2> '" +
                     (dir_ / "err.txt") + "'");
    r.out = ReadFile(dir_ / "out.txt");
    r.err = ReadFile(dir_ / "err.txt");
    return r;
  }

  ScratchDir dir_;
};

// ---------------------------------------------------------------- folders

// An acquisition folder as a run with `storage_path` leaves it: the files,
// acquisition.json, and hashes.csv listing every file but itself.
class FolderTest : public VerifyTest {
 protected:
  void SetUp() override {
    files_ = {
        {"command.log", "2026-12-18T02:00:00Z [INFO] Started\n"},
        {"getprop.txt", "[ro.product.model]: [Pixel]\n"},
        {"apks/base.apk", RandomBytes(300 * 1024, 1)},
        {"logs/data/anr/traces.txt", "----- pid 1 -----\n"},
        {"odd, \"name\".txt", "comma and quotes"},
        {" leading blank.txt", "blank"},
    };
  }

  // Writes the acquisition into dir_/`folder` with the records' prefix `storage`.
  std::string Make(const std::string& folder, const std::string& storage) {
    const std::string root = dir_ / folder;
    std::map<std::string, std::string> all = files_;
    all["acquisition.json"] = "{\n \"uuid\": \"x\",\n \"storage_path\": \"" + storage + "\"\n}";
    std::string csv;
    for (const auto& [name, data] : all) {
      fs::create_directories(fs::path(root + "/" + name).parent_path());
      WriteFile(root + "/" + name, data);
      csv += CsvField(storage + "/" + name) + "," + Sha256Hex(data) + "\n";
    }
    WriteFile(root + "/hashes.csv", csv);
    return root;
  }

  std::map<std::string, std::string> files_;
};

TEST_F(FolderTest, AnUnchangedFolderVerifiesWhateverItIsCalledNow) {
  struct Case {
    const char* folder;
    std::string storage;
  };
  const Case cases[] = {
      {"case1", "case1"},
      {"renamed", "case1"},  // moved after the run
      {"uuid", "3f2a6c1e-8d4b-4c7a-9e1f-0b5d2a7c9e10"},
      {"abs", (dir_ / "abs")},
      {"nested", "cases/2026/phone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string root = Make(c.folder, c.storage);
    const RunResult r = Verify("'" + root + "'");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(HasLine(r.out, "ok: apks/base.apk")) << r.out;
    EXPECT_TRUE(HasLine(r.out, "ok: \"odd, \\\"name\\\".txt\"")) << r.out;
    EXPECT_TRUE(HasLine(r.out, "ok: \" leading blank.txt\"")) << r.out;
    EXPECT_TRUE(r.out.ends_with(
        "Verified: all 7 files listed in hashes.csv match, and no file is unlisted.\n"))
        << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(FolderTest, ChangedMissingAndAddedFilesAreEachReported) {
  const std::string base_digest = Sha256Hex(files_["apks/base.apk"]);
  std::string changed = files_["apks/base.apk"];
  changed[1000] ^= 1;
  struct Case {
    const char* what;
    std::function<void(const std::string& root)> damage;
    std::string line;
    std::string tally;
  };
  const Case cases[] = {
      {"changed byte",
       [&](const std::string& root) { WriteFile(root + "/apks/base.apk", changed); },
       "changed: apks/base.apk (hashes.csv lists " + base_digest + ", the file has " +
           Sha256Hex(changed) + ")\n",
       "Verification FAILED: 1 changed.\n"},
      {"removed file", [](const std::string& root) { fs::remove(root + "/getprop.txt"); },
       "missing: getprop.txt\n", "Verification FAILED: 1 missing.\n"},
      {"added file", [](const std::string& root) { WriteFile(root + "/logs/notes.txt", "mine"); },
       "unlisted: logs/notes.txt\n", "Verification FAILED: 1 unlisted.\n"},
      {"added link",
       [](const std::string& root) { fs::create_symlink("/etc/passwd", root + "/passwd"); },
       "unlisted: passwd (a symbolic link, not followed)\n", "Verification FAILED: 1 unlisted.\n"},
      {"file replaced by a link",
       [](const std::string& root) {
         fs::remove(root + "/getprop.txt");
         fs::create_symlink("/etc/passwd", root + "/getprop.txt");
       },
       "link: getprop.txt is a symbolic link, not followed\n", "Verification FAILED: 1 link.\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string root = Make("case" + std::to_string(++n), "case1");
    c.damage(root);
    const RunResult r = Verify("'" + root + "'");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with(c.tally)) << r.out;
  }
}

TEST_F(FolderTest, RecordsNeverLeadOutOfTheFolder) {
  const std::string root = Make("case1", "case1");
  WriteFile(dir_ / "secret.txt", "outside");
  std::string csv = ReadFile(root + "/hashes.csv");
  csv += "case1/../secret.txt," + Sha256Hex("outside") + "\n";
  csv += "elsewhere/x.txt," + Sha256Hex("x") + "\n";
  WriteFile(root + "/hashes.csv", csv);
  const RunResult r = Verify("'" + root + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("outside: case1/../secret.txt (line 8): it leads out of the folder with "
                       "\"..\"; not opened\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("outside: elsewhere/x.txt (line 9): it does not begin with the "
                       "acquisition's path; not opened\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("Verification FAILED: 2 outside.\n")) << r.out;
}

TEST_F(FolderTest, AListThatListsItselfIsToldButNotHeldAgainstTheFolder) {
  const std::string root = Make("case1", "case1");
  std::string csv = ReadFile(root + "/hashes.csv");
  csv += "case1/hashes.csv," + Sha256Hex("") + "\n";
  WriteFile(root + "/hashes.csv", csv);
  const RunResult r = Verify("'" + root + "'");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(HasLine(r.out,
                      "note: hashes.csv lists itself (line 8); a list cannot hold its own "
                      "digest, so that record is not checked"))
      << r.out;
}

TEST_F(FolderTest, AMalformedListIsRefusedWithItsLine) {
  const std::string hex = Sha256Hex("x");
  struct Case {
    std::string csv;
    std::string reason;
  };
  const Case cases[] = {
      {"case1/a,b\n", "line 1: \"b\" is not a SHA-256 digest (64 lower-case hex digits)"},
      {"case1/a," + hex + "\n\"case1/b," + hex + "\n", "line 2: unterminated quoted field"},
      {"case1/a," + hex + ",extra\n", "line 1: more than two fields"},
      {"case1/a," + hex, "line 1: the record does not end with a line feed"},
      {"case1/a\n", "line 1: a record needs two fields, path and sha256"},
      {"\"case1/a\"b," + hex + "\n", "line 1: text after a quoted field"},
      {"\"case1/two\nlines\"," + hex + "\nbad\n",
       "line 3: a record needs two fields, path and sha256"},
  };
  const std::string root = Make("case1", "case1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.csv);
    WriteFile(root + "/hashes.csv", c.csv);
    const RunResult r = Verify("'" + root + "'");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kestrel-verify: " + root + "/hashes.csv is malformed: " + c.reason + "\n");
  }
}

TEST_F(FolderTest, WithoutTheRecordTheRecordsCommonFolderIsTheirPath) {
  const std::string root = Make("moved", "cases/phone1");
  fs::remove(root + "/acquisition.json");
  const RunResult r = Verify("'" + root + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("note: acquisition.json cannot be read (open " + root +
                                "/acquisition.json: no such file or directory); taking the folder "
                                "the records share, cases/phone1, as the acquisition's path\n"))
      << r.out;
  EXPECT_NE(r.out.find("ok: apks/base.apk\n"), std::string::npos) << r.out;
  EXPECT_TRUE(HasLine(r.out, "missing: acquisition.json")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\nVerification FAILED: 1 missing.\n")) << r.out;
}

TEST_F(VerifyTest, UsageAndUnreadableInput) {
  RunResult r = Verify("--help");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("Usage: kestrel-verify FOLDER\n")) << r.out;
  EXPECT_EQ(r.err, "");

  struct Case {
    std::string args;
    std::string err_start;
  };
  fs::create_directories(dir_ / "empty");
  WriteFile(dir_ / "a.zip.age", "x");
  const Case cases[] = {
      {"", "kestrel-verify: name a folder, or an archive with -i IDENTITY\n"},
      {"--bogus", "kestrel-verify: unknown option --bogus\n"},
      {"'" + (dir_ / "a.zip.age") + "'", "kestrel-verify: an encrypted archive needs its identity"},
      {"-i", "kestrel-verify: -i needs the path of an identity file\n"},
      {"'" + (dir_ / "empty") + "'", "kestrel-verify: cannot read the hash list: open " +
                                         (dir_ / "empty") +
                                         "/hashes.csv: no such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    r = Verify(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
  }
}

// --------------------------------------------------------------- archives

struct Entry {
  std::string name;
  std::string data;
};

class ArchiveTest : public VerifyTest {
 protected:
  void SetUp() override {
    identity_ = dir_ / "identity.txt";
    ASSERT_EQ(Shell("age-keygen -o '" + identity_ + "' 2>/dev/null"), 0);
    ASSERT_EQ(Shell("age-keygen -y '" + identity_ + "' > '" + (dir_ / "recipient") + "'"), 0);
    recipient_ = ReadFile(dir_ / "recipient");
    recipient_.pop_back();
    entries_ = {
        {"packages.json", "[]"},
        {"apks/", ""},
        {"apks/base.apk", RandomBytes(1500 * 1024, 2)},
        {"logcat.txt", RandomBytes(2 * 1024 * 1024, 3)},
        {"acquisition.json", "{}"},
        {"command.log", "log\n"},
    };
  }

  // The manifest of `entries`: every file entry, by its name.
  static std::string Manifest(const std::vector<Entry>& entries) {
    std::string csv;
    for (const Entry& e : entries) {
      if (!e.name.ends_with("/")) csv += CsvField(e.name) + "," + Sha256Hex(e.data) + "\n";
    }
    return csv;
  }

  // The plaintext ZIP, from the project's streaming writer.
  static std::string Zip(const std::vector<Entry>& entries) {
    StringWriter out;
    archive::ZipStreamWriter zip(out);
    for (const Entry& e : entries) {
      auto w = zip.CreateEntry(e.name, std::time(nullptr));
      EXPECT_TRUE(w);
      EXPECT_TRUE((*w)->Write(e.data));
    }
    EXPECT_TRUE(zip.Close());
    return out.str();
  }

  // Encrypts `zip` with the project's age writer into `name`, with a sidecar.
  std::string Encrypt(const std::string& zip, const std::string& name) {
    StringWriter out;
    auto w = crypto::AgeWriter::New(out, *crypto::ParseX25519Recipient(recipient_));
    EXPECT_TRUE(w);
    EXPECT_TRUE((*w)->Write(zip));
    EXPECT_TRUE((*w)->Close());
    const std::string path = dir_ / name;
    WriteFile(path, out.str());
    WriteFile(path + ".sha256", Sha256Hex(out.str()) + "  " + name + "\n");
    return path;
  }

  std::string Sound() {
    std::vector<Entry> all = entries_;
    all.push_back({"hashes.csv", Manifest(entries_)});
    return Zip(all);
  }

  RunResult VerifyArchive(const std::string& path) {
    return Verify("-i '" + identity_ + "' '" + path + "'");
  }

  std::string identity_;
  std::string recipient_;
  std::vector<Entry> entries_;
};

TEST_F(ArchiveTest, AnUnchangedArchiveVerifies) {
  const std::string zip = Sound();
  const std::string ours = Encrypt(zip, "ours.zip.age");
  // The same ZIP encrypted by the reference age.
  WriteFile(dir_ / "plain.zip", zip);
  ASSERT_EQ(Shell("age -r " + recipient_ + " -o '" + (dir_ / "ref.zip.age") + "' '" +
                  (dir_ / "plain.zip") + "'"),
            0);
  for (const std::string& path : {ours, dir_ / "ref.zip.age"}) {
    SCOPED_TRACE(path);
    const RunResult r = VerifyArchive(path);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string apk = entries_[2].data;
    EXPECT_TRUE(r.out.starts_with("intact: packages.json (2 bytes, sha256 " + Sha256Hex("[]") +
                                  ")\n" + "intact: apks/ (folder)\n" + "intact: apks/base.apk (" +
                                  std::to_string(apk.size()) + " bytes, sha256 " + Sha256Hex(apk) +
                                  ")\n"))
        << r.out;
    EXPECT_NE(r.out.find("central directory: matches the 7 entries read\n"), std::string::npos);
    EXPECT_NE(r.out.find("manifest: hashes.csv lists all 5 entries before it, and every digest "
                         "matches\n"),
              std::string::npos)
        << r.out;
    const std::string file = ReadFile(path);
    EXPECT_NE(r.out.find("archive sha256: " + Sha256Hex(file) + " (" + std::to_string(file.size()) +
                         " bytes)\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(
        r.out.ends_with("Verified: all 5 entries match hashes.csv; the central directory "
                        "and the encryption's authentication hold.\n"))
        << r.out;
  }
  EXPECT_NE(VerifyArchive(ours).out.find("sidecar: " + ours + ".sha256 matches\n"),
            std::string::npos);
}

TEST_F(ArchiveTest, ACutCopyNamesTheIntactEntries) {
  const std::string path = Encrypt(Sound(), "cut.zip.age");
  const std::string file = ReadFile(path);
  // Cut in the middle of logcat.txt's data (after the APK's 1.5 MB).
  const std::string copy = dir_ / "copy.zip.age";
  WriteFile(copy, file.substr(0, 1700 * 1024));
  const RunResult r = VerifyArchive(copy);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(r.out.starts_with("intact: packages.json (2 bytes, sha256 " + Sha256Hex("[]") +
                                ")\nintact: apks/ (folder)\nintact: apks/base.apk ("))
      << r.out;
  EXPECT_NE(r.out.find("\ndamaged: logcat.txt: age payload chunk "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("failed authentication: the file is cut short or damaged there\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("intact: logcat.txt"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("not checked: the archive could not be read past the damage; the 3 "
                       "entries named intact above hold"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("sidecar: " + copy + ".sha256 does not exist"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("Verification FAILED: 1 damaged.\n")) << r.out;

  // The sidecar of the original, beside the cut copy, no longer matches.
  fs::copy_file(path + ".sha256", copy + ".sha256");
  const RunResult with_sidecar = VerifyArchive(copy);
  EXPECT_NE(
      with_sidecar.out.find("sidecar mismatch: " + copy + ".sha256 records " + Sha256Hex(file) +
                            ", the archive has " + Sha256Hex(file.substr(0, 1700 * 1024)) + "\n"),
      std::string::npos)
      << with_sidecar.out;
  EXPECT_TRUE(with_sidecar.out.ends_with("Verification FAILED: 1 damaged, 1 sidecar mismatch.\n"))
      << with_sidecar.out;
}

TEST_F(ArchiveTest, ManifestDisagreementsAreEachReported) {
  std::vector<Entry> all = entries_;
  std::string manifest = Manifest(entries_);
  // packages.json listed with another digest, command.log not listed, a
  // record for an entry the archive lacks.
  const std::string wrong = Sha256Hex("other");
  manifest.replace(manifest.find(Sha256Hex("[]")), 64, wrong);
  manifest.erase(manifest.find("command.log,"));
  manifest += "gone.txt," + Sha256Hex("gone") + "\n";
  all.push_back({"hashes.csv", manifest});
  const RunResult r = VerifyArchive(Encrypt(Zip(all), "m.zip.age"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("changed: packages.json (hashes.csv lists " + wrong + ", the entry has " +
                       Sha256Hex("[]") + ")\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("missing: gone.txt\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("unlisted: command.log\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("Verification FAILED: 1 changed, 1 missing, 1 unlisted.\n")) << r.out;

  // Without a manifest as the last entry nothing can be vouched for.
  const RunResult none = VerifyArchive(Encrypt(Zip(entries_), "n.zip.age"));
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.out.find("no manifest: the archive's last file entry is command.log, not "
                          "hashes.csv\n"),
            std::string::npos)
      << none.out;
}

TEST_F(ArchiveTest, WrongIdentityNotAgeAndAlteredBytesAreTold) {
  const std::string path = Encrypt(Sound(), "a.zip.age");
  ScratchDir other;
  ASSERT_EQ(Shell("age-keygen -o '" + (other / "id.txt") + "' 2>/dev/null"), 0);
  RunResult r = Verify("-i '" + (other / "id.txt") + "' '" + path + "'");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "kestrel-verify: " + path + ": no identity matches the archive's recipients\n");

  WriteFile(dir_ / "plain.zip", Sound());
  r = VerifyArchive(dir_ / "plain.zip");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "kestrel-verify: " + (dir_ / "plain.zip") +
                       ": not an age file: it does not begin with \"age-encryption.org/v1\"\n");

  // A public key where the identity belongs: refused without showing it.
  WriteFile(dir_ / "public.txt", recipient_ + "\n");
  r = Verify("-i '" + (dir_ / "public.txt") + "' '" + path + "'");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "kestrel-verify: " + (dir_ / "public.txt") +
                       ": line 1 is not an age X25519 identity\n");

  // One changed byte in the encrypted payload: the entry it falls into is
  // named, the ones before are intact, and the rest of the file is still
  // hashed for the sidecar.
  std::string file = ReadFile(path);
  file[file.size() / 2] ^= 0x01;
  WriteFile(path, file);
  r = VerifyArchive(path);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("intact: apks/base.apk"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("damaged: logcat.txt: age payload chunk "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("failed authentication: the file was altered or damaged there\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("archive sha256: " + Sha256Hex(file)), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("Verification FAILED: 1 damaged, 1 sidecar mismatch.\n")) << r.out;
}

}  // namespace
}  // namespace kestrel
