// How runs end when something goes wrong at the edges: a start that fails
// after the collector was pushed, a key that is valid but cannot be written
// for, a key that is not a key, secure storage that fails, and a second
// signal. Each must leave the phone as it was, say one story, and keep in
// the evidence what the run knows about it.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "devsim_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace devsim_test;
using ::testing::HasSubstr;
using ::testing::Not;

// True when something listens on the adb server port of `run`.
bool ServerListening(const KestrelRun& run) {
  int port = 0;
  for (const auto& e : run.Env()) {
    if (e.starts_with("ANDROID_ADB_SERVER_PORT=")) port = std::stoi(e.substr(24));
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return up;
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(Endings, AFailedStartLeavesThePhoneAsItWas) {
  Devsim phone;
  ASSERT_TRUE(phone.ok());
  KestrelRun kestrel;
  TempDir work;
  // The log cannot be opened: the start fails. The collector is pushed only
  // once the log is open (so that the log holds the change), so it is never
  // pushed here; the adb server goes either way.
  fs::create_directories(work.path() + "/case/command.log");
  auto r = kestrel(phone, {"-v", "-o", "case"}, work.path());
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Impossible to initialise the acquisition"));
  EXPECT_THAT(r.out, HasSubstr("failed to enable file logging"));
  EXPECT_THAT(r.out, Not(HasSubstr("Deploying collector binary")));
  ASSERT_FALSE(phone.DeviceRoot().empty());
  EXPECT_FALSE(fs::exists(phone.DeviceRoot() + "/data/local/tmp/collector"))
      << "the collector stays on the phone";
  EXPECT_FALSE(ServerListening(kestrel)) << "the adb server it started keeps running";
}

// A tmpfs of its own for the executable and the key, with no room left: the
// archive cannot be written although the key is valid.
TEST(Endings, AValidKeyNeverFallsBackToPlaintext) {
  Devsim phone;
  ASSERT_TRUE(phone.ok());
  KeyedExe exe(KESTREL_EXE);
  exe.WriteKey();
  KestrelRun kestrel;
  TempDir work;
  auto r = kestrel.InNamespace(
      phone,
      "d='" + exe.dir.path() +
          "'; mount -t tmpfs -o size=$(( $(stat -L -c %s \"$KESTREL\") / 1024 + 64 ))k tmpfs /mnt "
          "|| exit 99; cp \"$KESTREL\" /mnt/kestrel && cp \"$d/key.txt\" /mnt/ && "
          "{ head -c 100M /dev/zero > /mnt/fill 2>/dev/null; true; } && "
          "/mnt/kestrel $ARGS -m getprop -o case; rc=$?; ls /mnt > listing; exit $rc",
      work.path());
  if (r.status == 99) GTEST_SKIP() << "no tmpfs can be mounted here";
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Impossible to initialise the acquisition"));
  EXPECT_THAT(r.out, HasSubstr("no space left on device"));
  EXPECT_THAT(r.out, Not(HasSubstr("continues in normal mode")));
  EXPECT_FALSE(fs::exists(work.path() + "/case/getprop.txt")) << "plaintext evidence was written";
  EXPECT_THAT(ReadFile(work.path() + "/listing"), Not(HasSubstr(".zip.age")))
      << "a broken archive was left";
  EXPECT_FALSE(fs::exists(phone.DeviceRoot() + "/data/local/tmp/collector"));
}

TEST(Endings, AnUnusableKeyTellsOneStory) {
  Devsim phone;
  ASSERT_TRUE(phone.ok());
  KeyedExe exe(KESTREL_EXE);
  WriteFile(exe.dir.path() + "/key.txt", "not a key\n");
  KestrelRun kestrel(exe.exe);
  TempDir work;
  auto r = kestrel(phone, {"-m", "getprop", "-o", "case"}, work.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("WARNING: key.txt is unusable"));
  EXPECT_THAT(r.out, HasSubstr("unencrypted"));
  // Never a claim of secure storage, nor an error that contradicts the warning.
  EXPECT_THAT(r.out, Not(HasSubstr("You provided an age public key")));
  EXPECT_THAT(r.out, Not(HasSubstr("Something failed while encrypting")));
  EXPECT_THAT(r.out, Not(HasSubstr("ERROR")));
  // The folder says it was meant to be encrypted and why it is not.
  std::string note = ReadFile(work.path() + "/case/secure-storage.txt");
  EXPECT_THAT(note, HasSubstr("key.txt"));
  EXPECT_THAT(note, HasSubstr("unencrypted"));
}

TEST(Endings, AFailedSecureStorageIsRecordedInTheFolder) {
  Devsim phone({"--set", "fault.delay=200"});
  ASSERT_TRUE(phone.ok());
  KeyedExe exe(KESTREL_EXE);
  KestrelRun kestrel(exe.exe);
  TempDir work;
  Result r;
  // No key at the start (normal mode); one arrives during the run, and the
  // encrypted file's name is taken by a folder, so secure storage fails.
  std::thread run([&] { r = kestrel(phone, {"-m", "getprop"}, work.path()); });
  std::string uuid;
  bool logging = WaitFor([&] {
    for (const auto& name : Names(work.path())) {
      if (fs::exists(work.path() + "/" + name + "/command.log")) uuid = name;
    }
    return !uuid.empty();
  });
  if (logging) {
    exe.WriteKey();
    fs::create_directories(exe.dir.path() + "/" + uuid + ".zip.age");
  }
  run.join();
  ASSERT_TRUE(logging) << r.out;
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Something failed while encrypting the acquisition"));
  EXPECT_THAT(r.out, HasSubstr("The data is unencrypted!"));
  std::string folder = work.path() + "/" + uuid;
  std::string note = ReadFile(folder + "/secure-storage.txt");
  EXPECT_THAT(note, HasSubstr("unable to create encrypted file"));
  EXPECT_THAT(note, HasSubstr("unencrypted"));
  // The note is covered by the hash list, and the list still verifies.
  std::string csv = ReadFile(folder + "/hashes.csv");
  EXPECT_THAT(csv, HasSubstr(uuid + "/secure-storage.txt," +
                             Sha256Sum(folder + "/secure-storage.txt") + "\n"));
  for (const auto& line : Lines(csv)) {
    auto comma = line.rfind(',');
    EXPECT_EQ(line.substr(comma + 1), Sha256Sum(work.path() + "/" + line.substr(0, comma))) << line;
  }
}

// Decrypts the archive beside `exe` into `zip`; true when it opens and tests
// whole.
bool OpensWhole(const KeyedExe& exe, const std::string& zip) {
  return exe.Decrypt(zip) == 0 && RunCommand({"unzip", "-tq", zip}).status == 0;
}

// A second signal 0.3 s after the first, while the first still stops the
// hanging dumpsys: the run ends at once, and the archive keeps what was
// finished, readable, with the log that says so.
TEST(Endings, ASecondSignalKeepsWhatTheArchiveHolds) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    // Every device service answers a second late: the finishing steps that
    // reach the phone are still running when the second signal comes.
    Devsim phone({"--set", "fault.hang='dumpsys'", "--set", "fault.delay=1000"});
    ASSERT_TRUE(phone.ok());
    KeyedExe exe(KESTREL_EXE);
    exe.WriteKey();
    KestrelRun kestrel(exe.exe);
    TempDir work;
    kestrel.pid_file = work.path() + "/pid";
    Result r;
    std::thread run([&] {
      r = kestrel(phone,
                  {"-o", "case", "-backup", "none", "-intrusion-logs", "no", "-download", "none"},
                  work.path());
    });
    bool hung = WaitUntilHung(kestrel.pid_file);
    auto begun = std::chrono::steady_clock::now();
    if (hung) {
      int pid = std::stoi(ReadFile(kestrel.pid_file));
      ::kill(pid, sig);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ::kill(pid, sig);
    }
    run.join();
    ASSERT_TRUE(hung) << r.out;
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10)) << "not at once";
    EXPECT_EQ(r.status, 128 + sig) << r.out;
    EXPECT_THAT(r.out, HasSubstr("second signal"));
    EXPECT_THAT(r.out, HasSubstr(exe.Archive()));
    std::string zip = exe.keys.path() + "/out.zip";
    ASSERT_TRUE(OpensWhole(exe, zip)) << r.out;
    auto names = Lines(RunCommand({"unzip", "-Z1", zip}).out);
    EXPECT_TRUE(Contains(names, "getprop.txt"));
    EXPECT_TRUE(Contains(names, "command.log"));
    EXPECT_THAT(RunCommand({"unzip", "-p", zip, "command.log"}).out, HasSubstr("second signal"));
    EXPECT_THAT(RunCommand({"unzip", "-p", zip, "getprop.txt"}).out,
                HasSubstr("[ro.product.cpu.abi]"));
  }
}

