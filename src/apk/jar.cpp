#include "apk/jar.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "apk/signing_block.h"

namespace kestrel::apk {
namespace {

constexpr std::string_view kMetaInf = "META-INF/";
constexpr std::string_view kManifestName = "META-INF/MANIFEST.MF";
constexpr uint64_t kMaxMetaFile = 64ull << 20;  // MANIFEST.MF, .SF and signature blocks

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// One section of a JAR manifest or signature file: its raw bytes (through the
// blank line that ends it) and its attributes.
struct Section {
  std::string_view bytes;
  std::vector<std::pair<std::string, std::string>> attrs;

  const std::string* Get(std::string_view name) const {
    for (const auto& [k, v] : attrs)
      if (EqualsNoCase(k, name)) return &v;
    return nullptr;
  }
};

// Splits manifest text into sections. Lines end with CRLF, LF or CR; a line
// that starts with a blank continues the previous one.
std::vector<Section> ParseManifest(std::string_view text) {
  size_t pos = 0;
  auto read_line = [&](std::string_view& line) {
    if (pos >= text.size()) return false;
    size_t end = pos;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    line = text.substr(pos, end - pos);
    if (end < text.size() && text[end] == '\r') {
      ++end;
      if (end < text.size() && text[end] == '\n') ++end;
    } else if (end < text.size()) {
      ++end;  // '\n'
    }
    pos = end;
    return true;
  };
  // Logical line: a physical line plus its continuations.
  auto read_attr = [&](std::string& out) {
    std::string_view line;
    if (!read_line(line)) return false;
    out.assign(line);
    while (pos < text.size() && text[pos] == ' ') {
      std::string_view cont;
      read_line(cont);
      out.append(cont.substr(1));
    }
    return true;
  };
  std::vector<Section> sections;
  std::string attr;
  while (true) {
    size_t start;
    bool any = false;
    do {
      start = pos;
      if (!read_attr(attr)) break;
      any = !attr.empty();
    } while (!any);
    if (!any) break;
    Section s;
    do {
      size_t colon = attr.find(": ");
      if (colon == std::string::npos) {
        s.attrs.emplace_back(attr, "");
      } else {
        s.attrs.emplace_back(attr.substr(0, colon), attr.substr(colon + 2));
      }
    } while (read_attr(attr) && !attr.empty());
    s.bytes = text.substr(start, pos - start);
    sections.push_back(std::move(s));
  }
  return sections;
}

std::optional<std::string> Base64Decode(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else if (c == '=') {
      ++pad;
      continue;
    } else
      return std::nullopt;
    if (pad > 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

struct Digest {
  const EVP_MD* md;
  std::string expected;
};

const EVP_MD* DigestByJarName(std::string_view name) {
  if (EqualsNoCase(name, "MD5")) return EVP_md5();
  if (EqualsNoCase(name, "SHA") || EqualsNoCase(name, "SHA1") || EqualsNoCase(name, "SHA-1"))
    return EVP_sha1();
  if (EqualsNoCase(name, "SHA-256")) return EVP_sha256();
  if (EqualsNoCase(name, "SHA-384")) return EVP_sha384();
  if (EqualsNoCase(name, "SHA-512")) return EVP_sha512();
  return nullptr;
}

// The digests a platform in [min_sdk, max_sdk] checks among the section's
// "<alg><suffix>" attributes. Before Android 4.3 the platform takes the first
// attribute named by Digest-Algorithms (default "SHA SHA1"); from 4.3 on it
// takes the strongest of SHA-512, SHA-384, SHA-256 and SHA-1. An empty result
// means some platform in the range finds nothing to check.
Result<std::vector<Digest>> DigestsToVerify(const Section& s, std::string_view suffix, int min_sdk,
                                            int max_sdk) {
  std::vector<Digest> out;
  if (min_sdk < kSdkJellyBeanMr2) {
    const std::string* algs = s.Get("Digest-Algorithms");
    std::string list = algs ? *algs : "SHA SHA1";
    size_t i = 0;
    bool found = false;
    while (i < list.size() && !found) {
      while (i < list.size() && std::isspace(static_cast<unsigned char>(list[i]))) ++i;
      size_t j = i;
      while (j < list.size() && !std::isspace(static_cast<unsigned char>(list[j]))) ++j;
      std::string alg = list.substr(i, j - i);
      i = j;
      if (alg.empty()) continue;
      const std::string* value = s.Get(alg + std::string(suffix));
      const EVP_MD* md = DigestByJarName(alg);
      if (value == nullptr || md == nullptr) continue;
      auto d = Base64Decode(*value);
      if (!d) return Failf("malformed {}{} attribute", alg, suffix);
      out.push_back({md, *d});
      found = true;
    }
    if (!found) return out;
  }
  if (max_sdk >= kSdkJellyBeanMr2) {
    static constexpr std::pair<const char*, const char*> kStrongestFirst[] = {
        {"SHA-512", "SHA-512"}, {"SHA-384", "SHA-384"}, {"SHA-256", "SHA-256"}, {"SHA1", "SHA-1"}};
    for (auto [attr, alg] : kStrongestFirst) {
      const std::string* value = s.Get(std::string(attr) + std::string(suffix));
      if (value == nullptr) continue;
      auto d = Base64Decode(*value);
      if (!d) return Failf("malformed {}{} attribute", attr, suffix);
      const EVP_MD* md = DigestByJarName(alg);
      bool dup = std::any_of(out.begin(), out.end(), [&](const Digest& x) {
        return EVP_MD_get_type(x.md) == EVP_MD_get_type(md) && x.expected == *d;
      });
      if (!dup) out.push_back({md, *d});
      break;
    }
  }
  return out;
}

std::string DigestOf(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Android versions on which a PKCS#7 signer's digest and signature
// algorithms are supported, as ranges [from, to]. The signature algorithm
// may name only the key type (rsaEncryption, id-ecPublicKey, dsa), as
// apksigner writes it, or key and digest together (ecdsa-with-SHA256, ...),
// which Android accepted later for the SHA-2 digests.
std::vector<std::pair<int, int>> SupportedRanges(int digest_nid, int sig_nid) {
  const std::pair<int, int> all{0, kSdkMax}, from18{18, kSdkMax}, from21{21, kSdkMax}, upto8{0, 8};
  int key = sig_nid;
  bool generic =
      sig_nid == NID_rsaEncryption || sig_nid == NID_X9_62_id_ecPublicKey || sig_nid == NID_dsa;
  if (!generic) {
    int sig_md = NID_undef, pkey = NID_undef;
    if (OBJ_find_sigid_algs(sig_nid, &sig_md, &pkey) != 1 || sig_md != digest_nid) return {};
    key = pkey == NID_dsa_2 ? NID_dsa : pkey;
  }
  switch (key) {
    case NID_rsaEncryption:
      switch (digest_nid) {
        case NID_sha1:
          return {all};
        case NID_md5:
          // MD5 with a bare RSA key is accepted by every platform version.
          return generic ? std::vector{all} : std::vector{upto8, from21};
        case NID_sha224:
          return {upto8, from21};
        case NID_sha256:
        case NID_sha384:
        case NID_sha512:
          return generic ? std::vector{upto8, from18} : std::vector{upto8, from21};
      }
      break;
    case NID_dsa:
      switch (digest_nid) {
        case NID_sha1:
          return {all};
        case NID_sha224:
        case NID_sha256:
          return {upto8, from21};
      }
      break;
    case NID_X9_62_id_ecPublicKey:
      switch (digest_nid) {
        case NID_sha1:
          return {from18};
        case NID_sha224:
          return {from21};
        case NID_sha256:
        case NID_sha384:
        case NID_sha512:
          return {generic ? from18 : from21};
      }
      break;
  }
  return {};
}

bool Covers(const std::vector<std::pair<int, int>>& ranges, int min_sdk, int max_sdk) {
  int64_t next = min_sdk;
  for (auto [lo, hi] : ranges) {
    if (lo <= next && hi >= next) next = int64_t{hi} + 1;
  }
  return next > max_sdk;
}

// The single value of the only attribute `nid` among `attrs`, or nullptr
// when the attribute is missing, repeated or has more or fewer values.
const ASN1_TYPE* SingleAttributeValue(const STACK_OF(X509_ATTRIBUTE) * attrs, int nid) {
  int at = X509at_get_attr_by_NID(attrs, nid, -1);
  if (at < 0 || X509at_get_attr_by_NID(attrs, nid, at) >= 0) return nullptr;
  X509_ATTRIBUTE* a = X509at_get_attr(attrs, at);
  if (X509_ATTRIBUTE_count(a) != 1) return nullptr;
  return X509_ATTRIBUTE_get0_type(a, 0);
}

// A signer's signed attributes, when it has any: the message digest must be
// a single OCTET STRING and, from Android 7.0 on (`content_type`), the
// content type must be given once and say id-data. A signer that fails this
// fails the whole block.
Status CheckSignedAttributes(PKCS7_SIGNER_INFO* si, bool content_type) {
  const STACK_OF(X509_ATTRIBUTE)* attrs = PKCS7_get_signed_attributes(si);
  if (attrs == nullptr || sk_X509_ATTRIBUTE_num(attrs) == 0) return {};
  const ASN1_TYPE* digest = SingleAttributeValue(attrs, NID_pkcs9_messageDigest);
  if (digest == nullptr || digest->type != V_ASN1_OCTET_STRING)
    return Fail("signed attributes: no single message digest");
  if (!content_type) return {};
  const ASN1_TYPE* type = SingleAttributeValue(attrs, NID_pkcs9_contentType);
  if (type == nullptr || type->type != V_ASN1_OBJECT)
    return Fail("signed attributes: no single content type");
  if (OBJ_obj2nid(type->value.object) != NID_pkcs7_data)
    return Fail("signed attributes: the content type is not data");
  return {};
}

using Pkcs7Ptr = std::unique_ptr<PKCS7, decltype(&PKCS7_free)>;

Pkcs7Ptr ParsePkcs7(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())), PKCS7_free);
  if (p7 && !PKCS7_type_is_signed(p7.get())) p7.reset();
  return p7;
}

std::string CertificateDer(X509* cert) {
  unsigned char* out = nullptr;
  int len = i2d_X509(cert, &out);
  std::string s;
  if (len > 0) s.assign(reinterpret_cast<char*>(out), static_cast<size_t>(len));
  OPENSSL_free(out);
  return s;
}

// The certificate of the block's first signer.
Result<std::string> SignerCertificate(PKCS7* p7) {
  STACK_OF(X509)* signers = PKCS7_get0_signers(p7, nullptr, 0);
  if (signers == nullptr || sk_X509_num(signers) == 0) {
    sk_X509_free(signers);
    return Fail("signer certificate not found in the signature block");
  }
  std::string der = CertificateDer(sk_X509_value(signers, 0));
  sk_X509_free(signers);
  return der;
}

struct Signer {
  std::string name;  // the signature block's entry name
  const ZipEntry* block;
  const ZipEntry* sf;
};

struct JarFiles {
  const ZipEntry* manifest = nullptr;
  std::vector<Signer> signers;
};

// Finds MANIFEST.MF and each signature block with its .SF file; rejects
// duplicate entry names, which could show one signer different contents.
Result<JarFiles> FindJarFiles(const ZipReader& zip) {
  JarFiles files;
  std::set<std::string_view> names;
  std::map<std::string_view, const ZipEntry*> sfs;
  std::vector<const ZipEntry*> blocks;
  for (const auto& e : zip.entries()) {
    if (!names.insert(e.name).second) return Failf("duplicate ZIP entry: {}", e.name);
    if (!e.name.starts_with(kMetaInf)) continue;
    if (files.manifest == nullptr && e.name == kManifestName) {
      files.manifest = &e;
    } else if (e.name.ends_with(".SF")) {
      sfs.emplace(e.name, &e);
    } else if (e.name.ends_with(".RSA") || e.name.ends_with(".DSA") || e.name.ends_with(".EC")) {
      blocks.push_back(&e);
    }
  }
  // The same cap as Android's for the newer schemes: every signer costs a
  // public-key operation.
  if (blocks.size() > 10)
    return Failf("{} JAR signature blocks: at most 10 are supported", blocks.size());
  for (const ZipEntry* b : blocks) {
    std::string sf_name = b->name.substr(0, b->name.rfind('.')) + ".SF";
    auto it = sfs.find(sf_name);
    if (it == sfs.end()) continue;  // a block without its .SF file is ignored
    files.signers.push_back({b->name, b, it->second});
  }
  return files;
}

// Entries whose digest must appear in the manifest: everything but folders
// and the signature files directly inside META-INF.
bool NeedsManifestDigest(std::string_view name) {
  if (name.ends_with("/")) return false;
  if (!name.starts_with(kMetaInf)) return true;
  std::string_view rest = name.substr(kMetaInf.size());
  if (rest.find('/') != std::string_view::npos) return true;
  std::string lower(rest);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "manifest.mf" || lower.ends_with(".sf") || lower.ends_with(".rsa") ||
      lower.ends_with(".dsa") || lower.ends_with(".ec") || lower.starts_with("sig-"))
    return false;
  return true;
}

// The manifest of a signed JAR: its text, its sections (the main section
// first) and the named sections by name (pointing into `sections`).
struct JarManifest {
  std::string text;
  std::vector<Section> sections;
  std::map<std::string, const Section*> by_name;
};

// Reads and parses META-INF/MANIFEST.MF into `m`.
Status ReadJarManifest(const ZipReader& zip, const ZipEntry& manifest_entry, JarManifest& m) {
  auto text = zip.ReadEntryToString(manifest_entry, kMaxMetaFile);
  if (!text) return std::unexpected(text.error());
  m.text = std::move(*text);
  m.sections = ParseManifest(m.text);
  if (m.sections.empty()) return Fail("JAR signature: empty META-INF/MANIFEST.MF");
  for (size_t i = 1; i < m.sections.size(); ++i) {
    const std::string* name = m.sections[i].Get("Name");
    if (name == nullptr) return Fail("JAR signature: manifest section without a name");
    if (!m.by_name.emplace(*name, &m.sections[i]).second)
      return Failf("JAR signature: duplicate manifest section for {}", *name);
  }
  return {};
}

// Checks that the signer's digest and signature algorithms are supported on
// every API level from min_sdk to max_sdk.
Status CheckSignerAlgorithms(const Signer& signer, PKCS7_SIGNER_INFO* info, int min_sdk,
                             int max_sdk) {
  X509_ALGOR *digest_alg = nullptr, *sig_alg = nullptr;
  EVP_PKEY* unused = nullptr;
  PKCS7_SIGNER_INFO_get0_algs(info, &unused, &digest_alg, &sig_alg);
  const ASN1_OBJECT* digest_obj = nullptr;
  const ASN1_OBJECT* sig_obj = nullptr;
  X509_ALGOR_get0(&digest_obj, nullptr, nullptr, digest_alg);
  X509_ALGOR_get0(&sig_obj, nullptr, nullptr, sig_alg);
  int digest_nid = OBJ_obj2nid(digest_obj);
  int sig_nid = OBJ_obj2nid(sig_obj);
  if (!Covers(SupportedRanges(digest_nid, sig_nid), min_sdk, max_sdk))
    return Failf(
        "JAR signature {}: digest algorithm {} with signature algorithm {} is not "
        "supported on all of Android API levels {}..{}",
        signer.name, OBJ_nid2sn(digest_nid), OBJ_nid2sn(sig_nid), min_sdk, max_sdk);
  return {};
}

// Checks that the PKCS#7 `block` signs `sf_text` (the signer's .SF file) with
// algorithms every targeted API level supports. Sets `cert` to the signer's
// certificate (DER).
Status VerifySignatureBlock(const Signer& signer, std::string_view block, std::string_view sf_text,
                            int min_sdk, int max_sdk, std::string& cert) {
  Pkcs7Ptr p7 = ParsePkcs7(block);
  if (!p7) return Failf("JAR signature {}: malformed PKCS#7 signature block", signer.name);
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7.get());
  if (infos == nullptr || sk_PKCS7_SIGNER_INFO_num(infos) == 0)
    return Failf("JAR signature {}: no signer in the signature block", signer.name);
  if (sk_PKCS7_SIGNER_INFO_num(infos) > 10)
    return Failf("JAR signature {}: too many signers in the signature block", signer.name);
  for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(infos); ++i)
    if (auto st = CheckSignedAttributes(sk_PKCS7_SIGNER_INFO_value(infos, i), max_sdk >= kSdkN);
        !st)
      return Failf("JAR signature {}: signer #{}: {}", signer.name, i + 1, st.error().message());
  auto cert_der = SignerCertificate(p7.get());
  if (!cert_der) return std::unexpected(cert_der.error());
  cert = *cert_der;
  if (auto st =
          CheckSignerAlgorithms(signer, sk_PKCS7_SIGNER_INFO_value(infos, 0), min_sdk, max_sdk);
      !st)
    return st;
  std::unique_ptr<BIO, decltype(&BIO_free)> content(
      BIO_new_mem_buf(sf_text.data(), static_cast<int>(sf_text.size())), BIO_free);
  if (PKCS7_verify(p7.get(), nullptr, nullptr, content.get(), nullptr,
                   PKCS7_NOVERIFY | PKCS7_BINARY | PKCS7_NOCHAIN) != 1)
    return Failf("JAR signature {}: signature over {} did not verify", signer.name,
                 signer.sf->name);
  return {};
}

