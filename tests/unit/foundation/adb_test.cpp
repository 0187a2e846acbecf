#include "adb/adb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
    (void)a.Pull("/sdcard/a b", "/tmp/x");
    (void)a.Push("/tmp/x", "/data/local/tmp/c");
    (void)a.Backup("-all");
    (void)a.Bugreport();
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
                               without({"pull", "/sdcard/a b", "/tmp/x"}),
                               without({"push", "/tmp/x", "/data/local/tmp/c"}),
                               without({"backup", "-nocompress", "-all"}),
                               without({"bugreport", "bugreport.zip"}),
                               without(il)};
  std::vector<V> want_serial = {without({"kill-server"}),
                                without({"devices"}),
                                with({"connect", "1.2.3.4:5555"}),
                                with({"shell", "getprop"}),
                                with({"get-state"}),
                                with({"pull", "/sdcard/a b", "/tmp/x"}),
                                with({"push", "/tmp/x", "/data/local/tmp/c"}),
                                with({"backup", "-nocompress", "-all"}),
                                with({"bugreport", "bugreport.zip"}),
                                with(il)};
  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 20u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(calls[i], want_plain[i]) << i;
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(calls[10 + i], want_serial[i]) << i;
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
      {"X\\tdevice\\nY\\tdevice\\n", "", "",
       "multiple devices connected, please stop Kestrel and provide a serial number"},
      {"Y\\tdevice\\n", "X", "", "serial X not found in the device list"},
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

TEST(AdbBackup, ErrorCarriesCombinedOutput) {
  FakeAdb fake;
  fake.Scenario(R"(echo "adb: unable to connect for backup: closed" >&2; exit 1)");
  ADB a = fake.Handle();
  auto s = a.Backup("-all");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "exit status 1: adb: unable to connect for backup: closed\n");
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

TEST(AdbHelpers, ShellQuoteAndStringInSlice) {
  EXPECT_EQ(shellQuote("/sdcard/My notes.txt"), "'/sdcard/My notes.txt'");
  EXPECT_EQ(shellQuote("a'b"), R"('a'\''b')");
  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_TRUE(stringInSlice("abc", {"x", "ABC"}, false));
  EXPECT_FALSE(stringInSlice("abc", {"x", "ABC"}, true));
  EXPECT_TRUE(stringInSlice("ABC", {"ABC"}, true));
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
  EXPECT_THAT(out, HasSubstr("Impossible to initialize ADB: failed to use the adb executable: "
                             "fork/exec "));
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

  ASSERT_TRUE(DeployAssetsTo(list, dir).has_value());
  auto read = [](const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read(dir + "/adb"), "somebody else's adb");
  EXPECT_EQ(read(dir + "/other"), "fresh");
  EXPECT_EQ(std::filesystem::status(dir + "/other").permissions(),
            static_cast<std::filesystem::perms>(0755));

  ASSERT_TRUE(CleanAssetsIn(list, dir).has_value());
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
  ASSERT_TRUE(DeployAssetsTo(list, dir).has_value());
  KeepDeployed();
  ASSERT_TRUE(CleanAssetsIn(list, dir).has_value());
  EXPECT_TRUE(std::filesystem::exists(dir + "/adb"));
  std::filesystem::remove_all(dir);
}

TEST(Assets, UnwritableFolderIsSkipped) {
  EXPECT_TRUE(DeployAssetsTo({{"adb", "x"}}, "/nonexistent/folder").has_value());
}

}  // namespace
}  // namespace kestrel::assets

#include "cli/start.h"
#include "log/logger.h"

namespace kestrel::cli {
namespace {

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
      get-state) if [ $n -eq 2 ]; then echo 'error: device unauthorized' >&2; exit 1; fi; echo device;;
    esac)");
  adb::ADB a = fake.Handle();
  int sleeps = 0;
  WaitForDevice(a, "X", [&] { ++sleeps; });
  EXPECT_EQ(sleeps, 2);
  EXPECT_EQ(a.Serial, "X");
  for (const auto& call : fake.Calls()) {
    if (call[0] == "-s") {
      EXPECT_EQ(call[1], "X");
    }
    EXPECT_NE(call.back(), "Y");
  }
}

// Captures what the process-wide logger prints while it lives.
class ConsoleCapture {
 public:
  ConsoleCapture() {
    log::Get().SetConsole([this](std::string_view s) { text += s; }, false);
  }
  ~ConsoleCapture() { log::Get().SetConsole(nullptr, false); }
  std::string text;
};

