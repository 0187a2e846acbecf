#include "adb/adb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "assets/assets.h"
#include "support/fake_adb.h"

namespace kestrel::adb {
namespace {

using ::testing::ElementsAre;
using testing::FakeAdb;
using ::testing::HasSubstr;
using V = std::vector<std::string>;

TEST(AdbCommandLines, SerialPrefixWhereDue) {
  FakeAdb fake;
  fake.Scenario(R"(case "$key" in get-state) echo device;; esac)");
  for (std::string serial : {"", "X"}) {
    ADB a = fake.Handle(serial);
    (void)a.KillServer();
    (void)a.Devices();
    (void)a.Exec({"connect", "1.2.3.4:5555"});
    (void)a.Shell({"getprop"});
    (void)a.GetState();
    (void)a.Push("/tmp/x", "/data/local/tmp/c");
    (void)a.IL();
  }
  V pre{"-s", "X"};
  auto with = [&](V args) {
    V v = pre;
    v.insert(v.end(), args.begin(), args.end());
    return v;
  };
  auto without = [](V args) { return args; };
  const V il{"shell", "am", "start", "-n",
             "com.google.android.gms/.intrusiondetection.ui.retrieval."
             "IntrusionDetectionRetrievalActivity"};
  std::vector<V> want_plain = {without({"kill-server"}),
                               without({"devices"}),
                               without({"connect", "1.2.3.4:5555"}),
                               without({"shell", "getprop"}),
                               without({"get-state"}),
                               without({"push", "/tmp/x", "/data/local/tmp/c"}),
                               without(il)};
  std::vector<V> want_serial = {without({"kill-server"}),
                                without({"devices"}),
                                with({"connect", "1.2.3.4:5555"}),
                                with({"shell", "getprop"}),
                                with({"get-state"}),
                                with({"push", "/tmp/x", "/data/local/tmp/c"}),
                                with(il)};
  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 14u);
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(calls[i], want_plain[i]) << i;
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(calls[7 + i], want_serial[i]) << i;
}

TEST(AdbDevices, ParsesOnlyTwoFieldLines) {
  FakeAdb fake;
  fake.Scenario(
      "printf 'List of devices attached\\n"
      "* daemon started successfully\\n"
      " abc \\tunauthorized\\n"
      "two\\ttabs\\there\\n"
      "127.0.0.1:5555\\tdevice\\n\\n'");
  ADB a = fake.Handle();
  auto devices = a.Devices();
  ASSERT_TRUE(devices.has_value());
  EXPECT_THAT(*devices, ElementsAre("abc", "127.0.0.1:5555"));
}

TEST(AdbDevices, FailureIsWrapped) {
  FakeAdb fake;
  fake.Scenario("exit 3");
  ADB a = fake.Handle();
  auto devices = a.Devices();
  ASSERT_FALSE(devices.has_value());
  EXPECT_EQ(devices.error().message(), "failed to use the adb executable: exit status 3");
}

TEST(AdbSetSerial, Cases) {
  struct Case {
    std::string devices;  // lines after the heading
    std::string requested;
    std::string want_serial;
    std::string want_error;
  };
  const Case cases[] = {
      {"", "", "", "no devices detected over ADB"},
      // adb matches serials exactly: the device is named as the list spells it.
      {"ABC\\tdevice\\n", "  abc ", "ABC", ""},
      {"localhost:35005\\tdevice\\n", "LOCALHOST:35005", "localhost:35005", ""},
      {"abc\\tdevice\\nABC\\tdevice\\n", "ABC", "ABC", ""},
      {"abc\\tdevice\\nABC\\tdevice\\n", "Abc", "",
       "serial Abc matches several devices in the device list, please give it exactly"},
      {"ABC\\tdevice\\n", "", "", ""},
      {"X\\tdevice\\nY\\tunauthorized\\n", "", "",
       "multiple devices connected, please stop Kestrel and provide a serial number (attached: "
       "X (device), Y (unauthorized))"},
      {"Y\\tdevice\\n", "X", "", "serial X not found in the device list (attached: Y (device))"},
      // A serial is shown as a visible escape, never as a control sequence.
      {"e\\033]0;x\\a\\toffline\\n", "X", "",
       "serial X not found in the device list (attached: \"e\\x1b]0;x\\a\" (offline))"},
      {"X\\tdevice\\nY\\tdevice\\n", "X", "X", ""},
  };
  for (const auto& c : cases) {
    FakeAdb fake;
    fake.Scenario("printf 'List of devices attached\\n" + c.devices + "'");
    ADB a = fake.Handle("previous");
    auto r = a.SetSerial(c.requested);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.requested;
      EXPECT_EQ(*r, c.want_serial);
      EXPECT_EQ(a.Serial, c.want_serial);
    } else {
      ASSERT_FALSE(r.has_value()) << c.requested;
      EXPECT_EQ(r.error().message(), c.want_error);
      EXPECT_EQ(a.Serial, "previous") << "a failed call keeps the serial";
    }
  }
}