// A .SF file's X-Android-APK-Signed names the newer schemes the APK was also
// signed with; each must still be there (a stripped one is a downgrade).
Status CheckNoSchemeStripped(const Signer& signer, const Section& sf_main,
                             const std::vector<int>& found_schemes) {
  const std::string* signed_with = sf_main.Get("X-Android-APK-Signed");
  if (signed_with == nullptr) return {};
  size_t i = 0;
  while (i <= signed_with->size()) {
    size_t j = signed_with->find(',', i);
    if (j == std::string::npos) j = signed_with->size();
    std::string token = signed_with->substr(i, j - i);
    i = j + 1;
    token.erase(0, token.find_first_not_of(" \t"));
    token.erase(token.find_last_not_of(" \t") + 1);
    int id = token == "2" ? 2 : token == "3" ? 3 : 0;
    if (id != 0 && std::find(found_schemes.begin(), found_schemes.end(), id) == found_schemes.end())
      return Failf(
          "JAR signature {}: the APK was signed with APK Signature Scheme v{} "
          "but that signature is missing (stripped?)",
          signer.name, id);
  }
  return {};
}

// Checks that the .SF file's sections `sf` vouch for the manifest: whole, or
// else section by section. Sets `covered` to the entries the .SF file names.
Status VerifySignatureFile(const Signer& signer, const std::vector<Section>& sf,
                           const JarManifest& m, int min_sdk, int max_sdk,
                           std::set<std::string>& covered) {
  auto whole = DigestsToVerify(sf[0], "-Digest-Manifest", min_sdk, max_sdk);
  if (!whole) return std::unexpected(whole.error());
  bool whole_ok = !whole->empty();
  for (const Digest& d : *whole)
    if (DigestOf(d.md, m.text) != d.expected) whole_ok = false;
  auto main_attrs = DigestsToVerify(sf[0], "-Digest-Manifest-Main-Attributes", min_sdk, max_sdk);
  if (!main_attrs) return std::unexpected(main_attrs.error());
  for (const Digest& d : *main_attrs)
    if (DigestOf(d.md, m.sections[0].bytes) != d.expected)
      return Failf("JAR signature {}: digest of the manifest's main section does not match",
                   signer.name);
  for (size_t i = 1; i < sf.size(); ++i) {
    const std::string* name = sf[i].Get("Name");
    if (name == nullptr)
      return Failf("JAR signature {}: unnamed section in {}", signer.name, signer.sf->name);
    if (!covered.insert(*name).second)
      return Failf("JAR signature {}: duplicate section for {}", signer.name, *name);
    if (whole_ok) continue;
    auto it = m.by_name.find(*name);
    if (it == m.by_name.end())
      return Failf("JAR signature {}: {} names an entry the manifest does not list", signer.name,
                   *name);
    auto expected = DigestsToVerify(sf[i], "-Digest", min_sdk, max_sdk);
    if (!expected) return std::unexpected(expected.error());
    if (expected->empty())
      return Failf("JAR signature {}: no usable digest of manifest section {}", signer.name, *name);
    for (const Digest& d : *expected)
      if (DigestOf(d.md, it->second->bytes) != d.expected)
        return Failf("JAR signature {}: digest of manifest section {} does not match", signer.name,
                     *name);
  }
  return {};
}

