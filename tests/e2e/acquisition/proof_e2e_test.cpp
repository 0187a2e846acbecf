// What vouches for the evidence, checked with the examiner's own tools:
// `sha256sum -c SHA256SUMS` on hostile names in both modes, the signature
// with `ssh-keygen -Y verify`, the journal a killed run leaves, the refusal
// of a folder that holds an acquisition, and the bytes each module stored.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "devsim_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace devsim_test;
using ::testing::HasSubstr;
using ::testing::Not;

// Answers for every question: no backup, no Intrusion Logs, no APKs.
const std::vector<std::string> kNoQuestions = {"-backup", "none",      "-intrusion-logs",
                                               "no",      "-download", "none"};

std::vector<std::string> With(std::vector<std::string> args) {
  args.insert(args.end(), kNoQuestions.begin(), kNoQuestions.end());
  return args;
}

// An OpenSSH Ed25519 key pair in `dir` (with `passphrase` when not empty)
// and the allowed-signers file that names it "examiner".
struct SshKey {
  SshKey(const TempDir& dir, const std::string& passphrase) {
    key = dir.path() + "/id_ed25519";
    RunCommand(
        {"ssh-keygen", "-q", "-t", "ed25519", "-N", passphrase, "-C", "examiner", "-f", key});
    std::string pub = ReadFile(key + ".pub");
    allowed = dir.path() + "/allowed_signers";
    WriteFile(allowed, "examiner " + pub);
  }
  // ssh-keygen -Y verify of `file` against `sig`: its exit status and answer.
  Result Verify(const std::string& file, const std::string& sig) const {
    return RunCommand(
        {"ssh-keygen", "-Y", "verify", "-f", allowed, "-I", "examiner", "-n", "file", "-s", sig},
        "", 60, {}, ReadFile(file));
  }
  std::string key, allowed;
};

// The line "  Custody digest (SHA-256 of NAME): HEX" of a run's output.
std::string CustodyDigest(const std::string& out, const std::string& name) {
  std::string prefix = "Custody digest (SHA-256 of " + name + "): ";
  auto at = out.find(prefix);
  if (at == std::string::npos) return "";
  return out.substr(at + prefix.size(), 64);
}

// Processes whose command line names `needle` (an agent left behind).
bool NoProcessNames(const std::string& needle) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string cmdline = ReadFile(e.path().string() + "/cmdline");
    if (cmdline.find(needle) != std::string::npos) return false;
  }
  return true;
}

// Folder mode: SHA256SUMS covers every file the run made, hostile names
// included, and nothing else; sha256sum checks it; the custody digest is its
// SHA-256; the journal is gone; each module's bytes are its own files'.
TEST(Proof, FolderSha256sumsChecksWithSha256sum) {
  Devsim phone({"--set", "files.hostile=1"});
  ASSERT_TRUE(phone.ok());
  KestrelRun kestrel;
  TempDir work;
  fs::create_directories(work.path() + "/case");
  WriteFile(work.path() + "/case/notes.txt", "the examiner's own notes");
  auto r = kestrel(phone, With({"-m", "temp", "-o", "case"}), work.path());
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string acq = work.path() + "/case";
  auto check = RunCommand({"sha256sum", "-c", "--strict", "SHA256SUMS"}, acq);
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  std::string sums = ReadFile(acq + "/SHA256SUMS");
  EXPECT_THAT(sums, HasSubstr("  tmp/lines%0Atwo.txt\n"));
  EXPECT_THAT(sums, HasSubstr("  hashes.csv\n"));
  EXPECT_THAT(sums, HasSubstr("  run.json\n"));
  EXPECT_THAT(sums, HasSubstr("  command.log\n"));
  EXPECT_THAT(sums, HasSubstr("  acquisition.json\n"));
  EXPECT_THAT(sums, Not(HasSubstr("notes.txt")));
  EXPECT_THAT(sums, Not(HasSubstr("SHA256SUMS")));
  // Every file in the folder but SHA256SUMS and the examiner's is listed.
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(acq)) files += e.is_regular_file();
  EXPECT_EQ(Lines(sums).size(), files - 2);
  EXPECT_EQ(CustodyDigest(r.out, "SHA256SUMS"), Sha256Sum(acq + "/SHA256SUMS"));
  EXPECT_FALSE(fs::exists(acq + "/SHA256SUMS.journal"));
  EXPECT_EQ(fs::status(acq + "/SHA256SUMS").permissions(), fs::perms::owner_read);

  auto only = kestrel(phone, With({"-m", "getprop", "-o", "getprop"}), work.path());
  ASSERT_EQ(only.status, 0) << only.out;
  auto run = nlohmann::json::parse(ReadFile(work.path() + "/getprop/run.json"));
  for (const auto& m : run["modules"]) {
    if (m["name"] != "getprop") continue;
    EXPECT_EQ(m["bytes"].get<uint64_t>(), fs::file_size(work.path() + "/getprop/getprop.txt"));
  }
}

