#include "archive/encrypted_zip_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "crypto/key_text.h"
#include "log/logger.h"
#include "test_data.h"
#include "util/strings.h"
#include "zip_check.h"

namespace kestrel::archive {
namespace {

using testing::Expect;
using testing::ExpectedEntry;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

constexpr const char* kUuid = "0b3b2c8e-5d7a-4c1f-9e0a-2f6d8c4b1a73";

class EncryptedZipWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    identity_ = testing::MakeIdentity(keys_);
    ASSERT_FALSE(identity_.recipient.empty()) << "age-keygen is missing";
    log::Get().SetColor(false);
    log::Get().SetConsole([this](std::string_view line) { console_ += line; }, false);
  }
  void TearDown() override { log::Get().SetConsole(nullptr, false); }

  std::string OutputPath() const { return dir_ / (std::string(kUuid) + ".zip.age"); }
  bool OutputExists() const { return std::filesystem::exists(OutputPath()); }

  // Decrypts the output with the reference age into a.zip and checks it with
  // zipfile and unzip; returns zipfile's complaint, empty when all is well.
  std::string CheckArchive(const std::vector<ExpectedEntry>& entries, int64_t from = 0,
                           int64_t to = 0) {
    if (testing::AgeDecrypt(identity_, OutputPath(), dir_ / "a.zip") != 0) return "age -d failed";
    if (!testing::ArchiveToolsAccept(dir_ / "a.zip")) return "unzip -t or 7z t failed";
    return testing::CheckWithPython(dir_, dir_ / "a.zip", entries, from, to);
  }

  TempDir keys_;  // the identity lives apart from the archive's folder
  TempDir dir_;
  testing::AgeIdentity identity_;
  std::string console_;
};

// Fails after handing out `fail_after` bytes.
class BrokenReader : public Reader {
 public:
  BrokenReader(std::string data, size_t fail_after) : data_(std::move(data)), left_(fail_after) {}
  Result<size_t> Read(char* buf, size_t size) override {
    if (left_ == 0) return Fail("device went away");
    const size_t n = std::min({size, left_, data_.size() - pos_});
    data_.copy(buf, n, pos_);
    pos_ += n;
    left_ -= n;
    return n;
  }

 private:
  std::string data_;
  size_t left_;
  size_t pos_ = 0;
};

