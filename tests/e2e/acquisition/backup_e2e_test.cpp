// The backup's content unpacked, in both stores, against the simulated
// phone's real backups (plain, compressed, encrypted), the case fields and
// case.jsonld of the same runs, and kestrel-ab on the stored backup.ab.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "devsim_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace devsim_test;
using ::testing::HasSubstr;

// Relative to the backup's root, with no leading slash, so one string serves as a path below
// backup/ and again/, as the end of a zip entry's name and as a line of the tar listing.
const std::string kSms = "apps/com.android.providers.telephony/d_f/000000_sms_backup";
// Unix seconds: 20074 whole days reach 2024-12-17, and the remaining 36932 s are 10:15:32 UTC. The
// archive test expects the same instant in its written forms, so they change together with this
// number.
constexpr int64_t kProfileTime = 1734430532;

// Swaps the last path component of KESTREL_EXE for `name`: /b/kestrel gives /b/kestrel-ab. The
// macro has to contain a slash, because the cut is made at the last one.
std::string Companion(const std::string& name) {
  std::string exe = KESTREL_EXE;
  return exe.substr(0, exe.rfind('/')) + "/" + name;
}

// A Python with rdflib for the CASE/UCO checker, or empty.
std::string Python() {
  for (const char* p : {"python3", "/usr/bin/python3"}) {
    // The first interpreter whose import exits 0 wins. When neither does, callers skip the shape
    // check and the rest of the test still counts.
    if (RunCommand({p, "-c", "import rdflib"}).status == 0) return p;
  }
  return "";
}

