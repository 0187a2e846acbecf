// kestrel-devsim driven by the real adb client: every test has its own
// simulated phone(s) and its own adb server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "devsim_harness.h"

namespace fs = std::filesystem;
using namespace devsim_test;

namespace {

class DevsimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTool("adb")) GTEST_SKIP() << "adb is not installed";
  }
  // Starts a phone with the given switches and attaches it.
  std::unique_ptr<Devsim> Attach(std::vector<std::string> args = {}) {
    auto d = std::make_unique<Devsim>(std::move(args));
    EXPECT_TRUE(d->ok()) << "devsim did not become ready";
    if (d->ok()) {
      EXPECT_TRUE(adb_.Connect(*d)) << "adb connect failed";
    }
    return d;
  }
  Result Shell(const Devsim& d, const std::string& command) {
    return adb_({"-s", d.serial(), "shell", command});
  }

  Adb adb_;
  TempDir work_;
};

// A child of the harness (kestrel, adb and the adb server it starts) holds
// only its three standard descriptors: none of the harness's files, and none
// that the harness itself inherited (such as ctest's log).
TEST(RunCommandTest, ChildHoldsOnlyItsStandardDescriptors) {
  int inherited = open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(inherited, 3);
  Result r = RunCommand({"sh", "-c", "ls /proc/$$/fd; true"}, "", 10, {}, "some input\n");
  close(inherited);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "0\n1\n2\n");
}

TEST_F(DevsimTest, ShellReportsExitStatusAndSeparatesStreams) {
  auto d = Attach();
  EXPECT_EQ("device", adb_.State(d->serial()));

  Result r = Shell(*d, "echo out; echo err >&2; exit 3");
  EXPECT_EQ(3, r.status);
  EXPECT_EQ("out\n", r.out);
  EXPECT_EQ("err\n", r.err);

  r = Shell(*d, "id -u; getprop ro.product.cpu.abi; echo $TMPDIR $EXTERNAL_STORAGE");
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("2000\narm64-v8a\n/data/local/tmp /sdcard\n", r.out);

  // A command killed by a signal reports 128 + the signal, as adbd does.
  r = Shell(*d, "kill -9 $$");
  EXPECT_EQ(137, r.status);
}

TEST_F(DevsimTest, TerminalSession) {
  auto d = Attach();
  // -tt forces a terminal although this test's stdin is none.
  Result r = adb_({"-s", d->serial(), "shell", "-tt", "tty; echo $TERM; exit 4"});
  EXPECT_EQ(4, r.status);
  EXPECT_TRUE(r.out.starts_with("/dev/pts/")) << r.out;
  // Without one, as kestrel runs it.
  EXPECT_EQ("not a tty\n", Shell(*d, "tty").out);
}

TEST_F(DevsimTest, ExecOutCarriesEveryByteValue) {
  auto d = Attach();
  // 3 MiB of every byte value in a shuffled order: larger than one payload.
  std::string data;
  for (int i = 0; i < 3 * 4096; ++i) {
    for (int b = 0; b < 256; ++b) data += char(b);
  }
  std::mt19937 rng(7);
  std::shuffle(data.begin(), data.end(), rng);
  const std::string local = work_.path() + "/bytes.bin";
  WriteFile(local, data);
  ASSERT_EQ(0, adb_({"-s", d->serial(), "push", local, "/data/local/tmp/bytes.bin"}).status);

  Result r = adb_({"-s", d->serial(), "exec-out", "cat", "/data/local/tmp/bytes.bin"});
  EXPECT_EQ(0, r.status);
  ASSERT_EQ(data.size(), r.out.size());
  EXPECT_TRUE(r.out == data) << "exec-out altered the bytes";
  // The same through the shell protocol, whose packets frame the bytes, with
  // a line on stderr interleaved.
  r = Shell(*d, "cat /data/local/tmp/bytes.bin; echo done >&2; cat /data/local/tmp/bytes.bin");
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("done\n", r.err);
  ASSERT_EQ(2 * data.size(), r.out.size());
  EXPECT_TRUE(r.out == data + data) << "shell altered the bytes";
}

