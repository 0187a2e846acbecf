// kestrel-report against acquisition folders: one made by hand (every file
// format, hostile names from the phone), one tampered with, one of an older
// run with most files missing, and one that kestrel collected from the
// simulated phone. Pages are checked as text and as headless Chromium renders
// them (its DOM, its console, a screenshot kept as an artefact).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "devsim_harness.h"

namespace {

namespace fs = std::filesystem;
using devsim_test::ReadFile;
using devsim_test::RunCommand;
using devsim_test::TempDir;
using devsim_test::WriteFile;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Sha256(const std::string& path) {
  auto r = RunCommand({"sha256sum", path});
  return r.out.substr(0, 64);
}

// Every file below `folder` as "path,sha256" relative to it, as kestrel
// writes hashes.csv.
void WriteHashes(const std::string& folder) {
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) files.push_back(fs::relative(e.path(), folder).generic_string());
  }
  std::sort(files.begin(), files.end());
  std::string csv;
  for (const auto& f : files) csv += f + "," + Sha256(folder + "/" + f) + "\n";
  WriteFile(folder + "/hashes.csv", csv);
}

// A finished acquisition as kestrel leaves it, with a name from the phone in
// every file that carries names.
void MakeAcquisition(const std::string& dir) {
  fs::create_directories(dir + "/apks");
  WriteFile(dir + "/acquisition.json", R"({
 "uuid": "5b0e6f3c-4a57-4a3e-9a63-0c7e2d1f9b11",
 "kestrel_version": "1.8.3",
 "storage_path": "case17",
 "started": "2026-12-01T10:00:00Z",
 "completed": "2026-12-01T10:42:00Z",
 "collector": null,
 "tmp_dir": "/data/local/tmp/",
 "sdcard": "/sdcard/",
 "cpu": "arm64-v8a",
 "streaming_mode": false
})");
  WriteFile(dir + "/run.json", R"J({
    "uuid": "5b0e6f3c-4a57-4a3e-9a63-0c7e2d1f9b11",
    "kestrel_version": "1.8.3",
    "adb_version": "1.0.41",
    "started": "2026-12-01T10:00:00Z",
    "finished": "2026-12-01T10:42:00Z",
    "storage": "folder",
    "interrupted": true,
    "interrupted_by": "SIGINT",
    "device": {"serial": "0A1B2C3D", "manufacturer": "Acme", "model": "Falcon 9 \u003cb\u003ebold\u003c/b\u003e",
               "android_version": "15", "sdk": "35", "build_fingerprint": "acme/falcon/falcon:15/AP4A/1:user/release-keys",
               "security_patch": "2026-11-05"},
    "clock": {"start": {"workstation": "2026-12-01T10:00:00Z", "device": "2026-12-01T10:00:03.5Z", "offset_seconds": 3.5, "uncertainty_seconds": 0.02},
              "end": {"workstation": "2026-12-01T10:42:00Z", "device": "2026-12-01T10:42:03.5Z", "offset_seconds": 3.5, "uncertainty_seconds": 0.03}},
    "answers": [{"question": "Backup", "answer": "Only SMS", "source": "option"},
                {"question": "Download", "answer": "Only non-system packages", "source": "prompt"}],
    "modules": [{"name": "backup", "status": "failed", "reason": "backup refused on the phone", "started": "2026-12-01T10:00:01Z", "finished": "2026-12-01T10:01:00Z", "bytes": 0},
                {"name": "packages", "status": "completed", "reason": "", "started": "2026-12-01T10:01:00Z", "finished": "2026-12-01T10:20:00Z", "bytes": 52428800},
                {"name": "logs", "status": "incomplete", "reason": "output incomplete: the connection to the device ended after 300000 bytes", "started": "2026-12-01T10:30:00Z", "finished": "2026-12-01T10:31:00Z", "bytes": 300000},
                {"name": "temp", "status": "interrupted", "reason": "interrupted (Ctrl+C)", "started": "2026-12-01T10:41:00Z", "finished": "2026-12-01T10:42:00Z", "bytes": 0}],
    "not_copied": [{"module": "logs", "path": "/proc/last_kmsg", "reason": "Permission denied"}]
})J");
  WriteFile(dir + "/packages.json", R"([
    {"name": "com.example.notes", "files": [{"path": "/data/app/notes/base.apk", "local_name": "", "md5": "", "sha1": "", "sha256": "", "sha512": "", "error": "",
      "verified_certificate": true, "certificate": {"Md5": "a", "Sha1": "b", "Sha256": "c", "ValidFrom": "2020-01-01T00:00:00Z", "ValidTo": "2050-01-01T00:00:00Z",
      "Issuer": "CN=Example", "Subject": "CN=Example Notes", "SignatureAlgorithm": "SHA256-RSA", "SerialNumber": 1234567890123456789012345678901234567890},
      "certificate_error": "", "trusted_certificate": false}],
     "installer": "com.android.vending", "uid": 10100, "disabled": false, "system": false, "third_party": true},
    {"name": "com.android.settings", "files": [], "installer": "", "uid": 1000, "disabled": false, "system": true, "third_party": false},
    {"name": "org.evil.)" + std::string("\\u003cscript\\u003ealert(1)\\u003c/script\\u003e") + R"(", "files": [{"path": "/data/app/evil/base.apk", "local_name": "", "md5": "", "sha1": "", "sha256": "", "sha512": "", "error": "",
      "verified_certificate": false, "certificate": {"Md5": "d", "Sha1": "e", "Sha256": "f", "ValidFrom": "2020-01-01T00:00:00Z", "ValidTo": "2050-01-01T00:00:00Z",
      "Issuer": "CN=Nobody", "Subject": "CN=Nobody", "SignatureAlgorithm": "SHA256-RSA", "SerialNumber": 7},
      "certificate_error": "APK Signature Scheme v2 signature did not verify", "trusted_certificate": false}],
     "installer": "com.google.android.packageinstaller", "uid": 10200, "disabled": false, "system": false, "third_party": true}
])");
  WriteFile(dir + "/processes.json", R"J([
    {"pid": 1, "uid": 0, "ppid": 0, "pgroup": 1, "psid": 1, "filename": "(init)", "priority": 20, "state": "S", "user_time": 1, "kernel_time": 2, "path": "",
     "context": "u:r:init:s0", "previous_context": "u:r:kernel:s0", "command_line": ["/system/bin/init", "second_stage"], "env": null, "cwd": "/"},
    {"pid": 4242, "uid": 0, "ppid": 1, "pgroup": 4242, "psid": 4242, "filename": "(implant)", "priority": 20, "state": "R", "user_time": 0, "kernel_time": 0, "path": "",
     "context": "u:r:untrusted_app:s0", "previous_context": "", "command_line": ["/data/local/tmp/\u003cscript\u003ex\u003c/script\u003e", "--\u202egnp.exe"], "env": null, "cwd": "/"}
])J");
  // Four files in the histogram's last week, one a year and a half earlier,
  // one after the acquisition started, one without a time.
  std::string files = "[\n";
  const int64_t start = 1796119200;  // 2026-12-01T10:00:00Z
  auto record = [&](const std::string& path, int64_t size, int64_t mtime) {
    files += R"(    {"path": ")" + path + R"(", "size": )" + std::to_string(size) +
             R"(, "mode": "-rw-rw----", "user_id": 0, "user_name": "", "group_id": 0, "group_name": "", "changed_time": 0, "modified_time": )" +
             std::to_string(mtime) +
             R"(, "access_time": 0, "error": "", "context": "", "sha1": "", "sha256": "", "sha512": "", "md5": ""},)" + "\n";
  };
  record("/sdcard/DCIM/a.jpg", 1000, start - 3600);
  record("/sdcard/DCIM/b.jpg", 2000, start - 7200);
  record("/sdcard/\\u003cscript\\u003ealert(2)\\u003c/script\\u003e.txt", 24, start - 60);
  record("/system/bin/sh", 300000, start - 86400 * 540);
  record("/data/local/tmp/x", 5, start - 10);
  record("/data/local/tmp/future", 5, start + 86400);
  record("/init", 7, 0);
  files.resize(files.size() - 2);  // the last ",\n"
  files += "\n]";
  WriteFile(dir + "/files.json", files);
  WriteFile(dir + "/getprop.txt", "[ro.product.model]: [Falcon 9]\n");
  WriteFile(dir + "/command.log", "2026-12-01T10:00:00Z [INFO] Started new acquisition in case17\n");
  WriteFile(dir + "/apks/com.example.notes.apk", "PK not really an apk");
  WriteHashes(dir);
}

