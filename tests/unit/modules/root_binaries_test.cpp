// The probe for rooting tools against a phone whose shell is a real shell of
// this machine: one device command asks about every name, its answer is read
// strictly, and a shell that cannot run it is asked one name at a time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "module_fixture.h"
#include "modules/all.h"
#include "platform/process.h"
#include "support/fake_device.h"
#include "support/scratch.h"
#include "util/strings.h"

namespace kestrel::modules {
namespace {

using testing::FakeDevice;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using A = FakeDevice;

// A phone whose shell commands run in a shell of this machine (mksh, the
// phone's own shell, where it is installed; else sh) with nothing on the
// search path but a `which` that answers from `which`: per name, what it
// prints and its exit status; a name not in the table is not on the search
// path (status 1). `mangle` turns the shell's output into the answer the
// phone sends, as a hostile phone or a dropped link would.
class ShellPhone : public FakeDevice {
 public:
  struct Which {
    std::string out;
    int status = 0;
  };
  std::map<std::string, Which> which;
  bool has_which = true;
  // False: a shell that cannot run loops (it fails any command holding one
  // with a syntax error).
  bool loops = true;
  std::function<Answer(const std::string& out)> mangle;

  kestrel::Status Run(const std::vector<std::string>& argv, Writer* out, platform::Stderr err,
                      const std::string& cwd) override {
    size_t at = argv.size() > 2 && argv[1] == "-s" ? 3 : 1;
    if (argv.size() <= at + 1 || argv[at] != "shell") return FakeDevice::Run(argv, out, err, cwd);
    std::string line;
    for (size_t i = at + 1; i < argv.size(); ++i) line += (i > at + 1 ? " " : "") + argv[i];
    calls.push_back(argv);
    keys.push_back("shell " + line);
    Answer a = loops || line.find("for ") == std::string::npos ? Shell(line) : Status(2);
    if (mangle) a = mangle(a.output);
    if (out != nullptr && !a.output.empty()) {
      if (auto s = out->Write(a.output); !s) return s;
    }
    if (a.cut) return std::unexpected(adb::IncompleteError(a.output.size()));
    if (a.status != 0) return Failf("exit status {}", a.status);
    return {};
  }

 private:
  Answer Shell(const std::string& line) {
    testing::ScratchDir bin;
    if (has_which) {
      std::string script = "[ \"$1\" = -a ] || exit 2\ncase \"$2\" in\n";
      for (const auto& [name, w] : which) {
        script += adb::shellQuote(name) + ") printf %s " + adb::shellQuote(w.out) + "; exit " +
                  std::to_string(w.status) + ";;\n";
      }
      script += "esac\nexit 1\n";
      testing::WriteFile(bin / "which", "#!" + Sh() + "\n" + script);
      std::filesystem::permissions(bin / "which", std::filesystem::perms::owner_all);
      // mksh has no printf of its own.
      std::filesystem::create_symlink(platform::LookPath("printf"), bin / "printf");
    }
    auto r = platform::RunCapture({"/usr/bin/env", "-i", "PATH=" + bin.path(), Sh(), "-c", line});
    int status = 0;
    if (!r.status) {
      std::string_view m = r.status.error().message();
      EXPECT_TRUE(m.starts_with("exit status ")) << m;
      status = std::stoi(std::string(m.substr(12)));
    }
    return Status(status, r.output);
  }
  static std::string Sh() {
    std::string mksh = platform::LookPath("mksh");
    return mksh.empty() ? "/bin/sh" : mksh;
  }
};

// The lines of the phone's answer, cut into the sections of the names: each
// from its opening line (the token, a blank, the name) through its closing
// line. The token is the first word of the answer.
struct Sections {
  std::string token;
  std::vector<std::string> parts;