TEST(AdbShell, TrimsOutputAndKeepsItOnFailure) {
  FakeAdb fake;
  fake.Scenario(R"(case "$key" in
    "shell one") printf 'a\n\n';;
    "shell fails") printf '  partial \n'; exit 1;;
  esac)");
  ADB a = fake.Handle();
  auto ok = a.Shell({"one"});
  EXPECT_TRUE(ok);
  EXPECT_EQ(ok.text, "a");
  auto bad = a.Shell({"fails"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.text, "partial");
  EXPECT_EQ(bad.status.error().message(), "exit status 1");
}

// Output that is parsed is held up to a limit: at the limit it is whole;
// beyond it the command is stopped at once (its script never gets to its
// end), nothing of it is handed back, and the error names the command and
// the limit.
TEST(AdbShell, HoldsAtMostItsLimitAndStopsTheCommandBeyond) {
  FakeAdb fake;
  fake.Scenario(R"(case "$key" in
    "shell four") head -c 4096 /dev/zero | tr '\0' a;;
    "shell flood") yes '[ro.x]: [y]' | head -c 50000000 && : >"$FAKE_ADB_DIR/finished";;
  esac)");
  ADB a = fake.Handle();
  auto whole = a.Shell({"four"}, 4096);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole.text, std::string(4096, 'a'));
  EXPECT_FALSE(whole.over_limit);

  auto over = a.Shell({"four"}, 4095);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.over_limit);
  EXPECT_EQ(over.text, "");
  EXPECT_EQ(over.status.error().message(), "output of `four` exceeds 4095 bytes; not parsed");
  EXPECT_TRUE(IsIncomplete(over.status.error()));

  auto flood = a.Shell({"flood"}, 64 << 10);
  ASSERT_FALSE(flood);
  EXPECT_EQ(flood.status.error().message(), "output of `flood` exceeds 64 KiB; not parsed");
  EXPECT_FALSE(std::filesystem::exists(fake.dir() + "/finished"));
}

TEST(AdbShell, OverLimitErrorShowsTheCommandSafely) {
  EXPECT_EQ(OverLimitError("getprop", 16 << 20).message(),
            "output of `getprop` exceeds 16 MiB; not parsed");
  // Device paths in the words come from the phone: escaped, and never at
  // length.
  std::string shown =
      OverLimitError("cat '/sdcard/\x1b]0;x\a" + std::string(200, 'n') + "'", 1500).message();
  EXPECT_THAT(shown, HasSubstr("\\x1b"));
  EXPECT_EQ(shown.find('\x1b'), std::string::npos);
  EXPECT_THAT(shown, HasSubstr("...` exceeds 1500 bytes; not parsed"));
  EXPECT_LT(shown.size(), 140u);
  EXPECT_EQ(ShownSize(64 << 10), "64 KiB");
  EXPECT_EQ(ShownSize(3 << 20), "3 MiB");
  EXPECT_EQ(ShownSize(1000), "1000 bytes");
}

TEST(AdbFileExists, Cases) {
  FakeAdb fake;
  fake.Scenario(R"(case "$key" in
    *missing*) echo 1;;
    *broken*) exit 1;;
  esac)");
  ADB a = fake.Handle();
  EXPECT_EQ(a.FileExists("/data/local/tmp/it's here"), true);
  EXPECT_EQ(a.FileExists("/missing"), false);
  auto broken = a.FileExists("/broken");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "exit status 1");
  // The path reaches the device's test as one quoted word.
  EXPECT_EQ(fake.Calls()[0],
            (V{"shell", "[", "-f", R"('/data/local/tmp/it'\''s here')", "] || echo 1"}));
}

TEST(AdbIL, FailureText) {
  FakeAdb fake;
  fake.Scenario(R"(echo 'Error: Activity not started'; exit 255)");
  ADB a = fake.Handle();
  auto s = a.IL();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(),
            "failed to start IL activity: exit status 255: Error: Activity not started");
}

