// The progress line: redrawn in place, throttled, removed at the end, and
// silent without a terminal.
#include "console/progress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stop_token>

namespace kestrel::console {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

TEST(Progress, CountsRedrawsAndClears) {
  auto now = Clock::time_point{} + std::chrono::hours(1);
  StringWriter screen;
  StringWriter sink;
  {
    Progress p("Backup", &screen, [&] { return now; });
    ProgressWriter w(&sink, p);
    ASSERT_TRUE(w.Write(std::string(1024, 'x')));
    now += std::chrono::milliseconds(50);
    ASSERT_TRUE(w.Write(std::string(1024, 'y')));  // too soon to redraw
    now += std::chrono::seconds(2);
    ASSERT_TRUE(w.Write(std::string(2048, 'z')));
    EXPECT_EQ(p.Line(), "Backup: 4.0 KiB received, 2.0 KiB/s, 00:02");
  }
  EXPECT_EQ(sink.str().size(), 4096u);  // every byte passed on
  // Drawn twice (the first write, after two seconds), then removed.
  size_t draws = 0;
  for (size_t at = 0; (at = screen.str().find("\r\x1b[KBackup", at)) != std::string::npos; ++at) {
    ++draws;
  }
  EXPECT_EQ(draws, 2u);
  EXPECT_TRUE(screen.str().ends_with("\r\x1b[K"));
  EXPECT_EQ(screen.str().find('\n'), std::string::npos) << "one line, never scrolled";
}

TEST(Progress, NothingWithoutAScreen) {
  Progress p("Backup", nullptr, [] { return Clock::now(); });
  StringWriter sink;
  ProgressWriter w(&sink, p);
  ASSERT_TRUE(w.Write("abc"));
  p.SetPercent("generating on the phone", 5);
  p.Sending(10);
  p.KeepClockRunning();
  p.Finish();
  EXPECT_EQ(sink.str(), "abc");
}

TEST(Progress, CountsWithAndWithoutATotal) {
  auto now = Clock::time_point{} + std::chrono::hours(1);
  StringWriter screen;
  Progress p("Listing files", &screen, [&] { return now; });
  p.SetCount(120000, "files");
  EXPECT_EQ(p.Line(), "Listing files: 120,000 files, 00:00");
  now += std::chrono::seconds(75);
  p.SetCount(12, "packages", 1143);
  EXPECT_EQ(p.Line(), "Listing files: 12/1,143 packages, 01:15");
  p.Finish();
  EXPECT_THAT(screen.str(), HasSubstr("\r\x1b[KListing files: 120,000 files, 00:00"));
  EXPECT_TRUE(screen.str().ends_with("\r\x1b[K"));
  EXPECT_EQ(FormatCount(0), "0");
  EXPECT_EQ(FormatCount(999), "999");
  EXPECT_EQ(FormatCount(1000), "1,000");
  EXPECT_EQ(FormatCount(18446744073709551615ull), "18,446,744,073,709,551,615");
}

// The phone's own progress, from bugreportz -p, is shown as it comes; other
// lines are passed on and change nothing.
TEST(Progress, DeviceProgressLines) {
  struct Case {
    std::vector<std::string> chunks;
    std::string line;  // the whole line, or "" when no figure is shown
  };
  const Case cases[] = {
      {{"BEGIN:/bugreports/x.zip\n"}, "Bug report: generating on the phone, 0%, 00:00"},
      {{"BEGIN:/bugreports/x.zip\nPROGRESS:25/100\n"},
       "Bug report: generating on the phone, 25%, 00:00"},
      {{"PROGR", "ESS:1", "50/600\nPROGRESS:300/6", "00\n"},
       "Bug report: generating on the phone, 50%, 00:00"},  // split lines
      {{"PROGRESS:600/600\r\n"}, "Bug report: generating on the phone, 100%, 00:00"},
      {{"PROGRESS:18446744073709551615/18446744073709551615\n"},
       "Bug report: generating on the phone, 100%, 00:00"},
      {{"PROGRESS:7/8"}, ""},  // an unfinished line waits for its end
      {{"PROGRESS:5/0\nPROGRESS:9/5\nPROGRESS:x/y\nPROGRESS:1x/2\nPROGRESS:-1/2\n"
        "[ 40%] generating\nOK:/x.zip\nFAIL:no\nBEGIN\n"},
       ""},
  };
  auto now = Clock::time_point{} + std::chrono::hours(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.chunks));
    Progress p("Bug report", nullptr, [&] { return now; });
    StringWriter passed;
    DeviceProgressWriter w(&passed, p);
    std::string all;
    for (const auto& chunk : c.chunks) {
      ASSERT_TRUE(w.Write(chunk));
      all += chunk;
    }
    EXPECT_EQ(passed.str(), all);
    if (c.line.empty()) {
      EXPECT_EQ(p.Line(), "Bug report: 0 B received, 00:00");
    } else {
      EXPECT_EQ(p.Line(), c.line);
    }
  }
}

