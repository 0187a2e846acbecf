#include "apk/certificate.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include "apk/der_cache.h"
#include "util/hex.h"

namespace kestrel::apk {
namespace {

std::string HexDigest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return HexEncode(out, len);
}

// RFC 3339 form of an ASN.1 time, keeping a GeneralizedTime's fraction.
Result<std::string> FormatAsn1Time(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1)
    return Fail("malformed certificate validity time");
  uint32_t nanos = 0;
  if (ASN1_STRING_type(t) == V_ASN1_GENERALIZEDTIME) {
    std::string_view s(reinterpret_cast<const char*>(ASN1_STRING_get0_data(t)),
                       static_cast<size_t>(ASN1_STRING_length(t)));
    if (auto dot = s.find('.'); dot != std::string_view::npos) {
      uint32_t scale = 100'000'000;
      for (size_t i = dot + 1; i < s.size() && s[i] >= '0' && s[i] <= '9' && scale > 0; ++i) {
        nanos += static_cast<uint32_t>(s[i] - '0') * scale;
        scale /= 10;
      }
    }
  }
  return json::FormatTime(static_cast<int64_t>(timegm(&tm)), nanos, 0);
}

// "C=.., ST=.., L=.., O=.., OU=.., CN=..": the listed attributes in this
// order, repeated values joined with ';'.
std::string FormatName(const X509_NAME* name) {
  static constexpr std::pair<int, const char*> kParts[] = {
      {NID_countryName, "C"},      {NID_stateOrProvinceName, "ST"},    {NID_localityName, "L"},
      {NID_organizationName, "O"}, {NID_organizationalUnitName, "OU"}, {NID_commonName, "CN"}};
  std::string out;
  for (const auto& [nid, label] : kParts) {
    std::string values;
    int count = 0;
    for (int i = -1; (i = X509_NAME_get_index_by_NID(name, nid, i)) >= 0;) {
      const ASN1_STRING* v = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
      unsigned char* utf8 = nullptr;
      int len = ASN1_STRING_to_UTF8(&utf8, v);
      if (count++ > 0) values.push_back(';');
      if (len > 0) values.append(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
      OPENSSL_free(utf8);
    }
    if (count == 0) continue;
    if (!out.empty()) out += ", ";
    out += label;
    out += '=';
    out += values;
  }
  return out;
}

// The hash named by RSASSA-PSS parameters, or NID_undef.
int PssHashNid(const X509_ALGOR* alg) {
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(nullptr, &ptype, &pval, alg);
  if (ptype != V_ASN1_SEQUENCE) return NID_undef;
  const ASN1_STRING* seq = static_cast<const ASN1_STRING*>(pval);
  const unsigned char* p = ASN1_STRING_get0_data(seq);
  std::unique_ptr<RSA_PSS_PARAMS, decltype(&RSA_PSS_PARAMS_free)> params(
      d2i_RSA_PSS_PARAMS(nullptr, &p, ASN1_STRING_length(seq)), RSA_PSS_PARAMS_free);
  if (!params) return NID_undef;
  if (params->hashAlgorithm == nullptr) return NID_sha1;
  return OBJ_obj2nid(params->hashAlgorithm->algorithm);
}

// The usual names of X.509 signature algorithms; an algorithm without one
// is shown as 0, the number of the unknown algorithm.
std::string SignatureAlgorithmName(const X509* cert) {
  const X509_ALGOR* alg = nullptr;
  X509_get0_signature(nullptr, &alg, cert);
  const ASN1_OBJECT* obj = nullptr;
  X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
  switch (OBJ_obj2nid(obj)) {
    case NID_md2WithRSAEncryption:
      return "MD2-RSA";
    case NID_md5WithRSAEncryption:
      return "MD5-RSA";
    case NID_sha1WithRSAEncryption:
    case NID_sha1WithRSA:
      return "SHA1-RSA";
    case NID_sha256WithRSAEncryption:
      return "SHA256-RSA";
    case NID_sha384WithRSAEncryption:
      return "SHA384-RSA";
    case NID_sha512WithRSAEncryption:
      return "SHA512-RSA";
    case NID_dsaWithSHA1:
      return "DSA-SHA1";
    case NID_dsa_with_SHA256:
      return "DSA-SHA256";
    case NID_ecdsa_with_SHA1:
      return "ECDSA-SHA1";
    case NID_ecdsa_with_SHA256:
      return "ECDSA-SHA256";
    case NID_ecdsa_with_SHA384:
      return "ECDSA-SHA384";
    case NID_ecdsa_with_SHA512:
      return "ECDSA-SHA512";
    case NID_ED25519:
      return "Ed25519";
    case NID_rsassaPss:
      switch (PssHashNid(alg)) {
        case NID_sha256:
          return "SHA256-RSAPSS";
        case NID_sha384:
          return "SHA384-RSAPSS";
        case NID_sha512:
          return "SHA512-RSAPSS";
        default:
          return "0";
      }
    default:
      return "0";
  }
}

// The certificate in `der` described (DescribeCertificate).
Result<CertificateRecord> Describe(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  if (!cert) return Fail("failed to parse certificate");
  CertificateRecord c;
  c.md5 = HexDigest(EVP_md5(), der);
  c.sha1 = HexDigest(EVP_sha1(), der);
  c.sha256 = HexDigest(EVP_sha256(), der);
  auto from = FormatAsn1Time(X509_get0_notBefore(cert.get()));
  if (!from) return std::unexpected(from.error());
  auto to = FormatAsn1Time(X509_get0_notAfter(cert.get()));
  if (!to) return std::unexpected(to.error());
  c.valid_from = *from;
  c.valid_to = *to;
  c.issuer = FormatName(X509_get_issuer_name(cert.get()));
  c.subject = FormatName(X509_get_subject_name(cert.get()));
  c.signature_algorithm = SignatureAlgorithmName(cert.get());
  if (const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get())) {
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(ASN1_INTEGER_to_BN(serial, nullptr), BN_free);
    if (bn) {
      char* dec = BN_bn2dec(bn.get());
      if (dec != nullptr) c.serial_number = dec;
      OPENSSL_free(dec);
    }
  }
  return c;
}

}  // namespace

Result<CertificateRecord> DescribeCertificate(std::string_view der) {
  static DerCache<Result<CertificateRecord>> cache;
  return cache.Get(der, Describe);
}

}  // namespace kestrel::apk