TEST_F(DevsimTest, PullsFileAndFolderWithHostileNames) {
  auto d = Attach();
  const std::string dest = work_.path() + "/pulled";
  fs::create_directory(dest);
  Result r = adb_({"-s", d->serial(), "pull", "/sdcard/Documents/Odd names", dest});
  ASSERT_EQ(0, r.status) << r.err;
  const fs::path folder = fs::path(dest) / "Odd names";
  for (const char* name :
       {"My notes.txt", "it's here.txt", "say \"hi\".txt", "caf\xc3\xa9 men\xc3\xbc.txt",
        "new\nline.txt", "sub folder with blanks/inner 'quoted' file.pdf"}) {
    EXPECT_TRUE(fs::exists(folder / name)) << name;
  }
  EXPECT_EQ("file 1: it's here.txt\n", ReadFile((folder / "it's here.txt").string()));

  // One file whose name holds a blank, compared with the device's own digest.
  const std::string device_path = "/sdcard/Download/report 07.pdf";
  const std::string local = work_.path() + "/report.pdf";
  ASSERT_EQ(0, adb_({"-s", d->serial(), "pull", device_path, local}).status);
  Result sum = Shell(*d, "md5sum '" + device_path + "'");
  Result here = RunCommand({"md5sum", local});
  EXPECT_EQ(sum.out.substr(0, 32), here.out.substr(0, 32));
}

TEST_F(DevsimTest, PushedArmProgramRunsUnderQemu) {
  if (!HaveTool("aarch64-linux-gnu-gcc")) GTEST_SKIP() << "no aarch64 cross compiler";
  const std::string src = work_.path() + "/hello.c", exe = work_.path() + "/hello";
  WriteFile(src,
            "#include <stdio.h>\n"
            "int main(int argc, char** argv) {\n"
            "  printf(\"aarch64 %s\\n\", argc > 1 ? argv[1] : \"-\");\n"
            "  return 5;\n"
            "}\n");
  ASSERT_EQ(0, RunCommand({"aarch64-linux-gnu-gcc", "-static", "-O2", "-o", exe, src}).status);
  auto d = Attach();
  const std::string target = "/data/local/tmp/collector";
  ASSERT_EQ(0, adb_({"-s", d->serial(), "push", exe, target}).status);
  // The freshly pushed file is present, and running it needs the chmod.
  EXPECT_EQ("", Shell(*d, "[ -f '" + target + "' ] || echo 1").out);
  EXPECT_EQ(0, Shell(*d, "chmod +x '" + target + "'").status);
  Result r = Shell(*d, "'" + target + "' 'two words'");
  EXPECT_EQ(5, r.status) << r.err;
  EXPECT_EQ("aarch64 two words\n", r.out);
  EXPECT_EQ(0, Shell(*d, "rm '" + target + "'").status);
  EXPECT_EQ("1\n", Shell(*d, "[ -f '" + target + "' ] || echo 1").out);
}

