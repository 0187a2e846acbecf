// Signs of life on the examiner's terminal: kestrel runs on a pseudo
// terminal against the simulated phone, and what it draws there is checked
// together with what it keeps. The status line shows the phone's own progress
// while it generates the bug report, then the bytes of the copy, and the size
// of the collector while it is pushed; none of it reaches command.log, and the
// report and the collector arrive intact.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>

#include "devsim_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace devsim_test;
using ::testing::HasSubstr;
using ::testing::Not;

struct Screen {
  int status = -1;
  std::string text;  // everything drawn on the terminal
};

// Runs argv on a new pseudo terminal (standard input, output and error) in
// `cwd`, answers the final "Press Enter" and returns what was drawn. With
// `until`, the program is killed once that text was drawn.
Screen RunOnTerminal(const std::vector<std::string>& argv, const std::string& cwd,
                     const std::vector<std::string>& env, int timeout_s,
                     const std::string& until = "") {
  Screen screen;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return screen;
  if (pid == 0) ExecInChild(argv, cwd, env);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  bool answered = false;
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO: the terminal's last user is gone
    screen.text.append(buf, static_cast<size_t>(n));
    if (!until.empty() && screen.text.find(until) != std::string::npos) {
      kill(pid, SIGKILL);
      break;
    }
    if (!answered && screen.text.find("to finish") != std::string::npos) {
      answered = write(master, "\r", 1) == 1;
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  screen.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return screen;
}

// Where `needles` first appear in `text`, in order; fails on one that is
// missing or out of order.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& needles) {
  size_t at = 0;
  for (const auto& needle : needles) {
    size_t found = text.find(needle, at);
    ASSERT_NE(found, std::string::npos)
        << "\"" << needle << "\" missing after offset " << at << " of:\n"
        << text;
    at = found + needle.size();
  }
}

const std::string kBugreports = "/data/user_de/0/com.android.shell/files/bugreports";

TEST(SignsOfLife, BugReportProgressOnTheTerminalInBothModes) {
  const std::string profile_report =
      fs::path(DEVSIM_EXE).parent_path() / "devsim-profiles/pixel/system/etc/devsim/bugreport.zip";
  ASSERT_TRUE(fs::exists(profile_report)) << profile_report;
  const std::string want = Sha256Sum(profile_report);

  for (bool archive : {false, true}) {
    SCOPED_TRACE(archive ? "encrypted archive" : "folder");
    Devsim phone;
    ASSERT_TRUE(phone.ok());
    KestrelRun kestrel;
    TempDir work, keys;
    std::vector<std::string> args{"-m", "bugreport", "-o", "case"};
    if (archive) {
      ASSERT_EQ(RunCommand({"age-keygen", "-o", keys.path() + "/id.txt"}).status, 0);
      WriteFile(keys.path() + "/key.pub",
                RunCommand({"age-keygen", "-y", keys.path() + "/id.txt"}).out);
      args.insert(args.end(), {"-k", keys.path() + "/key.pub"});
    }
    Screen s = RunOnTerminal(kestrel.Argv(phone, args), work.path(), kestrel.Env(), 300);
    ASSERT_EQ(s.status, 0) << s.text;
    EXPECT_THAT(s.text, Not(HasSubstr("ERROR")));
    // The phone's figures in order, then the copy's bytes.
    ExpectInOrder(
        s.text,
        {"Bug report: generating on the phone, 10%", "Bug report: generating on the phone, 25%",
         "Bug report: generating on the phone, 50%", "Bug report: generating on the phone, 75%",
         "Bug report: generating on the phone, 100%", "Bug report: ", " received, "});
    EXPECT_THAT(s.text, Not(HasSubstr("Bug report: 0 B received")));

    std::string folder = work.path() + "/case";
    if (archive) {
      std::string sealed;
      for (const auto& name : Names(work.path())) {
        if (name.ends_with(".zip.age")) sealed = work.path() + "/" + name;
      }
      ASSERT_FALSE(sealed.empty()) << s.text;
      std::string zip = keys.path() + "/out.zip";
      folder = keys.path() + "/x";
      ASSERT_EQ(RunCommand({"age", "-d", "-i", keys.path() + "/id.txt", "-o", zip, sealed}).status,
                0);
      ASSERT_EQ(RunCommand({"unzip", "-q", zip, "-d", folder}).status, 0);
    }
    EXPECT_EQ(Sha256Sum(folder + "/bugreport.zip"), want);
    std::string log = ReadFile(folder + "/command.log");
    EXPECT_THAT(log, HasSubstr("Generating a bugreport for the device..."));
    EXPECT_THAT(log, HasSubstr("Bugreport completed!"));
    EXPECT_THAT(log, Not(HasSubstr("generating on the phone")));
    EXPECT_THAT(log, Not(HasSubstr(" received, ")));
    EXPECT_THAT(log, Not(HasSubstr("PROGRESS:")));
    // Nothing of the report stays on the phone.
    std::string root = phone.DeviceRoot();
    ASSERT_FALSE(root.empty());
    ASSERT_TRUE(fs::is_directory(root + kBugreports)) << "the phone wrote no report there";
    EXPECT_TRUE(fs::is_empty(root + kBugreports));
  }
}