// Folder mode: "-o case" is relative to the work folder, so the results, the names in the hash
// list and the later shell commands all start from there.
TEST(Backup, UnpackedInTheFolderWithCaseFieldsAndExport) {
  Devsim phone;
  ASSERT_TRUE(phone.ok());
  KestrelRun kestrel;
  TempDir work;
  auto r = kestrel(phone,
                   {"-o", "case", "-m", "backup", "-backup", "all", "-case", "2027-0042",
                    "-examiner", "A. Examiner", "-evidence", "EV-7", "-notes", "seized <here>"},
                   work.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Backup unpacked into backup/: "));
  const std::string acq = work.path() + "/case";

  // The SMS file where an analysis tool's glob finds it, with the tar's time.
  auto found =
      RunCommand({"sh", "-c",
                  "ls case/backup/apps/*/com.android.providers.telephony/d_f/*_sms_backup "
                  "case/backup/*/com.android.providers.telephony/d_f/*_sms_backup 2>/dev/null"},
                 work.path());
  // The second pattern matches, its star standing for apps. The first wants one more folder level,
  // so ls can complain and exit nonzero even when the file is found; hence its output is checked
  // and not its status.
  EXPECT_THAT(found.out, HasSubstr("case/backup/apps/com.android.providers.telephony/d_f/"
                                   "000000_sms_backup"));
  EXPECT_THAT(ReadFile(acq + "/backup/" + kSms), HasSubstr("see you at 8"));
  struct stat st {};
  ASSERT_EQ(stat((acq + "/backup/" + kSms).c_str(), &st), 0);
  // The time has to come from the tar header; a file left with its time of unpacking would differ.
  EXPECT_EQ(st.st_mtime, kProfileTime);
  EXPECT_TRUE(fs::is_regular_file(acq + "/backup/apps/com.whatsapp/db/msgstore.db"));

  // Every file in the hash list, which verifies.
  std::string csv = ReadFile(acq + "/hashes.csv");
  // The comma that ends the name column keeps a longer name with the same beginning from matching.
  EXPECT_THAT(csv, HasSubstr("case/backup/" + kSms + ","));
  EXPECT_THAT(csv, HasSubstr("case/case.jsonld,"));
  // awk turns each "name,digest" row into the "digest  name" form that sha256sum -c reads. The
  // names begin with case/, so it must run in the work folder.
  auto check = RunCommand(
      {"sh", "-c", "awk -F, '{print $2\"  \"$1}' case/hashes.csv | sha256sum -c --quiet"},
      work.path());
  EXPECT_EQ(check.status, 0) << check.out << check.err;

  auto run = nlohmann::json::parse(ReadFile(acq + "/run.json"));
  // A reference into `run`, which must outlive it. Being const, it cannot add a key, so each key
  // read through it has to exist.
  const auto& b = run["backup"];
  EXPECT_EQ(b["header"]["version"], 5);
  EXPECT_EQ(b["header"]["compressed"], false);
  EXPECT_EQ(b["header"]["encryption"], "none");
  EXPECT_EQ(b["unpacked_to"], "backup");
  EXPECT_EQ(b["problem"], "");
  std::map<std::string, uint64_t> per_package;
  // Indexed by package name, so the order in run.json does not matter; a package that is absent
  // reads as 0 below and fails its comparison.
  for (const auto& p : b["packages"]) per_package[p["package"]] = p["entries"];
  EXPECT_EQ(per_package["com.android.providers.telephony"], 2u);
  EXPECT_EQ(per_package["com.whatsapp"], 3u);
  EXPECT_EQ(per_package["shared"], 1u);
  EXPECT_EQ(run["case"]["case_id"], "2027-0042");
  EXPECT_EQ(run["case"]["examiner"], "A. Examiner");
  EXPECT_EQ(run["case"]["evidence_id"], "EV-7");
  EXPECT_EQ(run["case"]["notes"], "seized <here>");

  // case.jsonld passes the ontologies' shapes and names the run's options.
  std::string graph = ReadFile(acq + "/case.jsonld");
  EXPECT_THAT(graph, HasSubstr("\"uco-configuration:itemName\": \"-examiner\""));
  EXPECT_THAT(graph, HasSubstr("\"uco-observable:model\": \"Pixel 8 Pro\""));
  if (std::string py = Python(); !py.empty()) {
    auto valid = RunCommand({py, KESTREL_CHECK_CASE, KESTREL_CASE_UCO, acq + "/case.jsonld"});
    EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
  }

  // kestrel-ab unpacks the stored backup.ab to the same files.
  auto ab = RunCommand({Companion("kestrel-ab"), "case/backup.ab", "again"}, work.path());
  ASSERT_EQ(ab.status, 0) << ab.out << ab.err;
  // diff -r compares names and contents but not times, and only below apps/, so the shared entry
  // is outside this check.
  auto same = RunCommand({"diff", "-r", "case/backup/apps", "again/apps"}, work.path());
  EXPECT_EQ(same.status, 0) << same.out;
  EXPECT_EQ(ReadFile(work.path() + "/again/" + kSms), ReadFile(acq + "/backup/" + kSms));
  // sh takes the first argument after the script as $0, which is how the tool's path gets in. It
  // is expanded unquoted, so it must hold no spaces. The pipeline's status is that of tar alone;
  // the listing shows whether the data came through.
  auto tar = RunCommand({"sh", "-c", "kestrel_ab=$0; $kestrel_ab -tar case/backup.ab | tar -tf -",
                         Companion("kestrel-ab")},
                        work.path());
  EXPECT_EQ(tar.status, 0) << tar.err;
  EXPECT_THAT(tar.out, HasSubstr(kSms));

  // The report shows the case and the backup.
  auto report = RunCommand({Companion("kestrel-report"), "-o", "r.html", "case"}, work.path());
  ASSERT_EQ(report.status, 0) << report.out << report.err;
  std::string html = ReadFile(work.path() + "/r.html");
  EXPECT_THAT(html, HasSubstr("2027-0042"));
  EXPECT_THAT(html, HasSubstr("A. Examiner"));
  EXPECT_THAT(html, HasSubstr("com.android.providers.telephony"));
}

// Archive mode: with the key written and no -o given, the result is an encrypted archive, which
// Decrypt turns into out.zip for the checks.
TEST(Backup, CompressedBackupUnpackedIntoTheArchive) {
  Devsim phone({"--set", "backup=compressed"});
  ASSERT_TRUE(phone.ok());
  KeyedExe keyed(KESTREL_EXE);
  ASSERT_FALSE(keyed.pub.empty()) << "age-keygen is missing";
  keyed.WriteKey();
  KestrelRun kestrel(keyed.exe);
  TempDir work;
  auto r = kestrel(phone, {"-m", "backup", "-backup", "sms", "-case", "C-1"}, work.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The scratch copy left nothing behind, and nothing of the SMS reached the
  // workstation's disk in plaintext.
  for (const auto& e : fs::recursive_directory_iterator(kestrel.TmpDir())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("kestrel-spool-")) << e.path();
  }
  // grep exits nonzero when it finds nothing, so the empty list of file names is the test. The
  // keys folder is left out because the decrypted zip and graph are put there later.
  for (const std::string& where : {work.path(), keyed.dir.path(), kestrel.TmpDir()}) {
    EXPECT_EQ(RunCommand({"grep", "-rl", "see you at 8", where}).out, "") << where;
  }
  std::string zip = keyed.keys.path() + "/out.zip";
  ASSERT_EQ(keyed.Decrypt(zip), 0);
  // One name per line, so the line feed in each expected string pins the end of the name. Unlike
  // the folder's hash list, entries carry no case/ prefix.
  std::string names = RunCommand({"unzip", "-Z1", zip}).out;
  EXPECT_THAT(names, HasSubstr("backup.ab\n"));
  EXPECT_THAT(names, HasSubstr("backup/" + kSms + "\n"));
  EXPECT_THAT(names, HasSubstr("case.jsonld\n"));
  EXPECT_THAT(RunCommand({"unzip", "-p", zip, "backup/" + kSms}).out, HasSubstr("see you at 8"));
  auto run = nlohmann::json::parse(RunCommand({"unzip", "-p", zip, "run.json"}).out);
  EXPECT_EQ(run["backup"]["header"]["compressed"], true);
  EXPECT_EQ(run["backup"]["problem"], "");
  EXPECT_EQ(run["backup"]["entries"], 2);
  EXPECT_EQ(run["case"]["case_id"], "C-1");
  std::string hashes = RunCommand({"unzip", "-p", zip, "hashes.csv"}).out;
  EXPECT_THAT(hashes, HasSubstr("backup/" + kSms + ","));
  // case.jsonld of the archive passes the shapes and describes the entries.
  std::string graph = RunCommand({"unzip", "-p", zip, "case.jsonld"}).out;
  EXPECT_THAT(graph, HasSubstr("\"uco-observable:filePath\": \"backup/" + kSms + "\""));
  EXPECT_THAT(graph, HasSubstr("\"@value\": \"2024-12-17T10:15:32Z\""));
  if (std::string py = Python(); !py.empty()) {
    WriteFile(keyed.keys.path() + "/case.jsonld", graph);
    auto valid =
        RunCommand({py, KESTREL_CHECK_CASE, KESTREL_CASE_UCO, keyed.keys.path() + "/case.jsonld"});
    EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
  }
  // The entry keeps the tar's time (zip times are local, to two seconds).
  auto listing = RunCommand({"unzip", "-Z", "-T", zip, "backup/" + kSms}).out;
  // Only the date is compared: 10:15 UTC falls on the 17th in zones from UTC-10 to UTC+13.
  EXPECT_THAT(listing, HasSubstr("20241217."));
}

// Each block has its own phone and work folder. Encryption leaves the run at status 0 with a
// problem recorded, while kestrel-ab, asked only to unpack, exits 1.
TEST(Backup, EncryptedOrEmptyBackupIsStoredAndSaid) {
  {
    Devsim phone({"--set", "backup=encrypted"});
    ASSERT_TRUE(phone.ok());
    KestrelRun kestrel;
    TempDir work;
    auto r = kestrel(phone, {"-o", "case", "-m", "backup", "-backup", "sms"}, work.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("the backup is encrypted (AES-256)"));
    EXPECT_TRUE(fs::is_regular_file(work.path() + "/case/backup.ab"));
    EXPECT_FALSE(fs::exists(work.path() + "/case/backup"));
    auto run = nlohmann::json::parse(ReadFile(work.path() + "/case/run.json"));
    EXPECT_EQ(run["backup"]["header"]["encryption"], "AES-256");
    EXPECT_THAT(run["backup"]["problem"].get<std::string>(), HasSubstr("not unpacked"));
    auto ab = RunCommand({Companion("kestrel-ab"), "case/backup.ab", "x"}, work.path());
    EXPECT_EQ(ab.status, 1);
    EXPECT_THAT(ab.err, HasSubstr("encrypted"));
  }
  {
    Devsim phone({"--set", "backup=empty"});
    ASSERT_TRUE(phone.ok());
    KestrelRun kestrel;
    TempDir work;
    auto r = kestrel(phone, {"-o", "case", "-m", "backup", "-backup", "all"}, work.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto run = nlohmann::json::parse(ReadFile(work.path() + "/case/run.json"));
    // An empty backup is a valid result: zero entries, no problem text and a completed module.
    EXPECT_EQ(run["backup"]["entries"], 0);
    EXPECT_EQ(run["backup"]["problem"], "");
    EXPECT_EQ(run["modules"][0]["status"], "completed");
  }
}

// Names that would leave backup/ and links are named in run.json, never
// followed or made; the SMS file beside them is unpacked all the same.
TEST(Backup, HostileNamesStayInsideAndAreNamed) {
  Devsim phone({"--set", "backup=hostile"});
  ASSERT_TRUE(phone.ok());
  KestrelRun kestrel;
  TempDir work;
  auto r = kestrel(phone, {"-o", "case", "-m", "backup", "-backup", "sms"}, work.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string acq = work.path() + "/case";
  EXPECT_THAT(ReadFile(acq + "/backup/" + kSms), HasSubstr("see you at 8"));
  EXPECT_FALSE(fs::exists(work.path() + "/escaped.txt"));
  // From backup/, the first three ".." undo apps/com.evil/f and the fourth leaves backup/, so this
  // is where the name would land if followed. The line before covers one level higher.
  EXPECT_FALSE(fs::exists(acq + "/escaped.txt"));
  for (const auto& e : fs::recursive_directory_iterator(work.path())) {
    // The iterator does not descend into linked folders by default, so a link would be seen as an
    // entry itself.
    EXPECT_FALSE(e.is_symlink()) << e.path();
    EXPECT_NE(e.path().filename(), "escaped.txt") << e.path();
    EXPECT_NE(e.path().filename(), "devsim-absolute.txt") << e.path();
  }
  auto run = nlohmann::json::parse(ReadFile(acq + "/run.json"));
  std::map<std::string, std::string> why;
  // Keyed by the name as the backup gives it; a name that was not reported reads as "" and fails
  // its comparison.
  for (const auto& n : run["backup"]["not_unpacked"]) why[n["name"]] = n["reason"];
  EXPECT_EQ(why["apps/com.evil/f/../../../../escaped.txt"],
            "a name with an empty, \".\" or \"..\" component");
  EXPECT_EQ(why["/tmp/devsim-absolute.txt"], "an absolute name");
  EXPECT_EQ(why["apps/com.evil/f/link"],
            "a symbolic link to \"/etc\": only files and folders are unpacked");
  // The target lies inside the backup, yet the link is refused: the kind of entry decides, not
  // where it points.
  EXPECT_EQ(why["apps/com.evil/f/hard"],
            "a hard link to \"apps/com.evil/_manifest\": only files and folders are unpacked");
  // Refused names are not counted, and they leave the module completed.
  EXPECT_EQ(run["backup"]["entries"], 2);
  EXPECT_EQ(run["modules"][0]["status"], "completed");
}

}  // namespace
