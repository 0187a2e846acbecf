// An entry of more than 4 GiB, written for real through the encrypted writer:
// its sizes need the ZIP64 forms, and so does the offset of the entry after
// it. The content is generated (mostly zeros with a counter in every MiB), so
// the encrypted archive stays a few MiB and the run takes about a minute.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "archive/encrypted_zip_writer.h"
#include "zip_check.h"

namespace kestrel::archive {
namespace {

TEST(LargeEntryTest, EntryOver4GiBIsReadBack) {
  testing::TempDir dir;
  testing::TempDir keys;
  const testing::AgeIdentity id = testing::MakeIdentity(keys);
  ASSERT_FALSE(id.recipient.empty());
  testing::WriteFile(dir / "key.txt", id.recipient);
  auto w = NewEncryptedZipWriter("large", dir.path());
  ASSERT_TRUE(w) << w.error().message();

  ASSERT_TRUE((*w)->CreateFileFromString("before.txt", "before"));
  auto entry = (*w)->CreateFile("large.bin");
  ASSERT_TRUE(entry);
  constexpr uint64_t kSize = (uint64_t{4} << 30) + (256 << 20) + 12345;
  constexpr size_t kMiB = 1 << 20;
  std::string block(kMiB, '\0');
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
  for (uint64_t done = 0, i = 0; done < kSize; ++i) {
    const std::string mark = "MiB " + std::to_string(i) + "\n";
    block.replace(0, mark.size(), mark);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kMiB, kSize - done));
    ASSERT_TRUE((*entry)->Write(std::string_view(block).substr(0, n)));
    EVP_DigestUpdate(sha, block.data(), n);
    done += n;
  }
  unsigned char md[32];
  EVP_DigestFinal_ex(sha, md, nullptr);
  EVP_MD_CTX_free(sha);
  ASSERT_TRUE((*w)->CreateFileFromString("after.txt", "after"));
  ASSERT_TRUE((*w)->Close());

  ASSERT_EQ(testing::AgeDecrypt(id, (*w)->GetOutputPath(), dir / "a.zip"), 0);
  EXPECT_TRUE(testing::UnzipTestPasses(dir / "a.zip"));
  EXPECT_EQ(
      testing::CheckWithPython(
          dir, dir / "a.zip",
          {testing::Expect("before.txt", "before"),
           {"large.bin", kSize, testing::Hex(std::string_view(reinterpret_cast<char*>(md), 32))},
           testing::Expect("after.txt", "after")}),
      "");
}

}  // namespace
}  // namespace kestrel::archive