TEST(AdbHelpers, ShellQuote) {
  EXPECT_EQ(shellQuote("/sdcard/My notes.txt"), "'/sdcard/My notes.txt'");
  EXPECT_EQ(shellQuote("a'b"), R"('a'\''b')");
  EXPECT_EQ(shellQuote(""), "''");
}

// The program's own start: without any adb it ends with status 1 and says why.
TEST(AdbNew, NoUsableAdbEndsTheProgram) {
  std::string cmd = std::string("env PATH=/nonexistent ") + KESTREL_EXE + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // What is missing, how to get it, and where it was looked for.
  EXPECT_THAT(out, HasSubstr("Impossible to initialize ADB: failed to find a usable adb "
                             "executable: kestrel needs adb, the Android Debug Bridge, and found "
                             "none: install it (Debian/Ubuntu: sudo apt install adb) or put an adb "
                             "executable on PATH. Looked in PATH (/nonexistent) and beside "
                             "kestrel (" +
                             std::string(BUILD_DIR) + "/adb)"));
}

}  // namespace
}  // namespace kestrel::adb

namespace kestrel::assets {
namespace {

TEST(Assets, DeployNeverOverwritesAndCleanRemovesOnlyItsOwn) {
  char tmpl[] = "/tmp/assets-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::ofstream(dir + "/adb") << "somebody else's adb";
  const std::vector<Asset> list = {{"adb", "carried"}, {"other", "fresh"}};

  Deployment run;
  ASSERT_TRUE(run.DeployTo(list, dir).has_value());
  auto read = [](const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read(dir + "/adb"), "somebody else's adb");
  EXPECT_EQ(read(dir + "/other"), "fresh");
  EXPECT_EQ(std::filesystem::status(dir + "/other").permissions(),
            static_cast<std::filesystem::perms>(0755));

  // Another run's deployment removes nothing of this one's.
  ASSERT_TRUE(Deployment().CleanIn(list, dir).has_value());
  EXPECT_TRUE(std::filesystem::exists(dir + "/other"));
  ASSERT_TRUE(run.CleanIn(list, dir).has_value());
  EXPECT_TRUE(std::filesystem::exists(dir + "/adb"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/other"));
  std::filesystem::remove_all(dir);
}

// A run that leaves the adb server to another run leaves the adb it
// deployed as well: the other run executes it.
TEST(Assets, KeptFilesOutliveTheCleanUp) {
  char tmpl[] = "/tmp/assets-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  const std::vector<Asset> list = {{"adb", "carried"}};
  Deployment run;
  ASSERT_TRUE(run.DeployTo(list, dir).has_value());
  run.Keep();
  ASSERT_TRUE(run.CleanIn(list, dir).has_value());
  EXPECT_TRUE(std::filesystem::exists(dir + "/adb"));
  std::filesystem::remove_all(dir);
}

TEST(Assets, UnwritableFolderIsSkipped) {
  EXPECT_TRUE(Deployment().DeployTo({{"adb", "x"}}, "/nonexistent/folder").has_value());
}

}  // namespace
}  // namespace kestrel::assets

#include "cli/start.h"
#include "log/logger.h"

namespace kestrel::cli {
// Captures what the process-wide logger prints while it lives.
class ConsoleCapture {
 public:
  ConsoleCapture() {
    log::Get().SetConsole([this](std::string_view s) { text += s; }, false);
  }
  ~ConsoleCapture() { log::Get().SetConsole(nullptr, false); }
  std::string text;
};

struct GiveUp {};
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the wait loop until it selects a device, or gives up after `max_sleeps`
// pauses; returns the number of pauses (-1 when it gave up).
int Wait(adb::ADB& a, const std::string& serial, const std::string& connect, int max_sleeps = 4) {
  int sleeps = 0;
  try {
    WaitForDevice(a, serial, connect, [&] {
      if (++sleeps > max_sleeps) throw GiveUp{};
    });
  } catch (const GiveUp&) {
    return -1;
  }
  return sleeps;
}

// The wait loop retries until the named phone shows up and answers, and
// never settles for another phone in the meantime.
TEST(WaitForDevice, KeepsTheRequestedSerialAcrossFailures) {
  testing::FakeAdb fake;
  // Attempt 1: only another phone; attempt 2: ours, but get-state fails;
  // attempt 3: ours, ready.
  fake.Scenario(R"(
    n=$(cat "$FAKE_ADB_DIR/n" 2>/dev/null || echo 0)
    case "$key" in
      devices)
        n=$((n+1)); echo $n > "$FAKE_ADB_DIR/n"
        if [ $n -eq 1 ]; then printf 'List of devices attached\nY\tdevice\n'
        else printf 'List of devices attached\nY\tdevice\nX\tdevice\n'; fi;;
      get-state) if [ $n -eq 2 ]; then echo 'error: closed' >&2; exit 1; fi; echo device;;
    esac)");
  adb::ADB a = fake.Handle();
  ConsoleCapture console;
  EXPECT_EQ(Wait(a, "X", ""), 2);
  EXPECT_EQ(a.Serial, "X");
  for (const auto& call : fake.Calls()) {
    if (call[0] == "-s") {
      EXPECT_EQ(call[1], "X");
    }
    EXPECT_NE(call.back(), "Y");
  }
  EXPECT_THAT(console.text, HasSubstr("Error trying to connect over ADB: serial X not found in the "
                                      "device list (attached: Y (device))"));
  EXPECT_THAT(console.text, HasSubstr("Unable to get device state."));
}

// A phone that waits for the examiner to accept the debugging prompt (or is
// offline) is named with what to do, and waited for.
TEST(WaitForDevice, SaysThatThePhoneAsksForAuthorization) {
  for (std::string state : {"unauthorized", "offline"}) {
    testing::FakeAdb fake;
    fake.Scenario(R"(
      n=$(cat "$FAKE_ADB_DIR/n" 2>/dev/null || echo 0)
      case "$key" in
        devices) n=$((n+1)); echo $n > "$FAKE_ADB_DIR/n"
          if [ $n -le 2 ]; then printf 'List of devices attached\nP\t)" +
                  state + R"(\n'; else printf 'List of devices attached\nP\tdevice\n'; fi;;
        get-state) [ $n -le 2 ] && { echo "error: device )" +
                  state + R"(." >&2; exit 1; }; echo device;;
      esac)");
    adb::ADB a = fake.Handle();
    ConsoleCapture console;
    EXPECT_EQ(Wait(a, "", ""), 2) << state;
    EXPECT_THAT(console.text,
                HasSubstr("The phone P is " + state +
                          ": unlock it and accept the debugging prompt on its screen (\"Allow "
                          "USB debugging?\"). Trying again in 5 seconds..."));
    EXPECT_THAT(console.text, Not(HasSubstr("Unable to get device state"))) << state;
  }
}

