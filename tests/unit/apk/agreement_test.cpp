// Our verdict and certificate against apksigner's on every fixture APK.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <memory>

#include "apk/verify.h"
#include "fixtures.h"

namespace kestrel::apk {
namespace {

using testing::FixturePath;
using testing::ReadFile;

std::string HexDigest(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", out[i]);
    hex += b;
  }
  return hex;
}

TEST(ApkSignerAgreement, VerdictAndCertificateMatchApksigner) {
  auto cases = testing::ReadCases();
  ASSERT_GE(cases.size(), 20u) << "fixtures missing: run through ctest";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CertificateResult r = VerifyCertificate(FixturePath("apk/" + c.name + ".apk"));
    EXPECT_EQ(r.verified, c.verifies) << (r.error ? r.error->message() : "no error");
    EXPECT_EQ(r.error.has_value(), !c.verifies);
    if (c.key == "-") {
      EXPECT_FALSE(r.certificate);
      continue;
    }
    ASSERT_TRUE(r.certificate) << r.error->message();
    // The certificate the APK was meant to be described by...
    std::string der = ReadFile(FixturePath("keys/" + c.key + ".der"));
    EXPECT_EQ(r.certificate->sha256, HexDigest(EVP_sha256(), der));
    // ...and the one apksigner prints first.
    if (c.sha256 != "-") {
      EXPECT_EQ(r.certificate->sha256, c.sha256);
      EXPECT_EQ(r.certificate->sha1, c.sha1);
      EXPECT_EQ(r.certificate->md5, c.md5);
    }
  }
}

TEST(ApkSignerAgreement, ExplicitSdkRangeDecidesWhichSchemesCount) {
  // A v2-only APK whose manifest says 14: Android 7+ is satisfied, older
  // platforms would need a JAR signature.
  auto src = FileSource::Open(FixturePath("apk/v2-only-min14.apk"));
  ASSERT_TRUE(src);
  EXPECT_TRUE(VerifySignatures(**src, 24, kSdkMax));
  EXPECT_FALSE(VerifySignatures(**src, 23, kSdkMax));
  // A JAR signature with SHA-256 digests only is unusable before Android 4.3.
  auto sha256 = FileSource::Open(FixturePath("apk/v1-sha256-min14.apk"));
  ASSERT_TRUE(sha256);
  EXPECT_TRUE(VerifySignatures(**sha256, 18, kSdkMax));
  EXPECT_FALSE(VerifySignatures(**sha256, 17, kSdkMax));
  EXPECT_FALSE(VerifySignatures(**sha256, 30, 20));
}

TEST(ApkSignerAgreement, JarSignatureBlockChecksFollowTheSdkRange) {
  // The verdicts of `apksigner verify --min-sdk-version --max-sdk-version`
  // on the same files, except the last (see make_apks.sh).
  struct {
    const char* apk;
    int min_sdk, max_sdk;
    const char* error;  // nullptr: verifies
  } cases[] = {
      // The content type counts from Android 7.0 (24) on.
      {"jar-attrs", 24, kSdkMax, nullptr},
      {"jar-attrs-no-content-type", 21, 23, nullptr},
      {"jar-attrs-no-content-type", 21, 24, "no single content type"},
      {"jar-attrs-content-type-other", 21, 23, nullptr},
      {"jar-attrs-content-type-other", 24, kSdkMax, "content type is not data"},
      // A second message digest value is an error on every version.
      {"jar-attrs-two-digests", 21, 23, "no single message digest"},
      // MD5 with RSA serves every version, also those 5.0 left out of SHA-224.
      {"jar-md5-nosdk", 1, 8, nullptr},
      {"jar-md5-nosdk", 9, 20, nullptr},
      {"jar-md5-nosdk", 1, kSdkMax, nullptr},
      // A SignerInfo without its signature, after a good one.
      {"jar-attrs-broken-second", 24, kSdkMax, "malformed PKCS#7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.apk) + " " + std::to_string(c.min_sdk) + ".." +
                 std::to_string(c.max_sdk));
    auto src = FileSource::Open(FixturePath(std::string("apk/") + c.apk + ".apk"));
    ASSERT_TRUE(src);
    auto st = VerifySignatures(**src, c.min_sdk, c.max_sdk);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
    }
  }
}

TEST(ApkSignerAgreement, NegativeRsaModulusIsReadAsItsMagnitude) {
  // The certificate encodes the modulus without its leading zero byte; the
  // record describes that certificate, and its key is the signing key.
  std::string neg = ReadFile(FixturePath("keys/rsa2048neg.der"));
  std::string pos = ReadFile(FixturePath("keys/rsa2048.der"));
  ASSERT_LT(neg.size(), pos.size());
  for (const char* apk : {"jar-negative-modulus", "v12-negative-modulus"}) {
    SCOPED_TRACE(apk);
    CertificateResult r = VerifyCertificate(FixturePath(std::string("apk/") + apk + ".apk"));
    EXPECT_TRUE(r.verified) << (r.error ? r.error->message() : "");
    ASSERT_TRUE(r.certificate);
    EXPECT_EQ(r.certificate->sha256, HexDigest(EVP_sha256(), neg));
    EXPECT_EQ(r.certificate->subject,
              "C=DE, ST=Berlin, L=Berlin, O=Kestrel Fixtures, OU=Lab;Signing, CN=rsa2048");
  }
}

TEST(ApkSignerAgreement, V31SignersServeAndroid13AndLater) {
  // apksigner here predates v3.1; a broken v3.1 signature must fail from
  // Android 13 (API 33) on while the v3 signer still serves 28..32.
  auto src = FileSource::Open(FixturePath("apk/altered-signature-v31.apk"));
  ASSERT_TRUE(src);
  EXPECT_TRUE(VerifySignatures(**src, 28, 32));
  auto st = VerifySignatures(**src, 28, kSdkMax);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("v3.1"), std::string::npos) << st.error().message();
}

TEST(ApkCertTool, PrintsOneObjectPerFileAndFailsOnUnreadableFiles) {
  std::string cmd = std::string(APKCERT_EXE) + " " + FixturePath("apk/rotation-min14.apk") + " " +
                    FixturePath("apk/unsigned.apk") + " " + FixturePath("no-such.apk");
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  int status = pclose(pipe.release());
  EXPECT_EQ(WEXITSTATUS(status), 1);  // no-such.apk could not be read

  std::string der = ReadFile(FixturePath("keys/ec256.der"));
  std::string expected_first =
      "{\n    \"path\": \"" + FixturePath("apk/rotation-min14.apk") +
      "\",\n    \"verified\": true,\n    \"certificate\": {\n        \"Md5\": \"" +
      HexDigest(EVP_md5(), der) + "\",\n        \"Sha1\": \"" + HexDigest(EVP_sha1(), der) +
      "\",\n        \"Sha256\": \"" + HexDigest(EVP_sha256(), der) + "\",\n";
  EXPECT_EQ(out.substr(0, expected_first.size()), expected_first);
  EXPECT_NE(out.find("\"Subject\": \"O=Kestrel Fixtures, CN=ec256\""), std::string::npos);
  EXPECT_NE(out.find("\"certificate_error\": \"\",\n    \"trusted\": false\n}\n{"),
            std::string::npos);
  EXPECT_NE(out.find("\"certificate_error\": \"no certificate found\""), std::string::npos);
  EXPECT_NE(out.find("\"SerialNumber\": null"), std::string::npos);
  EXPECT_NE(out.find("no-such.apk: no such file or directory"), std::string::npos);
  EXPECT_EQ(out.back(), '\n');
}

}  // namespace
}  // namespace kestrel::apk
