// Backup, bug report and packages against the simulated phone, with the
// examiner's answers piped in, in the folder and in the encrypted archive;
// results checked with apksigner, unzip, sha256sum and age.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "devsim_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace devsim_test;
using ::testing::HasSubstr;
using ::testing::Not;

// kestrel -v against `phone` with the examiner's `answers` on stdin.
Result Ask(KestrelRun& kestrel, const Devsim& phone, const std::string& answers,
           std::vector<std::string> args, const std::string& cwd) {
  kestrel.answers = answers;
  kestrel.timeout_s = 540;
  args.insert(args.begin(), "-v");
  return kestrel(phone, args, cwd);
}

// apksigner's SHA-256 of the first signer's certificate.
std::string ApksignerSha256(const std::string& apk) {
  auto r = RunCommand({"apksigner", "verify", "--print-certs", apk}, "", 120);
  const std::string key = "certificate SHA-256 digest: ";
  auto at = r.out.find(key);
  return at == std::string::npos ? "none: " + r.out + r.err : r.out.substr(at + key.size(), 64);
}

TEST(Questions, BackupChoicesInTheAcquisitionFolder) {
  Devsim phone;
  ASSERT_TRUE(phone.ok());
  KestrelRun kestrel;
  TempDir work;
  struct Case {
    std::string answer, argument;  // "" for no backup
  };
  const Case cases[] = {{"\n", "com.android.providers.telephony"},
                        {"2\n", "-all"},
                        {"No backup\n", ""},
                        {"7\nx\n\n", "com.android.providers.telephony"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    std::string out = "case" + std::to_string(++n);
    auto r = Ask(kestrel, phone, c.answer, {"-m", "backup", "-o", out}, work.path());
    ASSERT_EQ(r.status, 0) << r.out;
    std::string ab = work.path() + "/" + out + "/backup.ab";
    EXPECT_FALSE(fs::exists(work.path() + "/backup.ab")) << "nothing in the working folder";
    if (c.argument.empty()) {
      EXPECT_FALSE(fs::exists(ab));
      EXPECT_THAT(r.out, Not(HasSubstr("Backup completed!")));
      continue;
    }
    EXPECT_THAT(r.out, HasSubstr("Generating a backup with argument " + c.argument + "."));
    EXPECT_THAT(r.out, HasSubstr("Backup completed!"));
    EXPECT_THAT(ReadFile(work.path() + "/" + out + "/command.log"), HasSubstr("[DEBUG] Backup: "));
    std::string data = ReadFile(ab);
    EXPECT_EQ(data.rfind("ANDROID BACKUP\n", 0), 0u);
    EXPECT_EQ(data.find("com.whatsapp") != std::string::npos, c.argument == "-all");
  }

  // The owner refuses on the phone: a failure, and the (empty) file is kept.
  Devsim refusing({"--set", "backup=refuse"});
  ASSERT_TRUE(refusing.ok());
  auto r = Ask(kestrel, refusing, "2\n", {"-m", "backup", "-o", "refused"}, work.path());
  EXPECT_THAT(r.out, HasSubstr("ERROR: failed to run module backup: failed to create backup "
                               "\"-all\" to writer: the device sent no backup data"));
  EXPECT_TRUE(fs::exists(work.path() + "/refused/backup.ab"));
}

TEST(Questions, BugreportInTheAcquisitionAndGoneFromThePhone) {
  Devsim phone;
  ASSERT_TRUE(phone.ok());
  KestrelRun kestrel;
  TempDir work;
  auto r = Ask(kestrel, phone, "", {"-m", "bugreport", "-o", "case"}, work.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Bugreport completed!"));
  EXPECT_FALSE(fs::exists(work.path() + "/bugreport.zip"));
  EXPECT_EQ(RunCommand({"unzip", "-tq", work.path() + "/case/bugreport.zip"}).status, 0);
  auto left = kestrel.Adb(
      {"-s", phone.serial(), "shell", "ls /data/user_de/0/com.android.shell/files/bugreports/"});
  EXPECT_EQ(left.out, "");
}

TEST(Questions, PackagesAndTheirCertificatesInTheFolder) {
  Devsim phone;
  ASSERT_TRUE(phone.ok());
  KestrelRun kestrel;
  TempDir work;
  auto r = Ask(kestrel, phone, "All\nNo\n", {"-m", "packages", "-o", "case"}, work.path());
  ASSERT_EQ(r.status, 0) << r.out;
  std::string acq = work.path() + "/case";
  auto packages = nlohmann::json::parse(ReadFile(acq + "/packages.json"));
  ASSERT_EQ(packages.size(), 12u);
  std::map<std::string, nlohmann::json> by_name;
  for (const auto& p : packages) by_name[p["name"]] = p;
  EXPECT_EQ(by_name["com.android.chrome"]["disabled"], true);
  EXPECT_EQ(by_name["com.android.chrome"]["system"], true);
  EXPECT_EQ(by_name["org.example.sideloaded"]["third_party"], true);
  EXPECT_EQ(by_name["com.whatsapp"]["installer"], "com.android.vending");
  EXPECT_EQ(by_name["com.whatsapp"]["uid"], 10231);
  EXPECT_EQ(by_name["org.telegram.messenger"]["files"].size(), 2u);

  // Every copy: the device's digest equals the copy's, and the certificate
  // is the one apksigner names.
  int copies = 0;
  for (const auto& entry : fs::directory_iterator(acq + "/apks")) {
    (void)entry;
    ++copies;
  }
  EXPECT_EQ(copies, 14);
  EXPECT_TRUE(fs::exists(acq + "/apks/com.google.android.gms_1.apk"));
  for (const auto& p : packages) {
    for (const auto& f : p["files"]) {
      SCOPED_TRACE(f["path"].get<std::string>());
      EXPECT_EQ(f["error"], "");
      EXPECT_EQ(f["trusted_certificate"], false);
      EXPECT_EQ(f["certificate"]["Sha256"].get<std::string>().size(), 64u);
    }
  }
  // Each copy's verdict and certificate are apksigner's.
  int verified = 0;
  for (const auto& entry : fs::directory_iterator(acq + "/apks")) {
    std::string name = entry.path().filename();
    SCOPED_TRACE(name);
    std::string sha = Sha256Sum(entry.path());
    std::string signer = ApksignerSha256(entry.path());
    bool found = false;
    for (const auto& p : packages) {
      for (const auto& f : p["files"]) {
        if (f["sha256"] != sha) continue;
        found = true;
        if (signer.starts_with("none: ")) {
          EXPECT_EQ(f["verified_certificate"], false) << signer;
          EXPECT_NE(f["certificate_error"], "");
        } else {
          ++verified;
          EXPECT_EQ(f["verified_certificate"], true) << f["certificate_error"];
          EXPECT_EQ(f["certificate"]["Sha256"], signer);
        }
      }
    }
    EXPECT_TRUE(found) << "a copy that matches no device digest";
  }
  // com.whatsapp is signed with JAR signing alone and targets Android 15.
  EXPECT_EQ(verified, 13);
}

TEST(Questions, StreamingModeHoldsBackupReportAndALargeApk) {
  Devsim phone({"--set", "apk.large=110m"});
  ASSERT_TRUE(phone.ok());
  TempDir work;
  KeyedExe keyed(KESTREL_EXE);
  ASSERT_FALSE(keyed.pub.empty()) << "age-keygen is missing";
  keyed.WriteKey();
  KestrelRun kestrel(keyed.exe);

  // Backup Everything, download the non-system packages (no second question
  // in this mode), everything else as usual.
  auto r = Ask(kestrel, phone, "2\n2\n2\n", {}, work.path());  // IL: No
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Using encrypted streaming mode"));
  EXPECT_THAT(r.out, Not(HasSubstr("Remove [")));
  EXPECT_THAT(r.out, Not(HasSubstr("ERROR")));
  std::string archive;
  for (const auto& e : fs::directory_iterator(keyed.dir.path())) {
    if (e.path().string().ends_with(".zip.age")) archive = e.path();
  }
  ASSERT_FALSE(archive.empty());
  std::string zip = keyed.keys.path() + "/out.zip", x = keyed.keys.path() + "/x";
  ASSERT_EQ(
      RunCommand({"age", "-d", "-i", keyed.keys.path() + "/id.txt", "-o", zip, archive}).status, 0);
  auto unzipped = RunCommand({"unzip", "-q", zip, "-d", x});
  ASSERT_EQ(unzipped.status, 0) << unzipped.out << unzipped.err;

  EXPECT_EQ(ReadFile(x + "/backup.ab").rfind("ANDROID BACKUP\n", 0), 0u);
  EXPECT_NE(ReadFile(x + "/backup.ab").find("com.whatsapp"), std::string::npos);
  EXPECT_EQ(RunCommand({"unzip", "-tq", x + "/bugreport.zip"}).status, 0);

  auto packages = nlohmann::json::parse(ReadFile(x + "/packages.json"));
  // Each copy's verdict, checked as it passed into the archive, is
  // apksigner's on the copy as unpacked; the large APK (noise past the
  // memory cap) is checked from its sealed scratch copy and refused.
  int streamed = 0;
  for (const auto& p : packages) {
    for (const auto& f : p["files"]) {
      if (p["system"] == true) {
        EXPECT_EQ(f["verified_certificate"], false);
        EXPECT_EQ(f["certificate"]["Sha256"], "");
        continue;
      }
      SCOPED_TRACE(f["path"].get<std::string>());
      EXPECT_EQ(f["error"], "");
      ++streamed;
      std::string copy;
      for (const auto& e : fs::directory_iterator(x + "/apks")) {
        if (Sha256Sum(e.path()) == f["sha256"]) copy = e.path();
      }
      ASSERT_FALSE(copy.empty());
      std::string signer = ApksignerSha256(copy);
      if (signer.starts_with("none: ")) {
        EXPECT_EQ(f["verified_certificate"], false) << signer;
        EXPECT_NE(f["certificate_error"], "");
      } else {
        EXPECT_EQ(f["verified_certificate"], true) << f["certificate_error"];
        EXPECT_EQ(f["certificate"]["Sha256"], signer);
      }
    }
  }
  EXPECT_EQ(streamed, 6);
  // Base and split of one folder: two entries, the second with a counter.
  const std::string telegram =
      x + "/apks/org.telegram.messenger_org.telegram.messenger-Zt6Rq1We4Ty7Ui0Op3As2D";
  EXPECT_NE(ReadFile(telegram + ".apk"), ReadFile(telegram + "_1.apk"));
  // The APK over the memory cap, byte for byte as the phone's digest says.
  std::string large = x + "/apks/org.example.large_org.example.large-L.apk";
  ASSERT_TRUE(fs::exists(large));
  EXPECT_EQ(fs::file_size(large), 110u << 20);
  for (const auto& p : packages) {
    if (p["name"] == "org.example.large") {
      EXPECT_EQ(p["files"][0]["sha256"], Sha256Sum(large));
    }
  }
}

// Every file of the packages that are not system packages, as packages.json
// lists them.
size_t NonSystemFiles(const nlohmann::json& packages) {
  size_t n = 0;
  for (const auto& p : packages) {
    if (p["system"] == false) n += p["files"].size();
  }
  return n;
}

size_t Entries(const std::string& folder) { return Names(folder).size(); }

TEST(Questions, AnswersByOptionNeedNoInput) {
  Devsim phone;  // with Advanced Protection Mode available: five questions
  ASSERT_TRUE(phone.ok());
  KestrelRun kestrel;
  TempDir work;
  auto r = Ask(kestrel, phone, "",
               {"-backup", "sms", "-intrusion-logs", "no", "-download", "non-system", "-remove",
                "no", "-shared-storage", "no", "-o", "case"},
               work.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("failed to make selection")));
  EXPECT_THAT(r.out, Not(HasSubstr("empty line:"))) << "no question was asked";
  std::string acq = work.path() + "/case";
  EXPECT_EQ(ReadFile(acq + "/backup.ab").rfind("ANDROID BACKUP\n", 0), 0u);
  auto packages = nlohmann::json::parse(ReadFile(acq + "/packages.json"));
  EXPECT_EQ(Entries(acq + "/apks"), NonSystemFiles(packages));
  EXPECT_GT(Entries(acq + "/apks"), 0u);
  EXPECT_EQ(Entries(acq + "/intrusion_logs"), 0u);
  std::string log = ReadFile(acq + "/command.log");
  for (std::string line : {"[DEBUG] Backup: Only SMS (-backup sms)\n",
                           "[DEBUG] Intrusion Logs: No (-intrusion-logs no)\n",
                           "[DEBUG] Download: Only non-system packages (-download non-system)\n",
                           "[DEBUG] Remove: No (-remove no)\n"}) {
    EXPECT_THAT(log, HasSubstr(line));
  }

  // A value that answers nothing is an option error before anything starts.
  auto bad = Ask(kestrel, phone, "", {"-download", "some", "-o", "bad"}, work.path());
  EXPECT_EQ(bad.status, 2);
  // One line that says what is wrong, then where the help is.
  EXPECT_THAT(bad.err, ::testing::MatchesRegex("invalid value \"some\" for flag -download: the "
                                               "answer is all, non-system or none\nsee .*kestrel "
                                               "-h\n"));
  EXPECT_FALSE(fs::exists(work.path() + "/bad"));
}

// The README's piped example on a phone that asks about Intrusion Logs: the
// answers shift by one, the Remove question meets the end of input and says
// so, and the package list is stored all the same.
TEST(Questions, AnUnansweredQuestionNamesItselfAndThePackageListIsKept) {
  Devsim phone;
  ASSERT_TRUE(phone.ok());
  KestrelRun kestrel;
  TempDir work;
  auto r = Ask(kestrel, phone, "\n2\n\n", {"-o", "case"}, work.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("ERROR: failed to run module packages: failed to make selection "
                               "for remove option: end of input"));
  std::string acq = work.path() + "/case";
  ASSERT_TRUE(fs::exists(acq + "/packages.json"));
  EXPECT_EQ(nlohmann::json::parse(ReadFile(acq + "/packages.json")).size(), 12u);
  EXPECT_EQ(Entries(acq + "/apks"), 0u) << "nothing copied without the answer";
}

// An installed kestrel lives in a folder the examiner cannot write: -key
// names the public key, and the archive goes beside the acquisition folder.
// (The tests run as root, whom permissions do not stop: the program folder's
// listing shows that nothing was written there.)
TEST(Questions, KeyFileOptionWritesTheArchiveBesideTheAcquisition) {
  Devsim phone;
  ASSERT_TRUE(phone.ok());
  KeyedExe keyed(KESTREL_EXE);
  const std::string key = keyed.keys.path() + "/examiner.pub";
  WriteFile(key, keyed.pub);
  fs::permissions(keyed.dir.path(), fs::perms::owner_read | fs::perms::owner_exec |
                                        fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
  KestrelRun kestrel(keyed.exe);
  TempDir work;
  fs::create_directory(work.path() + "/cases");
  auto r = Ask(kestrel, phone, "", {"-m", "getprop", "-k", key, "-o", "cases/one"}, work.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Using encrypted streaming mode"));
  EXPECT_EQ(Names(keyed.dir.path()), std::vector<std::string>{"kestrel"});
  std::vector<std::string> archives;
  for (const auto& name : Names(work.path() + "/cases")) {
    if (name.ends_with(".zip.age")) archives.push_back(name);
  }
  ASSERT_EQ(archives.size(), 1u) << ::testing::PrintToString(Names(work.path() + "/cases"));
  EXPECT_FALSE(fs::exists(work.path() + "/cases/one")) << "no plaintext folder stays";
  std::string zip = keyed.keys.path() + "/one.zip", x = keyed.keys.path() + "/one";
  ASSERT_EQ(RunCommand({"age", "-d", "-i", keyed.keys.path() + "/id.txt", "-o", zip,
                        work.path() + "/cases/" + archives[0]})
                .status,
            0);
  ASSERT_EQ(RunCommand({"unzip", "-q", zip, "-d", x}).status, 0);
  EXPECT_TRUE(fs::exists(x + "/getprop.txt"));

  // A key file that holds a private key stops the run before it starts, and
  // its content is nowhere.
  const std::string secret = keyed.keys.path() + "/id.txt";
  std::string identity = ReadFile(secret);
  std::string body = identity.substr(identity.find("AGE-SECRET-KEY-1") + 16, 20);
  auto refused = Ask(kestrel, phone, "", {"-k", secret, "-o", "two"}, work.path());
  EXPECT_EQ(refused.status, 2);
  EXPECT_THAT(refused.err, HasSubstr("holds an age identity (private key)"));
  EXPECT_THAT(refused.out + refused.err, Not(HasSubstr(body)));
  EXPECT_FALSE(fs::exists(work.path() + "/two"));
}

}  // namespace