// adb exits 0 when `connect` fails: the answer decides.
TEST(Connect, ReadsTheAnswerOfAdb) {
  struct Case {
    std::string address, answer;
    std::string want_serial;  // empty: failure
    std::string want_text;    // the serial's line or the failure
  };
  const Case cases[] = {
      {"127.0.0.1", "connected to 127.0.0.1:5555", "127.0.0.1:5555",
       "ADB connect output: connected to 127.0.0.1:5555"},
      {"phone.lab:5555", "already connected to phone.lab:5555", "phone.lab:5555",
       "ADB connect output: already connected to phone.lab:5555"},
      // Connected, but the phone has not accepted this workstation yet.
      {"10.0.0.5:5555", "failed to authenticate to 10.0.0.5:5555", "10.0.0.5:5555",
       "The phone at 10.0.0.5:5555 asks for authorization: unlock it and accept the debugging "
       "prompt on its screen"},
      {"10.9.9.9:5555", "failed to connect to '10.9.9.9:5555': Connection refused", "",
       "failed to connect to '10.9.9.9:5555': Connection refused"},
      {"10.9.9.9", "unable to connect to 10.9.9.9:5555: Connection timed out", "",
       "unable to connect to 10.9.9.9:5555: Connection timed out"},
      {"10.9.9.9", "", "", "adb gave no answer"},
  };
  for (const auto& c : cases) {
    testing::FakeAdb fake;
    fake.Scenario("printf '%s\\n' \"" + c.answer + "\"");
    adb::ADB a = fake.Handle();
    ConsoleCapture console;
    auto r = Connect(a, c.address);
    if (c.want_serial.empty()) {
      ASSERT_FALSE(r.has_value()) << c.answer;
      EXPECT_EQ(r.error().message(), c.want_text);
    } else {
      ASSERT_TRUE(r.has_value()) << c.answer;
      EXPECT_EQ(*r, c.want_serial);
      EXPECT_THAT(console.text, HasSubstr(c.want_text));
    }
    EXPECT_EQ(fake.Calls(), (std::vector<std::vector<std::string>>{{"connect", c.address}}));
  }
}