std::vector<std::string> Tree(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    out.push_back(fs::relative(e.path(), folder).string() + " " + Sha256(e.path().string()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

devsim_test::Result Report(std::vector<std::string> args) {
  args.insert(args.begin(), REPORT_EXE);
  return RunCommand(args, "", 120);
}

// Headless Chromium with a profile of its own, no network services, and its
// console on stderr.
struct Browser {
  TempDir profile;
  devsim_test::Result Run(const std::vector<std::string>& extra, const std::string& page) {
    std::vector<std::string> argv = {
        "chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
        "--no-first-run", "--disable-background-networking", "--disable-component-update",
        "--disable-sync", "--user-data-dir=" + profile.path() + "/data",
        "--enable-logging=stderr", "--v=0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("file://" + page);
    return RunCommand(argv, profile.path(), 120, {"HOME=" + profile.path()});
  }
  // The page's DOM after loading; fails the test on console errors.
  std::string Dom(const std::string& page) {
    auto r = Run({"--dump-dom"}, page);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, AllOf(Not(HasSubstr("Uncaught")), Not(HasSubstr("CONSOLE")),
                             Not(HasSubstr("Content Security Policy"))));
    return r.out;
  }
  void Screenshot(const std::string& page, const std::string& name) {
    fs::create_directories(SCREENSHOT_DIR);
    std::string png = std::string(SCREENSHOT_DIR) + "/" + name + ".png";
    fs::remove(png);
    auto r = Run({"--screenshot=" + png, "--window-size=1280,3000", "--hide-scrollbars"}, page);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GT(fs::exists(png) ? fs::file_size(png) : 0, 10000u) << png;
  }
};

// The page as its reader sees it: the DOM without tags, references decoded.
std::string VisibleText(std::string dom) {
  auto body = dom.find("<body");
  if (body != std::string::npos) dom.erase(0, body);
  dom = std::regex_replace(dom, std::regex("<style[\\s\\S]*?</style>"), " ");
  dom = std::regex_replace(dom, std::regex("<[^>]*>"), " ");
  for (auto [ref, c] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"},
                        {"&nbsp;", " "}, {"&amp;", "&"}}) {
    dom = std::regex_replace(dom, std::regex(ref), c);
  }
  return std::regex_replace(dom, std::regex("\\s+"), " ");
}

size_t Occurrences(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + 1)) ++n;
  return n;
}

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!devsim_test::HaveTool("chromium")) GTEST_SKIP() << "chromium is not installed";
  }
  TempDir tmp;
};

