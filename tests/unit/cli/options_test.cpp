/*
 * Checks how a command line becomes an Options value and what is worked out from that value
 * afterwards. ParseOptions returns the options together with an exit status and the texts for both
 * output streams: no exit status means the run goes on, 2 is an option error and 0 is the help.
 * GivenAnswers, GivenOptions and StallDuration read the options later, so their tests either parse
 * a command line first or fill in the struct by hand. The last part checks Quote, which turns text
 * into an escaped, double-quoted literal.
 */
#include "cli/options.h"

#include <gtest/gtest.h>

#include "util/strings.h"

namespace kestrel::cli {
namespace {

// One dash or two make no difference, and a value comes after "=" or as the next argument. A value
// option takes the next argument even when it looks like an option, so "-o", "-v" sets the output
// to "-v" and leaves verbose off. A switch takes a value only after "=". When an option is
// repeated the last value stays: "-s", "abc", "--serial=def" gives "def".
TEST(Options, ParsesLikeASingleDashParser) {
  struct Case {
    std::vector<std::string> args;
    Options want;
  };
  // Starts from the default Options and applies the case's changes, so a case names only what
  // differs and the comparisons below also catch a field that was changed by mistake.
  auto opts = [](auto&& set) {
    Options o;
    set(o);
    return o;
  };
  const Case cases[] = {
      {{}, Options{}},
      {{"-v", "--fast", "-l"}, opts([](Options& o) { o.verbose = o.fast = o.list = true; })},
      {{"-s", "abc", "--serial=def"}, opts([](Options& o) { o.serial = "def"; })},
      {{"-o", "-v"}, opts([](Options& o) { o.output = "-v"; })},
      {{"-m=getprop", "-c", "10.0.0.2:5555"},
       opts([](Options& o) { o.module = "getprop", o.connect = "10.0.0.2:5555"; })},
      {{"-f=true", "-verbose=false", "-v=0", "-l=T"},
       opts([](Options& o) { o.fast = o.list = true; })},
      {{"--version"}, opts([](Options& o) { o.version = true; })},
      // "--" ends the options; nothing may follow it.
      {{"-f", "--"}, opts([](Options& o) { o.fast = true; })},
      // The stall limit in minutes; fractions for short limits, 0 for none.
      {{"-stall-limit", "0.05"}, opts([](Options& o) { o.stall_limit = 0.05; })},
      {{"--stall=0"}, opts([](Options& o) { o.stall_limit = 0; })},
      {{"-stall", "2", "-stall-limit=30"}, opts([](Options& o) { o.stall_limit = 30; })},
  };
  for (const auto& c : cases) {
    auto r = ParseOptions("kestrel", c.args);
    // An assertion rather than an expectation: after an error the options say nothing useful, and
    // stderr_text tells which argument was refused.
    ASSERT_FALSE(r.exit_status.has_value()) << r.stderr_text;
    EXPECT_EQ(r.options.verbose, c.want.verbose);
    EXPECT_EQ(r.options.fast, c.want.fast);
    EXPECT_EQ(r.options.list, c.want.list);
    EXPECT_EQ(r.options.version, c.want.version);
    EXPECT_EQ(r.options.module, c.want.module);
    EXPECT_EQ(r.options.output, c.want.output);
    EXPECT_EQ(r.options.serial, c.want.serial);
    EXPECT_EQ(r.options.connect, c.want.connect);
    // Compared exactly, without a tolerance, so "0.05" must parse to the same double as the
    // literal 0.05.
    EXPECT_EQ(r.options.stall_limit, c.want.stall_limit);
  }
  // The empty case above compares defaults with defaults and would pass with any value; this pins
  // the default to ten minutes.
  EXPECT_EQ(Options{}.stall_limit, 10);
}

TEST(Options, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    // Compared as a prefix, so a case may give just the start of a long complaint, as those ending
    // in "kestrel takes" do.
    std::string first_line;
  };
  // Complaints name an option with one dash however it was typed: "--nope=1" is reported as -nope,
  // without its value. Three dashes are a syntax error and are shown as typed.
  const Case cases[] = {
      {{"-x"}, 2, "flag provided but not defined: -x"},
      {{"--nope=1"}, 2, "flag provided but not defined: -nope"},
      {{"-o"}, 2, "flag needs an argument: -o"},
      {{"-v=maybe"}, 2, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"---v"}, 2, "bad flag syntax: ---v"},
      {{"-stall-limit", "ten"}, 2, "invalid value \"ten\" for flag -stall-limit: parse error"},
      {{"-stall", "-1"}, 2, "invalid value \"-1\" for flag -stall: a negative number of minutes"},
      {{"-stall", "nan"}, 2, "invalid value \"nan\" for flag -stall: parse error"},
      {{"-backup", "SMS"},
       2,
       "invalid value \"SMS\" for flag -backup: the answer is sms, all or none"},
      {{"-download=some"},
       2,
       "invalid value \"some\" for flag -download: the answer is all, non-system or none"},
      {{"-remove", ""}, 2, "invalid value \"\" for flag -remove: the answer is yes or no"},
      {{"-intrusion-logs", "y"},
       2,
       "invalid value \"y\" for flag -intrusion-logs: the answer is yes or no"},
      // An invalid answer fails even when a valid one follows.
      {{"-backup", "x", "-backup", "sms"},
       2,
       "invalid value \"x\" for flag -backup: the answer is sms, all or none"},
      {{"-k="}, 2, "invalid value \"\" for flag -k: a file name is needed"},
      {{"-sign", ""}, 2, "invalid value \"\" for flag -sign: a file name is needed"},
      {{"-backup"}, 2, "flag needs an argument: -backup"},
      // A word that is not an option is never ignored: it is a mistyped
      // option or a phone named without -s or -c.
      {{"extra-arg"},
       2,
       "unexpected argument \"extra-arg\": kestrel takes options only (a phone is named with -s "
       "SERIAL, or -c HOST:PORT on the network)"},
      {{"-f", "10.0.0.5:5555", "-v"}, 2, "unexpected argument \"10.0.0.5:5555\": kestrel takes"},
      {{"--", "-v"}, 2, "unexpected argument \"-v\": kestrel takes"},
      {{"-", "-v"}, 2, "unexpected argument \"-\": kestrel takes"},
      {{"-o", "case", "x\ny"}, 2, "unexpected argument \"x\\ny\": kestrel takes"},
  };
  for (const auto& c : cases) {
    auto r = ParseOptions("./kestrel", c.args);
    // Must hold before the status is dereferenced below. The message uses args[0], so each case
    // here needs at least one argument.
    ASSERT_TRUE(r.exit_status.has_value()) << c.args[0];
    EXPECT_EQ(*r.exit_status, c.status) << c.args[0];
    // The complaint on one line, then where the help is: no usage listing.
    auto lines = Split(r.stderr_text, '\n');
    // Two lines, each ended by a line feed, split into three pieces, the last one empty. The
    // argument "x\ny" depends on this count: its line feed has to be shown escaped, or there would
    // be a fourth piece.
    ASSERT_EQ(lines.size(), 3u) << r.stderr_text;
    EXPECT_TRUE(lines[0].starts_with(c.first_line)) << lines[0];
    EXPECT_EQ(lines[1], "see ./kestrel -h");
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(r.stdout_text, "");
  }
  // The undefined -x after the help option would be an error on its own; status 0 shows that the
  // help option ends the parsing before -x is looked at.
  for (std::string help : {"-h", "--help", "-help"}) {
    auto r = ParseOptions("kestrel", {"-v", help, "-x"});
    ASSERT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.stdout_text, Usage("kestrel")) << "the help goes to standard output";
    EXPECT_EQ(r.stderr_text, "");
  }
}