// Streaming mode: SHA256SUMS is the archive's last entry, after hashes.csv,
// and checks the unpacked archive; the custody digest is the archive's.
TEST(Proof, ArchiveSha256sumsIsTheLastEntry) {
  Devsim phone({"--set", "files.hostile=1"});
  ASSERT_TRUE(phone.ok());
  KeyedExe keyed(KESTREL_EXE);
  ASSERT_FALSE(keyed.pub.empty()) << "age-keygen is missing";
  keyed.WriteKey();
  KestrelRun kestrel(keyed.exe);
  TempDir work;
  auto r = kestrel(phone, With({"-m", "temp"}), work.path());
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string zip = keyed.keys.path() + "/out.zip";
  ASSERT_EQ(keyed.Decrypt(zip), 0);
  auto names = Lines(RunCommand({"unzip", "-Z1", zip}).out);
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "hashes.csv");
  EXPECT_EQ(names.back(), "SHA256SUMS");
  const std::string x = keyed.keys.path() + "/x";
  ASSERT_EQ(RunCommand({"unzip", "-q", zip, "-d", x}).status, 0);
  auto check = RunCommand({"sha256sum", "-c", "--strict", "SHA256SUMS"}, x);
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(Lines(ReadFile(x + "/SHA256SUMS")).size(), names.size() - 1);
  std::string archive = keyed.Archive();
  EXPECT_EQ(CustodyDigest(r.out, fs::path(archive).filename().string()), Sha256Sum(archive));
}

// A signed folder run: SHA256SUMS.sig verifies with ssh-keygen alone, and a
// changed SHA256SUMS does not; no agent outlives the run.
TEST(Proof, SignedFolderVerifiesWithSshKeygen) {
  Devsim phone;
  ASSERT_TRUE(phone.ok());
  TempDir keys;
  SshKey key(keys, "");
  KestrelRun kestrel;
  TempDir work;
  auto r = kestrel(phone, With({"-m", "getprop", "-o", "case", "-sign", key.key}), work.path());
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string acq = work.path() + "/case";
  auto verified = key.Verify(acq + "/SHA256SUMS", acq + "/SHA256SUMS.sig");
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_THAT(ReadFile(acq + "/SHA256SUMS"), Not(HasSubstr("SHA256SUMS.sig")));
  EXPECT_EQ(RunCommand({"sha256sum", "-c", "SHA256SUMS"}, acq).status, 0);
  TempDir copy;
  WriteFile(copy.path() + "/SHA256SUMS", ReadFile(acq + "/SHA256SUMS") + "\n");
  EXPECT_NE(key.Verify(copy.path() + "/SHA256SUMS", acq + "/SHA256SUMS.sig").status, 0);
  EXPECT_THAT(r.out, Not(HasSubstr("PRIVATE KEY")));
  // The log names the public half, never the private key.
  std::string log = ReadFile(acq + "/command.log");
  EXPECT_THAT(log, HasSubstr("SHA256SUMS will be signed with the key ssh-ed25519 "));
  EXPECT_THAT(log, Not(HasSubstr("PRIVATE KEY")));
  EXPECT_TRUE(WaitFor([&] { return NoProcessNames(kestrel.TmpDir() + "/kestrel-sign-"); }, 15));
  const auto left = Names(kestrel.TmpDir());
  EXPECT_TRUE(std::none_of(left.begin(), left.end(), [](const std::string& n) {
    return n.starts_with("kestrel-sign-");
  }));
}