TEST_F(ReportTest, HandMadeAcquisitionShowsItsFactsInChromium) {
  std::string acq = tmp.path() + "/case17";
  MakeAcquisition(acq);
  auto before = Tree(acq);

  auto r = Report({acq});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string page = tmp.path() + "/case17.report.html";
  EXPECT_THAT(r.out, HasSubstr(page));
  // Written beside the folder; the evidence itself is untouched.
  EXPECT_EQ(Tree(acq), before);

  std::string html = ReadFile(page);
  // Nothing from the phone became markup; the page has no script at all and
  // loads nothing.
  EXPECT_THAT(html, Not(HasSubstr("<script")));
  EXPECT_THAT(html, Not(HasSubstr("<img")));
  EXPECT_THAT(html, Not(HasSubstr("<b>")));
  EXPECT_THAT(html, Not(HasSubstr("\xE2\x80\xAE")));  // the right-to-left override
  EXPECT_THAT(html, Not(::testing::ContainsRegex("(src|href)=\"(https?:|//)")));

  Browser chromium;
  std::string dom = chromium.Dom(page);
  chromium.Screenshot(page, "hand-made");
  EXPECT_THAT(dom, Not(HasSubstr("<script")));
  EXPECT_THAT(dom, HasSubstr("<title>kestrel report — 5b0e6f3c-4a57-4a3e-9a63-0c7e2d1f9b11</title>"));
  std::string text = VisibleText(dom);
  for (const char* fact : {
           // the phone
           "0A1B2C3D", "Acme", "Falcon 9 <b>bold</b>", "2026-11-05", "3.5", "0.02",
           // the run
           "yes, by SIGINT", "Only SMS", "option", "Only non-system packages",
           "backup refused on the phone", "incomplete", "interrupted (Ctrl+C)",
           "/proc/last_kmsg", "Permission denied", "kestrel-verify " ,
           // the hash list
           "hashes.csv verifies now: all 8 listed files",
           // the packages: the unverified sideload first, the system package last
           "3 packages: 1 system, 2 third-party",
           "org.evil.<script>alert(1)</script> sideloaded",
           "NOT verified: APK Signature Scheme v2 signature did not verify",
           "com.example.notes", "CN=Example Notes",
           // the processes
           "2 processes", "/system/bin/init second_stage", "/data/local/tmp/<script>x</script>",
           "\\u202egnp.exe",
           // the files
           "7 files", "/sdcard 3", "/system 1", "/data 2", "/ 1",
           "4 files modified in that year; 1 earlier; 1 after the acquisition started",
           "1 with time 0"}) {
    EXPECT_THAT(text, HasSubstr(fact));
  }
  // Sideloaded and unverified apps come before the others, system apps last.
  auto evil = text.find("org.evil."), notes = text.find("com.example.notes"),
       settings = text.find("com.android.settings");
  EXPECT_LT(evil, notes);
  EXPECT_LT(notes, settings);
  // The histogram: 52 weekly bars, drawn inline.
  EXPECT_EQ(Occurrences(dom, "<rect"), 52u);
}