// A bug report: each figure of the phone is drawn, in order, even when they
// come faster than the redraw limit; then the copy's bytes, drawn as soon as
// they begin, whose rate counts from the first byte, not from the start of
// the generation.
TEST(Progress, PercentThenBytes) {
  auto now = Clock::time_point{} + std::chrono::hours(1);
  StringWriter screen;
  {
    Progress p("Bug report", &screen, [&] { return now; });
    DeviceProgressWriter generating(nullptr, p);
    ASSERT_TRUE(
        generating.Write("BEGIN:/b.zip\nPROGRESS:10/100\nPROGRESS:10/100\n"
                         "PROGRESS:55/100\nPROGRESS:100/100\nOK:/b.zip\n"));
    now += std::chrono::seconds(100);
    ProgressWriter copy(nullptr, p);
    ASSERT_TRUE(copy.Write(std::string(4096, 'x')));  // drawn at once: the line turns
    now += std::chrono::seconds(2);
    EXPECT_EQ(p.Line(), "Bug report: 4.0 KiB received, 2.0 KiB/s, 01:42");
  }
  const std::string& s = screen.str();
  size_t a = s.find("generating on the phone, 10%"), b = s.find("generating on the phone, 55%"),
         c = s.find("generating on the phone, 100%"),
         d = s.find("\r\x1b[KBug report: 4.0 KiB received, 01:40");
  ASSERT_NE(a, std::string::npos) << s;
  EXPECT_EQ(s.find("generating on the phone, 10%", a + 1), std::string::npos) << "drawn once";
  ASSERT_NE(b, std::string::npos) << s;
  ASSERT_NE(c, std::string::npos) << s;
  ASSERT_NE(d, std::string::npos) << s;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
  EXPECT_TRUE(s.ends_with("\r\x1b[K"));
}

// A screen that the ticker thread draws on while the test reads it.
class SharedScreen : public Writer {
 public:
  Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return {};
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// The beat of a running clock, given by the test one at a time.
class GivenBeat {
 public:
  Progress::Beat beat() {
    return [this](std::stop_token stop) { return Wait(stop); };
  }
  // Lets the clock redraw once; true once it has done so and waits for the
  // next beat (false: it never asked within the time allowed).
  bool Give() {
    std::unique_lock lock(mu_);
    if (!asks_.wait_for(lock, kAllowed, [&] { return asked_ > given_; })) return false;
    ++given_;
    asks_.notify_all();
    return asks_.wait_for(lock, kAllowed, [&] { return asked_ > given_; });
  }
  // True once the clock's wait ended because it was stopped.
  bool stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }

 private:
  static constexpr auto kAllowed = std::chrono::seconds(30);
  bool Wait(std::stop_token stop) {
    std::unique_lock lock(mu_);
    const int mine = ++asked_;
    asks_.notify_all();
    if (asks_.wait(lock, stop, [&] { return given_ >= mine; })) return true;
    stopped_ = true;
    return false;
  }

  std::mutex mu_;
  std::condition_variable_any asks_;
  int asked_ = 0;
  int given_ = 0;
  bool stopped_ = false;
};

