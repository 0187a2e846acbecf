// The run's lifecycle on the workstation: what a run may remove, reused
// folders, links and pipes in the folder, unusable keys, failed writes, and
// interrupts of device commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "acquisition/acquisition.h"
#include "acquisition/secure.h"
#include "acquisition/store.h"
#include "adb/runner.h"
#include "crypto/key_text.h"
#include "log/logger.h"
#include "platform/signals.h"
#include "support/fake_adb.h"
#include "support/fake_device.h"
#include "support/signal_on_output.h"
#include "test_support.h"
#include "util/strings.h"

namespace kestrel::acquisition {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadFile;
using testing::WriteFile;

// Fixed, so that the tests can name the archive in advance: <uuid>.zip.age and its .sha256.
constexpr char kUuid[] = "0b5e3c1a-7d2f-4e6a-8b9c-1d2e3f4a5b6c";

// Permission bits of the path itself: lstat does not follow a link, and the mask drops the file
// type. The struct starts zeroed, so a path that cannot be read gives 0.
mode_t Mode(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Console lines of the process-wide logger while alive.
class ConsoleCapture {
 public:
  // The logger keeps a callback that points at this object, so the object must stay in place while
  // it lives, and two captures must not overlap: the end of one removes the console of the other.
  ConsoleCapture() {
    log::Get().SetConsole([this](std::string_view s) { text.append(s); }, false);
  }
  // Unhooks the callback before text is destroyed; a later log line would otherwise write into a
  // dead string.
  ~ConsoleCapture() { log::Get().SetConsole(nullptr, false); }
  std::string text;
};

// Takes the path column of hashes.csv. The line is cut at its last comma because a path may hold
// commas itself: "/a,b.txt,12ab" gives "/a,b.txt".
std::vector<std::string> HashedPaths(const std::string& csv) {
  std::vector<std::string> paths;
  std::istringstream in(csv);
  std::string line;
  while (std::getline(in, line)) paths.push_back(line.substr(0, line.rfind(',')));
  return paths;
}

TEST(SecureStorage, RemovesOnlyWhatTheRunMadeInTheExecutablesFolder) {
  // -o names the executable's own folder, which holds the executable, the
  // key and the examiner's notes.
  testing::TempDir keys;
  // The identity lives in a folder of its own, so the listing of the executable's folder below
  // shows nothing of the key pair but key.txt.
  auto id = testing::MakeIdentity(keys);
  ASSERT_FALSE(id.recipient.empty()) << "age-keygen is missing";
  testing::TempDir exe_dir;
  WriteFile(exe_dir / "kestrel", "the executable");
  ::chmod((exe_dir / "kestrel").c_str(), 0755);
  WriteFile(exe_dir / "notes.txt", "examiner's notes");
  WriteFile(exe_dir / "key.txt", id.recipient + "\n");

  Acquisition acq;
  acq.UUID = kUuid;
  acq.StoragePath = exe_dir.path();
  acq.store = NewFolderStore(acq.StoragePath);
  ASSERT_TRUE(acq.store->MakeFolder("logs").has_value());
  ASSERT_TRUE(acq.store->SaveString("getprop.txt", "[ro.x]: [y]").has_value());
  ASSERT_TRUE(acq.store->SaveString("logs/a.log", "log").has_value());
  // The order matters: acquisition.json must exist before the files are hashed, since the list
  // below expects it. hashes.csv does not list itself.
  ASSERT_TRUE(StoreInfo(acq).has_value());
  ASSERT_TRUE(HashFiles(acq).has_value());
  // The hash list names the run's files only; the executable keeps its mode.
  EXPECT_EQ(HashedPaths(ReadFile(exe_dir / "hashes.csv")),
            (std::vector<std::string>{exe_dir / "acquisition.json", exe_dir / "getprop.txt",
                                      exe_dir / "logs/a.log"}));
  EXPECT_EQ(Mode(exe_dir / "kestrel"), 0755u);
  // Hashing makes the run's files read-only (0400 in the link test below). The owner's write bit
  // still being set shows that the notes were not touched.
  EXPECT_EQ(Mode(exe_dir / "notes.txt") & 0200, 0200u);

  // The folder searched for key.txt is also the output folder here, so packing and removal work
  // right beside files that belong to someone else.
  auto s = StoreSecurelyIn(acq, exe_dir.path());
  ASSERT_TRUE(s.has_value()) << s.error().message();
  std::string age = exe_dir / (std::string(kUuid) + ".zip.age");
  std::vector<std::string> left;
  // A directory iterator gives no fixed order, hence the sort before comparing.
  for (const auto& e : fs::directory_iterator(exe_dir.path())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  // The run's files, its logs folder and the plain .zip are gone; what was there before the run is
  // still there.
  EXPECT_EQ(left, (std::vector<std::string>{std::string(kUuid) + ".zip.age",
                                            std::string(kUuid) + ".zip.age.sha256", "kestrel",
                                            "key.txt", "notes.txt"}));
  EXPECT_EQ(Mode(exe_dir / "kestrel"), 0755u);
  EXPECT_EQ(ReadFile(exe_dir / "notes.txt"), "examiner's notes");

  // The archive holds the run's files; it never packs itself.
  std::string zip = keys / "out.zip";
  // Decrypting with the private half proves that the archive was made for this recipient, and
  // gives a zip whose names can be listed.
  ASSERT_EQ(testing::AgeDecrypt(id, age, zip), 0);
  std::string names = testing::Output("unzip -Z1 '" + zip + "'");
  EXPECT_THAT(names, HasSubstr("getprop.txt\n"));
  EXPECT_THAT(names, HasSubstr("logs/a.log\n"));
  EXPECT_THAT(names, HasSubstr("acquisition.json\n"));
  EXPECT_THAT(names, HasSubstr("hashes.csv\n"));
  // The archive is made inside the folder it packs, so it could easily pick up its own file or the
  // examiner's.
  EXPECT_THAT(names, Not(HasSubstr(".zip")));
  EXPECT_THAT(names, Not(HasSubstr("kestrel")));
  EXPECT_THAT(names, Not(HasSubstr("notes.txt")));
}

TEST(SecureStorage, UnusableKeysFailBeforeAnyArchiveAndNeverShowAPrivateKey) {
  testing::TempDir keys;
  auto id = testing::MakeIdentity(keys);
  ASSERT_FALSE(id.recipient.empty());
  std::string identity = ReadFile(id.identity_path);
  // Cuts from the key's prefix to the end of the identity file, then strips the newlines, which
  // leaves the bare private key without the comment lines age-keygen writes above it.
  std::string secret = identity.substr(identity.find("AGE-SECRET-KEY-1"));
  while (!secret.empty() && secret.back() == '\n') secret.pop_back();

  // One unusable key.txt and a part of the error it must give.
  struct Case {
    const char* what;
    std::string text;  // written to key.txt; "<dir>" makes it a folder
    std::string error;
  };
  // The private key is recognised in a full identity file, alone, and in lower case. Two valid
  // public keys are refused as well, since the file has to hold exactly one.
  const Case cases[] = {
      {"identity file", identity, "holds an age identity (private key)"},
      {"bare private key", secret, "holds an age identity (private key)"},
      {"lower-case private key", "age-secret-key-1abc", "holds an age identity (private key)"},
      {"empty", "", "key.txt is empty, not an age public key"},
      {"two keys", id.recipient + "\n" + id.recipient, "failed to parse public key"},
      {"a folder", "<dir>", "key.txt is a folder, not a regular file"},
  };
  for (const auto& c : cases) {
    // Fresh folders for each case, with the key's folder apart from the acquisition's, so that a
    // leftover of one case cannot decide the next.
    testing::TempDir exe_dir, folder;
    if (c.text == "<dir>") {
      fs::create_directory(exe_dir / "key.txt");
    } else {
      WriteFile(exe_dir / "key.txt", c.text);
    }
    WriteFile(folder / "getprop.txt", "x");
    Acquisition acq;
    acq.UUID = kUuid;
    acq.StoragePath = folder.path();
    acq.store = NewFolderStore(acq.StoragePath);
    ConsoleCapture console;
    auto s = StoreSecurelyIn(acq, exe_dir.path());
    ASSERT_FALSE(s.has_value()) << c.what;
    EXPECT_THAT(s.error().message(), HasSubstr(c.error)) << c.what;
    // The prefix AGE-SECRET-KEY-1 is 16 characters long and may be named in a message; the 20
    // characters after it belong to the secret and must not appear.
    EXPECT_THAT(s.error().message(), Not(HasSubstr(secret.substr(16, 20)))) << c.what;
    // The key is checked before packing starts, so a refusal leaves no plain archive behind and
    // the collected files stay where they were.
    EXPECT_FALSE(fs::exists(exe_dir / (std::string(kUuid) + ".zip"))) << c.what;
    EXPECT_TRUE(fs::exists(folder / "getprop.txt")) << c.what;
  }
}

// Starts acquisitions with NewIn against a fake phone that answers the two commands set up here.
class StartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_.On("shell getprop ro.product.cpu.abi", testing::FakeDevice::Ok("arm64-v8a"))
        .On("shell env", testing::FakeDevice::Ok("TMPDIR=/data/local/tmp"));
    adb_ = device_.Handle();
  }
  testing::FakeDevice device_;
  adb::ADB adb_;
  testing::TempDir dir_;
};

TEST_F(StartTest, AnUnusableKeyIsAWarningAndTheRunGoesOnUnencrypted) {
  testing::TempDir keys;
  auto id = testing::MakeIdentity(keys);
  ASSERT_FALSE(id.recipient.empty());
  std::string identity = ReadFile(id.identity_path);
  // Forty characters: the 16 of the prefix and 24 of the key itself, enough to notice a leak even
  // if a message were to cut the key short.
  std::string secret = identity.substr(identity.find("AGE-SECRET-KEY-1"), 40);
  WriteFile(dir_ / "key.txt", identity);
  ConsoleCapture console;
  // The last argument is where key.txt is looked for; the acquisition itself goes to the "case"
  // folder.
  auto acq = NewIn(adb_, dir_ / "case", dir_.path());
  ASSERT_TRUE(acq.has_value()) << acq.error().message();
  log::Info("after start");
  (*acq)->closeLog();
  EXPECT_FALSE((*acq)->Streaming());
  EXPECT_THAT(
      console.text,
      HasSubstr("WARNING: key.txt is unusable (failed to parse public key: " + (dir_ / "key.txt") +
                " holds an age identity (private key), not an age public key (age1...)); "
                "the acquisition continues in normal mode, unencrypted\n"));
  EXPECT_THAT(console.text, Not(HasSubstr("using encrypted streaming mode")));
  EXPECT_THAT(console.text, Not(HasSubstr(secret)));
  // Read once the log is closed, so that the whole of it is in the file.
  std::string log = ReadFile(dir_ / "case/command.log");
  // WARNING stands twice because the file log puts its level tag before a message that already
  // begins with the word; the console shows the message alone.
  EXPECT_THAT(log, HasSubstr("[WARNING] WARNING: key.txt is unusable ("));
  EXPECT_THAT(log, Not(HasSubstr(secret)));
}

// A valid key is a request for encryption: when its archive cannot be
// created the start fails with the cause, and nothing goes to the folder.
TEST_F(StartTest, AValidKeyWhoseArchiveCannotBeCreatedEndsTheStart) {
  testing::TempDir keys;
  auto id = testing::MakeIdentity(keys);
  ASSERT_FALSE(id.recipient.empty());
  WriteFile(dir_ / "key.txt", id.recipient);
  ConsoleCapture console;
  // KeyLocation names the key file and the folder for the archive separately. The key is good and
  // the second folder does not exist, so the start fails at creating the archive and not at
  // reading the key.
  auto acq =
      NewIn(adb_, dir_ / "case", crypto::KeyLocation{dir_ / "key.txt", dir_ / "no-such-folder"});
  ASSERT_FALSE(acq.has_value());
  EXPECT_THAT(acq.error().message(),
              HasSubstr("failed to create the encrypted archive (the key is valid, so the run "
                        "does not go on without it): failed to create output file: "));
  EXPECT_THAT(acq.error().message(), HasSubstr("no such file or directory"));
  EXPECT_THAT(console.text, Not(HasSubstr("normal mode")));
  // The start made this folder itself and must take it away again when it fails; the text after <<
  // is shown if it does not.
  EXPECT_FALSE(fs::exists(dir_ / "case")) << "the empty folder it made stays";
}

// A second run into the same folder, as someone who is not root: refused,
// with the folder left as the first run made it.
TEST_F(StartTest, ReusedFolderAsNonRoot) {
  std::string out = dir_ / "case";
  ::chmod(dir_.path().c_str(), 0777);
  // Runs in the child process of EXPECT_EXIT, where a failed gtest check would not reach the
  // parent. Each step therefore leaves with its own exit code, 1 to 7, which tells the failing
  // step; 0 means that all held.
  auto both = [&] {
    // "no-key" does not exist, so the run is in normal mode and its results go to the folder as
    // plain files.
    auto first = NewIn(adb_, out, dir_ / "no-key");
    if (!first) _exit(1);
    log::Info("run first");
    if (!(*first)->store->SaveString("getprop.txt", "first") || !StoreInfo(**first)) _exit(2);
    // The log is closed before hashing, because a line written later would no longer match its
    // hash. The checksums come last and cover what the earlier steps wrote.
    CloseLog(**first);
    if (!HashFiles(**first) || !(*first)->store->WriteChecksums()) _exit(3);
    std::vector<std::string> before;
    for (const auto& e : fs::directory_iterator(out)) before.push_back(e.path().filename());
    std::sort(before.begin(), before.end());
    if (before != std::vector<std::string>{"SHA256SUMS", "acquisition.json", "command.log",
                                           "device_state_start.txt", "getprop.txt",
                                           "hashes.csv"}) {
      _exit(4);
    }
    auto second = NewIn(adb_, out, dir_ / "no-key");
    if (second) _exit(5);
    // SHA256SUMS, written at the end of the first run, is what marks the folder as taken.
    if (second.error().message().find("already holds an acquisition (SHA256SUMS is there)") ==
        std::string::npos) {
      _exit(6);
    }
    std::vector<std::string> after;
    for (const auto& e : fs::directory_iterator(out)) after.push_back(e.path().filename());
    std::sort(after.begin(), after.end());
    // Both the list of names and a file's content must be unchanged: the refusal has to come
    // before the second start creates, renames or rewrites a file.
    if (after != before || ReadFile(out + "/getprop.txt") != "first") _exit(7);
    _exit(0);
  };
  // Root passes permission checks, which would hide a refusal that depends on them, so the child
  // drops to an unprivileged user. The group goes first: once the user is no longer root, setgid
  // would fail. The parent keeps its rights.
  if (::geteuid() == 0) {
    EXPECT_EXIT(
        {
          if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(9);
          both();
        },
        ::testing::ExitedWithCode(0), "");
  } else {
    EXPECT_EXIT(both(), ::testing::ExitedWithCode(0), "");
  }
}

// Covers a storage path that is a symbolic link to the real folder.
TEST(HashFiles, AnOutputFolderGivenAsALink) {
  // Its files are hashed, the folder itself keeps its mode.
  testing::TempDir dir;
  std::string real = dir / "real";
  fs::create_directory(real);
  ::chmod(real.c_str(), 0755);
  fs::create_symlink(real, dir / "via-link");
  Acquisition acq;
  acq.StoragePath = dir / "via-link";
  acq.store = NewFolderStore(acq.StoragePath);
  ASSERT_TRUE(acq.store->SaveString("b.txt", "b").has_value());
  ASSERT_TRUE(HashFiles(acq).has_value());
  EXPECT_EQ(Mode(real), 0755u);
  // Result files become readable by their owner alone once hashed, while the folder reached
  // through the link stays 0755.
  EXPECT_EQ(Mode(real + "/b.txt"), 0400u);
  // The list keeps the path as the user gave it, through the link, and does not resolve it to the
  // real folder.
  EXPECT_EQ(HashedPaths(ReadFile(real + "/hashes.csv")),
            (std::vector<std::string>{acq.StoragePath + "/b.txt"}));
}

TEST(FolderStore, ALinkInPlaceOfAResultIsReplacedNotWrittenThrough) {
  testing::TempDir dir;
  WriteFile(dir / "outside.txt", "keep");
  fs::create_directory(dir / "acq");
  fs::create_symlink(dir / "outside.txt", dir / "acq/getprop.txt");
  // The tag names what is set aside: an entry already in the place of a result is renamed to
  // <name>.before-<tag>.
  auto store = NewFolderStore(dir / "acq", "tag");
  ASSERT_TRUE(store->SaveString("getprop.txt", "new").has_value());
  EXPECT_EQ(ReadFile(dir / "outside.txt"), "keep");
  EXPECT_EQ(ReadFile(dir / "acq/getprop.txt"), "new");
  // The link itself was moved, not followed, so it still points at outside.txt and that file keeps
  // its content.
  EXPECT_TRUE(fs::is_symlink(dir / "acq/getprop.txt.before-tag"));
  // A child's output is recorded when reserved and hashed once settled; one
  // that never appeared leaves nothing in the ledger.
  auto pulled = store->LocalPath("pulled.bin");
  // LocalPath reserves a name for a file that another process will write. The store does not see
  // those bytes, so the hash has to wait for Settle.
  ASSERT_TRUE(pulled.has_value());
  WriteFile(*pulled, "abc");
  // Reserved but never written, as when a pull fails; Settle must drop it.
  ASSERT_TRUE(store->LocalPath("never.bin").has_value());
  store->Settle();
  std::vector<std::string> names;
  for (const auto* e : store->ledger().InWalkOrder()) names.push_back(e->name);
  EXPECT_EQ(names, (std::vector<std::string>{"getprop.txt", "pulled.bin"}));
  // The published SHA-256 of "abc", so the hash was taken from the content written after the
  // reservation.
  EXPECT_EQ(store->ledger().Find("pulled.bin")->sha256,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Logger, AFailedWriteOfTheLogFileIsSaidOnce) {
  ConsoleCapture console;
  // /dev/full can be opened, but a write to it fails with ENOSPC, which acts as a full disk
  // without filling one.
  auto closer = log::EnableFileLog(log::Level::kDebug, "/dev/full");
  ASSERT_TRUE(closer.has_value());
  log::Info("one");
  log::Info("two");
  (*closer)();
  const std::string line =
      "ERROR: failed to write the log file: write /dev/full: no space left on device\n";
  ASSERT_THAT(console.text, HasSubstr(line));
  // The first and the last match are at the same place, so the line appears once although two
  // messages failed to be written.
  EXPECT_EQ(console.text.find(line), console.text.rfind(line));
}

// Wrapping must keep the errno of the inner error, as the decision rests on it. A full disk and an
// I/O error count as storage failures; a missing file, or an error with no errno, does not.
TEST(StorageFailure, SeesThroughWrapping) {
  Error full = Error::FromErrno("write x", ENOSPC);
  EXPECT_TRUE(IsStorageFailure(Error::Wrap("failed to write content to file x: ...", full)));
  EXPECT_TRUE(IsStorageFailure(Error::FromErrno("write x", EIO)));
  EXPECT_FALSE(IsStorageFailure(Error::FromErrno("open x", ENOENT)));
  EXPECT_FALSE(IsStorageFailure(Error("exit status 1")));
}

// Device commands through the real runner and the stand-in adb.
class DeviceCommandWatch : public ::testing::Test {
 protected:
  // Interrupt state belongs to the whole process. TearDown clears it, or a SIGINT raised in one
  // test would make the commands of the next one refuse to start.
  void SetUp() override { platform::InstallInterruptHandlers(); }
  void TearDown() override { platform::ResetInterruptsForTest(); }
  adb::ADB Handle() {
    adb::ADB a = fake_.Handle();
    // The fake's handle is kept, but its commands go through the real ProcessRunner, so that
    // processes, pipes and time limits are the true ones.
    a.runner = &runner_;
    return a;
  }
  testing::FakeAdb fake_;
  adb::ProcessRunner runner_;
};

TEST_F(DeviceCommandWatch, AQuietCommandIsNoticedOnceNamingTheModule) {
  // Three seconds of silence against a limit of one: a notice repeated at each interval would show
  // up more than once.
  fake_.Scenario("sleep 3; echo done");
  runner_.SetIdleNotice(std::chrono::milliseconds(1000));
  runner_.SetActivity("dumpsys");
  adb::ADB a = Handle();
  ConsoleCapture console;
  auto out = a.Shell({"dumpsys"});
  ASSERT_TRUE(out.status.has_value()) << out.status.error().message();
  EXPECT_EQ(out.text, "done");
  // The text takes its "1 second" from the 1000 ms set above, and the module's name from
  // SetActivity.
  const std::string notice =
      "The device has sent nothing for 1 second (module dumpsys). Press Ctrl+C to finish the "
      "acquisition with what has been collected. Without data for 10 minutes it is stopped and "
      "the acquisition goes on.\n";
  ASSERT_THAT(console.text, HasSubstr(notice));
  EXPECT_EQ(console.text.find(notice), console.text.rfind(notice));
}

// Passes the output on to `out` and notes when its first bytes came.
class FirstBytesTime : public Writer {
 public:
  // Holds a reference only, so the writer behind it must outlive this object.
  explicit FirstBytesTime(Writer& out) : out_(out) {}
  Status Write(std::string_view data) override {
    // The time is noted before the data goes on, because the writer behind may raise the signal
    // inside its Write. Empty writes do not count as output.
    if (!data.empty() && !first_) first_ = std::chrono::steady_clock::now();
    return out_.Write(data);
  }
  std::optional<std::chrono::steady_clock::time_point> first() const { return first_; }

 private:
  Writer& out_;
  std::optional<std::chrono::steady_clock::time_point> first_;
};

TEST_F(DeviceCommandWatch, AnInterruptStopsTheCommandAndKeepsWhatArrived) {
  // The interrupt comes with the first bytes that reach the sink, once the
  // runner has read them from the pipe, however long the stand-in takes to
  // start on a busy machine. The line is longer than the end of the output
  // that the runner holds back (it might be the trailer), so that some of it
  // reaches the sink at once.
  const std::string line = "partial " + std::string(200, '0') + "\n";
  // Prints the same 209 bytes as `line`: "partial ", 200 zeros and a newline. The sleep keeps the
  // command alive, so that only the interrupt can end it early.
  fake_.Scenario("printf 'partial %0200d\\n' 0; sleep 30");
  adb::ADB a = Handle();
  // Sends SIGINT to this process when output reaches it, and keeps the text for the comparison
  // below.
  testing::SignalOnOutput interrupting(SIGINT);
  FirstBytesTime sink(interrupting);
  auto s = a.ShellTo({"dumpsys"}, &sink);
  // Taken right after the return and compared with the first bytes, so a slow start of the command
  // does not count against the ten seconds.
  const auto returned = std::chrono::steady_clock::now();
  ASSERT_TRUE(sink.first().has_value());
  // The command ends at the interrupt, not after its 30 seconds.
  EXPECT_LT(returned - *sink.first(), std::chrono::seconds(10));
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().message(),
              HasSubstr("interrupted (Ctrl+C): the device command was stopped after"));
  EXPECT_TRUE(adb::IsIncomplete(s.error()));
  // The end that the runner held back is delivered too once the command is stopped, so the partial
  // output is whole up to the interrupt.
  EXPECT_EQ(interrupting.str(), line);
  EXPECT_EQ(platform::PendingInterrupt(), SIGINT);

  // Nothing new starts until the run is finishing; then commands run again.
  auto refused = a.Shell({"getprop"});
  EXPECT_FALSE(refused.status.has_value());
  // Finishing lifts the refusal although the interrupt is still pending, so the closing steps can
  // talk to the device again.
  platform::BeginFinishing();
  fake_.Scenario("echo ok");
  EXPECT_TRUE(a.Shell({"getprop"}).status.has_value());
}

TEST(Interrupts, ASecondSignalEndsTheProgramAtOnce) {
  // Runs in a child, since the signal ends the process. The first signal is only recorded. The
  // second ends the program even though finishing has begun, with 128 + 2 = 130, and _exit(0) is
  // not reached.
  EXPECT_EXIT(
      {
        platform::InstallInterruptHandlers();
        ::raise(SIGTERM);
        if (platform::PendingInterrupt() != SIGTERM) _exit(3);
        platform::BeginFinishing();
        ::raise(SIGINT);
        _exit(0);
      },
      ::testing::ExitedWithCode(128 + SIGINT), "");
}

// The second signal says what it leaves and removes the partial encrypted
// file; at the final prompt a signal ends the run at once with its status.
TEST(Interrupts, TheSecondSignalCleansUpAndTheFinalPromptEndsAtOnce) {
  testing::TempDir dir;
  std::string partial = dir / "x.zip.age";
  WriteFile(partial, "partial");
  // The note and the path are registered after the first signal and used by the second. The child
  // removes the file on the shared disk, so the parent can check it afterwards.
  EXPECT_EXIT(
      {
        platform::InstallInterruptHandlers();
        ::raise(SIGTERM);
        platform::SetAbortNote("kestrel: stopped during secure storage\n", partial);
        ::raise(SIGTERM);
        _exit(0);
      },
      ::testing::ExitedWithCode(128 + SIGTERM), "");
  EXPECT_FALSE(fs::exists(partial));
  // From this call on the first signal is enough, and the status is the one handed over: 0 here.
  // Reaching _exit(7) would mean that the signal was only recorded.
  EXPECT_EXIT(
      {
        platform::InstallInterruptHandlers();
        platform::ExitOnSignal(0);
        ::raise(SIGINT);
        _exit(7);
      },
      ::testing::ExitedWithCode(0), "");
  // The status does not depend on the signal: SIGTERM gives the 130 that was set, not 128 + 15 =
  // 143.
  EXPECT_EXIT(
      {
        platform::InstallInterruptHandlers();
        platform::ExitOnSignal(130);
        ::raise(SIGTERM);
        _exit(7);
      },
      ::testing::ExitedWithCode(130), "");
}

TEST(Interrupts, ATakeoverCatchesCtrlCForItsWaitOnly) {
  // While the takeover lives, Ctrl+C shows up as a byte on its descriptor and does not become a
  // pending interrupt. Leaving the inner block gives signals back to the normal handler, which
  // records the next one as the first.
  EXPECT_EXIT(
      {
        platform::InstallInterruptHandlers();
        {
          platform::InterruptTakeover wait;
          ::raise(SIGINT);
          char b;
          if (!wait.Caught() || ::read(wait.fd(), &b, 1) != 1) _exit(2);
          if (platform::PendingInterrupt() != 0) _exit(3);
        }
        ::raise(SIGINT);
        _exit(platform::PendingInterrupt() == SIGINT ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrel::acquisition