// Without a terminal nothing of the line is printed: the same run with its
// output in a file.
TEST(SignsOfLife, NothingOfTheLineWithoutATerminal) {
  Devsim phone;
  ASSERT_TRUE(phone.ok());
  KestrelRun kestrel;
  TempDir work;
  auto r = RunCommand(kestrel.Argv(phone, {"-m", "bugreport", "-o", "case"}), work.path(), 300,
                      kestrel.Env(), "\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Generating a bugreport for the device..."));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("Bug report: ")));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("\x1b[K")));
  EXPECT_EQ(RunCommand({"unzip", "-tq", work.path() + "/case/bugreport.zip"}).status, 0);
}

// On a slow link the push of the collector takes seconds: the line shows its
// size and a running clock. The Temp module does not store the collector,
// kestrel's own file in the phone's temporary folder, as the phone's
// evidence: run.json names it as kestrel's.
TEST(SignsOfLife, CollectorPushOnASlowLink) {
  const std::string built = fs::path(KESTREL_EXE).parent_path() / "collector_arm64";
  ASSERT_TRUE(fs::exists(built));
  Devsim phone({"--set", "fault.rate=250k"});
  ASSERT_TRUE(phone.ok());
  KestrelRun kestrel;
  TempDir work;
  Screen s = RunOnTerminal(kestrel.Argv(phone, {"-m", "temp", "-o", "case"}), work.path(),
                           kestrel.Env(), 300);
  ASSERT_EQ(s.status, 0) << s.text;
  ExpectInOrder(s.text, {"Collector: sending ", "KiB, 00:00", "Collector: sending ", "KiB, 00:01"});
  const std::string folder = work.path() + "/case";
  EXPECT_FALSE(fs::exists(folder + "/tmp/collector"));
  EXPECT_THAT(ReadFile(folder + "/run.json"),
              HasSubstr("\"kestrel_files\": [\n        {\n            \"module\": \"temp\",\n"
                        "            \"device_path\": \"/data/local/tmp/collector\","));
  EXPECT_THAT(ReadFile(folder + "/command.log"), Not(HasSubstr("Collector: sending")));
}

// The files of a folder travel as one stream. On a slow link the line shows
// the bytes received, a clock that moves and the file being copied; none of
// it reaches command.log, and the copies arrive whole.
TEST(SignsOfLife, FolderStreamOnASlowLink) {
  Devsim phone({"--set", "fault.rate=250k", "--set", "files.logs=1200"});
  ASSERT_TRUE(phone.ok());
  KestrelRun kestrel;
  TempDir work;
  Screen s = RunOnTerminal(kestrel.Argv(phone, {"-m", "logs", "-o", "case"}), work.path(),
                           kestrel.Env(), 300);
  ASSERT_EQ(s.status, 0) << s.text;
  // The clock moves: the lines show more than one time. Some line names a
  // file being copied after the clock (which one depends on when the line is
  // drawn; a long name is cut to its last characters, after "...").
  std::set<std::string> clocks;
  bool named = false;
  const std::regex copying(R"(Copying: \S+ \S+ received, .*(\d\d:\d\d)(, (/|\.\.\.)\S+)?)");
  for (size_t at = s.text.find("\r\x1b[KCopying: "); at != std::string::npos;
       at = s.text.find("\r\x1b[KCopying: ", at + 1)) {
    std::string line = s.text.substr(at + 4, s.text.find('\r', at + 1) - at - 4);
    std::smatch m;
    if (!std::regex_search(line, m, copying)) continue;
    clocks.insert(m[1]);
    named = named || m[2].matched;
  }
  EXPECT_GE(clocks.size(), 2u) << s.text;
  EXPECT_TRUE(named) << s.text;
  const std::string folder = work.path() + "/case";
  EXPECT_THAT(ReadFile(folder + "/command.log"), Not(HasSubstr("Copying: ")));
  const std::string root = phone.DeviceRoot();
  ASSERT_FALSE(root.empty());
  for (const char* name : {"/data/log/bulk-00000.log", "/data/log/bulk-01198.log"}) {
    EXPECT_EQ(Sha256Sum(folder + "/logs" + name), Sha256Sum(root + name)) << name;
  }
}