TEST_F(ReportTest, TamperedAcquisitionNamesEachChange) {
  std::string acq = tmp.path() + "/case17";
  MakeAcquisition(acq);
  std::string getprop = acq + "/getprop.txt";
  WriteFile(getprop, "[ro.product.model]: [Falcon 8]\n");  // one byte changed
  fs::remove(acq + "/apks/com.example.notes.apk");
  const std::string added = "notes-<img src=x onerror=alert(1)>.txt";
  WriteFile(acq + "/" + added, "added later");
  fs::create_symlink("/etc/passwd", acq + "/apks/link");

  auto r = Report({acq});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string page = tmp.path() + "/case17.report.html";
  std::string text = VisibleText(Browser().Dom(page));
  EXPECT_THAT(text, HasSubstr("hashes.csv does NOT verify now: 6 of 8 records verified; 1 "
                              "changed, 1 missing or unreadable, 2 unlisted, 0 refused."));
  EXPECT_THAT(text, HasSubstr("changed getprop.txt listed "));
  EXPECT_THAT(text, HasSubstr("missing apks/com.example.notes.apk absent"));
  EXPECT_THAT(text, HasSubstr("unlisted " + added + " not in hashes.csv"));
  EXPECT_THAT(text, HasSubstr("unlisted apks/link a link"));
  EXPECT_THAT(ReadFile(page), Not(HasSubstr("<img")));
}

