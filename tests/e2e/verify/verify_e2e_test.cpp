// kestrel-verify as an examiner runs it: on acquisition folders and on
// encrypted archives built with the project's own ZIP and age writers (and
// the reference age), unchanged and after the kinds of damage that happen.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <vector>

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

// What one run of the tool leaves behind. The status stays -1 until a run sets it, a value no test
// expects, so a result that was never filled in cannot pass for success.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a fixed command line of the test through /bin/sh.
int Shell(const std::string& command) {
  // std::system returns a wait status, not an exit code, so it has to be decoded before it can be
  // compared with 0, 1 or 2. A shell that was ended by a signal has no exit code and is given as
  // -1, which fails the comparisons the tests make.
  const int s = std::system(command.c_str());
  return WIFEXITED(s) ? WEXITSTATUS(s) : -1;
}

// One-shot digest of the bytes in memory, as 64 hex digits. The tests paste the result into lists
// the tool parses and compare it with what sha256sum wrote, so its form has to be the lower-case
// one those lists use.
std::string Sha256Hex(std::string_view data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return HexEncode(md, n);
}

// The fixed seed makes the same bytes in each run, so a failure can be repeated. Each char keeps
// the low eight bits of one generator output. Such data hardly compresses, so an entry made of it
// keeps about its size inside an archive, which the tests that cut or alter an archive at a chosen
// place depend on.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// True when `line` is one whole line of `out`.
bool HasLine(const std::string& out, const std::string& line) {
  // The line feed put before the output lets its first line match like the later ones. A last line
  // without a line feed does not match, and neither does a part of a line: "b" is found in
  // "a\nb\n" but not in "ab\n".
  return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

// Writes one CSV field the way hashes.csv expects it. A comma, a double quote, a line break or a
// leading blank calls for quotes; a backslash does not. The leading blank counts at the start of
// the whole field: "case1/ leading blank.txt" stays bare, while " leading blank.txt" alone is
// quoted.
std::string CsvField(const std::string& f) {
  const bool quote = f.find_first_of(",\"\r\n") != std::string::npos || (!f.empty() && f[0] == ' ');
  if (!quote) return f;
  std::string out = "\"";
  for (char c : f) {
    // A quote inside a quoted field is written twice, so odd, "name".txt becomes "odd,
    // ""name"".txt" with the outer quotes.
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Base of the fixtures here: a scratch directory for the test and a way to run the real program on
// it. GoogleTest makes a new fixture object for each test, so nothing written under dir_ is shared
// between tests.
class VerifyTest : public ::testing::Test {
 protected:
  // Runs the program through the shell and reads its two output streams back from files. `args`
  // goes into the command line as it is, so a caller puts single quotes around paths and may pass
  // several options in one string. A further call overwrites out.txt and err.txt, so the texts are
  // copied into the result.
  RunResult Verify(const std::string& args) {
    RunResult r;
    // KESTREL_VERIFY_EXE has to be a string literal, since it is joined to its neighbours at
    // compile time. The two output files lie in dir_ itself, beside the folder under test and not
    // in it; inside, they would be reported as unlisted files.
    r.status = Shell("'" KESTREL_VERIFY_EXE "' " + args + " > '" + (dir_ / "out.txt") + "' 2> '" +
                     (dir_ / "err.txt") + "'");
    r.out = ReadFile(dir_ / "out.txt");
    r.err = ReadFile(dir_ / "err.txt");
    return r;
  }

  // Holds the inputs, keys and captured output of one test. Joining a name with / gives a string
  // that can be built straight into a command.
  ScratchDir dir_;
};

// ---------------------------------------------------------------- folders

constexpr const char* kRunFinished =
    "{\n    \"uuid\": \"x\",\n    \"interrupted\": false,\n    \"interrupted_by\": \"\",\n"
    "    \"modules\": [\n        {\"name\": \"getprop\", \"status\": \"completed\", \"reason\": "
    "\"\"},\n"
    "        {\"name\": \"backup\", \"status\": \"skipped\", \"reason\": \"not chosen\"}\n    ]\n}";

// An OpenSSH Ed25519 key pair made by ssh-keygen, and signing with it.
struct SshKey {
  // The path is set before the body runs, because the command needs it. The empty passphrase keeps
  // ssh-keygen from asking for one. EXPECT is used since a constructor cannot contain the return
  // that ASSERT expands to.
  SshKey(const ScratchDir& dir, const std::string& name) : path(dir / name) {
    EXPECT_EQ(Shell("ssh-keygen -q -t ed25519 -N '' -C examiner -f '" + path + "'"), 0);
  }
  // Signs `file` into `file`.sig as kestrel does (namespace "file").
  void Sign(const std::string& file, const std::string& extra = "-n file") const {
    // With the old signature gone, the one found afterwards can come from this call alone, which
    // matters where a test signs the same file again with another key or namespace. Removing a
    // file that does not exist is no error.
    std::filesystem::remove(file + ".sig");
    // `extra` replaces the default option as a whole, so a caller that adds something must give -n
    // again, as "-n file -O hashalg=sha256" does.
    EXPECT_EQ(
        Shell("ssh-keygen -q -Y sign -f '" + path + "' " + extra + " '" + file + "' 2>/dev/null"),
        0);
  }
  // ssh-keygen puts the public half beside the private key under this name; it is what -signer
  // takes.
  std::string pub() const { return path + ".pub"; }
  std::string path;
};

// An acquisition folder as a finished run leaves it: the files,
// acquisition.json, run.json, hashes.csv listing them, and SHA256SUMS (made
// by sha256sum itself) listing everything.
class FolderTest : public VerifyTest {
 protected:
  // Runs before each test body and sets the contents Make will write. A test may change run_
  // before it calls Make to get another kind of run.
  void SetUp() override {
    // Eight files, several of them with names that need care: a comma and quotes and a line feed
    // for CSV quoting, a backslash and a line feed for the escapes of sha256sum, and a leading
    // blank. The counts in the tests follow from here: with acquisition.json and run.json
    // hashes.csv has 10 records, and with hashes.csv itself SHA256SUMS lists 11 files. A file
    // added here changes those numbers and the line numbers expected for appended records.
    files_ = {
        {"command.log", "2026-12-18T02:00:00Z [INFO] Started\n"},
        {"getprop.txt", "[ro.product.model]: [Pixel]\n"},
        {"apks/base.apk", RandomBytes(300 * 1024, 1)},
        {"logs/data/anr/traces.txt", "----- pid 1 -----\n"},
        {"odd, \"name\".txt", "comma and quotes"},
        {" leading blank.txt", "blank"},
        {"tmp/back\\slash", "a backslash"},
        {"tmp/line\nfeed", "a line feed"},
    };
    run_ = kRunFinished;
  }

  // Writes the acquisition into dir_/`folder` with the records' prefix
  // `storage`; `sums` false leaves SHA256SUMS out (an earlier kestrel's).
  std::string Make(const std::string& folder, const std::string& storage, bool sums = true) {
    const std::string root = dir_ / folder;
    // A sorted copy, so the records come out in the same order each time and files_ itself stays
    // as it was for tests that call Make repeatedly.
    std::map<std::string, std::string> all = files_;
    // The storage path goes into the JSON unescaped, so it must hold no quote or backslash.
    all["acquisition.json"] = "{\n \"uuid\": \"x\",\n \"storage_path\": \"" + storage + "\"\n}";
    all["run.json"] = run_;
    std::string csv;
    for (const auto& [name, data] : all) {
      // Names such as logs/data/anr/traces.txt need their folders first; for a name without a
      // slash this creates the root.
      fs::create_directories(fs::path(root + "/" + name).parent_path());
      WriteFile(root + "/" + name, data);
      // The prefix is joined to the name before quoting, so the quotes enclose the whole path as
      // one field.
      csv += CsvField(storage + "/" + name) + "," + Sha256Hex(data) + "\n";
    }
    // Written after the loop, so the list has no record of itself.
    WriteFile(root + "/hashes.csv", csv);
    // Has to come last: SHA256SUMS covers hashes.csv too, and a file written after it would be
    // reported as changed or unlisted.
    if (sums) Seal(root);
    return root;
  }

  // SHA256SUMS over every file in the folder, as sha256sum writes it.
  static void Seal(const std::string& root) {
    // Names travel separated by NUL because one of them contains a line feed, and %P drops the
    // leading ./ so they are relative to the folder. The list is built in the parent folder and
    // moved in when done, so find cannot pick it up half written. The name pattern leaves out an
    // older list, its signature and a journal. A failed ASSERT returns from this function, not
    // from the test that called it.
    ASSERT_EQ(Shell("cd '" + root +
                    "' && find . -type f ! -name 'SHA256SUMS*' -printf '%P\\0' | "
                    "LC_ALL=C sort -z | xargs -0 sha256sum > ../SHA256SUMS.tmp && "
                    "mv ../SHA256SUMS.tmp SHA256SUMS"),
              0);
  }

  // Replaces a file and its record in hashes.csv, as an opponent would.
  void Rewrite(const std::string& root, const std::string& storage, const std::string& name,
               const std::string& data) {
    // Leaves SHA256SUMS alone; a test that wants the list to agree again calls Seal afterwards.
    // The name must be one that CsvField leaves unquoted, or the record is not found and replace
    // throws.
    std::string csv = ReadFile(root + "/hashes.csv");
    // Taken from the file on disk, so it has to be read before the new contents are written below.
    const std::string old = Sha256Hex(ReadFile(root + "/" + name));
    // The 66 is the slash, the comma and 64 hex digits. For case1 and getprop.txt the record is 5
    // + 11 + 66 = 82 characters; the line feed after it stays in place.
    csv.replace(csv.find(storage + "/" + name + "," + old), storage.size() + name.size() + 66,
                storage + "/" + name + "," + Sha256Hex(data));
    WriteFile(root + "/hashes.csv", csv);
    WriteFile(root + "/" + name, data);
  }

  // Contents by path relative to the folder. The records of the run are not in here; Make adds
  // them.
  std::map<std::string, std::string> files_;
  // The text Make writes as run.json. It is hashed like any other file, so even a broken text gets
  // a matching digest.
  std::string run_;
};

// `folder` is the name on disk now and `storage` the path the records carry, so the cases show
// that the two need not agree. The records may begin with a plain name, an absolute path or
// several folders.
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
    // The independent tool agrees first.
    ASSERT_EQ(Shell("cd '" + root + "' && sha256sum -c --quiet SHA256SUMS"), 0);
    // sha256sum has just accepted the same folder, so a failure from here on lies in the tool or
    // in what it expects of hashes.csv, not in how the folder was built.
    const RunResult r = Verify("'" + root + "'");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(HasLine(r.out, "ok: apks/base.apk")) << r.out;
    // A plain name is printed as it is. One with a quote, a leading blank, a backslash or a line
    // feed appears in double quotes with backslash escapes.
    EXPECT_TRUE(HasLine(r.out, "ok: \"odd, \\\"name\\\".txt\"")) << r.out;
    EXPECT_TRUE(HasLine(r.out, "ok: \" leading blank.txt\"")) << r.out;
    EXPECT_TRUE(HasLine(r.out, "ok: \"tmp/back\\\\slash\"")) << r.out;
    // The line feed is shown as \n, so the report for this file remains a single line that HasLine
    // can find.
    EXPECT_TRUE(HasLine(r.out, "ok: \"tmp/line\\nfeed\"")) << r.out;
    EXPECT_TRUE(HasLine(r.out, "ok: hashes.csv")) << r.out;
    // Ten are the eight files and two JSON records; the closing text below says 11 because
    // SHA256SUMS lists hashes.csv as well.
    EXPECT_TRUE(HasLine(r.out, "hash list: all 10 records of hashes.csv agree with SHA256SUMS"))
        << r.out;
    // ends_with pins the closing lines as the very end of the output. The custody digest is
    // computed here from the bytes of SHA256SUMS on disk, independently of the tool.
    EXPECT_TRUE(r.out.ends_with(
        "Custody digest (SHA-256 of SHA256SUMS): " + Sha256Hex(ReadFile(root + "/SHA256SUMS")) +
        "\nVerified: all 11 files listed in SHA256SUMS match; the run "
        "finished and every module completed (1 skipped).\n"))
        << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(FolderTest, ChangedMissingAndAddedFilesAreEachReported) {
  const std::string base_digest = Sha256Hex(files_["apks/base.apk"]);
  std::string changed = files_["apks/base.apk"];
  // Flips one bit and keeps the size, so nothing but the digest can show the change.
  changed[1000] ^= 1;
  // `damage` is applied to a freshly made folder, `lines` must each appear as a whole line, and
  // `closing` must end the output, which fixes the counts and so rules out findings beyond those
  // named.
  struct Case {
    const char* what;
    std::function<void(const std::string& root)> damage;
    std::string args;
    int status;
    std::vector<std::string> lines;
    std::string closing;
  };
  // In the row where the record is changed too, "2 changed" counts base.apk and hashes.csv itself,
  // since SHA256SUMS has digests for both; "1 disagrees" is the record compared across the two
  // lists. The replaced file counts once, as a link and not also as missing. The leftover journal
  // gives a note and is not counted among the unlisted files.
  const Case cases[] = {
      {"changed byte",
       [&](const std::string& root) { WriteFile(root + "/apks/base.apk", changed); },
       "",
       1,
       {"changed: apks/base.apk (SHA256SUMS lists " + base_digest + ", the file has " +
        Sha256Hex(changed) + ")"},
       "Verification FAILED: 1 changed.\n"},
      // The file and its record in hashes.csv changed together: SHA256SUMS
      // still vouches for the old list.
      {"changed with its record",
       [&](const std::string& root) { Rewrite(root, "case1", "apks/base.apk", changed); },
       "",
       1,
       {"changed: apks/base.apk (SHA256SUMS lists " + base_digest + ", the file has " +
            Sha256Hex(changed) + ")",
        "disagrees: apks/base.apk: hashes.csv lists " + Sha256Hex(changed) + ", SHA256SUMS lists " +
            base_digest},
       "Verification FAILED: 2 changed, 1 disagrees.\n"},
      {"removed file",
       [](const std::string& root) { fs::remove(root + "/getprop.txt"); },
       "",
       1,
       {"missing: getprop.txt"},
       "Verification FAILED: 1 missing.\n"},
      {"file replaced by a link",
       [](const std::string& root) {
         // create_symlink throws if the name is taken, so the file has to go first.
         fs::remove(root + "/getprop.txt");
         fs::create_symlink("/etc/passwd", root + "/getprop.txt");
       },
       "",
       1,
       {"link: getprop.txt is a symbolic link, not followed"},
       "Verification FAILED: 1 link.\n"},
      // The examiner's own files in a reused folder are told, not held
      // against it, unless -strict.
      {"examiner's notes",
       [](const std::string& root) {
         WriteFile(root + "/notes.txt", "mine");
         fs::create_symlink("/etc/passwd", root + "/passwd");
       },
       "",
       0,
       {"unlisted: notes.txt: not in SHA256SUMS, so not part of the acquisition (-strict fails it)",
        "unlisted: passwd (a symbolic link, not followed): not in SHA256SUMS, so not part of the "
        "acquisition (-strict fails it)"},
       "Verified: all 11 files listed in SHA256SUMS match (2 other files in the folder are not "
       "part of it); the run finished and every module completed (1 skipped).\n"},
      // A finished run whose journal could not be removed.
      {"journal left behind",
       [](const std::string& root) { WriteFile(root + "/SHA256SUMS.journal", ""); },
       "",
       0,
       {"note: SHA256SUMS.journal is still there; a finished run removes it"},
       "Verified: all 11 files listed in SHA256SUMS match; the run finished and every module "
       "completed (1 skipped).\n"},
      {"examiner's notes, strict",
       [](const std::string& root) { WriteFile(root + "/notes.txt", "mine"); },
       "-strict",
       1,
       {"unlisted: notes.txt"},
       "Verification FAILED: 1 unlisted.\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each row keeps one kind of damage from reaching the next. The storage path
    // stays case1 whatever the folder is called, which is also the prefix Rewrite is given.
    const std::string root = Make("case" + std::to_string(++n), "case1");
    c.damage(root);
    const RunResult r = Verify(c.args + " '" + root + "'");
    EXPECT_EQ(r.status, c.status) << r.out;
    for (const std::string& line : c.lines)
      EXPECT_TRUE(HasLine(r.out, line)) << line << "\n" << r.out;
    EXPECT_TRUE(r.out.ends_with(c.closing)) << r.out;
  }
}

// A list with nothing in it, or without the run's records, vouches for no
// acquisition.
TEST_F(FolderTest, AnEmptyListOrMissingRecordsFail) {
  // These folders are built by hand, because Make would add the very records whose absence is
  // tested.
  struct Case {
    const char* what;
    std::function<void(const std::string& root)> make;
    std::vector<std::string> lines;
    std::string closing;
  };
  // Without SHA256SUMS both required records are reported against hashes.csv. In the second row
  // they are looked for in SHA256SUMS; one of the two lines is spelled out and the closing count
  // of 2 covers the other.
  const Case cases[] = {
      {"empty hashes.csv, nothing else",
       [](const std::string& root) { WriteFile(root + "/hashes.csv", ""); },
       {"empty: hashes.csv lists no file",
        "incomplete: hashes.csv does not list acquisition.json, which every run writes",
        "incomplete: hashes.csv does not list run.json, which every run writes"},
       "Verification FAILED: 1 empty, 2 incomplete.\n"},
      {"SHA256SUMS over an empty hashes.csv",
       [](const std::string& root) {
         WriteFile(root + "/hashes.csv", "");
         // Sealing after the empty list is written gives SHA256SUMS one correct line, for
         // hashes.csv. That is why the file is reported ok and its lack of records is still a
         // failure.
         Seal(root);
       },
       {"ok: hashes.csv", "empty: hashes.csv lists no file",
        "incomplete: SHA256SUMS does not list run.json, which every run writes"},
       "Verification FAILED: 2 incomplete, 1 empty.\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string root = dir_ / ("e" + std::to_string(++n));
    fs::create_directories(root);
    c.make(root);
    const RunResult r = Verify("'" + root + "'");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    for (const std::string& line : c.lines)
      EXPECT_TRUE(HasLine(r.out, line)) << line << "\n" << r.out;
    EXPECT_TRUE(r.out.ends_with(c.closing)) << r.out;
  }
}

// The signature over SHA256SUMS and the custody digest vouch for the list
// itself: an opponent who rewrites a file, its record and SHA256SUMS alike
// is caught by either.
TEST_F(FolderTest, SignatureAndCustodyDigestVouchForTheList) {
  // Two key pairs in the scratch directory, outside the folder: one whose public half is given
  // with -signer, and one to sign with in its place.
  const SshKey key(dir_, "examiner");
  const SshKey other(dir_, "other");
  const std::string root = Make("case1", "case1");
  key.Sign(root + "/SHA256SUMS");
  // ssh-keygen itself accepts the signature first. It wants a list of allowed signers, a name
  // followed by the public key, which is written beside the folder and not into it.
  ASSERT_EQ(Shell("cd '" + root + "' && printf 'examiner %s\\n' \"$(cat '" + key.pub() +
                  "')\" > ../allowed && ssh-keygen -q -Y verify -f ../allowed -I examiner -n file "
                  "-s SHA256SUMS.sig < SHA256SUMS >/dev/null"),
            0);
  // Kept from the untouched list. The cases below change SHA256SUMS and then compare against this
  // value.
  const std::string custody = Sha256Hex(ReadFile(root + "/SHA256SUMS"));

  // A signature that nobody asked to have checked is mentioned and does not affect the status.
  RunResult r = Verify("'" + root + "'");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(HasLine(r.out, "signature: " + root +
                                 "/SHA256SUMS.sig is present, not checked (give -signer KEY.pub)"))
      << r.out;

  r = Verify("-signer '" + key.pub() + "' -expect " + custody + " '" + root + "'");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Searched for as a part of the output, since the line goes on with the fingerprint of a key
  // made anew in each run.
  EXPECT_NE(r.out.find("signature: " + root +
                       "/SHA256SUMS.sig holds: SHA256SUMS is signed by "
                       "SHA256:"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(HasLine(r.out, "custody: the digest is the one expected")) << r.out;

  // Signed with SHA-256 instead of SHA-512: also an OpenSSH signature.
  key.Sign(root + "/SHA256SUMS", "-n file -O hashalg=sha256");
  // The old signature was replaced by Sign, so this run can succeed through the SHA-256 one alone.
  EXPECT_EQ(Verify("-signer '" + key.pub() + "' '" + root + "'").status, 0);

  struct Case {
    const char* what;
    std::function<void()> change;
    std::string args;
    std::string line;
  };
  std::string changed = files_["getprop.txt"] + "x";
  // The rows work on the same folder in turn, and each finds what the earlier ones left. The first
  // rewrites a file and both lists but keeps the old signature. The second changes nothing and
  // needs that new list for its digest to differ. The later ones replace or remove the signature
  // over the new list. Reordering them can change what a row tests.
  const Case cases[] = {
      {"everything rewritten",
       [&] {
         // Rewrite before Seal, so that the new SHA256SUMS covers both the changed file and the
         // changed hashes.csv and nothing but the signature or the custody digest can give it
         // away.
         Rewrite(root, "case1", "getprop.txt", changed);
         Seal(root);
       },
       "-signer '" + key.pub() + "'",
       "signature bad: " + root +
           "/SHA256SUMS.sig does not hold for SHA256SUMS: it does not match the signed bytes"},
      {"everything rewritten, digest on the form", [] {}, "-expect " + custody,
       "custody mismatch: expected " + custody + ", the acquisition has "},
      {"signed by someone else", [&] { other.Sign(root + "/SHA256SUMS"); },
       "-signer '" + key.pub() + "'",
       "signature bad: " + root +
           "/SHA256SUMS.sig does not hold for SHA256SUMS: it was made with another key"},
      {"another namespace", [&] { key.Sign(root + "/SHA256SUMS", "-n email"); },
       "-signer '" + key.pub() + "'",
       "signature bad: " + root +
           "/SHA256SUMS.sig does not hold for SHA256SUMS: it was made for namespace \"email\", "
           "not \"file\""},
      {"signature removed", [&] { fs::remove(root + "/SHA256SUMS.sig"); },
       "-signer '" + key.pub() + "'",
       "signature missing: " + root + "/SHA256SUMS.sig does not exist"},
      {"not a signature", [&] { WriteFile(root + "/SHA256SUMS.sig", "hello\n"); },
       "-signer '" + key.pub() + "'",
       "signature bad: " + root +
           "/SHA256SUMS.sig: not an SSH signature (no BEGIN/END SSH SIGNATURE lines)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    r = Verify(c.args + " '" + root + "'");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // Matches the beginning of a line, not a whole one, because the digest row gives just the part
    // before the actual digest.
    EXPECT_NE(("\n" + r.out).find("\n" + c.line), std::string::npos) << r.out;
  }

  // Keys and digests that cannot be used end the check before it starts.
  WriteFile(dir_ / "rsa.pub", "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQ== x\n");
  // Status 2 stands for a check that could not be made, as opposed to 1 for one that was made and
  // failed. Here the folder is in a bad state too, so getting 2 shows that the options are judged
  // first.
  r = Verify("-signer '" + (dir_ / "rsa.pub") + "' '" + root + "'");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "kestrel-verify: " + (dir_ / "rsa.pub") +
                       ": \"ssh-rsa\" keys are not supported, only ssh-ed25519\n");
  r = Verify("-expect 1234 '" + root + "'");
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(
      r.err.starts_with("kestrel-verify: -expect needs a SHA-256 digest (64 hex digits), "
                        "not \"1234\"\n"))
      << r.err;
}

// After a crash there is no SHA256SUMS, only the journal of the files
// finished so far.
TEST_F(FolderTest, AfterACrashTheJournalProvesWhatItLists) {
  // Made without SHA256SUMS and then stripped of hashes.csv, which leaves the data files and the
  // two JSON records.
  const std::string root = Make("case1", "case1", /*sums=*/false);
  fs::remove(root + "/hashes.csv");
  // A file that exists but has no line in the journal.
  WriteFile(root + "/logcat.txt", "still being writ");
  std::string journal;
  for (const char* name : {"command.log", "getprop.txt", "apks/base.apk"}) {
    journal += Sha256Hex(files_[name]) + "  " + name + "\n";
  }
  // A name holding a backslash is written as sha256sum does it: a backslash before the digest
  // marks the line as escaped, and the one in the name is doubled.
  journal += "\\" + Sha256Hex(files_["tmp/back\\slash"]) + "  tmp/back\\\\slash\n";
  // The missing line feed at the end is what marks this line as cut. Its digest and the beginning
  // of a name look plausible, and it must still prove nothing.
  journal += Sha256Hex("x") + "  logs/da";  // the append the crash cut
  WriteFile(root + "/SHA256SUMS.journal", journal);
  // Altered after its journal line was formed, so the journal holds the digest of the earlier
  // contents.
  std::string changed = files_["getprop.txt"] + "!";
  WriteFile(root + "/getprop.txt", changed);

  const RunResult r = Verify("'" + root + "'");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // The counts in the closing text come from 11 files: the eight, two JSON records and logcat.txt.
  // Four have a complete journal line, of which three match and getprop.txt does not, leaving 7
  // not proven. The journal is not counted.
  for (const std::string& line : {
           std::string("intact: command.log"),
           std::string("intact: apks/base.apk"),
           std::string("intact: \"tmp/back\\\\slash\""),
           "changed: getprop.txt (SHA256SUMS.journal lists " + Sha256Hex(files_["getprop.txt"]) +
               ", the file has " + Sha256Hex(changed) + ")",
           std::string("note: the journal's last line was cut by the stop and vouches for "
                       "nothing: ") +
               Sha256Hex("x") + "  logs/da",
           std::string("unfinished: logcat.txt: not in the journal, so still being written when "
                       "the run stopped (or not the run's); nothing proves it"),
       }) {
    EXPECT_TRUE(HasLine(r.out, line)) << line << "\n" << r.out;
  }
  // Being present is not enough to be called intact; the file also needs a complete line in the
  // journal.
  EXPECT_EQ(r.out.find("intact: logcat.txt"), std::string::npos);
  EXPECT_TRUE(
      r.out.ends_with("Verification FAILED: the run did not finish (no SHA256SUMS); "
                      "SHA256SUMS.journal proves 3 files intact, 7 other files are not "
                      "proven; also 1 changed.\n"))
      << r.out;
}

// How the run ended, from run.json, is on the closing line; a sound but
// incomplete acquisition still verifies.
TEST_F(FolderTest, TheClosingLineSaysHowTheRunEnded) {
  // `run` is the text of run.json and `ending` what the closing line must say after the count of
  // files.
  struct Case {
    std::string run;
    std::string ending;
  };
  // An interruption is told by name from interrupted_by or by number from interrupt_signal.
  // Modules that did not complete are named with their status, while skipped ones are just counted
  // in brackets. The folders are sound in each row, so the status is 0 throughout.
  const Case cases[] = {
      {R"({"interrupted": true, "interrupted_by": "SIGINT", "modules": [
           {"name": "getprop", "status": "completed"}, {"name": "files", "status": "interrupted"},
           {"name": "logs", "status": "skipped"}]})",
       "the run was interrupted (SIGINT): files interrupted (1 skipped).\n"},
      {R"({"interrupt_signal": 15, "modules": [{"name": "getprop", "status": "completed"}]})",
       "the run was interrupted (signal 15).\n"},
      {R"({"interrupted": false, "modules": [{"name": "bugreport", "status": "failed",
           "reason": "x"}, {"name": "logs", "status": "incomplete"}], "not_copied": []})",
       "the run finished, but not every module completed: bugreport failed, logs incomplete.\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run);
    // Must be set before Make, which writes and hashes it.
    run_ = c.run;
    const RunResult r = Verify("'" + Make("run" + std::to_string(++n), "case1") + "'");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.out.ends_with("Verified: all 11 files listed in SHA256SUMS match; " + c.ending))
        << r.out;
  }
  // Make hashes this text as it stands, so the digests match and the failure can come from the
  // JSON alone. The text is 6 bytes long and breaks off there, hence "at byte 6".
  run_ = "[1, 2";
  const RunResult bad = Verify("'" + Make("bad", "case1") + "'");
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(HasLine(bad.out, "run record: run.json: it is not valid JSON (at byte 6)"))
      << bad.out;
}