// Checks one signer: its PKCS#7 block signs its .SF file, which vouches for
// the manifest (whole, or section by section). Sets `covered` to the entries
// the signer's .SF file names and `cert` to the signer's certificate (DER).
Status VerifySigner(const ZipReader& zip, const Signer& signer, const JarManifest& m, int min_sdk,
                    int max_sdk, const std::vector<int>& found_schemes,
                    std::set<std::string>& covered, std::string& cert) {
  auto block = zip.ReadEntryToString(*signer.block, kMaxMetaFile);
  if (!block) return std::unexpected(block.error());
  auto sf_text = zip.ReadEntryToString(*signer.sf, kMaxMetaFile);
  if (!sf_text) return std::unexpected(sf_text.error());
  if (auto st = VerifySignatureBlock(signer, *block, *sf_text, min_sdk, max_sdk, cert); !st)
    return st;
  std::vector<Section> sf = ParseManifest(*sf_text);
  if (sf.empty()) return Failf("JAR signature {}: empty signature file", signer.name);
  if (max_sdk >= kSdkN) {
    if (auto st = CheckNoSchemeStripped(signer, sf[0], found_schemes); !st) return st;
  }
  return VerifySignatureFile(signer, sf, m, min_sdk, max_sdk, covered);
}

// Every entry must be listed in the manifest, signed by the same signers,
// and match its digest. Returns the indexes of the signers of the entries.
Result<std::vector<size_t>> VerifyEntries(const ZipReader& zip, const JarManifest& m,
                                          const std::vector<std::set<std::string>>& covered,
                                          int min_sdk, int max_sdk) {
  // Inflation is capped overall so that a file of
  // highly compressed entries cannot keep the verifier busy without end.
  uint64_t budget = (1ull << 30) + 32 * zip.sections().cd_offset;
  std::optional<std::vector<size_t>> entry_signers;
  for (const auto& e : zip.entries()) {
    if (!NeedsManifestDigest(e.name)) continue;
    auto it = m.by_name.find(e.name);
    if (it == m.by_name.end())
      return Failf("JAR signature: {} is not listed in the manifest", e.name);
    std::vector<size_t> signed_by;
    for (size_t si = 0; si < covered.size(); ++si)
      if (covered[si].count(e.name)) signed_by.push_back(si);
    if (signed_by.empty()) return Failf("JAR signature: {} is not signed", e.name);
    if (!entry_signers) {
      entry_signers = signed_by;
    } else if (*entry_signers != signed_by) {
      return Failf("JAR signature: {} is signed by a different set of signers", e.name);
    }
    auto expected = DigestsToVerify(*it->second, "-Digest", min_sdk, max_sdk);
    if (!expected) return std::unexpected(expected.error());
    if (expected->empty())
      return Failf("JAR signature: no usable digest of {} in the manifest", e.name);
    if (e.uncompressed_size > budget) return Fail("JAR signature: entries too large to digest");
    budget -= e.uncompressed_size;
    std::vector<std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>> ctxs;
    for (const Digest& d : *expected) {
      ctxs.emplace_back(EVP_MD_CTX_new(), EVP_MD_CTX_free);
      EVP_DigestInit_ex(ctxs.back().get(), d.md, nullptr);
    }
    auto st = zip.ReadEntry(e, e.uncompressed_size, [&](std::string_view data) {
      for (auto& c : ctxs) EVP_DigestUpdate(c.get(), data.data(), data.size());
    });
    if (!st) return std::unexpected(st.error());
    for (size_t i = 0; i < ctxs.size(); ++i) {
      unsigned char out[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      EVP_DigestFinal_ex(ctxs[i].get(), out, &len);
      if (std::string_view(reinterpret_cast<char*>(out), len) != (*expected)[i].expected)
        return Failf("JAR signature: digest of {} does not match the manifest", e.name);
    }
  }
  if (!entry_signers) return Fail("JAR signature: no signed entries");
  return *entry_signers;
}

}  // namespace