TEST(Options, StallDuration) {
  using std::chrono::milliseconds;
  // Minutes times 60000 gives milliseconds: 0.05 becomes 3000. Zero means no limit, so a tiny
  // positive limit must not round down to it: 1e-9 minutes is 0.00006 ms and becomes 1. A value
  // too large for the type, such as 1e300, does become 0, no limit.
  const std::pair<double, milliseconds> cases[] = {
      {10, milliseconds(600000)}, {0.05, milliseconds(3000)}, {0, milliseconds(0)},
      {1e-9, milliseconds(1)},    {1e300, milliseconds(0)},
  };
  for (const auto& [minutes, want] : cases) {
    Options o;
    o.stall_limit = minutes;
    EXPECT_EQ(StallDuration(o), want) << minutes;
  }
}

TEST(Options, AnswersByName) {
  auto r = ParseOptions("kestrel", {"-remove", "yes", "-backup", "none", "--download=non-system",
                                    "-intrusion-logs", "no", "-k", "/keys/pub.txt"});
  ASSERT_FALSE(r.exit_status.has_value()) << r.stderr_text;
  EXPECT_EQ(r.options.key, "/keys/pub.txt");
  // The options were given as remove, backup, download, intrusion logs, yet the answers come back
  // in the fixed order of the questions. The origin is rebuilt with one dash and a space, so
  // "--download=non-system" reads "-download non-system".
  auto given = GivenAnswers(r.options);
  std::vector<std::string> got;
  for (const auto& g : given) got.push_back(g.question + "=" + g.item + " (" + g.origin + ")");
  // In the order the questions come.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "Backup=No backup (-backup none)", "Intrusion Logs=No (-intrusion-logs no)",
                     "Download=Only non-system packages (-download non-system)",
                     "Remove=Yes (-remove yes)"}));

  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"-backup", "sms"}, "Backup=Only SMS"},
      {{"-backup", "all"}, "Backup=Everything"},
      {{"-download", "all"}, "Download=All"},
      {{"-download", "none"}, "Download=Do not download any"},
      {{"-remove=no"}, "Remove=No"},
      {{"-intrusion-logs=yes"}, "Intrusion Logs=Yes"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    auto parsed = ParseOptions("kestrel", c.args);
    ASSERT_FALSE(parsed.exit_status.has_value()) << parsed.stderr_text;
    std::string text;
    // Nothing separates the answers, which is enough because a case gives one answer at most.
    // Without options no answer is given and the text stays empty.
    for (const auto& g : GivenAnswers(parsed.options)) text += g.question + "=" + g.item;
    EXPECT_EQ(text, c.want);
  }
}