TEST_F(DevsimTest, PushWritesOnlyWhereAPhoneWould) {
  auto d = Attach();
  const std::string local = work_.path() + "/note.txt";
  WriteFile(local, "pushed\n");
  Result r = adb_({"-s", d->serial(), "push", local, "/system/bin/note.txt"});
  EXPECT_NE(0, r.status);
  const std::string said = r.out + r.err;
  EXPECT_NE(std::string::npos, said.find("Read-only file system")) << said;
  // Missing folders on the way are created.
  r = adb_({"-s", d->serial(), "push", local, "/sdcard/Download/new folder/note.txt"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("pushed\n", Shell(*d, "cat '/sdcard/Download/new folder/note.txt'").out);
}

TEST_F(DevsimTest, BackupStream) {
  auto d = Attach();
  Result r = adb_({"-s", d->serial(), "backup", "-nocompress", "com.android.providers.telephony"},
                  work_.path());
  EXPECT_EQ(0, r.status);
  std::string ab = ReadFile(work_.path() + "/backup.ab");
  ASSERT_TRUE(ab.starts_with("ANDROID BACKUP\n5\n0\nnone\n")) << ab.substr(0, 40);
  EXPECT_NE(std::string::npos, ab.find("apps/com.android.providers.telephony/_manifest"));
  // The whole-device backup is a different, larger stream.
  r = adb_({"-s", d->serial(), "exec-out", "bu", "backup", "-nocompress", "-all"});
  EXPECT_GT(r.out.size(), ab.size());
  EXPECT_NE(std::string::npos, r.out.find("apps/com.whatsapp/"));
}

TEST_F(DevsimTest, RefusedBackupLeavesAnEmptyFile) {
  auto d = Attach({"--set", "backup=refuse"});
  adb_({"-s", d->serial(), "backup", "-nocompress", "-all"}, work_.path());
  EXPECT_TRUE(fs::exists(work_.path() + "/backup.ab"));
  EXPECT_EQ(0u, fs::file_size(work_.path() + "/backup.ab"));
}

TEST_F(DevsimTest, BugReport) {
  auto d = Attach();
  Result r = adb_({"-s", d->serial(), "bugreport", "bugreport.zip"}, work_.path());
  ASSERT_EQ(0, r.status) << r.err;
  const std::string zip = work_.path() + "/bugreport.zip";
  ASSERT_TRUE(fs::exists(zip));
  if (HaveTool("unzip")) {
    EXPECT_EQ(0, RunCommand({"unzip", "-t", zip}).status);
  }
  // What kestrel's streaming mode runs instead.
  r = Shell(*d, "bugreportz");
  ASSERT_TRUE(r.out.starts_with("OK:/data/user_de/0/com.android.shell/files/bugreports/"));
  EXPECT_EQ(ReadFile(zip),
            adb_({"-s", d->serial(), "exec-out", "cat", r.out.substr(3, r.out.size() - 4)}).out);
}

TEST_F(DevsimTest, FailingBugReport) {
  auto d = Attach({"--set", "bugreportz=fail"});
  Result r = adb_({"-s", d->serial(), "bugreport", "bugreport.zip"}, work_.path());
  EXPECT_NE(0, r.status);
  EXPECT_FALSE(fs::exists(work_.path() + "/bugreport.zip"));
  EXPECT_TRUE(Shell(*d, "bugreportz").out.starts_with("FAIL:"));
}

TEST_F(DevsimTest, UnauthorizedPhone) {
  Devsim d({"--set", "auth=unauthorized"});
  ASSERT_TRUE(d.ok());
  adb_({"connect", d.serial()}, "", 20);
  std::string state;
  for (int i = 0; i < 100 && state != "unauthorized"; ++i) {
    state = adb_.State(d.serial());
    if (state != "unauthorized") usleep(50 * 1000);
  }
  EXPECT_EQ("unauthorized", state);
  Result r = adb_({"-s", d.serial(), "shell", "echo hi"}, "", 20);
  EXPECT_NE(0, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_NE(0, adb_({"-s", d.serial(), "get-state"}, "", 20).status);
}

TEST_F(DevsimTest, TwoPhonesAtOnce) {
  auto a = Attach();
  auto b = Attach({"--set", "abi=armeabi-v7a"});
  EXPECT_NE(a->serial(), b->serial());
  EXPECT_EQ("device", adb_.State(a->serial()));
  EXPECT_EQ("device", adb_.State(b->serial()));
  EXPECT_EQ("arm64-v8a\n", Shell(*a, "getprop ro.product.cpu.abi").out);
  EXPECT_EQ("armeabi-v7a\n", Shell(*b, "getprop ro.product.cpu.abi").out);
  // Each phone writes only into its own copy of the profile.
  EXPECT_EQ(0, Shell(*a, "echo a > /data/local/tmp/mark").status);
  EXPECT_EQ("1\n", Shell(*b, "[ -f /data/local/tmp/mark ] || echo 1").out);
}

TEST_F(DevsimTest, DroppedConnectionIsAnErrorForAdb) {
  auto d = Attach({"--set", "fault.drop=100000"});
  const std::string local = work_.path() + "/dumpsys.txt";
  Result r = adb_({"-s", d->serial(), "pull", "/system/etc/devsim/dumpsys.txt", local}, "", 30);
  EXPECT_NE(0, r.status);
  EXPECT_LT(fs::exists(local) ? fs::file_size(local) : 0, 100000u);
}

TEST_F(DevsimTest, HungCommandLeavesOthersAnswering) {
  auto d = Attach({"--set", "fault.hang=getenforce"});
  Result r = adb_({"-s", d->serial(), "shell", "getenforce"}, "", 2);
  EXPECT_EQ(128 + 9, r.status) << "the hung command returned";
  EXPECT_EQ("ok\n", Shell(*d, "echo ok").out);
}

TEST_F(DevsimTest, SlowLinkAndDelayedCommands) {
  // 6 MB at 4 MB/s cannot take less than 1.5 s; each command waits 300 ms.
  auto d = Attach({"--set", "fault.rate=4m", "--set", "fault.delay=300"});
  auto start = std::chrono::steady_clock::now();
  Result r = adb_({"-s", d->serial(), "exec-out", "head", "-c", "6000000", "/dev/zero"});
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(6000000u, r.out.size());
  EXPECT_GE(seconds, 1.5);
  // The limit holds for pushes too: 2 MB take at least 0.5 s.
  const std::string local = work_.path() + "/two.bin";
  WriteFile(local, std::string(2000000, 'p'));
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, adb_({"-s", d->serial(), "push", local, "/data/local/tmp/two.bin"}).status);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  start = std::chrono::steady_clock::now();
  EXPECT_EQ("x\n", Shell(*d, "echo x").out);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

TEST_F(DevsimTest, SurvivesMalformedClients) {
  auto d = Attach();
  auto packet = [](const char* cmd, uint32_t a0, uint32_t a1, std::string data) {
    uint32_t c;
    std::memcpy(&c, cmd, 4);
    uint32_t h[6] = {c, a0, a1, uint32_t(data.size()), 0, ~c};
    return std::string(reinterpret_cast<char*>(h), sizeof h) + data;
  };
  const std::string cnxn = packet("CNXN", 0x01000001, 1 << 20, "host::");
  const std::vector<std::string> attacks = {
      std::string("\x00\x01garbage that is no header at all........"),
      packet("OPEN", 1, 0, std::string("shell:echo before handshake") + '\0'),
      cnxn + packet("OPEN", 1, 0, std::string("shell,v2,raw:cat") + '\0') +
          packet("WRTE", 1, 1, std::string("\x00\xff\xff\xff\x7f", 5) + "data"),
      cnxn + packet("OPEN", 2, 0, std::string("sync:") + '\0') +
          packet("WRTE", 2, 1, "RECV" + std::string("\x88\x13\x00\x00", 4) + "/x"),
      cnxn + packet("OPEN", 3, 0, std::string("exec:cat /dev/zero") + '\0'),
      cnxn + packet("WRTE", 9, 77, "zz") + packet("CLSE", 9, 77, "") + packet("OPEN", 0, 0, "") +
          packet("OPEN", 6, 0, std::string("nonsense:") + '\0'),
      cnxn.substr(0, 20),
      std::string(
          reinterpret_cast<const char*>("CNXN\x01\x00\x00\x01\x00\x00\x10\x00\xff\xff\xff\xff"),
          16) +
          std::string(8, '\0'),
  };
  const int port = std::stoi(d->serial().substr(d->serial().find(':') + 1));
  for (const auto& bytes : attacks) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    EXPECT_EQ(ssize_t(bytes.size()), send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    usleep(20 * 1000);
    close(fd);
  }
  EXPECT_EQ("still here\n", Shell(*d, "echo still here").out);
}

TEST_F(DevsimTest, AbandonedCommandIsKilled) {
  auto d = Attach();
  // The command closes its output at once and would run for minutes; the
  // client gives up after a second.
  Result r = adb_(
      {"-s", d->serial(), "shell", "echo $$ > /data/local/tmp/pid; exec sleep 300 >/dev/null 2>&1"},
      "", 1);
  EXPECT_EQ(128 + 9, r.status);
  std::string state;
  for (int i = 0; i < 50 && state != "gone\n"; ++i) {
    usleep(20 * 1000);
    state =
        Shell(*d, "kill -0 $(cat /data/local/tmp/pid) 2>/dev/null && echo alive || echo gone").out;
  }
  EXPECT_EQ("gone\n", state);
}

TEST_F(DevsimTest, RemovesEverythingAtExit) {
  auto d = Attach();
  EXPECT_EQ(0, Shell(*d, "head -c 100000 /dev/zero > /data/local/tmp/junk").status);
  EXPECT_FALSE(fs::is_empty(d->tmpdir()));
  EXPECT_EQ(0, d->Stop());
  EXPECT_TRUE(fs::is_empty(d->tmpdir()));
}

TEST(DevsimCommandLine, HelpAndBadSwitches) {
  Result r = RunCommand({DEVSIM_EXE, "--help"});
  EXPECT_EQ(0, r.status);
  for (const char* word : {"pixel", "fault.drop", "fault.rate", "auth", "find.printf"}) {
    EXPECT_NE(std::string::npos, r.out.find(word)) << word;
  }
  r = RunCommand({DEVSIM_EXE, "--set", "no.such.switch=1"});
  EXPECT_EQ(2, r.status);
  EXPECT_NE(std::string::npos, r.err.find("unknown switch: no.such.switch"));
  r = RunCommand({DEVSIM_EXE, "--profile", "no-such-profile"});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("no such profile"));
}

// Device variations: switch, command, expected exit status, expected output.
struct Variation {
  const char* name;
  std::vector<std::string> switches;
  const char* command;
  int status;
  const char* out;
};

void PrintTo(const Variation& v, std::ostream* os) { *os << v.name; }

class VariationTest : public DevsimTest, public ::testing::WithParamInterface<Variation> {};

TEST_P(VariationTest, ChangesWhatTheDeviceAnswers) {
  const Variation& v = GetParam();
  std::vector<std::string> args;
  for (auto& s : v.switches) {
    args.push_back("--set");
    args.push_back(s);
  }
  auto d = Attach(args);
  Result r = Shell(*d, v.command);
  EXPECT_EQ(v.status, r.status) << r.err;
  EXPECT_EQ(v.out, r.out);
}

const std::string kPrintfProbe =
    "find '/data/anr' -maxdepth 0 -printf '%m %u %g %p\n' 2> /dev/null";

INSTANTIATE_TEST_SUITE_P(
    Switches, VariationTest,
    ::testing::Values(
        Variation{"FindPrintf", {}, kPrintfProbe.c_str(), 0, "755 system system /data/anr\n"},
        Variation{"NoFindPrintf", {"find.printf=0"}, kPrintfProbe.c_str(), 1, ""},
        Variation{"LogcatPrevious",
                  {},
                  "logcat -L -b all '*:V' | head -n 1",
                  0,
                  "--------- beginning of main\n"},
        Variation{"NoLogcatL", {"logcat.L=0"}, "logcat -L -b all '*:V'", 1, ""},
        Variation{"PmListVariant1",
                  {},
                  "pm list packages -U -u -i | grep whatsapp",
                  0,
                  "package:com.whatsapp  installer=com.android.vending uid:10231\n"},
        Variation{"PmRefusesVariant1", {"pm.refuse=iU"}, "pm list packages -U -u -i", 255, ""},
        Variation{"PmRefusesUserVariant",
                  {"pm.refuse=iU,U,user"},
                  "pm list packages -U -u -i --user 0",
                  255,
                  ""},
        Variation{"PmStillListsTwoFields",
                  {"pm.refuse=iU"},
                  "pm list packages -U -u | grep whatsapp",
                  0,
                  "package:com.whatsapp uid:10231\n"},
        Variation{"PmDisabled",
                  {},
                  "pm list packages -d",
                  0,
                  "package:com.android.chrome\npackage:org.example.sideloaded\n"},
        Variation{"WhichMissFails", {}, "which -a  su", 1, ""},
        // Photos of a chosen total size: JPEG start and end, each dated as
        // its name says, the same bytes in every run.
        Variation{"SharedStoragePhotos",
                  {"sdcard.size=5m", "sdcard.files=3"},
                  "cd /sdcard/DCIM/Camera && cat PXL_* | wc -c && for f in PXL_*; do date -u -d "
                  "@$(stat -c %Y $f) +PXL_%Y%m%d_%H%M%S.jpg; head -c 4 $f | od -An -tx1; tail -c "
                  "2 $f | od -An -tx1; done; cat PXL_* | sha256sum",
                  0,
                  "5242880\nPXL_20241101_080011.jpg\n ff d8 ff e1\n ff d9\n"
                  "PXL_20241101_080323.jpg\n ff d8 ff e1\n ff d9\n"
                  "PXL_20241101_080552.jpg\n ff d8 ff e1\n ff d9\n"
                  "557df8292e3ad32f7ac7aea3b570dc316da7daf68279ec4018d61508ce7da41a  -\n"},
        Variation{"SharedStoragePhotosOnePer3MiB",
                  {"sdcard.size=7m"},
                  "ls /sdcard/DCIM/Camera | grep -c ^PXL_",
                  0,
                  "2\n"},
        Variation{
            "WhichMissOnStdout", {"which=stdout"}, "which -a  magisk", 0, "which: not found\n"},
        Variation{"AapmDefault", {}, "settings get secure advanced_protection_mode", 0, "0\n"},
        Variation{
            "AapmNull", {"aapm=null"}, "settings get secure advanced_protection_mode", 0, "null\n"},
        Variation{"AapmOn", {"aapm=1"}, "settings get secure advanced_protection_mode", 0, "1\n"},
        Variation{"AbiX86", {"abi=x86_64"}, "getprop ro.product.cpu.abi", 0, "x86_64\n"},
        Variation{"NoTmpdir",
                  {"env.TMPDIR=absent", "env.EXTERNAL_STORAGE=/storage/emulated/0"},
                  "env | grep -E '^(TMPDIR|EXTERNAL_STORAGE)='",
                  0,
                  "EXTERNAL_STORAGE=/storage/emulated/0\n"},
        Variation{"Unreadable",
                  {"unreadable=1"},
                  "cat /data/log/private.log 2>&1",
                  1,
                  "cat: /data/log/private.log: Permission denied\n"},
        Variation{"SettingsGlobalTable", {}, "cmd settings list global | grep -c .", 0, "118\n"},
        Variation{"ProviderRows",
                  {},
                  "content query --uri content://call_log/calls | grep -c '^Row: '",
                  0,
                  "2\n"},
        Variation{"ProviderRefused",
                  {"providers.refuse=sms"},
                  "content query --uri content://sms 2>&1 | grep -c 'SecurityException: Permission "
                  "Denial'; content query --uri content://sms 2>/dev/null | wc -c",
                  0,
                  "1\n0\n"},
        Variation{"AirplaneOn", {"airplane=1"}, "settings get global airplane_mode_on", 0, "1\n"},
        Variation{"LockedBeforeFirstUnlock",
                  {"locked=1"},
                  "am get-started-user-state 0; getprop sys.user.0.ce_available",
                  0,
                  "RUNNING_LOCKED\n\n"},
        Variation{"WorkProfile",
                  {"users=work"},
                  "pm list users | grep -c UserInfo; pm list packages "
                  "--user 10 | grep -c .",
                  0,
                  "2\n5\n"},
        Variation{"BatteryLow",
                  {"battery=15:discharging"},
                  "dumpsys battery | grep -E '^  (status|level):'",
                  0,
                  "  status: 3\n  level: 15\n"}),
    [](const ::testing::TestParamInfo<Variation>& info) { return std::string(info.param.name); });

}  // namespace
