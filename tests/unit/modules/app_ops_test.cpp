#include "modules/app_ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "module_fixture.h"
#include "modules/all.h"
#include "platform/process.h"
#include "support/fake_device.h"

namespace kestrel::modules {
namespace {

using testing::FakeDevice;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadFile;
using A = FakeDevice;

// A phone whose shell commands run in mksh (the phone's shell) with only
// the stand-ins `pm` and `appops` on the search path, given as mksh script
// bodies. Other commands answer as the fake device does.
class ShellPhone : public FakeDevice {
 public:
  std::string pm, appops;

  kestrel::Status Run(const std::vector<std::string>& argv, Writer* out, platform::Stderr err,
                      const std::string& cwd) override {
    size_t at = argv.size() > 2 && argv[1] == "-s" ? 3 : 1;
    if (argv.size() <= at + 1 || argv[at] != "shell" ||
        argv[at + 1].find("appops get") == std::string::npos) {
      return FakeDevice::Run(argv, out, err, cwd);
    }
    calls.push_back(argv);
    keys.push_back("shell " + argv[at + 1]);
    testing::ScratchDir bin;
    for (const auto& [name, body] : {std::pair{"pm", pm}, std::pair{"appops", appops}}) {
      testing::WriteFile(bin / name, "#!" + platform::LookPath("mksh") + "\n" + body);
      std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
    }
    auto r = platform::RunCapture({"/usr/bin/env", "-i", "PATH=" + bin.path(),
                                   platform::LookPath("mksh"), "-c", argv[at + 1]},
                                  platform::Stderr::kJoin);
    if (out != nullptr && !r.output.empty()) {
      if (auto s = out->Write(r.output); !s) return s;
    }
    return r.status;
  }
};

// Three users, one of whose names holds words that look like another
// user and a pattern; the owner's packages, the work profile's, and a
// secondary user the phone refuses.
const char* kPm = R"(case "$1 $2" in
"list users") echo "Users:"
  echo "	UserInfo{0:Owner:c13} running"
  echo "	UserInfo{10:Work * profile:1030} running"
  echo "	UserInfo{11:UserInfo{x:y:0} running"
  echo "	UserInfo{10:again:0}" ;;
"list packages")
  case "$4" in
  0) echo package:com.whatsapp; echo package:android ;;
  10) echo package:com.example.mail ;;
  *) echo "Error: java.lang.SecurityException: Shell does not have permission to access user $4" >&2; exit 255 ;;
  esac ;;
esac
)";
const char* kAppOps = R"(echo "ops of $4 for user $3"
[ "$4" = android ] && { echo "Error: Unknown package: android"; }
exit 0
)";

class AppActivityTest : public ModuleFixture<ShellPhone> {
 protected:
  void SetUp() override {
    ModuleFixture::SetUp();
    if (platform::LookPath("mksh").empty()) GTEST_SKIP() << "mksh is not installed";
    phone_.pm = kPm;
    phone_.appops = kAppOps;
    phone_.On("shell dumpsys usagestats", A::Ok("user=0\n"));
  }
  std::string Read(const std::string& name) { return ReadFile(dir_ / name); }
};

// One command for every user: each user's packages are asked for in that
// user, the answer is stored as it came with each user's part framed, and
// the user whose packages the phone would not list is named with its words.
TEST_F(AppActivityTest, AsksEveryUserInOneCommand) {
  ASSERT_TRUE(NewAppActivity()->Run(acq_, false).has_value());
  ASSERT_EQ(phone_.keys.size(), 2u) << "one command for every user, one for usage statistics";
  std::string ops = Read("appops.txt");
  const std::string token = ops.substr(0, ops.find(' '));
  ASSERT_TRUE(token.starts_with("kestrel-appops-")) << ops;
  EXPECT_THAT(ops, HasSubstr(token +
                             " user 0\nPackage: com.whatsapp\nops of com.whatsapp for "
                             "user 0\nPackage: android\nops of android for user 0\n"
                             "Error: Unknown package: android\n" +
                             token + " end 0 0\n" + token +
                             " user 10\nPackage: com.example.mail\n"
                             "ops of com.example.mail for user 10\n" +
                             token + " end 10 0\n" + token +
                             " user 11\nError: java.lang.SecurityException: Shell does "
                             "not have permission to access user 11\n" +
                             token + " end 11 255\n"));
  // Each user once, digits only: "UserInfo{x" and the second 10 ask for
  // nothing more.
  EXPECT_EQ(ops.find(token + " user 10\n"), ops.rfind(token + " user 10\n"));
  EXPECT_THAT(ops, Not(HasSubstr(" user x")));
  ASSERT_EQ(acq_.run.refused.size(), 1u);
  EXPECT_EQ(acq_.run.refused[0].source, "appops get --user 11");
  EXPECT_EQ(acq_.run.refused[0].reason,
            "Error: java.lang.SecurityException: Shell does not have permission to access user 11");
  EXPECT_EQ(Read("usagestats.txt"), "user=0\n");
}