// The case fields are taken as given, and the options of a run are listed
// by their long names with their values, defaults left out, for the record
// of the tool's configuration.
TEST(Options, CaseFieldsAndTheRunsOptions) {
  auto r = ParseOptions("kestrel",
                        {"-v", "-case", "2027-0042", "--examiner=A. Examiner", "-evidence", "EV 7",
                         "-notes", "", "-stall", "2.5", "-backup", "sms", "-o", "case"});
  ASSERT_FALSE(r.exit_status.has_value()) << r.stderr_text;
  EXPECT_EQ(r.options.case_id, "2027-0042");
  EXPECT_EQ(r.options.examiner, "A. Examiner");
  EXPECT_EQ(r.options.evidence_id, "EV 7");
  // An empty note is accepted, unlike an empty file name for -k. It equals the default, so -notes
  // is missing from the list below.
  EXPECT_EQ(r.options.notes, "");
  std::vector<std::string> got;
  // The list has an order of its own: -o came last on the command line but is listed second. Short
  // names turn into long ones, so -v is listed as -verbose=true.
  for (const auto& [name, value] : GivenOptions(r.options)) got.push_back(name + "=" + value);
  EXPECT_EQ(got, (std::vector<std::string>{"-verbose=true", "-output=case", "-backup=sms",
                                           "-stall-limit=2.5", "-case=2027-0042",
                                           "-examiner=A. Examiner", "-evidence=EV 7"}));
  EXPECT_TRUE(GivenOptions(ParseOptions("kestrel", {}).options).empty());
  auto missing = ParseOptions("kestrel", {"-examiner"});
  EXPECT_EQ(missing.exit_status, 2);
  // The first 31 characters reach as far as "-examin".
  EXPECT_EQ(missing.stderr_text.substr(0, 31), "flag needs an argument: -examin");
}

