#include "cli/pair.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "cli/options.h"
#include "log/logger.h"
#include "support/fake_adb.h"

namespace kestrel::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The one valid code of these tests. The checks search outputs for this exact text, so it should
// not occur in an address, serial or answer by chance.
constexpr std::string_view kCode = "482916";

// Collects what the logger writes to the console while the object lives. The logger is shared by
// the whole process, so two captures at once would replace each other's sink.
class ConsoleCapture {
 public:
  ConsoleCapture() {
    log::Get().SetConsole([this](std::string_view s) { text += s; }, false);
    // At debug level the search for the code also covers the most detailed messages, among them
    // the adb command being run.
    log::SetLogLevel(log::Level::kDebug);
  }
  // The sink holds a pointer to this object and must be gone before the text is destroyed. The
  // level goes back to info so that later tests do not inherit debug output.
  ~ConsoleCapture() {
    log::SetLogLevel(log::Level::kInfo);
    log::Get().SetConsole(nullptr, false);
  }
  std::string text;
};

ParseResult Parse(std::vector<std::string> args) { return ParseOptions("kestrel", args); }

TEST(PairOptions, FitTogetherOrAreAnOptionError) {
  struct Case {
    std::vector<std::string> args;
    std::string complaint;  // empty: accepted
    std::string connect;    // the connect address then
  };
  // A port has to lie between 1 and 65535, so 70000 and 0 are refused, and -pair without a port is
  // refused too. When -c gives only a port, the host comes from -pair with its IPv6 brackets kept:
  // [fe80::1]:37123 and :41005 make [fe80::1]:41005.
  const Case cases[] = {
      {{"-pair", "192.168.1.5:37123", "-c", "192.168.1.5:41005"}, "", "192.168.1.5:41005"},
      // -c :PORT is the pairing host with the connect port.
      {{"-pair=192.168.1.5:37123", "-c", ":41005", "-pair-code", "482916"},
       "",
       "192.168.1.5:41005"},
      {{"-pair", "[fe80::1]:37123", "-c", ":41005"}, "", "[fe80::1]:41005"},
      {{"-pair", "h:1", "-c", "h:2", "-pair-code-file", "/some/file"}, "", "h:2"},
      {{"-pair", "192.168.1.5:37123"},
       "-pair needs the address to connect to after the pairing",
       ""},
      {{"-pair", "192.168.1.5", "-c", ":41005"},
       "invalid value \"192.168.1.5\" for flag -pair",
       ""},
      {{"-pair", "h:70000", "-c", ":41005"}, "invalid value \"h:70000\" for flag -pair", ""},
      {{"-pair", "h:1", "-c", ":0"}, "invalid value \":0\" for flag -c", ""},
      {{"-pair-code", "482916"}, "-pair-code and -pair-code-file go with -pair", ""},
      {{"-c", "h:2", "-pair-code-file", "f"}, "-pair-code and -pair-code-file go with -pair", ""},
      {{"-pair", "h:1", "-c", "h:2", "-pair-code", "482916", "-pair-code-file", "f"},
       "both give the pairing code",
       ""},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.args);
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    if (c.complaint.empty()) {
      // Tests whether a status is present, not its value: even status 0 would fail here, since it
      // would end the run.
      ASSERT_FALSE(r.exit_status) << shown << ": " << r.stderr_text;
      EXPECT_EQ(ConnectAddress(r.options), c.connect) << shown;
    } else {
      EXPECT_EQ(r.exit_status, 2) << shown;
      EXPECT_THAT(r.stderr_text, HasSubstr(c.complaint)) << shown;
    }
  }
  // Without -pair, -c goes to adb connect as given.
  EXPECT_EQ(ConnectAddress(Parse({"-c", ":5555"}).options), ":5555");
}

// A code that is not six digits is refused without being repeated: the
// complaint goes to the console.
TEST(PairOptions, ACodeThatIsNotSixDigitsIsRefusedWithoutEcho) {
  // One digit short, one too many, a letter, a blank inside, and six full-width digits. The last
  // shows that only ASCII digits count, although the others are digits in Unicode.
  for (std::string bad : {"48291", "4829167", "48291a", "482 91", "４８２９１６"}) {
    auto r = Parse({"-pair", "h:1", "-c", ":2", "-pair-code", bad});
    EXPECT_EQ(r.exit_status, 2) << bad;
    // Other options quote the refused value right after "invalid value"; this complaint leaves it
    // out, as a mistyped code may be nearly the right one.
    EXPECT_THAT(r.stderr_text,
                HasSubstr("invalid value for flag -pair-code: the pairing code is six digits"));
    EXPECT_THAT(r.stderr_text, Not(HasSubstr(bad)));
  }
}