// The same in a folder: the record, the log and the hash list are written,
// and the list verifies.
TEST(Endings, ASecondSignalKeepsTheFolderWhole) {
  Devsim phone({"--set", "fault.hang='dumpsys'", "--set", "fault.delay=1000"});
  ASSERT_TRUE(phone.ok());
  KestrelRun kestrel;
  TempDir work;
  kestrel.pid_file = work.path() + "/pid";
  Result r;
  std::thread run([&] {
    r = kestrel(phone,
                {"-o", "case", "-backup", "none", "-intrusion-logs", "no", "-download", "none"},
                work.path());
  });
  bool hung = WaitUntilHung(kestrel.pid_file);
  if (hung) {
    int pid = std::stoi(ReadFile(kestrel.pid_file));
    ::kill(pid, SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(pid, SIGINT);
  }
  run.join();
  ASSERT_TRUE(hung) << r.out;
  EXPECT_EQ(r.status, 130) << r.out;
  EXPECT_THAT(r.out, HasSubstr("second signal (SIGINT) ended the run at once"));
  std::string folder = work.path() + "/case";
  EXPECT_THAT(ReadFile(folder + "/command.log"), HasSubstr("second signal"));
  std::string csv = ReadFile(folder + "/hashes.csv");
  EXPECT_THAT(csv, HasSubstr("case/run.json,"));
  EXPECT_THAT(csv, HasSubstr("case/getprop.txt,"));
  for (const auto& line : Lines(csv)) {
    auto comma = line.rfind(',');
    EXPECT_EQ(line.substr(comma + 1), Sha256Sum(work.path() + "/" + line.substr(0, comma))) << line;
  }
}

// Two signals as soon as the archive exists: the run is still starting. It
// says what it leaves, and the archive it leaves opens.
TEST(Endings, SignalsAtTheStartOfStreamingModeAreNeverSilent) {
  Devsim phone({"--set", "fault.delay=100"});
  ASSERT_TRUE(phone.ok());
  KeyedExe exe(KESTREL_EXE);
  exe.WriteKey();
  KestrelRun kestrel(exe.exe);
  TempDir work;
  kestrel.pid_file = work.path() + "/pid";
  Result r;
  std::thread run([&] { r = kestrel(phone, {"-o", "case", "-backup", "none"}, work.path()); });
  bool created = WaitFor([&] { return !exe.Archive().empty(); });
  if (created) {
    int pid = std::stoi(ReadFile(kestrel.pid_file));
    ::kill(pid, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::kill(pid, SIGTERM);
  }
  run.join();
  ASSERT_TRUE(created) << r.out;
  EXPECT_EQ(r.status, 143) << r.out;
  EXPECT_THAT(r.out, HasSubstr("SIGTERM"));
  EXPECT_THAT(r.out, HasSubstr(exe.Archive()));
  std::string zip = exe.keys.path() + "/out.zip";
  EXPECT_TRUE(OpensWhole(exe, zip)) << r.out;
}

}  // namespace