// An upload that reports nothing: the size, and a clock that keeps moving
// until the line is removed.
TEST(Progress, SendingTicks) {
  SharedScreen screen;
  std::atomic<Clock::time_point> now{Clock::time_point{} + std::chrono::hours(1)};
  GivenBeat beat;
  Progress p(
      "Collector", &screen, [&] { return now.load(); }, beat.beat());
  p.KeepClockRunning();
  now = now.load() + std::chrono::milliseconds(1200);
  ASSERT_TRUE(beat.Give());
  EXPECT_EQ(screen.text(), "") << "the clock keeps a line running, it starts none";
  p.Sending(862528);
  EXPECT_EQ(p.Line(), "Collector: sending 842.3 KiB, 00:01");
  now = now.load() + std::chrono::seconds(2);
  ASSERT_TRUE(beat.Give());
  p.Finish();
  std::string s = screen.text();
  EXPECT_THAT(s, HasSubstr("\r\x1b[KCollector: sending 842.3 KiB, 00:01"));
  EXPECT_THAT(s, HasSubstr("\r\x1b[KCollector: sending 842.3 KiB, 00:03"));
  EXPECT_TRUE(s.ends_with("\r\x1b[K"));
  EXPECT_TRUE(beat.stopped()) << "the clock stops with the line";
}

// Drawn on a terminal, and only there.
TEST(Progress, OnlyOnATerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  for (int target : {slave, pipe_fds[1]}) {
    dup2(target, STDOUT_FILENO);
    {
      Progress p("Listing files");
      p.SetCount(5, "files");
    }
    dup2(saved, STDOUT_FILENO);
  }
  close(saved);
  close(slave);
  close(pipe_fds[1]);
  char buf[256] = {};
  ssize_t n = read(master, buf, sizeof buf - 1);
  EXPECT_THAT(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0),
              HasSubstr("Listing files: 5 files"));
  EXPECT_EQ(read(pipe_fds[0], buf, sizeof buf), 0) << "nothing into a pipe";
  close(pipe_fds[0]);
  close(master);
}

// The file being copied follows the clock: as it is when it is plain text,
// escaped when it holds anything that could act on the terminal (the name
// comes from the phone), and cut to its last characters when long, so that
// the line stays one line.
TEST(Progress, ShowsTheFileBeingCopied) {
  auto now = Clock::time_point{} + std::chrono::hours(1);
  StringWriter screen;
  Progress p("Copying", &screen, [&] { return now; });
  p.Add(2048);
  p.SetDetail("/data/log/a.log");
  EXPECT_EQ(p.Line(), "Copying: 2.0 KiB received, 00:00, /data/log/a.log");
  std::string e_acute;
  for (int i = 0; i < 30; ++i) e_acute += "\xc3\xa9";
  struct Case {
    std::string detail;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"/data/log/\x1b[2Jx", "\"/data/log/\\x1b[2Jx\""},
      {"/d/\xc2\x9b"
       "31m",
       "\"/d/\\u009b31m\""},
      {"/d/\xff.log", "\"/d/\\xff.log\""},
      {"/d/line\nfeed", "\"/d/line\\nfeed\""},
      {"/data/log/" + std::string(60, 'a') + ".log", "..." + std::string(21, 'a') + ".log"},
      {"/d/" + e_acute, "..." + e_acute.substr(10)},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    now += std::chrono::seconds(1);
    p.SetDetail(c.detail);
    std::string want = p.Line().substr(0, p.Line().find(", 00:") + 7);
    if (!c.shown.empty()) want += ", " + c.shown;
    EXPECT_EQ(p.Line(), want);
  }
  p.Finish();
  // Drawn with each name; nothing reaches the terminal raw but the line's
  // own clearing sequence.
  const std::string& drawn = screen.str();
  EXPECT_THAT(drawn, HasSubstr(", 00:02, \"/d/\\u009b31m\""));
  size_t escapes = static_cast<size_t>(std::count(drawn.begin(), drawn.end(), '\x1b'));
  size_t clears = 0;
  for (size_t at = 0; (at = drawn.find("\r\x1b[K", at)) != std::string::npos; ++at) ++clears;
  EXPECT_EQ(escapes, clears);
  EXPECT_EQ(drawn.find('\n'), std::string::npos);
  EXPECT_EQ(drawn.find("\xc2\x9b"), std::string::npos);
  EXPECT_EQ(drawn.find('\xff'), std::string::npos);
}