// The run's configuration (case.jsonld) says that a code was given, never
// which.
TEST(PairOptions, TheRecordedOptionsWithholdTheCode) {
  auto r = Parse({"-pair", "h:1", "-c", ":2", "-pair-code", std::string(kCode)});
  ASSERT_FALSE(r.exit_status) << r.stderr_text;
  auto given = GivenOptions(r.options);
  EXPECT_THAT(given, ::testing::Contains(std::pair<std::string, std::string>("-pair", "h:1")));
  EXPECT_THAT(given,
              ::testing::Contains(std::pair<std::string, std::string>("-pair-code", "withheld")));
  // Looks at each recorded value, so the code cannot slip in under another option's name either.
  for (const auto& [name, value] : given) EXPECT_THAT(value, Not(HasSubstr(kCode))) << name;
}

// A source of typed lines for the prompt; what it showed is kept.
struct Typed {
  std::vector<std::optional<std::string>> lines;
  size_t next = 0;
  std::string shown;
  // The callbacks keep a pointer to this object, so it has to outlive the source and stay where it
  // is.
  CodeSource Source(bool terminal = true) {
    return {terminal,
            [this]() -> Result<std::optional<std::string>> {
              // Running out of lines gives an empty optional, which stands for the end of the
              // input and not for a read error.
              if (next >= lines.size()) return std::optional<std::string>();
              return lines[next++];
            },
            [this](std::string_view s) { shown += s; }};
  }
};

TEST(PairingCode, FromTheOptionAFileOrThePrompt) {
  Options o = Parse({"-pair", "h:1", "-c", ":2"}).options;
  // mkdtemp replaces the X characters in place, so the template must be a writable array and not a
  // string literal.
  char tmpl[] = "/tmp/pair-code-XXXXXX";
  std::string dir = mkdtemp(tmpl);

  // A file: its first line, blanks and the line feed taken off.
  std::ofstream(dir + "/good") << " 482916 \nanything after\n";
  std::ofstream(dir + "/bad") << "4829\n";
  o.pair_code_file = dir + "/good";
  Typed none;
  // With value_or a failure shows up as "?" against the code instead of as access to a missing
  // value. The source is no terminal, so the code can only have come from the file.
  EXPECT_EQ(PairingCode(o, none.Source(false)).value_or("?"), kCode);
  o.pair_code_file = dir + "/bad";
  auto bad = PairingCode(o, none.Source(false));
  ASSERT_FALSE(bad);
  // The message names the file and the problem but not the content, here "4829".
  EXPECT_EQ(bad.error().message(),
            "-pair-code-file " + dir + "/bad: its first line is not a six-digit pairing code");
  o.pair_code_file = dir + "/missing";
  auto missing = PairingCode(o, none.Source(false));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("cannot read -pair-code-file " + dir));
  std::filesystem::remove_all(dir);

  // The prompt needs a terminal.
  o.pair_code_file.clear();
  auto no_terminal = PairingCode(o, none.Source(false));
  ASSERT_FALSE(no_terminal);
  EXPECT_THAT(no_terminal.error().message(), HasSubstr("standard input is not a terminal"));
  EXPECT_EQ(none.next, 0u) << "nothing is read without a terminal";

  // Asked again after an entry that is not six digits; what was typed is
  // never shown.
  Typed typed{{"12345", std::string(" ") + std::string(kCode)}};
  // The first entry has five digits and is refused; the second is accepted after its leading blank
  // is taken off.
  EXPECT_EQ(PairingCode(o, typed.Source()).value_or("?"), kCode);
  EXPECT_THAT(typed.shown, HasSubstr("Pairing code for h:1 (six digits, shown on the phone; not "
                                     "echoed): "));
  EXPECT_THAT(typed.shown, HasSubstr("That is not six digits."));
  EXPECT_THAT(typed.shown, Not(HasSubstr("12345")));

  // One bad entry and then the end of the input: the error says that the input ended, not that the
  // tries were used up.
  Typed ended{{"1"}};
  auto gave_up = PairingCode(o, ended.Source());
  ASSERT_FALSE(gave_up);
  EXPECT_EQ(gave_up.error().message(), "no pairing code was given (the input ended)");
  // The right code comes fourth, after three refused entries, so it is too late: the limit is
  // three tries.
  Typed wrong{{"1", "2", "3", std::string(kCode)}};
  auto tries = PairingCode(o, wrong.Source());
  ASSERT_FALSE(tries);
  EXPECT_EQ(tries.error().message(), "no six-digit pairing code was given in 3 tries");

  // The option wins over everything else.
  o.pair_code = std::string(kCode);
  Typed unused;
  EXPECT_EQ(PairingCode(o, unused.Source(false)).value_or("?"), kCode);
}

