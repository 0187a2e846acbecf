// The certificate record: names, algorithms, times, serial numbers and the
// JSON form, on certificates made here with known contents.
#include "apk/certificate.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "apk/der_cache.h"

namespace kestrel::apk {
namespace {

struct CertParams {
  const char* key_type;  // "RSA", "EC", "ED448"
  const EVP_MD* md;      // nullptr for keys that sign without a separate digest
  bool pss = false;
  const char* serial = "1";  // decimal, may be negative
  const char* not_before = "20200102030405Z";
  const char* not_after = "20500102030405Z";
};

// Makes a new key on each call and hands ownership to the caller. 1024 bits keep RSA generation
// quick and still hold the largest case, SHA-512 with PKCS#1 padding: 64 + 19 + 11 = 94 of 128
// bytes.
std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> Key(const char* type) {
  EVP_PKEY* key = std::string_view(type) == "EC"    ? EVP_EC_gen("P-256")
                  : std::string_view(type) == "RSA" ? EVP_RSA_gen(1024)
                                                    : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  return {key, EVP_PKEY_free};
}

// A self-signed certificate in DER.
std::string MakeCert(const CertParams& params) {
  auto key = Key(params.key_type);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // X.509 versions count from zero, so 2 means v3.
  X509_set_version(cert.get(), 2);
  BIGNUM* bn = nullptr;
  // BN_dec2bn allocates the number because bn starts as null, and it accepts a leading minus sign.
  // BN_to_ASN1_INTEGER copies the value into the certificate, so bn can be freed here.
  BN_dec2bn(&bn, params.serial);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // This setter takes a four-digit year and picks the encoding by itself: UTCTime for 1950 to
  // 2049, GeneralizedTime otherwise.
  ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), params.not_before);
  ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), params.not_after);
  // The certificate owns this name, so it is edited in place and not freed. With position -1 and
  // set 0, each entry becomes a new component at the end, which keeps the order of the add calls.
  X509_NAME* name = X509_get_subject_name(cert.get());
  auto add = [&](const char* field, const char* value) {
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
  };
  // Deliberately out of order, with a repeated OU and an attribute the
  // record leaves out.
  add("CN", "Kestrel Test");
  add("OU", "Lab");
  add("emailAddress", "lab@example.org");
  add("O", "Kestrel & <Co>");
  add("OU", "Signing");
  add("C", "DE");
  // Copies the subject as it is now, so it has to follow the last add; otherwise issuer and
  // subject would differ.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx belongs to ctx and is not freed separately. The padding has to be chosen after this call
  // and before signing, because X509_sign_ctx takes the algorithm it writes into the certificate
  // from the context.
  EVP_DigestSignInit(ctx.get(), &pctx, params.md, nullptr, key.get());
  if (params.pss) EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
  EXPECT_GT(X509_sign_ctx(cert.get(), ctx.get()), 0);
  unsigned char* der = nullptr;
  int len = i2d_X509(cert.get(), &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

TEST(CertificateRecord, SignatureAlgorithmNames) {
  struct {
    CertParams params;
    const char* name;
  } cases[] = {
      {{"RSA", EVP_sha1()}, "SHA1-RSA"},
      {{"RSA", EVP_sha256()}, "SHA256-RSA"},
      {{"RSA", EVP_sha512()}, "SHA512-RSA"},
      {{"RSA", EVP_sha256(), true}, "SHA256-RSAPSS"},
      {{"EC", EVP_sha256()}, "ECDSA-SHA256"},
      {{"EC", EVP_sha384()}, "ECDSA-SHA384"},
      {{"ED448", nullptr}, "0"},  // no usual name: the number of the unknown algorithm
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = DescribeCertificate(MakeCert(c.params));
    ASSERT_TRUE(rec) << rec.error().message();
    EXPECT_EQ(rec->signature_algorithm, c.name);
  }
}

TEST(CertificateRecord, NamesTimesAndSerial) {
  CertParams params{"EC", EVP_sha256()};
  params.serial = "1267650600228229401496703205377";  // 2^100 + 1
  params.not_before = "19500101000000Z";              // before 1970: UTCTime
  params.not_after = "20991231235959Z";               // past 2049: GeneralizedTime
  auto rec = DescribeCertificate(MakeCert(params));
  ASSERT_TRUE(rec) << rec.error().message();
  // The entries were added as CN, OU, emailAddress, O, OU, C; the record puts them in its own
  // order and joins the two OU values with a semicolon in the order they were added.
  EXPECT_EQ(rec->subject, "C=DE, O=Kestrel & <Co>, OU=Lab;Signing, CN=Kestrel Test");
  EXPECT_EQ(rec->issuer, rec->subject);
  EXPECT_EQ(rec->valid_from, "1950-01-01T00:00:00Z");
  EXPECT_EQ(rec->valid_to, "2099-12-31T23:59:59Z");
  EXPECT_EQ(rec->serial_number, "1267650600228229401496703205377");

  params.serial = "-7";
  auto negative = DescribeCertificate(MakeCert(params));
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->serial_number, "-7");
}

