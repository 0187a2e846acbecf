// The public key file: only a small regular file is read, and nothing of its
// content ever reaches a message.
#include "crypto/key_text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "crypto/bech32.h"
#include "test_support.h"

namespace kestrel::crypto {
namespace {

using testing::TempDir;
using testing::WriteFile;

// A made-up body in the shape of a private key: the markers are real, the
// bytes are not a key. Its middle must never appear in a message.
const std::string kSecretBody =
    "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
    "QyNTUxOQAAACDxZTcPSwSkEDlyGjh5yu8qy4QNkWXWqeV7TTbFOyyIUgAAAJhGEe3nRhHt\n";
const std::string kSecretMarker = "DlyGjh5yu8qy4QNkWXWq";

TEST(KeyText, DescribesWhatIsNotAPublicKeyWithoutShowingIt) {
  TempDir dir;
  auto id = testing::MakeIdentity(dir);
  ASSERT_FALSE(id.recipient.empty()) << "age-keygen is missing";
  std::string identity = testing::ReadFile(id.identity_path);
  std::string age_secret = identity.substr(identity.find("AGE-SECRET-KEY-1"), 74);
  std::string mistyped = id.recipient;
  mistyped[10] = mistyped[10] == 'q' ? 'p' : 'q';
  const std::string plugin_recipient =
      Bech32Encode("age1yubikey", std::vector<unsigned char>(33, 0x5a));

  struct Case {
    const char* what;
    std::string text;
    std::string kind;       // "" for a usable key
    std::string not_shown;  // a piece of the text no message may hold
  };
  const Case cases[] = {
      {"a public key", id.recipient, "", ""},
      {"surrounded by white space", "\t " + id.recipient + "\r\n\n", "", ""},
      {"an age identity file", identity, "holds an age identity (private key)",
       age_secret.substr(20, 30)},
      {"a bare identity, lower case", "age-secret-key-1qqqqqqqqqqqqqqqqqqqqqqqqqqq",
       "holds an age identity (private key)", "qqqqqqqqqqqq"},
      {"a plugin identity", "AGE-PLUGIN-YUBIKEY-1QQRRQQSS" + kSecretMarker.substr(0, 8) + "ZZZZ",
       "holds an age plugin identity (private key)", "QQRRQQSS"},
      {"an SSH private key",
       "-----BEGIN OPENSSH PRIVATE KEY-----\n" + kSecretBody +
           "-----END OPENSSH PRIVATE KEY-----\n",
       "holds an SSH private key", kSecretMarker},
      {"a PEM private key",
       "-----BEGIN PRIVATE KEY-----\n" + kSecretBody + "-----END PRIVATE KEY-----\n",
       "holds a private key (PEM)", kSecretMarker},
      {"an SSH public key", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIPFlNw9LBKQQ examiner@host",
       "holds an SSH public key", "AAAAC3NzaC1lZDI1NTE5"},
      {"a comment and a key", "# created: 2026-12-18\n" + id.recipient,
       "holds more than one word (a comment, a second key, ...)", "2026-12-18"},
      {"two keys", id.recipient + "\n" + id.recipient,
       "holds more than one word (a comment, a second key, ...)", id.recipient.substr(4, 20)},
      {"a mistyped key", mistyped,
       "holds a malformed age public key (its checksum does not match: a character was changed "
       "or mistyped)",
       mistyped.substr(4, 20)},
      {"a truncated key", id.recipient.substr(0, 40),
       "holds a malformed age public key (40 characters where 62 belong)",
       id.recipient.substr(4, 20)},
      {"a plugin recipient", plugin_recipient, "holds an age plugin recipient",
       plugin_recipient.substr(14, 12)},
      {"a word", "password123", "holds a word that is not an age public key", "password123"},
      {"binary data",
       std::string("\x7f"
                   "ELF\x02\x01\x01\0\0\0",
                   10),
       "holds binary data", "ELF"},
      {"empty", " \n\t", "is empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DescribeKeyText(c.text), c.kind);
    auto parsed = ParseKeyText(c.text, "/keys/key.txt");
    if (c.kind.empty()) {
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_EQ(parsed->key, ParseX25519Recipient(id.recipient)->key);
      continue;
    }
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), "failed to parse public key: /keys/key.txt " + c.kind +
                                            ", not an age public key (age1...)");
    if (!c.not_shown.empty()) {
      EXPECT_EQ(parsed.error().message().find(c.not_shown), std::string::npos);
    }
  }
}

TEST(KeyText, ReadsOnlyASmallRegularFile) {
  TempDir dir;
  auto id = testing::MakeIdentity(dir);
  ASSERT_FALSE(id.recipient.empty()) << "age-keygen is missing";
  const std::string key = dir / "key.txt";
  WriteFile(key, id.recipient + "\n");
  auto text = ReadKeyText(key);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, id.recipient + "\n");

  // Exactly the limit is read; one byte more is refused.
  const std::string limit = dir / "limit.txt";
  WriteFile(limit, std::string(kMaxKeyFileSize, ' '));
  ASSERT_TRUE(ReadKeyText(limit));
  const std::string large = dir / "large.txt";
  WriteFile(large, std::string(kMaxKeyFileSize + 1, 'A'));
  ASSERT_FALSE(ReadKeyText(large));
  EXPECT_EQ(ReadKeyText(large).error().message(),
            large + " is larger than 64 KiB, far too large for an age public key");
  // A sparse 50 MB file is not read to its end (and never echoed).
  const std::string huge = dir / "huge.txt";
  WriteFile(huge, "x");
  ASSERT_EQ(::truncate(huge.c_str(), 50 << 20), 0);

  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = dir / "zero";
  std::filesystem::create_symlink("/dev/zero", zero);
  std::filesystem::create_directory(dir / "folder");
  struct Case {
    std::string path, error;
  };
  const Case refused[] = {
      {huge, huge + " is larger than 64 KiB, far too large for an age public key"},
      {fifo, fifo + " is a FIFO, not a regular file"},
      {zero, zero + " is a character device, not a regular file"},
      {dir / "folder", (dir / "folder") + " is a folder, not a regular file"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    // A FIFO without a writer would block a reader for ever.
    auto result = std::async(std::launch::async, [&] { return ReadKeyText(c.path); });
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "blocked";
    auto r = result.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  auto missing = ReadKeyText(dir / "none.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
}

TEST(KeyText, WhereTheKeyAndTheArchiveLie) {
  EXPECT_EQ(KeyLocation::Beside("/opt/kestrel").key_path, "/opt/kestrel/key.txt");
  EXPECT_EQ(KeyLocation::Beside("/opt/kestrel").archive_folder, "/opt/kestrel");
  EXPECT_EQ(KeyLocation::Beside("").key_path, "key.txt");
  struct Case {
    std::string output, folder;
  };
  const Case cases[] = {
      {"", ""},  // a UUID folder in the working folder
      {"case", ""}, {"case/", ""}, {"/cases/2026/a", "/cases/2026"}, {"../cases/a", "../cases"},
      {".", ".."},  {"/a", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(ArchiveFolderFor(c.output), c.folder) << c.output;
}

}  // namespace
}  // namespace kestrel::crypto