  explicit Sections(const std::string& out) {
    token = out.substr(0, out.find(' '));
    size_t at = 0;
    while (at < out.size()) {
      // The closing line is the second line of the section that starts
      // with the token; an answer without one is one part.
      size_t open_end = out.find('\n', at);
      size_t close =
          open_end == std::string::npos ? open_end : out.find("\n" + token + " ", open_end);
      size_t end = close == std::string::npos ? close : out.find('\n', close + 1);
      end = end == std::string::npos ? out.size() : end + 1;
      parts.push_back(out.substr(at, end - at));
      at = end;
    }
  }
  std::string Join() const {
    std::string out;
    for (const auto& p : parts) out += p;
    return out;
  }
};

class RootBinariesTest : public ModuleFixture<ShellPhone> {
 protected:
  void SetUp() override {
    ModuleFixture::SetUp();
    CaptureConsole();
    phone_.which = {{"su", {"/system/bin/su\n/system/xbin/su\n"}},
                    {"busybox", {"which: not found"}},
                    {"Superuser.apk", {""}},
                    {"magisk", {"  /sbin/magisk \n\n"}}};
  }
  Status RunModule() { return NewRootBinaries()->Run(acq_, false); }
  bool Exists(const std::string& name) { return std::filesystem::exists(dir_ / name); }
};

// One device command answers for all ten names, with the same findings as
// ten commands: several locations in one element, "which: not found" on
// standard output and an empty answer count as not found, output trimmed.
TEST_F(RootBinariesTest, OneCommandForAllNames) {
  ASSERT_TRUE(RunModule().has_value()) << console_;
  EXPECT_EQ(testing::ReadFile(dir_ / "root_binaries.json"),
            "[\n    \"/system/bin/su\\n/system/xbin/su\",\n    \"/sbin/magisk\"\n]");
  EXPECT_EQ(phone_.keys.size(), 1u);
  EXPECT_THAT(phone_.keys[0], HasSubstr("which -a"));
  EXPECT_THAT(console_, HasSubstr("DEBUG: Found root binary: /system/bin/su\n/system/xbin/su\n"));
  EXPECT_THAT(console_, HasSubstr("DEBUG: Found root binary: /sbin/magisk\n"));
  EXPECT_THAT(console_, Not(HasSubstr("each name alone")));

  // A clean phone: an empty list, still one command.
  phone_.which.clear();
  phone_.keys.clear();
  console_.clear();
  ASSERT_TRUE(RunModule().has_value());
  EXPECT_EQ(testing::ReadFile(dir_ / "root_binaries.json"), "[]");
  EXPECT_EQ(phone_.keys.size(), 1u);
  EXPECT_THAT(console_, Not(HasSubstr("Found root binary")));
}

// Each run has its own token: a section line printed by an earlier run's
// probe (or any fixed text) is a name's output, not a section.
TEST_F(RootBinariesTest, TheTokenIsNewForEachRun) {
  std::string first;
  phone_.mangle = [&](const std::string& out) {
    if (first.empty()) first = out;
    return A::Ok(out);
  };
  ASSERT_TRUE(RunModule().has_value());
  const std::string token = Sections(first).token;
  ASSERT_FALSE(token.empty());
  phone_.which["su"].out = token + " busybox\n/system/bin/su\n" + token + " busybox 0\n";
  ASSERT_TRUE(RunModule().has_value()) << console_;
  EXPECT_EQ(testing::ReadFile(dir_ / "root_binaries.json"),
            "[\n    \"" + token + " busybox\\n/system/bin/su\\n" + token +
                " busybox 0\",\n    \"/sbin/magisk\"\n]");
}

// A shell that cannot run the loop is asked one name at a time, as before,
// with the same findings and one DEBUG line.
TEST_F(RootBinariesTest, AShellWithoutLoopsIsAskedForEachName) {
  phone_.loops = false;
  ASSERT_TRUE(RunModule().has_value());
  EXPECT_EQ(testing::ReadFile(dir_ / "root_binaries.json"),
            "[\n    \"/system/bin/su\\n/system/xbin/su\",\n    \"/sbin/magisk\"\n]");
  ASSERT_EQ(phone_.keys.size(), 11u);
  EXPECT_EQ(phone_.keys[1], "shell which -a  su");
  EXPECT_EQ(phone_.keys[10], "shell which -a  magiskpolicy");
  EXPECT_THAT(console_, HasSubstr("DEBUG: The device's shell did not run the probe for all names "
                                  "(exit status 2); asking for each name alone\n"));
}

// Whatever keeps a name's answer from being read whole fails the module
// and writes no finding: a probe the device did not answer is never "no
// traces of rooting".
TEST_F(RootBinariesTest, AnAnswerNotReadWholeIsNoFinding) {
  using Mangle = std::function<A::Answer(Sections&)>;
  struct Case {
    std::string what;
    std::function<void(ShellPhone&)> setup;
    Mangle mangle;  // of the sections of the answer
    std::string error;
  };
  auto ok = [](Sections& s) { return A::Ok(s.Join()); };
  const std::vector<Case> cases = {
      {"no which", [](ShellPhone& p) { p.has_which = false; }, ok,
       "failed to probe for su: the device has no `which` (exit status 127)"},
      {"which fails",
       [](ShellPhone& p) {
         p.which["su"] = {"", 2};
       },
       ok, "failed to probe for su: exit status 2"},
      {"which fails for a later name",
       [](ShellPhone& p) {
         p.which["magiskhide"] = {"x", 3};
       },
       ok, "failed to probe for magiskhide: exit status 3"},
      {"more than which prints",
       [](ShellPhone& p) { p.which["supersu"] = {std::string(64 << 10, '/') + "su\n"}; }, ok,
       "failed to probe for supersu: output of `which -a  supersu` exceeds 64 KiB; not parsed"},
      {"cut after a section", nullptr,
       [](Sections& s) {
         s.parts.resize(1);
         return A::Cut(s.Join());
       },
       "failed to probe for busybox: output incomplete: the connection to the device ended "
       "after "},
      {"cut inside a closing line", nullptr,
       [](Sections& s) {
         std::string out = s.Join();
         return A::Cut(out.substr(0, out.find(s.token + " su ") + s.token.size() + 4));
       },
       "failed to probe for su: output incomplete: "},
      {"cut before anything", nullptr, [](Sections&) { return A::Cut(""); },
       "failed to probe for su: output incomplete: the connection to the device ended after 0 "
       "bytes"},
      {"a missing section", nullptr,
       [](Sections& s) {
         s.parts.erase(s.parts.begin() + 1);
         return A::Ok(s.Join());
       },
       "failed to probe for busybox: the device's answer does not hold its section where it is "
       "due"},
      {"a repeated section", nullptr,
       [](Sections& s) {
         s.parts.insert(s.parts.begin() + 1, s.parts[0]);
         return A::Ok(s.Join());
       },
       "failed to probe for busybox: the device's answer does not hold its section where it is "
       "due"},
      {"another name's line inside a section", nullptr,
       [](Sections& s) {
         s.parts[0].insert(s.parts[0].find('\n') + 1, s.token + " busybox 1\n");
         return A::Ok(s.Join());
       },
       "failed to probe for su: the device's answer closes its section with another's line"},
      {"a section closed without a status", nullptr,
       [](Sections& s) {
         s.parts[2].replace(s.parts[2].rfind(' ') + 1, std::string::npos, "one\n");
         return A::Ok(s.Join());
       },
       "failed to probe for supersu: the device's answer closes its section without an exit "
       "status"},
      {"more after the last section", nullptr,
       [](Sections& s) { return A::Ok(s.Join() + "/system/bin/su\n"); },
       "failed to probe for root binaries: the device's answer goes on after the last section "
       "(15 bytes)"},
      {"the command failed after its sections", nullptr,
       [](Sections& s) { return A::Status(1, s.Join()); },
       "failed to probe for root binaries: exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ShellPhone phone;
    phone.which = phone_.which;
    if (c.setup) c.setup(phone);
    phone.mangle = [&](const std::string& out) {
      Sections s(out);
      return c.mangle(s);
    };
    adb_ = phone.Handle();
    std::filesystem::remove(dir_ / "root_binaries.json");
    auto s = RunModule();
    ASSERT_FALSE(s.has_value());
    EXPECT_THAT(s.error().message(), StartsWith(c.error));
    EXPECT_FALSE(Exists("root_binaries.json"));
    EXPECT_EQ(phone.keys.size(), 1u) << "no second try";
  }
}

}  // namespace
}  // namespace kestrel::modules