TEST(Options, HelpListsEachOptionOnceTheQuestionsAndTheExitStatuses) {
  std::string help = Usage("./kestrel");
  EXPECT_TRUE(help.starts_with("Usage: ./kestrel [options]\n")) << help;
  // Each option on one line, its one-letter name first.
  for (std::string_view entry :
       {"  -v, -verbose ", "  -f, -fast ", "  -l, -list ", "  -m, -module NAME ",
        "  -o, -output DIR ", "  -s, -serial SERIAL ", "  -c, -connect HOST:PORT ",
        "  -k, -key FILE ", "  -backup sms|all|none ", "  -intrusion-logs yes|no ",
        "  -download all|non-system|none ", "  -remove yes|no ", "  -version ", "  -h, -help "}) {
    SCOPED_TRACE(entry);
    // The entry includes its two leading blanks and a trailing one, so it matches neither a
    // mention within a sentence nor a longer option name.
    size_t at = help.find(entry);
    ASSERT_NE(at, std::string::npos) << help;
    EXPECT_TRUE(at == 0 || help[at - 1] == '\n');
    // Searching on from at + 1 finds a second listing if there is one.
    EXPECT_EQ(help.find(entry, at + 1), std::string::npos) << "listed once";
  }
  EXPECT_EQ(help.find("-verbose\n"), std::string::npos);
  // What fast mode leaves out, the questions with their items, the statuses
  // (as words, wherever the lines break).
  std::string words;
  // Joins the words with single blanks, so a phrase matches wherever the help wraps its lines. The
  // blank in front of " 1 adb" and " 2 an option" keeps those numbers from matching the end of a
  // longer one.
  for (const auto& w : Fields(help)) words += w + " ";
  for (std::string_view text :
       {"leaves out the phone's own digests (MD5, SHA-1, SHA-256, SHA-512) of every APK",
        "Backup: \"Only SMS\", \"Everything\", \"No backup\" -backup sms|all|none",
        "Intrusion Logs: \"Yes\", \"No\" -intrusion-logs yes|no",
        "Download: \"All\", \"Only non-system packages\", \"Do not download any\" -download "
        "all|non-system|none",
        "Remove: \"Yes\", \"No\" -remove yes|no", "Exit status: 0 ", " 1 adb cannot be set up",
        " 2 an option error", " 130 Ctrl+C (SIGINT); 143 SIGTERM"}) {
    EXPECT_NE(words.find(text), std::string::npos) << text << "\n" << help;
  }
  // Nothing wider than a terminal.
  for (const auto& line : Split(help, '\n')) EXPECT_LE(line.size(), 79u) << line;
}

}  // namespace
}  // namespace kestrel::cli

#include "util/strings.h"

namespace kestrel {
namespace {

TEST(Quote, EscapesLikeADoubleQuotedLiteral) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain/path.txt", R"("plain/path.txt")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("nul\0\x1f\x7f", 6), R"("nul\x00\x1f\x7f")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"bad\xff", R"("bad\xff")"},
      {"soft\xc2\xad"
       "hyphen",
       R"("soft\u00adhyphen")"},
      // Spaces other than U+0020, format, private-use, unassigned and
      // surrogate code points are escaped; letters, marks and symbols of
      // every script are not.
      {"nb\xc2\xa0sp zw\xe2\x80\x8bsp ideo\xe3\x80\x80sp",
       R"("nb\u00a0sp zw\u200bsp ideo\u3000sp")"},
      {"pua\xee\x80\x80 \xf3\xb0\x80\x80", R"("pua\ue000 \U000f0000")"},
      {"rlo\xe2\x80\xaegpj.exe tag\xf3\xa0\x80\x81", R"("rlo\u202egpj.exe tag\U000e0001")"},
      {"c1\xc2\x85 unassigned\xcd\xb8", R"("c1\u0085 unassigned\u0378")"},
      {"surrogate\xed\xa0\x80", R"("surrogate\xed\xa0\x80")"},
      {"e\xcc\x81 \xe4\xb8\x80 \xef\xbf\xbd \xe2\x82\xac",
       "\"e\xcc\x81 \xe4\xb8\x80 \xef\xbf\xbd \xe2\x82\xac\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kestrel
