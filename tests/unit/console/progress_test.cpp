// The progress line: redrawn in place, throttled, removed at the end, and
// silent without a terminal.
#include "console/progress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

TEST(Progress, ByteFigures) {
  EXPECT_EQ(FormatBytes(0), "0 B");
  EXPECT_EQ(FormatBytes(1023), "1023 B");
  EXPECT_EQ(FormatBytes(1536), "1.5 KiB");
  EXPECT_EQ(FormatBytes(110u << 20), "110.0 MiB");
  EXPECT_EQ(FormatBytes(5ull << 40), "5.0 TiB");
}

}  // namespace
}  // namespace kestrel::console
