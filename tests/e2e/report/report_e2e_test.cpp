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

// The lists a finished run leaves: hashes.csv with one "<storage>/path,sha256"
// record per file, then SHA256SUMS over every file, hashes.csv included, as
// sha256sum writes it.
void WriteLists(const std::string& folder, const std::string& storage) {
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) files.push_back(fs::relative(e.path(), folder).generic_string());
  }
  std::sort(files.begin(), files.end());
  std::string csv;
  for (const auto& f : files) csv += storage + "/" + f + "," + Sha256(folder + "/" + f) + "\n";
  WriteFile(folder + "/hashes.csv", csv);
  files.push_back("hashes.csv");
  std::string sums;
  for (const auto& f : files) sums += Sha256(folder + "/" + f) + "  " + f + "\n";
  WriteFile(folder + "/SHA256SUMS", sums);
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
  WriteFile(
      dir + "/packages.json",
      R"([
    {"name": "com.example.notes", "files": [{"path": "/data/app/notes/base.apk", "local_name": "", "md5": "", "sha1": "", "sha256": "", "sha512": "", "error": "",
      "verified_certificate": true, "certificate": {"Md5": "a", "Sha1": "b", "Sha256": "c", "ValidFrom": "2020-01-01T00:00:00Z", "ValidTo": "2050-01-01T00:00:00Z",
      "Issuer": "CN=Example", "Subject": "CN=Example Notes", "SignatureAlgorithm": "SHA256-RSA", "SerialNumber": 1234567890123456789012345678901234567890},
      "certificate_error": "", "trusted_certificate": false}],
     "installer": "com.android.vending", "uid": 10100, "disabled": false, "system": false, "third_party": true},
    {"name": "com.android.settings", "files": [], "installer": "", "uid": 1000, "disabled": false, "system": true, "third_party": false},
    {"name": "org.evil.)" +
          std::string("\\u003cscript\\u003ealert(1)\\u003c/script\\u003e") +
          R"(", "files": [{"path": "/data/app/evil/base.apk", "local_name": "", "md5": "", "sha1": "", "sha256": "", "sha512": "", "error": "",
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
    files +=
        R"(    {"path": ")" + path + R"(", "size": )" + std::to_string(size) +
        R"(, "mode": "-rw-rw----", "user_id": 0, "user_name": "", "group_id": 0, "group_name": "", "changed_time": 0, "modified_time": )" +
        std::to_string(mtime) +
        R"(, "access_time": 0, "error": "", "context": "", "sha1": "", "sha256": "", "sha512": "", "md5": ""},)" +
        "\n";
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
  WriteFile(dir + "/command.log",
            "2026-12-01T10:00:00Z [INFO] Started new acquisition in case17\n");
  WriteFile(dir + "/apks/com.example.notes.apk", "PK not really an apk");
  WriteLists(dir, "case17");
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
    std::vector<std::string> argv = {"chromium",
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile.path() + "/data",
                                     "--enable-logging=stderr",
                                     "--v=0"};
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
  for (auto [ref, c] : {std::pair{"&lt;", "<"},
                        {"&gt;", ">"},
                        {"&quot;", "\""},
                        {"&#39;", "'"},
                        {"&nbsp;", " "},
                        {"&amp;", "&"}}) {
    dom = std::regex_replace(dom, std::regex(ref), c);
  }
  return std::regex_replace(dom, std::regex("\\s+"), " ");
}

size_t Occurrences(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + 1)) ++n;
  return n;
}

// The section of the page under the heading with `id` ("" when none).
std::string Section(const std::string& html, const std::string& id) {
  const size_t start = html.find("<h2 id=\"" + id + "\">");
  if (start == std::string::npos) return "";
  return html.substr(start, html.find("<h2 ", start + 1) - start);
}

// The commands the page advises, as a reader copies them from it.
std::vector<std::string> AdvisedCommands(const std::string& html) {
  std::vector<std::string> out;
  const std::regex pre("<pre class=\"command\">([\\s\\S]*?)</pre>");
  for (std::sregex_iterator it(html.begin(), html.end(), pre), end; it != end; ++it) {
    std::string cmd = (*it)[1];
    for (auto [ref, c] : {std::pair{"&lt;", "<"},
                          {"&gt;", ">"},
                          {"&quot;", "\""},
                          {"&#39;", "'"},
                          {"&amp;", "&"}}) {
      cmd = std::regex_replace(cmd, std::regex(ref), c);
    }
    out.push_back(cmd);
  }
  return out;
}

// Each advised command, pasted into a shell in another folder: for a sound
// acquisition every one succeeds; otherwise kestrel-verify ends with 1 and
// no command succeeds.
void RunAdvised(const std::string& html, bool sound) {
  auto commands = AdvisedCommands(html);
  ASSERT_FALSE(commands.empty());
  EXPECT_TRUE(commands[0].starts_with(std::string(KESTREL_VERIFY_EXE) + " /")) << commands[0];
  TempDir elsewhere;
  for (const auto& cmd : commands) {
    auto r = RunCommand({"sh", "-c", cmd}, elsewhere.path(), 120);
    if (sound) {
      EXPECT_EQ(r.status, 0) << cmd << "\n" << r.out << r.err;
    } else if (cmd == commands[0]) {
      EXPECT_EQ(r.status, 1) << cmd << "\n" << r.out << r.err;
    } else {
      EXPECT_NE(r.status, 0) << cmd << "\n" << r.out << r.err;
    }
  }
}

// The closing line kestrel-verify prints for `folder`.
std::string VerifyVerdict(const std::string& folder) {
  auto lines = devsim_test::Lines(RunCommand({KESTREL_VERIFY_EXE, folder}, "", 120).out);
  return lines.empty() ? "(no output)" : lines.back();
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
  EXPECT_THAT(dom,
              HasSubstr("<title>kestrel report — 5b0e6f3c-4a57-4a3e-9a63-0c7e2d1f9b11</title>"));
  std::string text = VisibleText(dom);
  for (const char* fact :
       {// the phone
        "0A1B2C3D", "Acme", "Falcon 9 <b>bold</b>", "2026-11-05", "3.5", "0.02",
        // the run
        "yes, by SIGINT", "Only SMS", "option", "Only non-system packages",
        "backup refused on the phone", "incomplete", "interrupted (Ctrl+C)", "/proc/last_kmsg",
        "Permission denied", "kestrel-verify ",
        // the proof, as kestrel-verify gives it
        "Verified: all 9 files listed in SHA256SUMS match; the run was interrupted (SIGINT)",
        // the packages: the unverified sideload first, the system package last
        "3 packages: 1 system, 2 third-party", "org.evil.<script>alert(1)</script> sideloaded",
        "NOT verified: APK Signature Scheme v2 signature did not verify", "com.example.notes",
        "CN=Example Notes",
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
  EXPECT_THAT(text, HasSubstr("Verification FAILED: 1 missing, 1 changed."));
  EXPECT_THAT(text, HasSubstr("changed getprop.txt (SHA256SUMS lists "));
  EXPECT_THAT(text, HasSubstr("missing apks/com.example.notes.apk"));
  EXPECT_THAT(text, HasSubstr("unlisted " + added + ": not in SHA256SUMS"));
  EXPECT_THAT(text,
              HasSubstr("unlisted apks/link (a symbolic link, not followed): not in SHA256SUMS"));
  EXPECT_THAT(text, Not(HasSubstr("Verified")));
  EXPECT_THAT(ReadFile(page), Not(HasSubstr("<img")));
}

// Lines of the lists that lead out of the folder are refused, never opened.
TEST_F(ReportTest, ListedPathsOutsideTheFolderAreRefused) {
  std::string acq = tmp.path() + "/case17";
  MakeAcquisition(acq);
  std::string sums = ReadFile(acq + "/SHA256SUMS");
  const std::string digest = Sha256(acq + "/getprop.txt");
  for (const char* path : {"/etc/passwd", "../outside.txt", "apks/../../outside.txt"}) {
    sums += digest + "  " + path + "\n";
  }
  WriteFile(tmp.path() + "/outside.txt", ReadFile(acq + "/getprop.txt"));
  WriteFile(acq + "/SHA256SUMS", sums);

  ASSERT_EQ(Report({acq}).status, 0);
  std::string text = VisibleText(ReadFile(tmp.path() + "/case17.report.html"));
  EXPECT_THAT(text, HasSubstr("Verification FAILED: 3 outside."));
  EXPECT_THAT(text, HasSubstr("outside /etc/passwd (SHA256SUMS line 10): it is an absolute path; "
                              "not opened"));
  for (const char* path :
       {"../outside.txt (SHA256SUMS line 11)", "apks/../../outside.txt (SHA256SUMS line 12)"}) {
    EXPECT_THAT(text, HasSubstr(std::string("outside ") + path +
                                ": it leads out of the folder with \"..\"; not opened"));
  }
}

// The page says which list the check went by and what that list can prove:
// SHA256SUMS of a finished run, the journal of one that stopped, hashes.csv
// alone (nothing vouches for it).
TEST_F(ReportTest, TheListTheCheckWentByIsSaid) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> change;
    std::string banner, checked, verdict;
  } cases[] = {
      {"sums", [](const std::string&) {}, "banner good", "every file that SHA256SUMS lists",
       "Verified: all 9 files listed in SHA256SUMS match"},
      {"journal",
       [](const std::string& acq) { fs::rename(acq + "/SHA256SUMS", acq + "/SHA256SUMS.journal"); },
       "banner bad", "The run did not finish: there is no SHA256SUMS.",
       "Verification FAILED: the run did not finish (no SHA256SUMS); SHA256SUMS.journal proves 9 "
       "files intact, 0 other files are not proven."},
      {"hashes", [](const std::string& acq) { fs::remove(acq + "/SHA256SUMS"); }, "banner warn",
       "Nothing vouches for hashes.csv itself",
       "Verified: all 8 files listed in hashes.csv match, but nothing vouches for hashes.csv (no "
       "SHA256SUMS)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string acq = tmp.path() + "/" + c.name;
    MakeAcquisition(acq);
    c.change(acq);
    ASSERT_EQ(Report({acq}).status, 0);
    const std::string html = Section(ReadFile(acq + ".report.html"), "verification");
    EXPECT_THAT(html, HasSubstr("<p class=\"" + c.banner + "\">"));
    const std::string text = VisibleText(html);
    EXPECT_THAT(text, HasSubstr(c.checked));
    EXPECT_THAT(text, HasSubstr(c.verdict));
  }
}

// Of each kind of finding the page keeps the first 500 and counts the rest;
// added files do not fail the check, as they do not for kestrel-verify.
TEST_F(ReportTest, ManyFindingsAreCountedPastTheCap) {
  const std::string acq = tmp.path() + "/case17";
  MakeAcquisition(acq);
  fs::create_directories(acq + "/added");
  for (int i = 0; i < 503; ++i) WriteFile(acq + "/added/" + std::to_string(i), "x");
  ASSERT_EQ(Report({acq}).status, 0);
  const std::string html = Section(ReadFile(acq + ".report.html"), "verification");
  EXPECT_EQ(Occurrences(html, "<td>unlisted</td>"), 500u);
  const std::string text = VisibleText(html);
  EXPECT_THAT(text, HasSubstr("… and 3 more “unlisted” (kestrel-verify lists every one)"));
  EXPECT_THAT(text, HasSubstr("Verified: all 9 files listed in SHA256SUMS match (503 other files "
                              "in the folder are not part of it); the run was interrupted"));
}

// A command is offered only when the page shows it as it is: a folder name
// with a control character in it would be copied as its visible escape.
TEST_F(ReportTest, APathThePageCannotShowGetsNoCommand) {
  const std::string acq = tmp.path() + "/case\x1b" "17";
  MakeAcquisition(acq);
  ASSERT_EQ(Report({acq}).status, 0);
  const std::string html = Section(ReadFile(acq + ".report.html"), "verification");
  EXPECT_THAT(html, HasSubstr("banner good"));
  EXPECT_TRUE(AdvisedCommands(html).empty());
  EXPECT_THAT(VisibleText(html), HasSubstr("no command is given to copy"));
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
  for (const char* fact :
       {"run.json is missing", "XYZ123", "Falcon <7>", "Acme", "acquisition.json is missing",
        "No check could be made.", "no SHA256SUMS, SHA256SUMS.journal or hashes.csv in ",
        "not an acquisition folder", "packages.json could not be read: not valid JSON",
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
  EXPECT_THAT(ReadFile(elsewhere), HasSubstr("Verified: all 9 files listed in SHA256SUMS"));
  // Written again over the earlier page, with no temporary file left behind.
  ASSERT_EQ(Report({"-o=" + elsewhere, acq}).status, 0);
  EXPECT_EQ(devsim_test::Names(tmp.path() + "/pages"), std::vector<std::string>{"case 17.html"});
}

// Acquisitions kestrel makes from the simulated phone, and the report's
// account of their proof: the check kestrel-verify makes, with its verdict,
// and commands that work as they are copied.
class MadeAcquisitionTest : public ::testing::Test {
 protected:
  // A whole folder run; returns the folder.
  std::string FolderRun() {
    devsim_test::Devsim phone;
    EXPECT_TRUE(phone.ok());
    devsim_test::KestrelRun kestrel;
    std::vector<std::string> args = {"-o", "case-1"};
    args.insert(args.end(), kAnswers.begin(), kAnswers.end());
    auto r = kestrel(phone, args, tmp.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return tmp.path() + "/case-1";
  }
  // A streaming run, its archive decrypted with age and unzipped as an
  // examiner does; returns the unpacked folder.
  std::string UnpackedArchiveRun() {
    devsim_test::Devsim phone;
    EXPECT_TRUE(phone.ok());
    devsim_test::KeyedExe keyed(KESTREL_EXE);
    EXPECT_FALSE(keyed.pub.empty()) << "age-keygen is missing";
    keyed.WriteKey();
    devsim_test::KestrelRun kestrel(keyed.exe);
    auto r = kestrel(phone, kAnswers, tmp.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string zip = keyed.keys.path() + "/out.zip";
    EXPECT_EQ(keyed.Decrypt(zip), 0);
    const std::string x = tmp.path() + "/unpacked";
    EXPECT_EQ(RunCommand({"unzip", "-q", zip, "-d", x}).status, 0);
    return x;
  }
  std::string Page(const std::string& folder) {
    auto r = Report({folder});
    EXPECT_EQ(r.status, 0) << r.err;
    return ReadFile(folder + ".report.html");
  }
  // A sound acquisition's page: kestrel-verify's verdict, nothing older.
  void ExpectVerified(const std::string& folder) {
    const std::string verdict = VerifyVerdict(folder);
    ASSERT_TRUE(verdict.starts_with("Verified: all ")) << verdict;
    const std::string html = Section(Page(folder), "verification");
    const std::string text = VisibleText(html);
    EXPECT_THAT(text, HasSubstr(verdict));
    EXPECT_THAT(text, HasSubstr("SHA256SUMS"));
    for (const char* wrong :
         {"older kestrel", "lists itself", "NOT", "FAILED", "unlisted", "outside", "not opened"}) {
      EXPECT_THAT(text, Not(HasSubstr(wrong)));
    }
    RunAdvised(html, /*sound=*/true);
  }

  // Every question answered by an option; APK copies of the non-system packages.
  const std::vector<std::string> kAnswers = {"-backup",   "none",       "-intrusion-logs", "no",
                                             "-download", "non-system", "-remove",         "no"};
  TempDir tmp;
};

TEST_F(MadeAcquisitionTest, AFolderRunVerifies) {
  const std::string acq = FolderRun();
  ASSERT_TRUE(fs::exists(acq + "/SHA256SUMS"));
  ExpectVerified(acq);
}

TEST_F(MadeAcquisitionTest, ADecryptedAndUnpackedArchiveVerifies) {
  const std::string x = UnpackedArchiveRun();
  ASSERT_TRUE(fs::exists(x + "/SHA256SUMS"));
  ExpectVerified(x);
}

TEST_F(MadeAcquisitionTest, ATamperedFolderIsNamedAndDoesNotVerify) {
  const std::string acq = FolderRun();
  ASSERT_TRUE(fs::exists(acq + "/getprop.txt") && fs::exists(acq + "/services.txt"));
  fs::permissions(acq, fs::perms::owner_all, fs::perm_options::add);
  fs::permissions(acq + "/getprop.txt", fs::perms::owner_write, fs::perm_options::add);
  std::string props = ReadFile(acq + "/getprop.txt");
  props[props.size() / 2] ^= 1;
  WriteFile(acq + "/getprop.txt", props);
  fs::remove(acq + "/services.txt");
  WriteFile(acq + "/notes <b>.txt", "added later");

  const std::string html = Section(Page(acq), "verification");
  const std::string text = VisibleText(html);
  EXPECT_THAT(text, HasSubstr("Verification FAILED: 1 changed, 1 missing."));
  EXPECT_THAT(text, HasSubstr("changed getprop.txt (SHA256SUMS lists "));
  EXPECT_THAT(text, HasSubstr("missing services.txt"));
  EXPECT_THAT(text, HasSubstr("unlisted notes <b>.txt: not in SHA256SUMS, so not part of "
                              "the acquisition"));
  EXPECT_THAT(text, Not(HasSubstr("Verified")));
  EXPECT_THAT(text, Not(HasSubstr("verifies")));
  EXPECT_THAT(html, Not(HasSubstr("<b>")));
  RunAdvised(html, /*sound=*/false);
}

// The report of what kestrel itself collected from the simulated phone.
TEST_F(ReportTest, SimulatedPhoneAcquisition) {
  devsim_test::Devsim phone;
  ASSERT_TRUE(phone.ok());
  TempDir home;
  fs::create_directories(home.path() + "/tmp");
  std::vector<std::string> env = {
      "ANDROID_ADB_SERVER_PORT=" + std::to_string(devsim_test::FreePort()), "HOME=" + home.path(),
      "TMPDIR=" + home.path() + "/tmp"};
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
  // GCC 12 sees an overlapping memcpy inside std::string::insert that cannot
  // happen (a false positive of -Wrestrict in libstdc++'s own code).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  auto count = [](size_t n) {
    std::string s = std::to_string(n);
    for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3) s.insert(i, ",");
    return s;
  };
#pragma GCC diagnostic pop
  EXPECT_THAT(text, HasSubstr(count(packages.size()) + " packages:"));
  EXPECT_THAT(text, HasSubstr(count(processes.size()) + " processes."));
  EXPECT_THAT(text, HasSubstr(count(files.size()) + " files,"));
  EXPECT_THAT(text, HasSubstr("Pixel 8 Pro"));
  EXPECT_THAT(text, HasSubstr(std::string(KESTREL_VERIFY_EXE) + " " + acq));
  EXPECT_THAT(text, HasSubstr("arm64-v8a"));
  EXPECT_THAT(text, HasSubstr(VerifyVerdict(acq)));
}

}  // namespace