// Paths in a hash list that lead out of the folder are refused, never opened.
TEST_F(ReportTest, HashListPathsOutsideTheFolderAreRefused) {
  std::string acq = tmp.path() + "/case17";
  MakeAcquisition(acq);
  std::string csv = ReadFile(acq + "/hashes.csv");
  for (const char* path : {"/etc/passwd", "../outside.txt", "apks/../../outside.txt"}) {
    csv += std::string(path) + "," + std::string(64, '0') + "\n";
  }
  WriteFile(tmp.path() + "/outside.txt", "not evidence");
  WriteFile(acq + "/hashes.csv", csv);

  ASSERT_EQ(Report({acq}).status, 0);
  std::string text = VisibleText(ReadFile(tmp.path() + "/case17.report.html"));
  EXPECT_THAT(text, HasSubstr("3 refused"));
  for (const char* path : {"/etc/passwd", "../outside.txt", "apks/../../outside.txt"}) {
    EXPECT_THAT(text, HasSubstr(std::string("refused ") + path +
                                " not a path inside the acquisition folder"));
  }
}

// An acquisition of an older kestrel: no run.json, no hash list, nothing
// listed; what is there is shown and what is missing is said.
TEST_F(ReportTest, OlderAcquisitionSaysWhatIsMissing) {
  std::string acq = tmp.path() + "/old";
  fs::create_directories(acq);
  WriteFile(acq + "/getprop.txt",
            "[ro.product.manufacturer]: [Acme]\n[ro.product.model]: [Falcon <7>]\n"
            "[ro.serialno]: [XYZ123]\n[ro.build.version.release]: [9]\n");
  WriteFile(acq + "/files.json", "null");
  WriteFile(acq + "/processes.txt", "USER PID PPID NAME\nroot 1 0 init\nu0_a1 99 1 <evil>\n");
  WriteFile(acq + "/packages.json", "[{\"name\": \"com.cut");  // cut short

  auto r = Report({acq});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string text = VisibleText(Browser().Dom(tmp.path() + "/old.report.html"));
  for (const char* fact : {"run.json is missing", "XYZ123", "Falcon <7>", "Acme",
                           "acquisition.json is missing", "hashes.csv is missing",
                           "packages.json could not be read: not valid JSON",
                           "processes.txt holds the phone's own ps -A output", "u0_a1 99 1 <evil>",
                           "files.json holds null: nothing could be listed"}) {
    EXPECT_THAT(text, HasSubstr(fact));
  }
}

// files.json is read record by record: large listings are summed without
// being held, and a cut listing is summed up to the cut and said to be cut.
TEST_F(ReportTest, LargeAndCutFileListings) {
  std::string acq = tmp.path() + "/big";
  fs::create_directories(acq);
  const int n = 200000;
  std::string files = "[";
  for (int i = 0; i < n; ++i) {
    files += std::string(i ? "," : "") + R"({"path": "/sdcard/f)" + std::to_string(i) +
             R"(", "size": 3, "modified_time": 1700000000, "context": ")" + std::string(200, 'c') +
             R"("})";
  }
  files += "]";
  WriteFile(acq + "/files.json", files);
  ASSERT_EQ(Report({acq}).status, 0);
  std::string text = VisibleText(ReadFile(tmp.path() + "/big.report.html"));
  EXPECT_THAT(text, HasSubstr("200,000 files, 585.9 KiB in all"));
  EXPECT_THAT(text, HasSubstr("/sdcard 200,000 585.9 KiB"));

  WriteFile(acq + "/files.json", files.substr(0, files.find("/sdcard/f1000\"") - 11));
  ASSERT_EQ(Report({acq}).status, 0);
  text = VisibleText(ReadFile(tmp.path() + "/big.report.html"));
  EXPECT_THAT(text, HasSubstr("files.json is cut or malformed at byte"));
  EXPECT_THAT(text, HasSubstr("1,000 files"));
}