TEST_F(FolderTest, RecordsNeverLeadOutOfTheFolder) {
  const std::string root = Make("case1", "case1", /*sums=*/false);
  // The file exists and the record added below carries its true digest. A tool that followed the
  // path would find a match, so the failure shows that the path itself is refused.
  WriteFile(dir_ / "secret.txt", "outside");
  std::string csv = ReadFile(root + "/hashes.csv");
  csv += "case1/../secret.txt," + Sha256Hex("outside") + "\n";
  csv += "elsewhere/x.txt," + Sha256Hex("x") + "\n";
  WriteFile(root + "/hashes.csv", csv);
  RunResult r = Verify("'" + root + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("outside: case1/../secret.txt (line 12): it leads out of the folder with "
                       "\"..\"; not opened\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("outside: elsewhere/x.txt (line 13): it does not begin with the "
                       "acquisition's path; not opened\n"),
            std::string::npos)
      << r.out;
  // Nothing else is counted, so the ten proper records still match beside the two refused ones.
  EXPECT_TRUE(r.out.ends_with("Verification FAILED: 2 outside.\n")) << r.out;

  // With this file present the tool goes by it, and the same rule is tried on its names: one
  // climbs out with "..", the other is absolute.
  WriteFile(root + "/SHA256SUMS",
            Sha256Hex("outside") + "  ../secret.txt\n" + Sha256Hex("x") + "  /etc/passwd\n");
  r = Verify("'" + root + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(HasLine(r.out,
                      "outside: ../secret.txt (SHA256SUMS line 1): it leads out of the "
                      "folder with \"..\"; not opened"))
      << r.out;
  EXPECT_TRUE(HasLine(r.out,
                      "outside: /etc/passwd (SHA256SUMS line 2): it is an absolute path; "
                      "not opened"))
      << r.out;
}

// A folder of an earlier kestrel (no SHA256SUMS) is checked against
// hashes.csv, and the closing line says that nothing vouches for that list.
TEST_F(FolderTest, WithoutSha256SumsHashesCsvIsCheckedAlone) {
  // The closing count is 10 and not 11, since hashes.csv is the list here and has no record of
  // itself.
  const std::string root = Make("case1", "case1", /*sums=*/false);
  RunResult r = Verify("'" + root + "'");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(
      r.out.starts_with("note: no SHA256SUMS: the folder is checked against hashes.csv "
                        "alone"))
      << r.out;
  EXPECT_TRUE(
      r.out.ends_with("Verified: all 10 files listed in hashes.csv match, but nothing "
                      "vouches for hashes.csv (no SHA256SUMS); the run finished and "
                      "every module completed (1 skipped).\n"))
      << r.out;
  // Nothing there to sign or to take a digest of.
  r = Verify("-expect " + Sha256Hex("x") + " '" + root + "'");
  // An expected digest that cannot be compared is a failure. Passing over it would let a deleted
  // SHA256SUMS hide what the caller asked to have checked.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(HasLine(r.out,
                      "custody mismatch: no custody digest to compare: there is no "
                      "SHA256SUMS"))
      << r.out;
}

