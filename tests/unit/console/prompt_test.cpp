// The single-choice prompt: keys on a terminal, lines from a pipe.
#include "console/prompt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include "log/logger.h"
#include "platform/terminal.h"

namespace kestrel::console {
namespace {

using ::testing::HasSubstr;

// Console lines of the logger while it lives.
struct ConsoleCapture {
  std::string text;
  ConsoleCapture() {
    log::Get().SetConsole([this](std::string_view s) { text.append(s); }, false);
  }
  ~ConsoleCapture() { log::Get().SetConsole(nullptr, false); }
};

ByteSource From(const std::string& bytes) {
  auto at = std::make_shared<size_t>(0);
  return [bytes, at]() -> Result<int> {
    if (*at >= bytes.size()) return -1;
    return static_cast<unsigned char>(bytes[(*at)++]);
  };
}

const Question kBackup{"Backup", {"Only SMS", "Everything", "No backup"}, 0};

struct Case {
  std::string input;
  size_t cursor;
  std::string want;  // the chosen item, or the error's text
};

std::string Outcome(const Result<size_t>& r, const Question& q) {
  return r ? q.items[*r] : "error: " + r.error().message();
}

TEST(Prompt, KeysOnATerminal) {
  const Case cases[] = {
      {"\r", 0, "Only SMS"},
      {"\n", 2, "No backup"},
      {"\x1b[B\r", 0, "Everything"},
      {"\x1bOB\x1bOB\r", 0, "No backup"},              // application cursor keys
      {"\x1b[B\x1b[B\x1b[B\x1b[B\r", 0, "No backup"},  // stops at the last item
      {"\x1b[A\r", 0, "Only SMS"},                     // and at the first
      {"jjk\r", 0, "Everything"},
      {"2", 0, "Everything"},          // a number chooses at once
      {"x9q\x1b[C3", 0, "No backup"},  // other keys and numbers beyond the list do nothing
      {"\x1b[B\x03", 0, "error: interrupted"},
      {"j", 0, "error: end of input"},
      {"\x04", 0, "error: end of input"},
      {"", 0, "error: end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    Question q = kBackup;
    q.cursor = c.cursor;
    StringWriter screen;
    EXPECT_EQ(Outcome(ChooseByKeys(q, From(c.input), screen), q), c.want);
    EXPECT_THAT(screen.str(), HasSubstr("Backup"));
  }
}

TEST(Prompt, LinesFromAPipe) {
  const Case cases[] = {
      {"\n", 0, "Only SMS"},
      {"\n", 1, "Everything"},
      {"2\n", 0, "Everything"},
      {"3", 0, "No backup"},  // the last line needs no line feed
      {"Everything\n", 0, "Everything"},
      {"  No backup \r\n", 0, "No backup"},  // blanks and a CR around the answer
      {"everything\n2\n", 0, "Everything"},  // not the exact text: asked again
      {"0\n4\n-1\n1\n", 2, "Only SMS"},      // three unknown answers, each asked again
      {"0\n4\n-1\nx\n1\n", 2, "error: no valid answer after 4 tries (last: \"x\")"},
      {"", 0, "error: end of input"},
      {"zz", 0, "error: end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    Question q = kBackup;
    q.cursor = c.cursor;
    StringWriter screen;
    EXPECT_EQ(Outcome(ChooseByLines(q, From(c.input), screen), q), c.want);
  }
}

TEST(Prompt, ReadsNoFurtherThanItsLine) {
  std::string input = "2\n\nrest";
  auto at = std::make_shared<size_t>(0);
  ByteSource in = [&]() -> Result<int> {
    if (*at >= input.size()) return -1;
    return static_cast<unsigned char>(input[(*at)++]);
  };
  StringWriter screen;
  ASSERT_EQ(*ChooseByLines(kBackup, in, screen), 1u);
  EXPECT_EQ(*at, 2u);
  ASSERT_EQ(*ChooseByLines(kBackup, in, screen), 0u);
  EXPECT_EQ(*at, 3u);  // "rest" is left for whoever reads next
}

TEST(Prompt, ControlBytesInItemsAreNotSentToTheScreen) {
  Question q{"La\x1b]0;x\abel", {"a\x1b[2J", "b"}, 0};
  StringWriter lines, keys;
  ASSERT_TRUE(ChooseByLines(q, From("\n"), lines));
  EXPECT_EQ(lines.str().find('\x1b'), std::string::npos) << lines.str();
  ASSERT_TRUE(ChooseByKeys(q, From("\r"), keys));
  EXPECT_EQ(keys.str().find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(keys.str().find("\x1b]0"), std::string::npos);
}

TEST(Prompt, SelectLogsTheAnswer) {
  ConsoleCapture capture;
  const std::string& console = capture.text;
  log::Get().SetLogLevel(log::Level::kDebug);
  {
    ScriptedAnswers answers("\n2\n");
    Answers run;
    auto a = run.Select("Backup", {"Only SMS", "Everything", "No backup"});
    auto b = run.Select("Download", {"All", "Only non-system packages", "Do not download any"});
    auto c = run.Select("Remove", {"Yes", "No"});
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, "Only SMS");
    EXPECT_EQ(*b, "Only non-system packages");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "end of input");
  }
  log::Get().SetLogLevel(log::Level::kInfo);
  EXPECT_THAT(console, HasSubstr("Backup: Only SMS"));
  EXPECT_THAT(console, HasSubstr("Download: Only non-system packages"));
  EXPECT_THAT(console, ::testing::Not(HasSubstr("Remove:")));
}

TEST(Prompt, AnswersGivenInAdvanceAreNotAskedAndEveryAnswerIsRecorded) {
  ConsoleCapture capture;
  log::Get().SetLogLevel(log::Level::kDebug);
  Answers run;
  run.Preset("Download", "Only non-system packages", "-download non-system");
  run.Preset("Intrusion Logs", "Yes", "-intrusion-logs yes");
  run.Preset("Intrusion Logs", "No", "-intrusion-logs no");  // the last one wins
  run.Preset("Remove", "Maybe", "-remove maybe");            // not one of the items
  {
    // Only the Backup question reads input; the others leave it alone.
    ScriptedAnswers answers("2\nleft\n");
    auto il = run.Select("Intrusion Logs", {"Yes", "No"});
    auto backup = run.Select("Backup", {"Only SMS", "Everything", "No backup"});
    auto download =
        run.Select("Download", {"All", "Only non-system packages", "Do not download any"});
    auto remove = run.Select("Remove", {"Yes", "No"});
    ASSERT_TRUE(il && backup && download);
    EXPECT_EQ(*il, "No");
    EXPECT_EQ(*backup, "Everything");
    EXPECT_EQ(*download, "Only non-system packages");
    ASSERT_FALSE(remove);
    EXPECT_EQ(remove.error().message(),
              "the answer \"Maybe\" given by -remove maybe is not one of the items");
    EXPECT_EQ(answers.Next().value(), 'l') << "the answers by option read no input";
    EXPECT_THAT(answers.screen(), HasSubstr("? Intrusion Logs: No (-intrusion-logs no)\n"));
    EXPECT_THAT(answers.screen(),
                HasSubstr("? Download: Only non-system packages (-download non-system)\n"));
  }
  log::Get().SetLogLevel(log::Level::kInfo);
  EXPECT_THAT(capture.text, HasSubstr("Intrusion Logs: No (-intrusion-logs no)"));
  EXPECT_THAT(capture.text, HasSubstr("Backup: Everything"));

  const auto& recorded = run.Recorded();
  ASSERT_EQ(recorded.size(), 3u) << "a failed question is not an answer";
  auto text = [](const Answer& a) { return a.question + "=" + a.answer + "/" + a.source; };
  EXPECT_EQ(text(recorded[0]), "Intrusion Logs=No/option");
  EXPECT_EQ(text(recorded[1]), "Backup=Everything/prompt");
  EXPECT_EQ(text(recorded[2]), "Download=Only non-system packages/option");
  // The answers of one run are its own: another run's questions are asked.
  Answers other;
  ScriptedAnswers typed("\n");
  auto again = other.Select("Download", {"All", "Only non-system packages", "Do not download any"});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "All");
  EXPECT_EQ(other.Recorded().size(), 1u);
}

TEST(Prompt, WaitForEnterTakesTheWholeLine) {
  struct Case {
    std::string input;
    size_t consumed;
  };
  const Case cases[] = {
      {"\n", 1},
      {"echo TERM=$TERM\nls\n", 16},  // the typed line goes, the next one stays
      {"no line feed", 12},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    auto at = std::make_shared<size_t>(0);
    std::string input = c.input;
    WaitForEnter([&]() -> Result<int> {
      if (*at >= input.size()) return -1;
      return static_cast<unsigned char>(input[(*at)++]);
    });
    EXPECT_EQ(*at, c.consumed);
  }
}

// On a real terminal (a pseudo-terminal in its usual line mode) the rest of
// the typed line never reaches the next reader, the shell.
TEST(Prompt, WaitForEnterLeavesNothingOfTheLineOnATerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const std::string typed = "echo TERM=$TERM\nls\n";
  ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  WaitForEnter([&] { return platform::ReadByte(slave); });
  char rest[64] = {};
  ssize_t n = read(slave, rest, sizeof rest);
  EXPECT_EQ(std::string(rest, n > 0 ? static_cast<size_t>(n) : 0), "ls\n");
  close(master);
  close(slave);
}

}  // namespace
}  // namespace kestrel::console