// A phone that lists no users is asked for its owner; the owner's
// packages come from the plain list when the --user form is refused; a
// user whose every answer is a refusal is named with the exception's words.
TEST_F(AppActivityTest, FallsBackToTheOwnerAndNamesRefusedOperations) {
  phone_.pm = R"(case "$1 $2 $3" in
"list users ") echo "Error: unknown list type 'users'" >&2; exit 1 ;;
"list packages --user") echo "Error: --user refused" >&2; exit 255 ;;
"list packages ") echo package:com.whatsapp; echo package:org.telegram.messenger ;;
esac
)";
  phone_.appops = R"(echo "Exception occurred while executing 'get':" >&2
echo "java.lang.SecurityException: uid 2000 does not have android.permission.GET_APP_OPS_STATS." >&2
echo "	at com.android.server.appop.AppOpsService.enforceGetAppOpsStatsPermission" >&2
exit 255
)";
  ASSERT_TRUE(NewAppActivity()->Run(acq_, false).has_value());
  std::string ops = Read("appops.txt");
  EXPECT_THAT(ops, HasSubstr(" end users 1\n"));
  EXPECT_THAT(ops, HasSubstr(" user 0\nPackage: com.whatsapp\nException occurred"));
  EXPECT_THAT(ops, HasSubstr("Package: org.telegram.messenger\n"));
  ASSERT_EQ(acq_.run.refused.size(), 1u);
  EXPECT_EQ(acq_.run.refused[0].source, "appops get --user 0");
  EXPECT_EQ(acq_.run.refused[0].reason,
            "java.lang.SecurityException: uid 2000 does not have "
            "android.permission.GET_APP_OPS_STATS.");
}

// The reader, fed in pieces of every size: frames of another token are the
// phone's text, a part without its end is not ended, a line too long to be
// a frame is passed over.
TEST(AppOpsReader, ReadsOnlyItsOwnFrames) {
  const std::string t = "kestrel-appops-1234abcd";
  const std::string text = t + " users\nUsers:\n" + t + " end users 0\n" + t +
                           " user 0\nPackage: a\nCAMERA: allow\nkestrel-appops-00000000 end 0 0\n"
                           "Package: b\nError: java.lang.SecurityException: no\n" +
                           std::string(5000, 'x') + "\n" + t + " end 0 0\n" + t +
                           " user 10\nPackage: c\nREAD_SMS: allow";
  for (size_t piece : {size_t{1}, size_t{7}, text.size()}) {
    StringWriter copy;
    AppOpsReader reader(&copy, t);
    for (size_t at = 0; at < text.size(); at += piece) {
      ASSERT_TRUE(reader.Write(std::string_view(text).substr(at, piece)).has_value());
    }
    reader.Finish();
    EXPECT_EQ(copy.str(), text);
    EXPECT_EQ(reader.users_status(), 0);
    ASSERT_EQ(reader.users().size(), 2u);
    const UserAppOps& owner = reader.users().at(0);
    EXPECT_TRUE(owner.ended);
    EXPECT_EQ(owner.list_status, 0);
    EXPECT_EQ(owner.packages, 2u);
    EXPECT_EQ(owner.refused, 1u);
    EXPECT_EQ(owner.refusal, "Error: java.lang.SecurityException: no");
    const UserAppOps& work = reader.users().at(10);
    EXPECT_FALSE(work.ended);
    EXPECT_EQ(work.packages, 1u);
    EXPECT_EQ(work.refused, 0u);
  }
}

}  // namespace
}  // namespace kestrel::modules