TEST_F(FolderTest, AListThatListsItselfIsToldButNotHeldAgainstTheFolder) {
  const std::string root = Make("case1", "case1", /*sums=*/false);
  std::string csv = ReadFile(root + "/hashes.csv");
  // The digest given is not that of the finished list, so a tool that checked the record would
  // fail the folder. Its line number is 12 because one of the ten earlier records takes up two
  // lines.
  csv += "case1/hashes.csv," + Sha256Hex("") + "\n";
  WriteFile(root + "/hashes.csv", csv);
  const RunResult r = Verify("'" + root + "'");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(HasLine(r.out,
                      "note: hashes.csv lists itself (line 12); a list cannot hold its own "
                      "digest, so that record is not checked"))
      << r.out;
}

TEST_F(FolderTest, AMalformedListIsRefusedWithItsLine) {
  const std::string hex = Sha256Hex("x");
  struct Case {
    std::string file;
    std::string text;
    std::string reason;
  };
  const Case cases[] = {
      {"hashes.csv", "case1/a,b\n",
       "line 1: \"b\" is not a SHA-256 digest (64 lower-case hex digits)"},
      {"hashes.csv", "case1/a," + hex + "\n\"case1/b," + hex + "\n",
       "line 2: unterminated quoted field"},
      {"hashes.csv", "case1/a," + hex + ",extra\n", "line 1: more than two fields"},
      {"hashes.csv", "case1/a," + hex, "line 1: the record does not end with a line feed"},
      {"hashes.csv", "case1/a\n", "line 1: a record needs two fields, path and sha256"},
      {"hashes.csv", "\"case1/a\"b," + hex + "\n", "line 1: text after a quoted field"},
      {"hashes.csv", "\"case1/two\nlines\"," + hex + "\nbad\n",
       "line 3: a record needs two fields, path and sha256"},
      {"SHA256SUMS", hex + " *a\n",
       "line 1: not \"<sha256>  <name>\" (64 lower-case hex digits, two blanks, the name)"},
      {"SHA256SUMS", hex + "  a\n" + hex + "  b", "line 2: the list does not end with a line feed"},
      {"SHA256SUMS", "\\" + hex + "  a\\tb\n", "line 1: unknown escape \"\\t\" in the name"},
      {"SHA256SUMS", hex + "  a\\b\n",
       "line 1: a backslash or carriage return in a name that is not escaped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string root = dir_ / "m";
    // The folder is used again for the next row, and a hashes.csv left from an earlier one would
    // otherwise lie beside the SHA256SUMS under test.
    fs::remove_all(root);
    fs::create_directories(root);
    WriteFile(root + "/" + c.file, c.text);
    const RunResult r = Verify("'" + root + "'");
    // A list that cannot be parsed ends with status 2 and an exact message on the error stream,
    // unlike a list that parses and does not match, which gives 1.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "kestrel-verify: " + root + "/" + c.file + " is malformed: " + c.reason + "\n");
  }
}

TEST_F(FolderTest, WithoutTheRecordTheRecordsCommonFolderIsTheirPath) {
  // The folder is called moved while the records begin with cases/phone1, so the folder's own name
  // gives no hint of the prefix to take off.
  const std::string root = Make("moved", "cases/phone1", /*sums=*/false);
  fs::remove(root + "/acquisition.json");
  const RunResult r = Verify("'" + root + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(HasLine(r.out, "note: acquisition.json cannot be read (open " + root +
                                 "/acquisition.json: no such file or directory); taking the "
                                 "folder the records share, cases/phone1, as the acquisition's "
                                 "path"))
      << r.out;
  EXPECT_NE(r.out.find("ok: apks/base.apk\n"), std::string::npos) << r.out;
  // hashes.csv still has a record for the removed file, so it is also the one failure counted. The
  // others match, which shows that the shared path was worked out correctly.
  EXPECT_TRUE(HasLine(r.out, "missing: acquisition.json")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\nVerification FAILED: 1 missing.\n")) << r.out;
}

// A streaming run's hash list names the archive's entries as they are, so
// the folder an examiner unpacks the archive into verifies as it stands;
// a changed file in it is still caught through both lists.
TEST_F(FolderTest, AnUnpackedStreamingArchiveVerifies) {
  const std::string uuid = "3f2a6c1e-8d4b-4c7a-9e1f-0b5d2a7c9e10";
  // Make is used here to lay out the files; its acquisition.json and hashes.csv are replaced
  // below.
  const std::string root = Make("x", uuid, /*sums=*/false);
  const std::string record = "{\n \"uuid\": \"" + uuid + "\",\n \"storage_path\": \"" + uuid +
                             "\",\n \"streaming_mode\": true\n}";
  WriteFile(root + "/acquisition.json", record);
  // The list is built again from the new acquisition.json, because the digest Make recorded
  // belongs to the text that has just been overwritten.
  std::map<std::string, std::string> all = files_;
  all["acquisition.json"] = record;
  all["run.json"] = run_;
  std::string csv;
  // Bare names without the storage path. This is where " leading blank.txt" begins the field and
  // is written in quotes.
  for (const auto& [name, data] : all) csv += CsvField(name) + "," + Sha256Hex(data) + "\n";
  WriteFile(root + "/hashes.csv", csv);
  // After the last change to the folder, so that SHA256SUMS covers the new hashes.csv and
  // acquisition.json.
  Seal(root);
  RunResult r = Verify("'" + root + "'");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(HasLine(r.out, "hash list: all 10 records of hashes.csv agree with SHA256SUMS"))
      << r.out;

  // The letter l of Pixel becomes the digit 1, so the length stays the same.
  WriteFile(root + "/getprop.txt", "[ro.product.model]: [Pixe1]\n");
  r = Verify("'" + root + "'");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("changed: getprop.txt (SHA256SUMS lists "), std::string::npos) << r.out;
}

// Asking for help is a success and prints to the output stream. The mistakes below give status 2
// and speak on the error stream.
TEST_F(VerifyTest, UsageAndUnreadableInput) {
  RunResult r = Verify("--help");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(
      r.out.starts_with("Usage: kestrel-verify [-signer KEY.pub] [-expect DIGEST] [-strict] "
                        "FOLDER\n"))
      << r.out;
  EXPECT_EQ(r.err, "");

  struct Case {
    std::string args;
    std::string err_start;
  };
  fs::create_directories(dir_ / "empty");
  // The contents do not matter: without an identity the archive is refused for that reason, not
  // for being no age file.
  WriteFile(dir_ / "a.zip.age", "x");
  const Case cases[] = {
      {"", "kestrel-verify: name a folder, or an archive with -i IDENTITY\n"},
      {"--bogus", "kestrel-verify: unknown option --bogus\n"},
      {"'" + (dir_ / "a.zip.age") + "'", "kestrel-verify: an encrypted archive needs its identity"},
      {"-i", "kestrel-verify: -i needs the path of an identity file\n"},
      {"'" + (dir_ / "empty") + "'",
       "kestrel-verify: no SHA256SUMS, SHA256SUMS.journal or "
       "hashes.csv in " +
           (dir_ / "empty") + ": not an acquisition folder\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    r = Verify(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
  }
}

// What is not a regular file is refused at once, and a list line of any
// length costs neither time nor memory: the check reads lines within a bound.
TEST_F(VerifyTest, NonFilesAndGiantLinesAreRefusedQuickly) {
  // Opening a FIFO for reading waits until something writes to it, and nothing does here. A tool
  // that opened it in the ordinary way would hang, and the test with it.
  ASSERT_EQ(Shell("mkfifo '" + (dir_ / "fifo") + "'"), 0);
  fs::create_directories(dir_ / "piped");
  ASSERT_EQ(Shell("mkfifo '" + (dir_ / "piped/SHA256SUMS") + "'"), 0);
  WriteFile(dir_ / "a.zip.age", "x");
  struct Case {
    std::string args;
    std::string err;
  };
  // In the row with a FIFO both as the signer's key and as the folder's SHA256SUMS the key is
  // named, which fixes the order: the options are read before the folder. /dev/zero never ends, so
  // reading it whole would not return.
  const Case cases[] = {
      {"-i '" + (dir_ / "fifo") + "' '" + (dir_ / "a.zip.age") + "'",
       "kestrel-verify: cannot read the identity: " + (dir_ / "fifo") + " is not a regular file\n"},
      {"-i /dev/zero '" + (dir_ / "a.zip.age") + "'",
       "kestrel-verify: cannot read the identity: /dev/zero is not a regular file\n"},
      {"-signer '" + (dir_ / "fifo") + "' '" + (dir_ / "piped") + "'",
       "kestrel-verify: cannot read the signer's key: " + (dir_ / "fifo") +
           " is not a regular file\n"},
      {"'" + (dir_ / "piped") + "'", "kestrel-verify: cannot read SHA256SUMS: " +
                                         (dir_ / "piped/SHA256SUMS") + " is not a regular file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const RunResult r = Verify(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
  }

  // A 100 MB line, in each list a folder can hold.
  const std::string line(100u << 20, 'a');
  struct Big {
    std::string file;
    std::string reason;
  };
  // The three list files a folder may have, each put alone into a fresh folder below so that it is
  // the one the tool reads.
  const Big bigs[] = {
      {"hashes.csv", "line 1: a record is longer than 64 KiB"},
      {"SHA256SUMS", "line 1 is longer than 64 KiB"},
      {"SHA256SUMS.journal", "line 1 is longer than 64 KiB"},
  };
  for (const Big& b : bigs) {
    SCOPED_TRACE(b.file);
    const std::string root = dir_ / "big";
    fs::remove_all(root);
    fs::create_directories(root);
    WriteFile(root + "/" + b.file, line + "\n");
    const std::string time_file = dir_ / "time.txt";
    // %e is the elapsed time in seconds and %M the largest resident size in KiB. They go to a file
    // of their own, which keeps the error stream to the tool's message. GNU time passes on the
    // command's exit status, so 2 is the tool's.
    EXPECT_EQ(Shell("/usr/bin/time -f '%e %M' -o '" + time_file + "' '" KESTREL_VERIFY_EXE "' '" +
                    root + "' > /dev/null 2> '" + (dir_ / "err.txt") + "'"),
              2);
    EXPECT_EQ(ReadFile(dir_ / "err.txt"),
              "kestrel-verify: " + root + "/" + b.file + " is malformed: " + b.reason + "\n");
    double seconds = 0;
    long rss_kib = 0;
    // GNU time says first that the command exited with status 2.
    std::string times = ReadFile(time_file);
    // Takes the last line. The search begins before the final line feed, finds the one that ends
    // the remark about the status, and the text after it, such as "0.01 4096", is kept. With a
    // single line rfind gives npos, and npos + 1 is 0, so the whole text remains.
    times = times.substr(times.rfind('\n', times.size() - 2) + 1);
    ASSERT_EQ(std::sscanf(times.c_str(), "%lf %ld", &seconds, &rss_kib), 2) << times;
    EXPECT_LT(seconds, 2.0);
    EXPECT_LT(rss_kib, 32 * 1024) << "memory grows with the line";
  }
}

// --------------------------------------------------------------- archives

struct Entry {
  std::string name;
  std::string data;
};

class ArchiveTest : public VerifyTest {
 protected:
  // A new age key pair for each test. The recipient is derived from the identity file with -y.
  void SetUp() override {
    identity_ = dir_ / "identity.txt";
    ASSERT_EQ(Shell("age-keygen -o '" + identity_ + "' 2>/dev/null"), 0);
    ASSERT_EQ(Shell("age-keygen -y '" + identity_ + "' > '" + (dir_ / "recipient") + "'"), 0);
    recipient_ = ReadFile(dir_ / "recipient");
    // Drops the line feed age-keygen prints, so that the text can be parsed as a recipient and put
    // into a command line.
    recipient_.pop_back();
    // Four files and one folder. The two random ones are 1500 KiB and 2 MiB, so places inside
    // logcat.txt can be picked by their distance from the start. run.json is the last on purpose
    // of the test without any list, which expects it to be named.
    entries_ = {
        {"packages.json", "[]"},
        {"apks/", ""},
        {"apks/base.apk", RandomBytes(1500 * 1024, 2)},
        {"logcat.txt", RandomBytes(2 * 1024 * 1024, 3)},
        {"run.json", kRunFinished},
    };
  }

  // SHA256SUMS over every file entry of `entries`.
  static std::string Sums(const std::vector<Entry>& entries) {
    std::string sums;
    for (const Entry& e : entries) {
      // Names are written without escapes, so an entry used here must have no backslash or line
      // feed in its name.
      if (!e.name.ends_with("/")) sums += Sha256Hex(e.data) + "  " + e.name + "\n";
    }
    return sums;
  }

  // The entries of a finished streaming run: the modules' outputs,
  // hashes.csv, the records of the run's end, and SHA256SUMS last.
  static std::vector<Entry> Sealed(std::vector<Entry> entries) {
    // The manifest is computed before the entry is added, so it covers the 4 files so far and not
    // itself. The records that follow are in SHA256SUMS alone, which lists 7 files: those 4,
    // hashes.csv, acquisition.json and command.log. With the folder and SHA256SUMS itself the
    // archive has 9 entries.
    entries.push_back({"hashes.csv", Manifest(entries)});
    entries.push_back({"acquisition.json", "{}"});
    entries.push_back({"command.log", "log\n"});
    entries.push_back({"SHA256SUMS", Sums(entries)});
    return entries;
  }

  // The manifest of `entries`: every file entry, by its name.
  static std::string Manifest(const std::vector<Entry>& entries) {
    std::string csv;
    for (const Entry& e : entries) {
      // Unlike the folder lists made by Make, the names carry no storage path.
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
    // The central directory is written at the close, so the bytes may be taken from `out` only
    // after it.
    EXPECT_TRUE(zip.Close());
    return out.str();
  }

  // Encrypts `zip` with the project's age writer into `name`, with a sidecar.
  std::string Encrypt(const std::string& zip, const std::string& name) {
    // The recipient is dereferenced without a check, so it must be the trimmed text from SetUp.
    // Age draws a new file key for each encryption, so the same ZIP gives different bytes each
    // time and digests have to be taken from the file written.
    StringWriter out;
    auto w = crypto::AgeWriter::New(out, *crypto::ParseX25519Recipient(recipient_));
    EXPECT_TRUE(w);
    EXPECT_TRUE((*w)->Write(zip));
    // Writes the final chunk, which age marks as the last. Without it the file would read as cut
    // short.
    EXPECT_TRUE((*w)->Close());
    const std::string path = dir_ / name;
    WriteFile(path, out.str());
    // In the format of sha256sum, with the bare name. Encrypting again under the same name
    // replaces both the archive and its sidecar, so the two then agree.
    WriteFile(path + ".sha256", Sha256Hex(out.str()) + "  " + name + "\n");
    return path;
  }

  // A complete, undamaged archive as a finished run would end it, still unencrypted.
  std::string Sound() { return Zip(Sealed(entries_)); }

  RunResult VerifyArchive(const std::string& path) {
    return Verify("-i '" + identity_ + "' '" + path + "'");
  }

  // The path of the file with the secret key, as -i takes it, not its contents.
  std::string identity_;
  // The public key as text, without a line feed.
  std::string recipient_;
  std::vector<Entry> entries_;
};

TEST_F(ArchiveTest, AnUnchangedArchiveVerifies) {
  // One ZIP is used for both encryptions, so a difference in the results can come from the age
  // writer alone.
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
    // The entries are reported in the order of the archive, and a folder gets a line without size
    // or digest.
    EXPECT_TRUE(r.out.starts_with("intact: packages.json (2 bytes, sha256 " + Sha256Hex("[]") +
                                  ")\n" + "intact: apks/ (folder)\n" + "intact: apks/base.apk (" +
                                  std::to_string(apk.size()) + " bytes, sha256 " + Sha256Hex(apk) +
                                  ")\n"))
        << r.out;
    EXPECT_NE(r.out.find("central directory: matches the 9 entries read\n"), std::string::npos);
    // Seven are the file entries apart from SHA256SUMS; the folder apks/ is not among them.
    EXPECT_TRUE(HasLine(r.out,
                        "manifest: SHA256SUMS lists all 7 other file entries, and every "
                        "digest matches"))
        << r.out;
    EXPECT_TRUE(HasLine(r.out, "hash list: all 4 records of hashes.csv agree with the entries"))
        << r.out;
    // Both this digest and the custody digest are those of the encrypted file. For a folder the
    // custody digest is taken over SHA256SUMS instead.
    const std::string file = ReadFile(path);
    EXPECT_NE(r.out.find("archive sha256: " + Sha256Hex(file) + " (" + std::to_string(file.size()) +
                         " bytes)\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(r.out.ends_with(
        "Custody digest (SHA-256 of " + fs::path(path).filename().string() +
        "): " + Sha256Hex(file) +
        "\nVerified: all 7 entries match SHA256SUMS; the central directory and the encryption's "
        "authentication hold; the run finished and every module completed (1 skipped).\n"))
        << r.out;
  }
  // Encrypt wrote a sidecar for this archive; the one from the reference age has none, so the line
  // is checked here alone.
  EXPECT_NE(VerifyArchive(ours).out.find("sidecar: " + ours + ".sha256 matches\n"),
            std::string::npos);
}

TEST_F(ArchiveTest, ACutCopyNamesTheIntactEntries) {
  const std::string path = Encrypt(Sound(), "cut.zip.age");
  const std::string file = ReadFile(path);
  // Cut in the middle of logcat.txt's data (after the APK's 1.5 MB).
  const std::string copy = dir_ / "copy.zip.age";
  // base.apk takes up about the first 1500 KiB and logcat.txt the next 2048, so a cut at 1700 KiB
  // falls some 200 KiB into logcat.txt.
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
  // The three are packages.json, the folder apks/ and apks/base.apk. They precede the damage, and
  // the lists at the end of the archive cannot be reached.
  EXPECT_NE(r.out.find("not checked: the archive could not be read past the damage; the 3 "
                       "entries named intact above hold"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("sidecar: " + copy + ".sha256 does not exist"), std::string::npos);
  // A sidecar that does not exist is mentioned and not counted as a failure.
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

TEST_F(ArchiveTest, ListDisagreementsAreEachReported) {
  std::vector<Entry> all = Sealed(entries_);
  // A reference to the text of the last entry, SHA256SUMS, so the edits below go into the archive.
  // It holds as long as nothing is added to `all`.
  std::string& sums = all.back().data;
  // packages.json listed with another digest, command.log not listed, a
  // line for an entry the archive lacks.
  const std::string wrong = Sha256Hex("other");
  sums.replace(sums.find(Sha256Hex("[]")), 64, wrong);
  // Removes the whole line: 64 hex digits, two blanks, and the 12 characters of command.log with
  // its line feed.
  sums.erase(sums.find(Sha256Hex("log\n") + "  command.log\n"), 64 + 2 + 12);
  sums += Sha256Hex("gone") + "  gone.txt\n";
  RunResult r = VerifyArchive(Encrypt(Zip(all), "m.zip.age"));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(HasLine(r.out, "changed: packages.json (SHA256SUMS lists " + wrong +
                                 ", the entry has " + Sha256Hex("[]") + ")"))
      << r.out;
  EXPECT_TRUE(HasLine(r.out, "missing: gone.txt")) << r.out;
  EXPECT_TRUE(HasLine(r.out, "unlisted: command.log")) << r.out;
  // hashes.csv was left alone and still agrees with the entries, so it adds nothing to the three.
  EXPECT_TRUE(r.out.ends_with("Verification FAILED: 1 changed, 1 missing, 1 unlisted.\n")) << r.out;

  // An entry changed together with its record in hashes.csv: SHA256SUMS
  // still vouches for the old list.
  std::vector<Entry> changed = entries_;
  changed[0].data = "[{}]";
  std::vector<Entry> rewritten = Sealed(changed);
  // Sealed built lists that agree with the changed entry; putting back the SHA256SUMS of the
  // unchanged entries leaves hashes.csv alone in agreement with the change. The two counted below
  // are packages.json and hashes.csv.
  rewritten.back().data = Sealed(entries_).back().data;
  r = VerifyArchive(Encrypt(Zip(rewritten), "c.zip.age"));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(HasLine(r.out, "changed: packages.json (SHA256SUMS lists " + Sha256Hex("[]") +
                                 ", the entry has " + Sha256Hex("[{}]") + ")"))
      << r.out;
  EXPECT_NE(r.out.find("\nchanged: hashes.csv (SHA256SUMS lists "), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("Verification FAILED: 2 changed.\n")) << r.out;
}

// An earlier kestrel's archive has no SHA256SUMS: hashes.csv, its last file
// entry, is checked alone, and the closing line says so.
TEST_F(ArchiveTest, WithoutSha256SumsTheManifestIsCheckedAlone) {
  std::vector<Entry> all = entries_;
  // The manifest is computed from the entries before it is added and is the last in the archive,
  // which is where the tool looks for it when SHA256SUMS is absent.
  all.push_back({"hashes.csv", Manifest(entries_)});
  RunResult r = VerifyArchive(Encrypt(Zip(all), "old.zip.age"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(HasLine(r.out,
                      "manifest: hashes.csv lists all 4 entries before it, and every "
                      "digest matches"))
      << r.out;
  EXPECT_TRUE(
      r.out.ends_with("Verified: all 4 entries match hashes.csv; the central directory "
                      "and the encryption's authentication hold, but nothing vouches for "
                      "hashes.csv (no SHA256SUMS); the run finished and every module "
                      "completed (1 skipped).\n"))
      << r.out;

  // Without any list nothing can be vouched for.
  r = VerifyArchive(Encrypt(Zip(entries_), "n.zip.age"));
  // Every entry can be decrypted and read here, and that is not enough: with no list to compare
  // with, the check fails.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(HasLine(r.out,
                      "no manifest: the archive's last file entry is run.json, not "
                      "hashes.csv"))
      << r.out;
}

// The signature beside the archive (over its bytes), the signature entry
// over SHA256SUMS, and the custody digest, each checked on request.
TEST_F(ArchiveTest, SignaturesAndCustodyDigest) {
  const SshKey key(dir_, "examiner");
  const SshKey other(dir_, "other");
  std::vector<Entry> all = Sealed(entries_);
  // Builds the ZIP with a signature entry by the given key. ssh-keygen signs files, so the list is
  // written out first, and the signature follows SHA256SUMS as an entry that the list itself does
  // not name. Sign removes the previous sums.sig, so a second call cannot pick up the first key's.
  auto with_inner = [&](const SshKey& signer) {
    WriteFile(dir_ / "sums", all.back().data);
    signer.Sign(dir_ / "sums");
    std::vector<Entry> signed_entries = all;
    signed_entries.push_back({"SHA256SUMS.sig", ReadFile(dir_ / "sums.sig")});
    return Zip(signed_entries);
  };
  const std::string path = Encrypt(with_inner(key), "s.zip.age");
  // Made after the encryption, since it covers the encrypted bytes. The entry inside covers the
  // list alone.
  key.Sign(path);
  ASSERT_EQ(Shell("printf 'examiner %s\\n' \"$(cat '" + key.pub() + "')\" > '" +
                  (dir_ / "allowed") + "' && ssh-keygen -q -Y verify -f '" + (dir_ / "allowed") +
                  "' -I examiner -n file -s '" + path + ".sig' < '" + path + "' >/dev/null"),
            0);
  // Taken before the archive is replaced below, to stand for the digest noted down at the time.
  const std::string custody = Sha256Hex(ReadFile(path));

  RunResult r = VerifyArchive(path);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(HasLine(r.out,
                      "signature: SHA256SUMS.sig (entry) is present, not checked (give "
                      "-signer KEY.pub)"))
      << r.out;
  EXPECT_TRUE(
      HasLine(r.out, "signature: " + path + ".sig is present, not checked (give -signer KEY.pub)"))
      << r.out;

  const std::string signer = " -signer '" + key.pub() + "' ";
  // One -signer key is used for both signatures, the entry and the file beside the archive.
  r = Verify(signer + "-expect " + custody + " -i '" + identity_ + "' '" + path + "'");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nsignature: SHA256SUMS.sig (entry) holds: the entry SHA256SUMS is "
                       "signed by SHA256:"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nsignature: " + path + ".sig holds: s.zip.age is signed by SHA256:"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(HasLine(r.out, "custody: the digest is the one expected")) << r.out;

  // Another archive under the name: the digest on the form and the
  // signature beside it both say so.
  const std::string forged = Encrypt(with_inner(other), "s.zip.age");
  r = Verify(signer + "-expect " + custody + " -i '" + identity_ + "' '" + path + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(HasLine(r.out,
                      "signature bad: SHA256SUMS.sig (entry) does not hold for the entry "
                      "SHA256SUMS: it was made with another key"))
      << r.out;
  EXPECT_TRUE(HasLine(r.out, "signature bad: " + path +
                                 ".sig does not hold for s.zip.age: it does not match the signed "
                                 "bytes"))
      << r.out;
  EXPECT_TRUE(HasLine(r.out, "custody mismatch: expected " + custody + ", the acquisition has " +
                                 Sha256Hex(ReadFile(forged))))
      << r.out;

  // Sidecar and signature deleted: a note without -signer, a failure with.
  fs::remove(path + ".sha256");
  fs::remove(path + ".sig");
  r = VerifyArchive(path);
  // Still the archive signed inside by the other key: with no -signer given, that signature is not
  // checked and does not fail the run.
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(HasLine(
      r.out, "sidecar: " + path + ".sha256 does not exist; nothing to compare the digest with"))
      << r.out;
  r = Verify(signer + "-i '" + identity_ + "' '" + path + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(HasLine(r.out, "signature missing: " + path + ".sig does not exist")) << r.out;
}

// A giant line in a list inside the archive is refused as it streams by,
// without holding it.
TEST_F(ArchiveTest, AGiantLineInAListCostsNoMemory) {
  std::vector<Entry> all = Sealed(entries_);
  // Replaces the text of SHA256SUMS with a line of 80 << 20 characters, 80 MiB, which is above the
  // 64 MiB of memory allowed below.
  all.back().data = std::string(80u << 20, 'a') + "\n";
  const std::string path = Encrypt(Zip(all), "g.zip.age");
  const std::string time_file = dir_ / "time.txt";
  // The expected status is 1, where the same fault in a folder gives 2: the list is met while the
  // archive is being read, and is reported among the other findings on the output stream.
  EXPECT_EQ(Shell("/usr/bin/time -f '%M' -o '" + time_file + "' '" KESTREL_VERIFY_EXE "' -i '" +
                  identity_ + "' '" + path + "' > '" + (dir_ / "out.txt") + "'"),
            1);
  const std::string out = ReadFile(dir_ / "out.txt");
  EXPECT_TRUE(HasLine(out, "manifest malformed: SHA256SUMS: a line is longer than 64 KiB")) << out;
  std::string times = ReadFile(time_file);
  // Keeps the last line, the memory figure in KiB, and drops the remark GNU time writes before it
  // when the command's status is not zero.
  times = times.substr(times.rfind('\n', times.size() - 2) + 1);
  EXPECT_LT(std::stol(times), 64 * 1024) << "KiB; memory grows with the line";
}

TEST_F(ArchiveTest, WrongIdentityNotAgeAndAlteredBytesAreTold) {
  const std::string path = Encrypt(Sound(), "a.zip.age");
  // A second scratch directory for an identity that the archive was not encrypted to.
  ScratchDir other;
  ASSERT_EQ(Shell("age-keygen -o '" + (other / "id.txt") + "' 2>/dev/null"), 0);
  RunResult r = Verify("-i '" + (other / "id.txt") + "' '" + path + "'");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "kestrel-verify: " + path + ": no identity matches the archive's recipients\n");

  // The right identity, and a file that is a sound ZIP but was never encrypted. It is refused by
  // how it begins.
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
  // The file is about 1500 + 2048 = 3548 KiB long, so its middle lies near 1774 KiB, past base.apk
  // and inside logcat.txt. The exclusive or with 1 is certain to change the byte.
  file[file.size() / 2] ^= 0x01;
  WriteFile(path, file);
  r = VerifyArchive(path);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("intact: apks/base.apk"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("damaged: logcat.txt: age payload chunk "), std::string::npos) << r.out;
  // More data follows the bad chunk here, so the message speaks of alteration and not of a file
  // cut short.
  EXPECT_NE(r.out.find("failed authentication: the file was altered or damaged there\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("archive sha256: " + Sha256Hex(file)), std::string::npos) << r.out;
  // The sidecar still holds the digest of the file before the change, which is the second failure
  // counted.
  EXPECT_TRUE(r.out.ends_with("Verification FAILED: 1 damaged, 1 sidecar mismatch.\n")) << r.out;
}

}  // namespace
}  // namespace kestrel