// adb's answer to pair on success and the failures it gives, with its
// prompt taken off.
TEST(PairedAddress, ReadsTheAnswerOfAdb) {
  struct Case {
    std::string answer, address, error;
  };
  // Success is recognised by adb's wording, and the address is what stands between "paired to "
  // and " [guid=". For a failure the text after the prompt becomes the error, without its line
  // feed. An empty answer gets a message of its own, so the error is not blank.
  const Case cases[] = {
      {"Enter pairing code: Successfully paired to 192.168.1.5:37123 [guid=adb-1A2B-x9]\n",
       "192.168.1.5:37123", ""},
      {"Successfully paired to [fe80::1]:37123 [guid=adb-1]", "[fe80::1]:37123", ""},
      {"Enter pairing code: Failed: Wrong password or connection was dropped.\n", "",
       "Failed: Wrong password or connection was dropped."},
      {"Enter pairing code: Failed: Unable to start pairing client.\n", "",
       "Failed: Unable to start pairing client."},
      {"", "", "adb gave no answer"},
  };
  for (const auto& c : cases) {
    auto r = PairedAddress(c.answer);
    if (c.error.empty()) {
      EXPECT_EQ(r.value_or("?"), c.address) << c.answer;
    } else {
      ASSERT_FALSE(r) << c.answer;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// The stand-in adb keeps what reached it on its standard input and answers
// as adb does, also with exit status 0 when the pairing failed.
std::string PairScenario(const std::string& answer, int status) {
  // The script stores the line it reads without its line feed, so the file can be compared with
  // the code directly. The answer is pasted into a single-quoted printf format: it must hold no
  // single quote, percent sign or backslash, or the script would print something else or break.
  return R"(
    case "$key" in
    pair*) IFS= read -r line; printf '%s' "$line" > "$FAKE_ADB_DIR/stdin"
      printf 'Enter pairing code: )" +
         answer + R"(\n'; exit )" + std::to_string(status) + R"(;;
    esac)";
}

// A file that cannot be opened reads as an empty string. A check that some text is absent would
// then pass too, so whether the file exists has to be checked separately.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Pair, TheCodeGoesOnAdbsStandardInputAndIsNeverShown) {
  testing::FakeAdb fake;
  fake.Scenario(PairScenario("Successfully paired to 10.0.0.5:37123 [guid=adb-R5CT-xyz]", 0));
  adb::ADB a = fake.Handle();
  ConsoleCapture console;
  auto s = Pair(a, "10.0.0.5:37123", std::string(kCode));
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(fake.Calls().size(), 1u);
  // The whole argument list is compared: the code among the arguments would be visible in the
  // system's process list.
  EXPECT_EQ(fake.Calls()[0], (std::vector<std::string>{"pair", "10.0.0.5:37123"}));
  EXPECT_EQ(ReadAll(fake.dir() + "/stdin"), kCode);
  EXPECT_THAT(console.text, HasSubstr("Pairing with the phone at 10.0.0.5:37123..."));
  EXPECT_THAT(console.text, HasSubstr("Successfully paired to 10.0.0.5:37123 [guid=adb-R5CT-xyz]"));
  EXPECT_THAT(console.text, HasSubstr("Running adb pair 10.0.0.5:37123 with the pairing code on "
                                      "its standard input"));
  EXPECT_THAT(console.text, Not(HasSubstr(kCode)));
}

