// The progress line: redrawn in place, throttled, removed at the end, and
// silent without a terminal.
#include "console/progress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>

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
    p.SetNote("47%");
    EXPECT_THAT(p.Line(), HasSubstr(", 47%"));
  }
  EXPECT_EQ(sink.str().size(), 4096u);  // every byte passed on
  // Drawn three times (the first write, after two seconds, the note), then removed.
  size_t draws = 0;
  for (size_t at = 0; (at = screen.str().find("\r\x1b[KBackup", at)) != std::string::npos; ++at) {
    ++draws;
  }
  EXPECT_EQ(draws, 3u);
  EXPECT_TRUE(screen.str().ends_with("\r\x1b[K"));
  EXPECT_EQ(screen.str().find('\n'), std::string::npos) << "one line, never scrolled";
}

TEST(Progress, NothingWithoutAScreen) {
  Progress p("Backup", nullptr, [] { return Clock::now(); });
  StringWriter sink;
  ProgressWriter w(&sink, p);
  ASSERT_TRUE(w.Write("abc"));
  p.WatchFile("/nonexistent");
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

// The phone's own progress, from bugreportz -p or from adb's lines, becomes
// the note; anything else is passed on and changes nothing.
TEST(Progress, DeviceProgressLines) {
  struct Case {
    std::vector<std::string> chunks;
    std::string note;  // "" when nothing is shown
  };
  const Case cases[] = {
      {{"BEGIN:/bugreports/x.zip\nPROGRESS:25/100\n"}, "generating: 25%"},
      {{"PROGR", "ESS:1", "50/600\nPROGRESS:300/6", "00\n"}, "generating: 50%"},  // split lines
      {{"PROGRESS:7/8"}, ""},  // an unfinished line waits for its end
      {{"[ 40%] generating bugreport-x.zip\r[ 45%] generating bugreport-x.zip\r"},
       "generating: 45%"},
      {{"[100%] generating bugreport-x.zip\n"}, "generating: 100%"},
      {{"PROGRESS:5/0\nPROGRESS:9/5\nPROGRESS:x/y\n[abc%]\n[ 150%] x\nOK:/x.zip\n"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.chunks));
    Progress p("Bug report", nullptr, [] { return Clock::now(); });
    StringWriter passed;
    DeviceProgressWriter w(&passed, p);
    std::string all;
    for (const auto& chunk : c.chunks) {
      ASSERT_TRUE(w.Write(chunk));
      all += chunk;
    }
    EXPECT_EQ(passed.str(), all);
    std::string line = p.Line();
    if (c.note.empty()) {
      EXPECT_EQ(line.find("generating"), std::string::npos) << line;
    } else {
      EXPECT_TRUE(line.ends_with(", " + c.note)) << line;
    }
  }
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

TEST(Progress, ByteFigures) {
  EXPECT_EQ(FormatBytes(0), "0 B");
  EXPECT_EQ(FormatBytes(1023), "1023 B");
  EXPECT_EQ(FormatBytes(1536), "1.5 KiB");
  EXPECT_EQ(FormatBytes(110u << 20), "110.0 MiB");
  EXPECT_EQ(FormatBytes(5ull << 40), "5.0 TiB");
}

}  // namespace
}  // namespace kestrel::console