TEST_F(ReportTest, OutputOptionAndUsage) {
  std::string acq = tmp.path() + "/case17";
  MakeAcquisition(acq);
  auto before = Tree(acq);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"-o", acq + "/report.html", acq}, 1, "inside the acquisition folder"},
      {{"-o", acq + "/apks/../r.html", acq}, 1, "inside the acquisition folder"},
      {{"-o", acq, acq}, 1, "inside the acquisition folder"},
      {{tmp.path() + "/no-such"}, 1, "no-such"},
      {{}, 2, "no acquisition folder named"},
      {{acq, acq}, 2, "only one acquisition folder"},
      {{"-o"}, 2, "-o needs a file name"},
      {{"--bogus", acq}, 2, "unknown option --bogus"},
  };
  for (const auto& c : cases) {
    auto r = Report(c.args);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_THAT(r.err, HasSubstr(c.err)) << ::testing::PrintToString(c.args);
  }
  EXPECT_EQ(Tree(acq), before);
  EXPECT_FALSE(fs::exists(tmp.path() + "/case17.report.html"));

  std::string elsewhere = tmp.path() + "/pages/case 17.html";
  fs::create_directories(tmp.path() + "/pages");
  ASSERT_EQ(Report({"--output", elsewhere, acq}).status, 0);
  EXPECT_THAT(ReadFile(elsewhere), HasSubstr("hashes.csv verifies now"));
  // Written again over the earlier page, with no temporary file left behind.
  ASSERT_EQ(Report({"-o=" + elsewhere, acq}).status, 0);
  EXPECT_EQ(devsim_test::Names(tmp.path() + "/pages"), std::vector<std::string>{"case 17.html"});
}

// The report of what kestrel itself collected from the simulated phone.
TEST_F(ReportTest, SimulatedPhoneAcquisition) {
  devsim_test::Devsim phone;
  ASSERT_TRUE(phone.ok());
  TempDir home;
  fs::create_directories(home.path() + "/tmp");
  std::vector<std::string> env = {"ANDROID_ADB_SERVER_PORT=" + std::to_string(devsim_test::FreePort()),
                                  "HOME=" + home.path(), "TMPDIR=" + home.path() + "/tmp"};
  // No backup, no Intrusion Logs, no APK copies: the short run.
  auto run = RunCommand({KESTREL_EXE, "-c", phone.serial(), "-o", "case-1"}, tmp.path(), 300, env,
                        "3\n2\n3\n");
  RunCommand({"adb", "kill-server"}, "", 20, env);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  std::string acq = tmp.path() + "/case-1";
  auto before = Tree(acq);

  auto r = Report({acq});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Tree(acq), before);
  std::string page = tmp.path() + "/case-1.report.html";
  Browser chromium;
  std::string text = VisibleText(chromium.Dom(page));
  chromium.Screenshot(page, "simulated-phone");

  // The counts on the page are those of the files, counted here apart.
  auto packages = nlohmann::json::parse(ReadFile(acq + "/packages.json"));
  auto processes = nlohmann::json::parse(ReadFile(acq + "/processes.json"));
  auto files = nlohmann::json::parse(ReadFile(acq + "/files.json"));
  ASSERT_TRUE(packages.is_array() && processes.is_array() && files.is_array());
  auto count = [](size_t n) {
    std::string s = std::to_string(n);
    for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3) s.insert(i, ",");
    return s;
  };
  EXPECT_THAT(text, HasSubstr(count(packages.size()) + " packages:"));
  EXPECT_THAT(text, HasSubstr(count(processes.size()) + " processes."));
  EXPECT_THAT(text, HasSubstr(count(files.size()) + " files,"));
  EXPECT_THAT(text, HasSubstr("Pixel 8 Pro"));
  EXPECT_THAT(text, HasSubstr("kestrel-verify " + acq));
  EXPECT_THAT(text, HasSubstr("arm64-v8a"));
  // The hash list holds for every file the run left, except a command.log
  // that kept growing after it was hashed (older runs).
  if (text.find("hashes.csv verifies now") == std::string::npos) {
    EXPECT_THAT(text, HasSubstr("1 changed, 0 missing or unreadable, 0 unlisted, 0 refused"));
    EXPECT_THAT(text, HasSubstr("changed command.log"));
  }
}

}  // namespace