TEST_F(EncryptedZipWriterTest, ArchiveDecryptsToTheEntriesWritten) {
  WriteFile(dir_ / "key.txt", identity_.recipient + "\n");
  const std::string big = testing::PhoneLikeData(6 * 1024 * 1024 + 3, 11);
  const std::string local = testing::RandomBytes(300000, 12);
  WriteFile(keys_ / "local.bin", local);
  const std::vector<uint8_t> bytes = {0, 1, 2, 255};
  const std::string streamed = testing::RandomBytes(1000000, 13);

  const int64_t from = std::time(nullptr);
  auto w = NewEncryptedZipWriter(kUuid, dir_.path());
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ((*w)->GetOutputPath(), OutputPath());
  EXPECT_FALSE((*w)->IsClosed());

  auto entry = (*w)->CreateFile("getprop.txt");
  ASSERT_TRUE(entry);
  ASSERT_TRUE((*entry)->Write("[ro.product.model]: [Pixel]\n"));
  entry = (*w)->CreateFile("apks/big.bin");
  ASSERT_TRUE(entry);
  for (size_t i = 0; i < big.size(); i += 100003) {
    ASSERT_TRUE((*entry)->Write(std::string_view(big).substr(i, 100003)));
  }
  ASSERT_TRUE((*w)->CreateFileFromString("empty.txt", ""));
  ASSERT_TRUE((*w)->CreateFileFromBytes("bytes.bin", bytes));
  ASSERT_TRUE((*w)->CreateFileFromPath("logs/local.bin", keys_ / "local.bin"));
  StringReader reader(streamed);
  ASSERT_TRUE((*w)->CreateFileFromReader("a/./b", &reader));
  ASSERT_TRUE((*w)->Close());
  const int64_t to = std::time(nullptr);
  EXPECT_TRUE((*w)->IsClosed());

  struct stat st {};
  ASSERT_EQ(::stat(OutputPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(CheckArchive({Expect("getprop.txt", "[ro.product.model]: [Pixel]\n"),
                          Expect("apks/big.bin", big), Expect("empty.txt", ""),
                          Expect("bytes.bin", std::string("\0\1\2\xff", 4)),
                          Expect("logs/local.bin", local), Expect("a/./b", streamed)},
                         from, to),
            "");
  EXPECT_EQ(console_,
            "Found age public key, using encrypted streaming mode.\n"
            "Started encrypted streaming to " +
                OutputPath() +
                "\n"
                "Encrypted archive created successfully at " +
                OutputPath() + "\n");
}

TEST_F(EncryptedZipWriterTest, KeyFileCases) {
  const std::string key = identity_.recipient;
  std::string bad_checksum = key;
  bad_checksum.back() = bad_checksum.back() == 'q' ? 'p' : 'q';
  std::string mixed = key;
  const size_t letter = mixed.find_first_of("acdefghjklmnpqrstuvwxyz", 4);
  mixed[letter] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[letter])));
  const std::string secret = ReadFile(identity_.identity_path);
  const std::string secret_line = secret.substr(secret.find("AGE-SECRET-KEY-"));

  struct Case {
    const char* what;
    std::string content;
    bool accepted;
  };
  const Case cases[] = {
      {"trailing newline", key + "\n", true},
      {"blanks and line ends around", " \t" + key + " \r\n\n", true},
      {"two keys", key + "\n" + key + "\n", false},
      {"a comment", "# public key\n" + key + "\n", false},
      {"the private key", secret_line, false},
      {"the whole identity file", secret, false},
      {"bad checksum", bad_checksum, false},
      {"mixed case", mixed, false},
      {"empty", "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir_ / "key.txt", c.content);
    console_.clear();
    auto w = NewEncryptedZipWriter(kUuid, dir_.path());
    // Streaming mode is claimed only for a key that is usable.
    EXPECT_EQ(console_.substr(0, console_.find('\n') + 1),
              c.accepted ? "Found age public key, using encrypted streaming mode.\n" : "");
    if (c.accepted) {
      ASSERT_TRUE(w) << w.error().message();
      ASSERT_TRUE((*w)->CreateFileFromString("a.txt", c.what));
      ASSERT_TRUE((*w)->Close());
      EXPECT_EQ(CheckArchive({Expect("a.txt", c.what)}), "");
      std::filesystem::remove(OutputPath());
      continue;
    }
    ASSERT_FALSE(w);
    EXPECT_FALSE(OutputExists());
    // Nothing of the file reaches a message, a private key least of all.
    EXPECT_EQ(w.error().message().rfind("failed to parse public key: " + (dir_ / "key.txt") + " " +
                                            crypto::DescribeKeyText(c.content),
                                        0),
              0u)
        << w.error().message();
    const std::string trimmed(TrimSpace(c.content));
    if (trimmed.size() > 12) {
      EXPECT_EQ(w.error().message().find(trimmed.substr(trimmed.size() - 12, 10)),
                std::string::npos);
    }
    EXPECT_FALSE(OutputExists());
  }
}

TEST_F(EncryptedZipWriterTest, MissingOrUnreadableKeyFile) {
  auto w = NewEncryptedZipWriter(kUuid, dir_.path());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "key.txt not found, encrypted streaming not available");
  EXPECT_EQ(console_, "");
  EXPECT_FALSE(OutputExists());

  std::filesystem::create_directory(dir_ / "key.txt");
  w = NewEncryptedZipWriter(kUuid, dir_.path());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "failed to read public key: " + (dir_ / "key.txt") +
                                     " is a folder, not a regular file");
  EXPECT_EQ(console_, "");
  EXPECT_FALSE(OutputExists());
}

TEST_F(EncryptedZipWriterTest, AnExistingOutputFileIsAnErrorAndStaysUntouched) {
  WriteFile(dir_ / "key.txt", identity_.recipient);
  WriteFile(OutputPath(), "an earlier archive");
  auto w = NewEncryptedZipWriter(kUuid, dir_.path());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(),
            "failed to create output file: open " + OutputPath() + ": file exists");
  EXPECT_EQ(ReadFile(OutputPath()), "an earlier archive");
}