// adb exits 0 when `connect` fails: the answer decides. A failed connect
// leaves the serial in force as it was, so a single attached phone is taken;
// a confirmed one puts the serial adb names in force.
TEST(Connect, ReadsTheAnswerOfAdb) {
  struct Case {
    std::string address, requested, answer;
    std::string want_serial;
    std::string want_line;
  };
  const Case cases[] = {
      {"127.0.0.1", "", "connected to 127.0.0.1:5555", "127.0.0.1:5555",
       "ADB connect output: connected to 127.0.0.1:5555"},
      {"phone.lab:5555", "", "already connected to phone.lab:5555", "phone.lab:5555",
       "ADB connect output: already connected to phone.lab:5555"},
      {"127.0.0.1:5555", "X", "connected to 127.0.0.1:5555", "X", "ADB connect output: "},
      {"10.9.9.9:5555", "", "failed to connect to '10.9.9.9:5555': Connection refused", "",
       "Failed to connect to 10.9.9.9:5555: failed to connect to '10.9.9.9:5555': Connection "
       "refused"},
      {"10.9.9.9", "X", "unable to connect to 10.9.9.9:5555: Connection timed out", "X",
       "Failed to connect to 10.9.9.9: unable to connect to 10.9.9.9:5555: Connection timed out"},
      {"10.9.9.9", "", "", "", "Failed to connect to 10.9.9.9: adb gave no answer"},
  };
  for (const auto& c : cases) {
    testing::FakeAdb fake;
    fake.Scenario("printf '%s\\n' \"" + c.answer + "\"");
    adb::ADB a = fake.Handle();
    ConsoleCapture console;
    EXPECT_EQ(Connect(a, c.address, c.requested), c.want_serial) << c.answer;
    EXPECT_THAT(console.text, ::testing::HasSubstr(c.want_line)) << c.answer;
    EXPECT_EQ(fake.Calls(), (std::vector<std::vector<std::string>>{{"connect", c.address}}));
  }
}

// The whole start: a refused connect while another phone is attached takes
// that phone at once; "-c 127.0.0.1" selects 127.0.0.1:5555; "-s" in other
// letter case reaches adb spelled as the device list spells it.
TEST(Connect, ThenTheWaitLoopFindsTheDevice) {
  struct Case {
    std::string address, requested, answer, devices;
    std::string want_serial;
  };
  const Case cases[] = {
      {"10.9.9.9:5555", "", "failed to connect to '10.9.9.9:5555': Connection refused",
       "emulator-5554", ""},
      {"127.0.0.1", "", "connected to 127.0.0.1:5555", "127.0.0.1:5555", "127.0.0.1:5555"},
      {"localhost:35005", "LOCALHOST:35005", "connected to localhost:35005", "localhost:35005",
       "localhost:35005"},
  };
  for (const auto& c : cases) {
    testing::FakeAdb fake;
    // get-state answers only for a serial that adb knows exactly.
    fake.Scenario(R"(case "$key" in
      connect*) echo ")" +
                  c.answer + R"(";;
      devices) printf 'List of devices attached
)" + c.devices + R"(	device
';;
      get-state)
        if [ "$1" = "-s" ] && [ "$2" != ")" +
                  c.devices + R"(" ]; then
          echo "error: device '$2' not found" >&2; exit 1
        fi
        echo device;;
    esac)");
    adb::ADB a = fake.Handle();
    std::string serial = Connect(a, c.address, c.requested);
    struct GiveUp {};
    int sleeps = 0;
    try {
      WaitForDevice(a, serial, [&] {
        if (++sleeps > 2) throw GiveUp{};
      });
    } catch (const GiveUp&) {
      ADD_FAILURE() << "still waiting after " << c.address;
      continue;
    }
    EXPECT_EQ(sleeps, 0) << c.address;
    EXPECT_EQ(a.Serial, c.want_serial) << c.address;
    auto calls = fake.Calls();
    ASSERT_FALSE(calls.empty());
    using V = std::vector<std::string>;
    V want_state = c.want_serial.empty() ? V{"get-state"} : V{"-s", c.want_serial, "get-state"};
    EXPECT_EQ(calls.back(), want_state);
  }
}

}  // namespace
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
