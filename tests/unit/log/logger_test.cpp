#include "log/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "console/markup.h"

namespace kestrel::log {
namespace {

using ::testing::MatchesRegex;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces every leading time stamp of a sink line with "T", after checking
// its form (local time, whole seconds, Z or +hh:mm).
std::string StripStamps(const std::string& text) {
  static const std::regex stamp(R"((^|\n)\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) \[)");
  return std::regex_replace(text, stamp, "$1T [");
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/logger-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/command.log";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Capture(Logger& l, bool color) {
    l.SetConsole([this](std::string_view s) { console_ += s; }, color);
  }
  std::string dir_, path_, console_;
};

TEST_F(LoggerTest, ConsoleAndFileLines) {
  Logger l;
  Capture(l, false);
  ASSERT_TRUE(l.EnableFileLog(Level::kDebug, path_).has_value());
  l.Log(Level::kDebug, "hidden on console");
  l.Log(Level::kInfo, "one line\n");
  l.SetLogLevel(Level::kDebug);
  l.Log(Level::kDebug, "shown");
  l.Log(Level::kError, "ERROR: failed: boom\n");
  l.Log(static_cast<Level>(9), "odd level");
  l.CloseFileLog();
  l.CloseFileLog();  // harmless
  l.Log(Level::kInfo, "console only");

  EXPECT_EQ(console_, "one line\nDEBUG: shown\nERROR: failed: boom\nodd level\nconsole only\n");
  EXPECT_EQ(StripStamps(ReadFile(path_)),
            "T [DEBUG] hidden on console\n"
            "T [INFO] one line\n\n"
            "T [DEBUG] shown\n"
            "T [ERROR] ERROR: failed: boom\n\n"
            "T [] odd level\n");
}

TEST_F(LoggerTest, WarningsAndAboveAreRedAndBoldOnAColourConsole) {
  Logger l;
  Capture(l, true);
  l.Log(Level::kInfo, "plain");
  l.Log(Level::kWarning, "careful");
  l.Log(Level::kError, "bad\n");
  EXPECT_EQ(console_, "plain\n\x1b[31;1mcareful\x1b[0m\n\x1b[31;1mbad\x1b[0m\n");
}

// Text from the phone reaches the console inert: escape sequences, carriage
// returns and C1 controls are shown as escapes, and braces in a message are
// never read as colour markup. The file keeps every byte as it came.
TEST_F(LoggerTest, ConsoleShowsDeviceTextWithoutObeyingIt) {
  Logger l;
  Capture(l, true);
  ASSERT_TRUE(l.EnableFileLog(Level::kDebug, path_).has_value());
  const std::string hostile =
      "TITLE=\x1b]0;owned\x07 CLEAR=\x1b[2J\x1b[H back\rover \xc2\x9b"
      "31m \xe2\x80\xaetxt.exe "
      "bad\xff\x7f\ttab";
  l.SetLogLevel(Level::kDebug);
  l.Log(Level::kDebug, hostile);
  l.Log(Level::kError, "FATAL: x: open /cases/}}::green/{{y}}::bold|blue: denied\n");
  l.Log(Level::kInfo, "{{not}}::red markup either");
  l.CloseFileLog();

  EXPECT_EQ(console_,
            "DEBUG: TITLE=\\x1b]0;owned\\x07 CLEAR=\\x1b[2J\\x1b[H back\\rover \\u009b31m "
            "\\u202etxt.exe bad\\xff\\x7f\ttab\n"
            "\x1b[31;1mFATAL: x: open /cases/}}::green/{{y}}::bold|blue: denied\x1b[0m\n"
            "{{not}}::red markup either\n");
  EXPECT_EQ(StripStamps(ReadFile(path_)),
            "T [DEBUG] " + hostile +
                "\n"
                "T [ERROR] FATAL: x: open /cases/}}::green/{{y}}::bold|blue: denied\n\n"
                "T [INFO] {{not}}::red markup either\n");

  console_.clear();
  Capture(l, false);
  l.Log(Level::kWarning, "plain {{a}}::red");
  EXPECT_EQ(console_, "plain {{a}}::red\n");
}

TEST_F(LoggerTest, SinkSetupErrorsAndAppend) {
  Logger l;
  Capture(l, false);
  EXPECT_EQ(l.EnableFileLog(Level::kDebug, "").error().message(), "invalid file path");
  EXPECT_EQ(l.EnableWriterLog(Level::kDebug, nullptr).error().message(), "writer cannot be nil");

  std::ofstream(path_) << "earlier\n";
  auto closer = l.EnableFileLog(Level::kDebug, path_);
  ASSERT_TRUE(closer.has_value());
  StringWriter mem;
  auto wcloser = l.EnableWriterLog(Level::kInfo, &mem);
  ASSERT_TRUE(wcloser.has_value());
  l.Log(Level::kDebug, "below the writer threshold");
  l.Log(Level::kInfo, "to both");
  (*closer)();
  (*wcloser)();
  l.Log(Level::kInfo, "after close");
  EXPECT_EQ(StripStamps(ReadFile(path_)), "earlier\nT [INFO] to both\n");
  EXPECT_EQ(StripStamps(mem.str()), "T [INFO] to both\n");
}

TEST(LoggerFormat, DefaultJoining) {
  EXPECT_EQ(Sprint("Impossible to initialize ADB: ", kestrel::Error("no adb")),
            "Impossible to initialize ADB: no adb");
  EXPECT_EQ(Sprint("a", 1, 2, "b", 3), "a1 2b3");
  EXPECT_EQ(LevelName(Level::kCritical), "CRITICAL");
}

TEST(LoggerFatal, EndsWithStatusOneAfterWriting) {
  char tmpl[] = "/tmp/logger-fatal-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string path = dir + "/command.log";
  EXPECT_EXIT(
      {
        (void)EnableFileLog(Level::kDebug, path);
        FatalExc("Impossible to initialise the acquisition", kestrel::Error("boom"));
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_THAT(
      ReadFile(path),
      MatchesRegex(".* \\[FATAL\\] FATAL: Impossible to initialise the acquisition: boom\n\n"));
  std::filesystem::remove_all(dir);
}

TEST(Markup, RendersOrStrips) {
  struct Case {
    std::string in;
    bool color;
    std::string want;
  };
  const Case cases[] = {
      {"Press {{Enter}}::bold|green to finish ...", false, "Press Enter to finish ..."},
      {"Press {{Enter}}::bold|green to finish ...", true,
       "Press \x1b[1;32mEnter\x1b[0m to finish ..."},
      {"no markup {{here}}", true, "no markup {{here}}"},
      {"{{a}}::red and {{b}}::cyan", false, "a and b"},
  };
  for (const auto& c : cases) EXPECT_EQ(console::RenderMarkup(c.in, c.color), c.want) << c.in;
}

}  // namespace
}  // namespace kestrel::log