TEST(CertificateRecord, MalformedDerIsAnError) {
  std::string der = MakeCert({"EC", EVP_sha256()});
  // In turn: no bytes, a SEQUENCE header promising 65535 bytes that do not follow, a certificate
  // cut in half, and a tag whose length byte 0x30 promises 48 bytes where one is left.
  for (std::string bad : {std::string(), std::string("\x30\x82\xff\xff", 4),
                          der.substr(0, der.size() / 2), std::string(3, '\x30')}) {
    EXPECT_FALSE(DescribeCertificate(bad));
  }
}

// Each distinct text is parsed once, a text that does not parse included,
// and the cache starts over rather than grow past its bound.
TEST(DerCache, ParsesEachTextOnceWithinItsBound) {
  DerCache<std::shared_ptr<const std::string>> cache;
  std::vector<std::string> parsed;
  auto parse = [&](std::string_view der) {
    // Logs each call, so parsed lists the cache misses in order: the six lookups below lead to
    // three parses.
    parsed.emplace_back(der);
    return der == "bad" ? nullptr
                        : std::make_shared<const std::string>("parsed " + std::string(der));
  };
  for (std::string der : {"a", "b", "a", "bad", "b", "bad"}) {
    auto got = cache.Get(der, parse);
    if (der == "bad") {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(*got, "parsed " + der);
    }
  }
  EXPECT_EQ(parsed, (std::vector<std::string>{"a", "b", "bad"}));
  // A text differing in one byte is a different text.
  EXPECT_EQ(*cache.Get(std::string("a\0", 2), parse), std::string("parsed a\0", 9));
  // Forgets the earlier parses, so that the last element below can be "a" only if it was parsed
  // again.
  parsed.clear();
  // These numerals are all new to the cache and come on top of the texts it met before, so the
  // bound is crossed on the way and "a" is dropped.
  for (size_t i = 0; i < decltype(cache)::kMostEntries; ++i)
    (void)cache.Get(std::to_string(i), parse);
  (void)cache.Get("a", parse);
  EXPECT_EQ(parsed.back(), "a") << "kept past the bound";
}

TEST(CertificateRecord, JsonForm) {
  std::string out;
  json::Writer w(out, 4);
  CertificateRecord rec = CertificateRecord::Empty();
  WriteCertificate(w, rec);
  EXPECT_EQ(
      out,
      "{\n    \"Md5\": \"\",\n    \"Sha1\": \"\",\n    \"Sha256\": \"\",\n"
      "    \"ValidFrom\": \"0001-01-01T00:00:00Z\",\n    \"ValidTo\": \"0001-01-01T00:00:00Z\",\n"
      "    \"Issuer\": \"\",\n    \"Subject\": \"\",\n    \"SignatureAlgorithm\": \"\",\n"
      "    \"SerialNumber\": null\n}");
  out.clear();
  rec.subject = "O=A & <B>";
  rec.serial_number = "123456789012345678901234567890";
  json::Writer w2(out);
  WriteCertificate(w2, rec);
  EXPECT_NE(out.find("\"Subject\":\"O=A \\u0026 \\u003cB\\u003e\""), std::string::npos) << out;
  // The 30-digit serial is a bare JSON number, too long for 64 bits; the closing brace in the
  // pattern shows that no digit is lost at the end.
  EXPECT_NE(out.find("\"SerialNumber\":123456789012345678901234567890}"), std::string::npos) << out;
}

TEST(TrustedList, HoldsTheKnownFingerprintsAndComparesExactly) {
  const auto& list = ValidCertificates();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], "9741a0f330dc2e8619b76a2597f308c37dbe30a2");
  CertificateRecord rec = CertificateRecord::Empty();
  EXPECT_FALSE(IsTrusted(rec));
  rec.sha1 = "d6a6dced4a85f24204bf9505ccc1fce114cadb32";
  EXPECT_TRUE(IsTrusted(rec));
  // The same fingerprint in capitals does not match, so a record has to carry its SHA-1 in
  // lowercase hex.
  rec.sha1 = "D6A6DCED4A85F24204BF9505CCC1FCE114CADB32";
  EXPECT_FALSE(IsTrusted(rec));
}

}  // namespace
}  // namespace kestrel::apk