Result<std::vector<std::string>> VerifyJar(const ZipReader& zip, int min_sdk, int max_sdk,
                                           const std::vector<int>& found_schemes) {
  auto files = FindJarFiles(zip);
  if (!files) return std::unexpected(files.error());
  if (files->manifest == nullptr) return Fail("JAR signature: no META-INF/MANIFEST.MF");
  if (files->signers.empty()) return Fail("no JAR signatures");
  JarManifest manifest;
  if (auto s = ReadJarManifest(zip, *files->manifest, manifest); !s)
    return std::unexpected(s.error());
  std::vector<std::set<std::string>> covered(files->signers.size());
  std::vector<std::string> certs(files->signers.size());
  for (size_t si = 0; si < files->signers.size(); ++si) {
    if (auto s = VerifySigner(zip, files->signers[si], manifest, min_sdk, max_sdk, found_schemes,
                              covered[si], certs[si]);
        !s)
      return std::unexpected(s.error());
  }
  auto entry_signers = VerifyEntries(zip, manifest, covered, min_sdk, max_sdk);
  if (!entry_signers) return std::unexpected(entry_signers.error());
  std::vector<std::string> out;
  for (size_t si : *entry_signers) out.push_back(certs[si]);
  return out;
}

Result<std::vector<std::string>> ExtractJarCertificates(const ZipReader& zip) {
  auto files = FindJarFiles(zip);
  if (!files) return std::unexpected(files.error());
  std::vector<std::string> certs;
  for (const Signer& s : files->signers) {
    auto der = zip.ReadEntryToString(*s.block, kMaxMetaFile);
    if (!der) return std::unexpected(der.error());
    Pkcs7Ptr p7 = ParsePkcs7(*der);
    if (!p7) return Failf("malformed signature block {}", s.name);
    auto cert = SignerCertificate(p7.get());
    if (!cert) return std::unexpected(cert.error());
    certs.push_back(std::move(*cert));
  }
  return certs;
}

}  // namespace kestrel::apk