// The APK files travel in one stream: the one status line counts them as
// they arrive, with the stream's bytes and the package whose file is
// arriving (a large one takes seconds), and its last count is the whole.
TEST(SignsOfLife, APKFilesAreCountedAsTheyArrive) {
  Devsim phone({"--set", "fault.rate=1m", "--set", "apk.large=3m", "--set", "packages.extra=8"});
  ASSERT_TRUE(phone.ok());
  KestrelRun kestrel;
  TempDir work;
  Screen s = RunOnTerminal(
      kestrel.Argv(phone, {"-m", "packages", "-download", "all", "-remove", "no", "-o", "case"}),
      work.path(), kestrel.Env(), 300);
  ASSERT_EQ(s.status, 0) << s.text;
  // Every count drawn, in order.
  std::vector<std::pair<int, int>> counts;
  std::vector<std::string> lines;
  const std::string lead = "\r\x1b[KAPK files: ";
  for (size_t at = s.text.find(lead); at != std::string::npos; at = s.text.find(lead, at + 1)) {
    std::string line = s.text.substr(at + 4, s.text.find_first_of("\r\n", at + 1) - at - 4);
    lines.push_back(line);
    int n = -1, total = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "APK files: %d/%d copied", &n, &total), 2) << line;
    counts.emplace_back(n, total);
  }
  ASSERT_GE(counts.size(), 3u) << s.text;
  const int total = counts.front().second;
  EXPECT_GE(total, 20) << "the profile's packages, eight more and the large one";
  EXPECT_EQ(counts.front().first, 0);
  EXPECT_EQ(counts.back(), std::make_pair(total, total)) << "the last count is the whole";
  bool between = false;
  for (size_t i = 0; i < counts.size(); ++i) {
    EXPECT_EQ(counts[i].second, total) << lines[i];
    if (i > 0) {
      EXPECT_GE(counts[i].first, counts[i - 1].first) << lines[i];
    }
    between |= counts[i].first > 0 && counts[i].first < total;
  }
  EXPECT_TRUE(between) << "the count moved while the files arrived:\n" << s.text;
  ExpectInOrder(s.text, {"APK files: ", " MiB, ", "/s, 00:0", ", org.example.large"});
  // One status line: the stream's own line is part of it, never beside it.
  EXPECT_THAT(s.text, Not(HasSubstr("\x1b[KCopying: ")));
  const std::string folder = work.path() + "/case";
  EXPECT_THAT(ReadFile(folder + "/command.log"), Not(HasSubstr("APK files: ")));
  // Every file counted is there.
  EXPECT_EQ(Names(folder + "/apks").size(), static_cast<size_t>(total));
}

// Without a phone, a terminal shows the wait's tries on the status line,
// while the failure and what to check were said once above it.
TEST(SignsOfLife, TheWaitForAPhoneCountsItsTries) {
  TempDir home;
  std::vector<std::string> env = {"ANDROID_ADB_SERVER_PORT=" + std::to_string(FreePort()),
                                  "HOME=" + home.path()};
  Screen s = RunOnTerminal({KESTREL_EXE}, home.path(), env, 60, "Waiting for a phone: 3 tries");
  RunCommand({"adb", "kill-server"}, "", 20, env);
  ExpectInOrder(s.text, {"no devices detected over ADB", "-c HOST:PORT",
                         "\r\x1b[KWaiting for a phone: 2 tries, 00:0",
                         "\r\x1b[KWaiting for a phone: 3 tries, 00:"});
  size_t first = s.text.find("no devices detected over ADB");
  EXPECT_EQ(s.text.find("no devices detected over ADB", first + 1), std::string::npos) << s.text;
}

}  // namespace