// A count that reaches its total is drawn at once, even inside the redraw
// limit: the last figure shown is the whole.
TEST(Progress, TheWholeCountIsDrawn) {
  auto now = Clock::time_point{} + std::chrono::hours(1);
  StringWriter screen;
  Progress p("APK files", &screen, [&] { return now; });
  for (uint64_t n = 0; n <= 3; ++n) p.SetCount(n, "copied", 3);
  EXPECT_EQ(p.Line(), "APK files: 3/3 copied, 00:00");
  p.Finish();
  EXPECT_EQ(screen.str(),
            "\r\x1b[KAPK files: 0/3 copied, 00:00\r\x1b[KAPK files: 3/3 copied, 00:00\r\x1b[K");
}

// A line made while another is shown becomes part of it: one status line,
// drawn on the first line's screen, with the count of the one and the bytes
// and file of the other; the part leaves it when it finishes, and hiding
// the part (before a log line) hides the whole line.
TEST(Progress, ALineMadeWhileAnotherIsShownIsPartOfIt) {
  auto now = Clock::time_point{} + std::chrono::hours(1);
  StringWriter screen, own;
  Progress apks("APK files", &screen, [&] { return now; });
  apks.SetCount(0, "copied", 20);
  {
    Progress copying("Copying", &own, [&] { return now; });
    EXPECT_EQ(apks.Line(), "APK files: 0/20 copied, 00:00") << "no part before its figure";
    now += std::chrono::seconds(4);
    copying.Add(3 << 20);
    copying.SetDetail("/data/app/~~AbC==/org.example.notes-XyZ==/base.apk");
    apks.SetCount(3, "copied", 20);
    EXPECT_EQ(apks.Line(),
              "APK files: 3/20 copied, 3.0 MiB, 768.0 KiB/s, 00:04, ...le.notes-XyZ==/base.apk");
    // The line's own detail comes first, cut to fit.
    apks.SetDetail("com.google.android.apps.messaging");
    EXPECT_EQ(apks.Line(),
              "APK files: 3/20 copied, 3.0 MiB, 768.0 KiB/s, 00:04, ....android.apps.messaging");
    EXPECT_EQ(apks.Line().size(), 79u);
    apks.SetDetail("");
    EXPECT_EQ(copying.Line(),
              "Copying: 3.0 MiB received, 768.0 KiB/s, 00:04, ...mple.notes-XyZ==/base.apk")
        << "its own line, as it would stand alone";
    copying.Hide();
    EXPECT_TRUE(screen.str().ends_with("\r\x1b[K"));
    now += std::chrono::seconds(1);
    copying.Add(1);  // drawn again by the next figure
    EXPECT_THAT(screen.str(), ::testing::EndsWith(", 00:05, ...le.notes-XyZ==/base.apk"));
  }
  EXPECT_EQ(own.str(), "") << "a part draws on the line it is part of";
  EXPECT_EQ(apks.Line(), "APK files: 3/20 copied, 00:05");
  EXPECT_THAT(screen.str(), ::testing::EndsWith("\r\x1b[KAPK files: 3/20 copied, 00:05"))
      << "drawn without the part once the part finished";
  // The logger hides whatever line is shown before it prints.
  HideProgress();
  EXPECT_TRUE(screen.str().ends_with("\r\x1b[K"));
  apks.Finish();
  // With the first line finished, the next line is shown on its own.
  StringWriter next_screen;
  Progress next("Backup", &next_screen, [&] { return now; });
  next.Add(10);
  EXPECT_EQ(next_screen.str(), "\r\x1b[KBackup: 10 B received, 00:00");
}

TEST(Progress, ByteFigures) {
  EXPECT_EQ(FormatBytes(0), "0 B");
  EXPECT_EQ(FormatBytes(1023), "1023 B");
  EXPECT_EQ(FormatBytes(1536), "1.5 KiB");
  EXPECT_EQ(FormatBytes(110u << 20), "110.0 MiB");
  EXPECT_EQ(FormatBytes(5ull << 40), "5.0 TiB");
}

}  // namespace
}  // namespace kestrel::console