// A streaming run with a passphrase-protected key (given through
// SSH_ASKPASS at the start): the entry SHA256SUMS.sig follows SHA256SUMS
// and verifies; the archive's own signature beside it verifies too.
TEST(Proof, SignedArchiveWithAPassphraseVerifiesWithSshKeygen) {
  Devsim phone;
  ASSERT_TRUE(phone.ok());
  TempDir keys;
  SshKey key(keys, "correct horse");
  const std::string askpass = keys.path() + "/askpass";
  WriteFile(askpass, "#!/bin/sh\necho 'correct horse'\n");
  fs::permissions(askpass, fs::perms::owner_all);
  KeyedExe keyed(KESTREL_EXE);
  keyed.WriteKey();
  KestrelRun kestrel(keyed.exe);
  TempDir work;
  auto env = kestrel.Env();
  env.insert(env.end(), {"SSH_ASKPASS=" + askpass, "SSH_ASKPASS_REQUIRE=force"});
  auto r = RunCommand(kestrel.Argv(phone, With({"-m", "getprop", "-sign", key.key})), work.path(),
                      240, env);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("correct horse")));
  const std::string zip = keyed.keys.path() + "/out.zip";
  ASSERT_EQ(keyed.Decrypt(zip), 0);
  auto names = Lines(RunCommand({"unzip", "-Z1", zip}).out);
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "SHA256SUMS");
  EXPECT_EQ(names.back(), "SHA256SUMS.sig");
  const std::string x = keyed.keys.path() + "/x";
  ASSERT_EQ(RunCommand({"unzip", "-q", zip, "-d", x}).status, 0);
  auto inner = key.Verify(x + "/SHA256SUMS", x + "/SHA256SUMS.sig");
  EXPECT_EQ(inner.status, 0) << inner.out << inner.err;
  EXPECT_EQ(RunCommand({"sha256sum", "-c", "SHA256SUMS"}, x).status, 0);
  const std::string archive = keyed.Archive();
  auto outer = key.Verify(archive, archive + ".sig");
  EXPECT_EQ(outer.status, 0) << outer.out << outer.err;
  EXPECT_TRUE(WaitFor([&] { return NoProcessNames(kestrel.TmpDir() + "/kestrel-sign-"); }, 15));
}