TEST_F(EncryptedZipWriterTest, ClosedWriterRefusesEntriesAndClosesOnce) {
  WriteFile(dir_ / "key.txt", identity_.recipient);
  auto w = NewEncryptedZipWriter(kUuid, dir_.path());
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->CreateFileFromString("a.txt", "a"));
  ASSERT_TRUE((*w)->Close());
  const std::string size_after_close = std::to_string(std::filesystem::file_size(OutputPath()));
  console_.clear();

  EXPECT_TRUE((*w)->Close());
  EXPECT_EQ(console_, "");
  auto entry = (*w)->CreateFile("b.txt");
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().message(), "encrypted zip writer is closed");
  auto s = (*w)->CreateFileFromString("b.txt", "b");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed to create file in zip: encrypted zip writer is closed");
  EXPECT_EQ(std::to_string(std::filesystem::file_size(OutputPath())), size_after_close);
  EXPECT_EQ(CheckArchive({Expect("a.txt", "a")}), "");
}

TEST_F(EncryptedZipWriterTest, AFailedEntryLeavesTheArchiveUsable) {
  WriteFile(dir_ / "key.txt", identity_.recipient);
  auto w = NewEncryptedZipWriter(kUuid, dir_.path());
  ASSERT_TRUE(w);

  auto bad_name = (*w)->CreateFile("../escape");
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().message(), R"(unsafe zip entry name: "../escape")");
  auto s = (*w)->CreateFileFromString("/abs", "x");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), R"(failed to create file in zip: unsafe zip entry name: "/abs")");

  s = (*w)->CreateFileFromReader("nil.txt", nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "source reader cannot be nil");

  const std::string missing = dir_ / "no-such-file";
  s = (*w)->CreateFileFromPath("missing.txt", missing);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed to open source file " + Quote(missing) + ": open " +
                                     missing + ": no such file or directory");

  const std::string data = testing::RandomBytes(700000, 21);
  BrokenReader broken(data, 300000);
  s = (*w)->CreateFileFromReader("partial.bin", &broken);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed to copy data to zip file: device went away");

  ASSERT_TRUE((*w)->CreateFileFromString("after.txt", "still fine"));
  ASSERT_TRUE((*w)->Close());
  EXPECT_EQ(CheckArchive(
                {Expect("partial.bin", data.substr(0, 300000)), Expect("after.txt", "still fine")}),
            "");
}

TEST_F(EncryptedZipWriterTest, DroppingAnOpenWriterStillFinishesTheArchive) {
  WriteFile(dir_ / "key.txt", identity_.recipient);
  {
    auto w = NewEncryptedZipWriter(kUuid, dir_.path());
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->CreateFileFromString("a.txt", "kept"));
  }
  EXPECT_EQ(CheckArchive({Expect("a.txt", "kept")}), "");
}

TEST_F(EncryptedZipWriterTest, KeyAndArchiveLieBesideTheExecutableNotInTheWorkingFolder) {
  // A copy of the helper program in dir_, run from another folder that holds
  // a key of its own.
  const std::string exe = dir_ / "writer";
  std::filesystem::copy_file(KESTREL_ARCHIVE_TEST_WRITER, exe);
  TempDir cwd;
  WriteFile(cwd / "key.txt", identity_.recipient);
  const std::string run = "cd '" + cwd.path() + "' && '" + exe + "' " + kUuid + " evidence";

  EXPECT_EQ(testing::Output(run), "key.txt not found, encrypted streaming not available\n");
  EXPECT_FALSE(OutputExists());

  WriteFile(dir_ / "key.txt", identity_.recipient + "\n");
  EXPECT_EQ(testing::Run(run + " >/dev/null"), 0);
  struct stat st {};
  ASSERT_EQ(::stat(OutputPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(cwd / (std::string(kUuid) + ".zip.age")));
  EXPECT_EQ(CheckArchive({Expect("entry.txt", "evidence")}), "");
}

}  // namespace
}  // namespace kestrel::archive
