// The check of APK copies on their way into the archive: the same verdict
// from the bytes held in memory and from those sealed past the memory cap,
// a damaged copy refused, and only apks/ outputs held at all.
#include "modules/apk_check.h"

#include <gtest/gtest.h>

#include "acquisition/sealed_spool.h"
#include "support/fake_device.h"
#include "support/scratch.h"

namespace kestrel::modules {
namespace {

Status WriteInPieces(acquisition::Output& out, const std::string& data, size_t piece) {
  for (size_t at = 0; at < data.size(); at += piece) {
    if (auto s = out.Write(std::string_view(data).substr(at, piece)); !s) return s;
  }
  return out.Close();
}

TEST(CertificateTap, SameVerdictInMemoryAndPastTheCap) {
  const std::string apk = testing::ReadFile(PROFILE_APK);
  std::string damaged = apk;
  damaged[damaged.size() / 3] ^= 0x40;
  struct Case {
    uint64_t cap;
    std::string bytes;
    bool verified;
  };
  const Case cases[] = {{uint64_t{1} << 30, apk, true},
                        {1000, apk, true},
                        {uint64_t{1} << 30, damaged, false},
                        {1000, damaged, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "cap " << c.cap << " verified " << c.verified);
    testing::MemoryStore archive;
    CertificateTap tap(archive, c.cap);
    auto out = tap.Create("apks/org.example.apk");
    ASSERT_TRUE(out);
    ASSERT_TRUE(WriteInPieces(**out, c.bytes, 4093));
    EXPECT_EQ(archive.outputs["apks/org.example.apk"], c.bytes) << "every byte passed on";
    const apk::CertificateResult* v = tap.Verdict("apks/org.example.apk");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->verified, c.verified) << (v->error ? v->error->message() : "");
    if (c.verified) {
      ASSERT_TRUE(v->certificate);
      EXPECT_EQ(v->certificate->sha256.size(), 64u);
    }
  }
  // Other outputs pass untouched and get no verdict.
  testing::MemoryStore archive;
  CertificateTap tap(archive, 1000);
  ASSERT_TRUE(tap.SaveString("packages.json", "[]"));
  EXPECT_EQ(tap.Verdict("packages.json"), nullptr);
  EXPECT_EQ(archive.outputs["packages.json"], "[]");
}

// The sealed scratch file gives back exactly what was written, read in
// order or at any offset, and holds none of it in plaintext.
TEST(SealedSpool, ReadsBackAtAnyOffset) {
  std::string data;
  for (int i = 0; i < 5000; ++i) data += static_cast<char>((i * 7919) % 251);
  auto spool = acquisition::SealedSpool::Create();
  ASSERT_TRUE(spool);
  ASSERT_TRUE((*spool)->Write(data.substr(0, 1234)));
  ASSERT_TRUE((*spool)->Write(data.substr(1234)));
  StringWriter replayed;
  ASSERT_TRUE((*spool)->Replay(replayed));
  EXPECT_EQ(replayed.str(), data);
  for (auto [offset, n] : {std::pair<size_t, size_t>{0, 5000},
                           {63, 2},
                           {64, 64},
                           {4999, 1},
                           {1000, 3000},
                           {5000, 0}}) {
    std::string got(n, '\0');
    ASSERT_TRUE((*spool)->ReadAt(offset, got.data(), n)) << offset;
    EXPECT_EQ(got, data.substr(offset, n)) << offset;
  }
  char c;
  EXPECT_FALSE((*spool)->ReadAt(5000, &c, 1));
}

}  // namespace
}  // namespace kestrel::modules