// A signed folder that secure storage packs at the end (the key appeared
// during the run): the archive carries the folder's SHA256SUMS.sig, and
// the archive file gets its own signature beside it.
TEST(Proof, SignedFolderPackedAtTheEndIsSignedTwice) {
  Devsim phone({"--set", "fault.delay=100"});
  ASSERT_TRUE(phone.ok());
  TempDir keys;
  SshKey key(keys, "");
  KeyedExe exe(KESTREL_EXE);
  KestrelRun kestrel(exe.exe);
  const std::string folder = exe.dir.path() + "/case";
  Result r;
  std::thread run([&] {
    r = kestrel(phone, With({"-m", "getprop", "-o", "case", "-sign", key.key}), exe.dir.path());
  });
  bool logging = WaitFor([&] { return fs::exists(folder + "/command.log"); });
  if (logging) exe.WriteKey();
  run.join();
  ASSERT_TRUE(logging);
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_THAT(r.out, HasSubstr("Acquisition successfully encrypted"));
  const std::string archive = exe.Archive();
  auto outer = key.Verify(archive, archive + ".sig");
  EXPECT_EQ(outer.status, 0) << outer.out << outer.err;
  EXPECT_THAT(r.out, HasSubstr("  Signature: " + archive + ".sig\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("  Signature: case/SHA256SUMS.sig")));
  const std::string zip = exe.keys.path() + "/out.zip";
  ASSERT_EQ(exe.Decrypt(zip), 0);
  const std::string x = exe.keys.path() + "/x";
  ASSERT_EQ(RunCommand({"unzip", "-q", zip, "-d", x}).status, 0);
  auto inner = key.Verify(x + "/SHA256SUMS", x + "/SHA256SUMS.sig");
  EXPECT_EQ(inner.status, 0) << inner.out << inner.err;
  EXPECT_EQ(RunCommand({"sha256sum", "-c", "--strict", "SHA256SUMS"}, x).status, 0);
  auto names = Lines(RunCommand({"unzip", "-Z1", zip}).out);
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
            (std::vector<std::string>{"SHA256SUMS", "SHA256SUMS.sig"}));
}

// A key that cannot be used ends the run at the start: exit 1, a clear
// message, no folder, no command on the phone.
TEST(Proof, AnUnusableSigningKeyStopsTheRunBeforeThePhone) {
  TempDir work;
  const std::string services = work.path() + "/services";
  Devsim phone({"--services", services});
  ASSERT_TRUE(phone.ok());
  TempDir keys;
  WriteFile(keys.path() + "/not-a-key", "hello\n");
  const std::string rsa = keys.path() + "/id_rsa";
  RunCommand({"ssh-keygen", "-q", "-t", "rsa", "-b", "1024", "-N", "", "-f", rsa});
  KestrelRun kestrel;
  for (const std::string& bad : {keys.path() + "/missing", keys.path() + "/not-a-key", rsa}) {
    SCOPED_TRACE(bad);
    auto r = kestrel(phone, With({"-m", "getprop", "-o", "case", "-sign", bad}), work.path());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_THAT(r.out, HasSubstr("FATAL: Impossible to use the signing key: "));
    EXPECT_FALSE(fs::exists(work.path() + "/case"));
    if (bad == rsa) {
      EXPECT_THAT(r.out, HasSubstr("is not an Ed25519 key (ssh-rsa)"));
    }
  }
  EXPECT_EQ(ReadFile(services), "") << "nothing reached the phone";
}

// SIGKILL in the middle of a folder run: the journal names what was
// finished, and sha256sum accepts every line of it.
TEST(Proof, AKilledRunLeavesAJournalSha256sumAccepts) {
  Devsim phone({"--set", "fault.hang='dumpsys'"});
  ASSERT_TRUE(phone.ok());
  KestrelRun kestrel;
  TempDir work;
  kestrel.pid_file = work.path() + "/pid";
  const std::string journal = work.path() + "/case/SHA256SUMS.journal";
  Result r;
  std::thread run([&] { r = kestrel(phone, With({"-o", "case"}), work.path()); });
  bool finished_getprop =
      WaitFor([&] { return ReadFile(journal).find("  getprop.txt\n") != std::string::npos; });
  std::string pid = ReadFile(kestrel.pid_file);
  if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  run.join();
  ASSERT_TRUE(finished_getprop);
  EXPECT_EQ(r.status, 128 + SIGKILL);
  EXPECT_FALSE(fs::exists(work.path() + "/case/SHA256SUMS"));
  auto check =
      RunCommand({"sha256sum", "-c", "--strict", "SHA256SUMS.journal"}, work.path() + "/case");
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_THAT(check.out, HasSubstr("getprop.txt: OK"));
  EXPECT_THAT(ReadFile(journal), Not(HasSubstr("command.log"))) << "unfinished, not listed";

  // The killed run's folder is refused as an output.
  auto again = kestrel(phone, With({"-m", "getprop", "-o", "case"}), work.path());
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.out, HasSubstr("the folder case already holds an acquisition "
                                   "(SHA256SUMS.journal is there); choose another folder with -o"));
}

// A folder that holds an acquisition is refused before anything touches the
// phone, whatever record file shows it; the examiner's own files are fine.
TEST(Proof, AFolderThatHoldsAnAcquisitionIsRefused) {
  TempDir work;
  const std::string services = work.path() + "/services";
  Devsim phone({"--services", services});
  ASSERT_TRUE(phone.ok());
  KestrelRun kestrel;
  for (std::string name : {"acquisition.json", "hashes.csv", "run.json", "SHA256SUMS",
                                  "hashes.0065b4bd-dbe8-41ef-b2aa-b2dbeb7bb3c5.csv"}) {
    SCOPED_TRACE(name);
    const std::string folder = work.path() + "/held";
    fs::remove_all(folder);
    fs::create_directories(folder);
    WriteFile(folder + "/" + name, "x");
    auto r = kestrel(phone, With({"-m", "getprop", "-o", "held"}), work.path());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_THAT(r.out, HasSubstr("FATAL: Impossible to initialise the acquisition: the folder held "
                                 "already holds an acquisition (" +
                                 name + " is there); choose another folder with -o"));
    EXPECT_EQ(Names(folder), std::vector<std::string>{name});
  }
  EXPECT_EQ(ReadFile(services), "") << "nothing reached the phone";

  fs::create_directories(work.path() + "/notes");
  WriteFile(work.path() + "/notes/notes.txt", "mine");
  auto r = kestrel(phone, With({"-m", "getprop", "-o", "notes"}), work.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(work.path() + "/notes/notes.txt"), "mine");
  EXPECT_EQ(RunCommand({"sha256sum", "-c", "SHA256SUMS"}, work.path() + "/notes").status, 0);
}

}  // namespace