TEST(Pair, AFailureIsSaidWithAdbsWords) {
  struct Case {
    std::string answer;
    int status;
    std::string error;
  };
  // With status 0 the answer alone is the error; with another status the number is added, as in
  // "(exit status 1)". The unknown command is the exception: it means an adb too old to pair, and
  // the error says which one is needed.
  const Case cases[] = {
      // adb exits 0 from a failed pairing: only its answer tells.
      {"Failed: Wrong password or connection was dropped.", 0,
       "Failed: Wrong password or connection was dropped."},
      {"adb: unknown command pair", 1,
       "this adb cannot pair (adb: unknown command pair): wireless debugging pairing needs adb "
       "30.0.0 or later (Android SDK Platform-Tools)"},
      {"error: protocol fault (no status)", 1, "error: protocol fault (no status) (exit status 1)"},
      // Should adb ever repeat the code, it is masked.
      {"Failed: bad code 482916", 0, "Failed: bad code ******"},
  };
  for (const auto& c : cases) {
    testing::FakeAdb fake;
    fake.Scenario(PairScenario(c.answer, c.status));
    adb::ADB a = fake.Handle();
    ConsoleCapture console;
    auto s = Pair(a, "10.0.0.5:37123", std::string(kCode));
    ASSERT_FALSE(s) << c.answer;
    EXPECT_EQ(s.error().message(), c.error);
    EXPECT_THAT(console.text, Not(HasSubstr(kCode)));
  }
}

TEST(Transport, FollowsHowThePhoneWasReached) {
  Options usb;
  Options tcp = Parse({"-c", "10.0.0.5:5555"}).options;
  Options paired = Parse({"-pair", "10.0.0.5:37123", "-c", ":41005"}).options;
  struct Case {
    // Points at the three local options above, which outlive the table.
    const Options* options;
    std::string serial, want;
  };
  // The serial counts as much as the options. A HOST:PORT serial is "tcp", or "tls-paired" when
  // the run paired; an adb-tls-connect service name is "tls-paired" even without -pair; an
  // emulator is "tcp". A plain serial, or none, is "usb".
  const Case cases[] = {
      {&usb, "R5CT10ABCDE", "usb"},
      {&usb, "", "usb"},
      {&usb, "192.168.1.9:5555", "tcp"},
      {&tcp, "10.0.0.5:5555", "tcp"},
      {&usb, "emulator-5554", "tcp"},
      {&usb, "adb-R5CT10ABCDE-Xy1z._adb-tls-connect._tcp", "tls-paired"},
      {&paired, "10.0.0.5:41005", "tls-paired"},
      // -s naming a phone on USB beside the network options.
      {&paired, "R5CT10ABCDE", "usb"},
  };
  for (const auto& c : cases) EXPECT_EQ(Transport(*c.options, c.serial), c.want) << c.serial;
}

// The program with the stand-in as the adb on PATH: the exit status and
// what it says, from the start to the end of the pairing.
struct ProgramRun {
  // Stays -1 when the program could not be started, and is -1 as well when a signal ended it, so
  // neither can pass for an exit status.
  int status = -1;
  std::string out;
};

ProgramRun RunKestrel(const testing::FakeAdb& fake, const std::string& args,
                      const std::string& input = "/dev/null") {
  std::string bin = fake.dir() + "/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::remove(bin + "/adb");
  std::filesystem::create_symlink(FAKE_ADB, bin + "/adb");
  std::string cmd = "cd " + fake.dir() + " && env PATH=" + bin + ":/usr/bin:/bin " + KESTREL_EXE +
                    " " + args + " <" + input + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ProgramRun run;
  if (p == nullptr) return run;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) run.out.append(buf, n);
  int status = pclose(p);
  // pclose returns a wait status, from which the exit code has to be extracted.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Lists a phone on USB, so a run that carried on after a failed pairing would have a phone to turn
// to.
const char* kServer = R"(
    case "$key" in
    devices) printf 'List of devices attached\nR5CT10ABCDE\tdevice\n';;
    version) echo "Android Debug Bridge version 1.0.41";;
    esac
)";