// The phone named with -c is the phone acquired, or none: a failed connect
// is tried again (saying why each time) while another phone is attached,
// and that other phone is never selected.
TEST(Connect, AFailedConnectNeverFallsBackToAnotherPhone) {
  testing::FakeAdb fake;
  fake.Scenario(R"(
    n=$(cat "$FAKE_ADB_DIR/n" 2>/dev/null || echo 0)
    case "$key" in
      "connect 10.0.0.5")
        n=$((n+1)); echo $n > "$FAKE_ADB_DIR/n"
        if [ $n -le 2 ]; then echo "failed to connect to '10.0.0.5:5555': Connection refused"
        else echo "connected to 10.0.0.5:5555"; fi;;
      devices)
        printf 'List of devices attached\nemulator-5554\tdevice\n'
        [ $n -ge 3 ] && printf '10.0.0.5:5555\tdevice\n';;
      get-state) echo device;;
    esac)");
  adb::ADB a = fake.Handle();
  ConsoleCapture console;
  EXPECT_EQ(Wait(a, "", "10.0.0.5"), 2);
  EXPECT_EQ(a.Serial, "10.0.0.5:5555");
  using V = std::vector<std::string>;
  auto calls = fake.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), (V{"-s", "10.0.0.5:5555", "get-state"}));
  for (const auto& call : calls) {
    EXPECT_NE(call, V{"get-state"}) << "a device was addressed without its serial";
  }
  EXPECT_THAT(console.text,
              HasSubstr("Failed to connect to 10.0.0.5: failed to connect to '10.0.0.5:5555': "
                        "Connection refused. Trying again in 5 seconds..."));
}

// A phone that asks for authorization after `adb connect` keeps its address
// while a second phone is attached, and is taken once the prompt is
// accepted; "-s" in other letter case reaches adb as the list spells it.
TEST(Connect, ThenTheWaitLoopFindsTheDevice) {
  struct Case {
    std::string address, requested, answer, devices;
    int want_sleeps;
    std::string want_serial;
  };
  const Case cases[] = {
      {"127.0.0.1", "", "connected to 127.0.0.1:5555", "127.0.0.1:5555", 0, "127.0.0.1:5555"},
      {"localhost:35005", "LOCALHOST:35005", "connected to localhost:35005", "localhost:35005", 0,
       "localhost:35005"},
      {"10.0.0.5:5555", "", "failed to authenticate to 10.0.0.5:5555", "10.0.0.5:5555", 2,
       "10.0.0.5:5555"},
  };
  for (const auto& c : cases) {
    testing::FakeAdb fake;
    // Another phone is always attached; ours is unauthorized for the first
    // two lists; get-state answers only for a serial that adb knows exactly.
    fake.Scenario(
        R"(
      n=$(cat "$FAKE_ADB_DIR/n" 2>/dev/null || echo 0)
      case "$key" in
      connect*) echo ")" +
        c.answer + R"(";;
      devices) n=$((n+1)); echo $n > "$FAKE_ADB_DIR/n"
        state=device; case ")" +
        c.answer + R"(" in *authenticate*) [ $n -le 2 ] && state=unauthorized;; esac
        printf 'List of devices attached\nemulator-5554\tdevice\n)" +
        c.devices + R"(\t%s\n' $state;;
      get-state)
        if [ "${1:-}" != "-s" ] || [ "$2" != ")" +
        c.devices + R"(" ]; then
          echo "error: more than one device/emulator" >&2; exit 1
        fi
        case ")" +
        c.answer +
        R"(" in *authenticate*) [ $n -le 2 ] && { echo "error: device unauthorized." >&2; exit 1; };; esac
        echo device;;
      esac)");
    adb::ADB a = fake.Handle();
    ConsoleCapture console;
    EXPECT_EQ(Wait(a, c.requested, c.address), c.want_sleeps) << c.address;
    EXPECT_EQ(a.Serial, c.want_serial) << c.address;
  }
}
}  // namespace kestrel::cli

namespace kestrel::assets {
namespace {

// The collector builds are compiled into the program byte for byte.
TEST(Assets, CollectorBuildsAreEmbedded) {
  for (const std::string name : {"collector_arm", "collector_arm64"}) {
    auto embedded = CollectorFile(name);
    ASSERT_TRUE(embedded.has_value()) << name;
    std::ifstream in(std::string(BUILD_DIR) + "/" + name, std::ios::binary);
    std::string on_disk((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(embedded->substr(0, 4),
              "\x7f"
              "ELF");
    EXPECT_TRUE(*embedded == on_disk) << name;
  }
  EXPECT_FALSE(CollectorFile("collector_x86").has_value());
}

}  // namespace
}  // namespace kestrel::assets