TEST(PairProgram, AFailedPairingEndsTheRunBeforeAnythingIsCollected) {
  testing::FakeAdb fake;
  // The two scripts run one after the other: the first has no branch for pair, so that command
  // falls through to the second.
  fake.Scenario(std::string(kServer) +
                PairScenario("Failed: Wrong password or connection was dropped.", 0));
  auto run = RunKestrel(fake, "-pair 10.0.0.5:37123 -c :41005 -pair-code 482916 -o case1");
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_THAT(run.out, HasSubstr("the pairing with 10.0.0.5:37123 failed: Failed: Wrong password "
                                 "or connection was dropped."));
  EXPECT_THAT(run.out, Not(HasSubstr(kCode)));
  EXPECT_FALSE(std::filesystem::exists(fake.dir() + "/case1"));
  // Shows that the pairing was tried; without it the checks in the loop would also pass if adb had
  // not been called.
  bool paired = false;
  for (const auto& call : fake.Calls()) {
    EXPECT_NE(call[0], "connect") << "no connect after a failed pairing";
    EXPECT_NE(call[0], "shell") << "nothing asked of the USB phone";
    for (const auto& word : call) EXPECT_THAT(word, Not(HasSubstr(kCode)));
    if (call[0] == "pair") paired = true;
  }
  EXPECT_TRUE(paired);
  EXPECT_EQ(ReadAll(fake.dir() + "/stdin"), kCode);
}

// After a pairing the run goes on as with -c; the record says how the phone
// was reached, and no file of the acquisition holds the code.
TEST(PairProgram, APairedRunRecordsTheTransportAndNeverTheCode) {
  testing::FakeAdb fake;
  fake.Scenario(R"(
    case "$key" in
    pair*) IFS= read -r line; printf '%s' "$line" > "$FAKE_ADB_DIR/stdin"
      echo "Enter pairing code: Successfully paired to 10.0.0.5:37123 [guid=adb-R5CT-x]";;
    connect*) echo "connected to 10.0.0.5:41005";;
    devices) printf 'List of devices attached\n10.0.0.5:41005\tdevice\n';;
    get-state) echo device;;
    esac)");
  // The four answers are given as options because standard input is empty and no question could be
  // answered. With -v the search for the code covers the verbose output too.
  auto run = RunKestrel(fake,
                        "-v -pair 10.0.0.5:37123 -c :41005 -pair-code 482916 -m getprop -backup "
                        "none -intrusion-logs no -download none -remove no -o case1");
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(run.out, Not(HasSubstr(kCode)));
  EXPECT_EQ(ReadAll(fake.dir() + "/stdin"), kCode);
  std::vector<std::string> words;
  for (const auto& call : fake.Calls()) {
    // Keeps just these two commands, in the order they were run: the pairing has to come before
    // the connect, which uses the pairing host with the port from -c.
    if (call[0] == "pair" || call[0] == "connect") words.push_back(call[0] + " " + call[1]);
  }
  EXPECT_EQ(words, (std::vector<std::string>{"pair 10.0.0.5:37123", "connect 10.0.0.5:41005"}));
  std::string folder = fake.dir() + "/case1";
  EXPECT_THAT(ReadAll(folder + "/run.json"), HasSubstr("\"transport\": \"tls-paired\""));
  ASSERT_TRUE(std::filesystem::exists(folder + "/command.log"));
  size_t files = 0;
  for (const auto& f : std::filesystem::recursive_directory_iterator(folder)) {
    if (!f.is_regular_file()) continue;
    ++files;
    EXPECT_THAT(ReadAll(f.path()), Not(HasSubstr(kCode))) << f.path();
  }
  // Guards the loop above, which would find no code in an empty folder either.
  EXPECT_GT(files, 3u);
}

TEST(PairProgram, WithoutACodeOrATerminalItSaysSoBeforeAdbStarts) {
  testing::FakeAdb fake;
  fake.Scenario(kServer);
  auto run = RunKestrel(fake, "-pair 10.0.0.5:37123 -c :41005");
  // Status 2, as for an option error, while a pairing that adb refused ends with 1.
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_THAT(run.out, HasSubstr("standard input is not a terminal: give it with -pair-code CODE "
                                 "or -pair-code-file FILE"));
  EXPECT_TRUE(fake.Calls().empty()) << "adb is not started";

  // Here the code is given but -c is missing, which is already refused when the options are
  // parsed.
  auto no_connect = RunKestrel(fake, "-pair 10.0.0.5:37123 -pair-code 482916");
  EXPECT_EQ(no_connect.status, 2);
  EXPECT_THAT(no_connect.out, HasSubstr("-pair needs the address to connect to"));
}

}  // namespace
}  // namespace kestrel::cli
