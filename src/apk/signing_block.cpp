/*
 * Finds the APK Signing Block in front of the ZIP central directory, splits a scheme's value into
 * signers and checks their signatures, certificates and file digests. FindSigningBlock yields the
 * block's offset and values; the offset feeds ContentDigests and a value feeds VerifyScheme, which
 * parses it, verifies the signers that apply and, except for v2, checks how their SDK ranges join.
 * Signatures are verified before the file is hashed, so the expensive step comes last.
 * ContentDigests caches by digest kind, so schemes sharing one instance hash the file once per
 * kind. Parsed signers hold views into the value, which must outlive them.
 */
#include "apk/signing_block.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "apk/bytes.h"
#include "apk/der_cache.h"

namespace kestrel::apk {
namespace {

constexpr std::string_view kMagic = "APK Sig Block 42";
// Bounds memory: FindSigningBlock loads the whole block at once and checks this limit before it
// allocates.
constexpr uint64_t kMaxBlockSize = 64ull << 20;
// Read in v2 signers only; the value starts with the number of another scheme.
constexpr uint32_t kStrippingProtectionAttr = 0xbeeff00d;
// Read in v3 and v3.1 signers only; the value is the input of VerifyLineage.
constexpr uint32_t kLineageAttr = 0x3ba06f8c;
// Android accepts at most 10 signers per scheme. Each signer and lineage
// node costs a public-key operation, so these caps also bound the time a
// hostile block can take.
constexpr size_t kMaxSigners = 10;
// Tested after a certificate is appended, so 100 pass and the 101st fails.
constexpr size_t kMaxLineage = 100;

// The numbers matter twice: SignaturesToVerify compares them to pick the stronger signature, and
// ContentDigests uses them as cache keys.
enum class Content { kSha256 = 1, kVerity = 2, kSha512 = 3 };  // ordered by strength

// Ties a signature algorithm ID to two separate hashes: `md` is the one inside the signature over
// the signed data, `content` selects how the file itself is digested. `salt` is in bytes and is
// read only when `pss` is set; `min_sdk` is the first platform for which the signature is
// considered.
struct Algorithm {
  uint32_t id;
  Content content;
  const EVP_MD* (*md)();
  bool pss;
  int salt;
  int min_sdk;
};

// IDs must stay unique, since FindAlgorithm returns the first match. The kVerity rows still sign
// with plain SHA-256; only their file digest is a hash tree.
constexpr Algorithm kAlgorithms[] = {
    {0x0101, Content::kSha256, EVP_sha256, true, 32, kSdkN},
    {0x0102, Content::kSha512, EVP_sha512, true, 64, kSdkN},
    {0x0103, Content::kSha256, EVP_sha256, false, 0, kSdkN},
    {0x0104, Content::kSha512, EVP_sha512, false, 0, kSdkN},
    {0x0201, Content::kSha256, EVP_sha256, false, 0, kSdkN},
    {0x0202, Content::kSha512, EVP_sha512, false, 0, kSdkN},
    {0x0301, Content::kSha256, EVP_sha256, false, 0, kSdkN},
    {0x0421, Content::kVerity, EVP_sha256, false, 0, kSdkP},
    {0x0423, Content::kVerity, EVP_sha256, false, 0, kSdkP},
    {0x0425, Content::kVerity, EVP_sha256, false, 0, kSdkP},
};

// The result points into the constant table, so it never dangles and nobody frees it. An unknown
// ID gives null, which SignaturesToVerify skips but VerifyLineage and ContentDigests::Get treat as
// an error.
const Algorithm* FindAlgorithm(uint32_t id) {
  for (const auto& a : kAlgorithms)
    if (a.id == id) return &a;
  return nullptr;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
// Parsed keys and certificates are shared (DerCache) and only read.
using SharedPkey = std::shared_ptr<EVP_PKEY>;
using SharedX509 = std::shared_ptr<X509>;

// Null when `der` is not one whole SubjectPublicKeyInfo.
SharedPkey ParsePublicKey(std::string_view der) {
  static DerCache<SharedPkey> cache;
  return cache.Get(der, [](std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    return SharedPkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(text.size())), EVP_PKEY_free);
  });
}

// Null when `der` is not one whole certificate.
SharedX509 ParseCertificate(std::string_view der) {
  // One cache for the whole process; C++ constructs a local static once, even when several threads
  // arrive together.
  static DerCache<SharedX509> cache;
  return cache.Get(der, [](std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    SharedX509 cert(d2i_X509(nullptr, &p, static_cast<long>(text.size())), X509_free);
    // d2i_X509 stops behind the certificate it decoded and leaves p there. For 900 bytes of
    // certificate plus one stray byte, p ends at 900 of 901 and the result becomes null.
    if (cert && p != reinterpret_cast<const unsigned char*>(text.data() + text.size())) {
      cert.reset();
    }
    return cert;
  });
}

// The DER SubjectPublicKeyInfo of a certificate, as encoded in it.
std::string CertificatePublicKey(X509* cert) {
  // Borrowed from the certificate, so it must not be freed. The buffer that i2d_X509_PUBKEY
  // allocates is ours; on failure `out` stays null, which OPENSSL_free accepts, and the result is
  // empty.
  X509_PUBKEY* pub = X509_get_X509_PUBKEY(cert);
  unsigned char* out = nullptr;
  int len = i2d_X509_PUBKEY(pub, &out);
  std::string s;
  if (len > 0) s.assign(reinterpret_cast<char*>(out), static_cast<size_t>(len));
  OPENSSL_free(out);
  return s;
}

// Whether the signer's public key is the certificate's. An RSA modulus that
// the certificate encodes as a negative INTEGER is read as its magnitude, so
// for RSA keys the re-encoded key counts as well.
bool SamePublicKey(X509* cert, std::string_view signer_key) {
  // The exact bytes settle the usual case without building a key object; key types other than RSA
  // have no second chance.
  if (CertificatePublicKey(cert) == signer_key) return true;
  // A get0 function lends its result, so unlike `out` below, `key` is not released here.
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return false;
  unsigned char* out = nullptr;
  int len = i2d_PUBKEY(key, &out);
  bool same = len > 0 && std::string_view(reinterpret_cast<char*>(out), static_cast<size_t>(len)) ==
                             signer_key;
  OPENSSL_free(out);
  return same;
}

// False covers a failed setup as well as a wrong signature; callers cannot tell them apart.
bool VerifySignature(const Algorithm& alg, EVP_PKEY* key, std::string_view data,
                     std::string_view sig) {
  MdCtxPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Set by EVP_DigestVerifyInit and owned by ctx, so it is never freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, alg.md(), nullptr, key) != 1) return false;
  // Salt length and MGF1 hash are pinned to the table's values, because a PSS signature made with
  // other parameters must not pass under this ID. Without `pss`, OpenSSL's default for the key
  // type applies, which is PKCS#1 v1.5 for RSA.
  if (alg.pss) {
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, alg.salt) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, alg.md()) != 1)
      return false;
  }
  // The call returns 0 for a mismatch and may return a negative number for other errors, so only
  // an exact 1 counts as success.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

// Splits a length-prefixed list into its length-prefixed elements.
Result<std::vector<std::string_view>> Elements(std::string_view list, const char* what) {
  std::vector<std::string_view> out;
  ByteReader r(list);
  // An empty list gives an empty vector, not an error. Callers that need an element check for it
  // themselves, as ParseSigners does for signers and VerifySigner for certificates.
  while (!r.empty()) {
    auto e = r.Prefixed();
    if (!e) return Failf("malformed {}", what);
    out.push_back(*e);
  }
  return out;
}

Result<std::vector<IdValue>> IdValues(std::string_view list, const char* what, bool prefixed) {
  auto elems = Elements(list, what);
  if (!elems) return std::unexpected(elems.error());
  std::vector<IdValue> out;
  for (auto e : *elems) {
    ByteReader r(e);
    auto id = r.U32();
    // Digests and signatures carry a length prefix of their own in front of the value; an
    // additional attribute's value is simply the rest of its element.
    std::optional<std::string_view> v = prefixed ? r.Prefixed() : r.Bytes(r.remaining());
    if (!id || !v) return Failf("malformed {}", what);
    out.emplace_back(*id, *v);
  }
  return out;
}

// A streaming SHA-256/512 context.
class Hasher {
 public:
  explicit Hasher(const EVP_MD* md) : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free), md_(md) {}
  // Must come before the first Update of each message. Calling it again after Final reuses the
  // context, which saves an allocation per chunk or page.
  void Init() { EVP_DigestInit_ex(ctx_.get(), md_, nullptr); }
  void Update(std::string_view d) { EVP_DigestUpdate(ctx_.get(), d.data(), d.size()); }
  std::string Final() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
  }

 private:
  MdCtxPtr ctx_;
  const EVP_MD* md_;
};

// Reads the three hashed sections in order, in pieces of `piece` bytes, with
// the end record's central directory offset replaced by `block_offset`.
// Without `pieces_span_sections` every section starts a new piece.
template <typename F>
Status ForEachSectionPiece(const Source& src, const ZipSections& z, uint64_t block_offset,
                           size_t piece, bool pieces_span_sections, F&& f) {
  // This record is held in memory because its bytes are changed before hashing, while the other
  // two sections are streamed from the source.
  auto eocd = src.Read(z.eocd_offset, z.eocd_size);
  if (!eocd) return std::unexpected(eocd.error());
  // 22 bytes is the fixed part of the record, so the four-byte write at offset 16 stays inside it.
  if (eocd->size() < 22) return Fail("truncated end of central directory record");
  // Inserting the block pushed the central directory back, so the stored offset differs from the
  // one that was signed. With a block at 4096 and the directory at 8192, the record is hashed as
  // if it said 4096.
  PutLe32(eocd->data() + 16, static_cast<uint32_t>(block_offset));
  std::string buf(piece, '\0');
  struct Range {
    uint64_t offset, size;
  };
  // The bytes from block_offset to cd_offset are left out, since the block cannot contain a digest
  // of itself. The third range counts from the start of the record in memory, not from the start
  // of the file.
  const Range ranges[] = {
      {0, block_offset}, {z.cd_offset, z.eocd_offset - z.cd_offset}, {0, eocd->size()}};
  size_t filled = 0;
  for (int section = 0; section < 3; ++section) {
    uint64_t pos = ranges[section].offset, left = ranges[section].size;
    while (left > 0) {
      // Limited by the free space as well as by the section, because a piece may already hold the
      // tail of the previous one. With 4096-byte pieces, a 5000-byte directory that starts on a
      // fresh piece leaves 904 bytes over, and a 22-byte end record then makes a last piece of
      // 926.
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, piece - filled));
      if (section == 2) {
        std::memcpy(buf.data() + filled, eocd->data() + pos, n);
      } else if (auto st = src.ReadAt(pos, buf.data() + filled, n); !st) {
        return st;
      }
      filled += n;
      pos += n;
      left -= n;
      if (filled == piece) {
        // The view is valid only during the call, as the buffer is refilled afterwards.
        f(std::string_view(buf.data(), filled));
        filled = 0;
      }
    }
    if (!pieces_span_sections && filled > 0) {
      f(std::string_view(buf.data(), filled));
      filled = 0;
    }
  }
  // Reached with data only when pieces span sections; otherwise the flush above has already
  // emptied the buffer.
  if (filled > 0) f(std::string_view(buf.data(), filled));
  return {};
}

}  // namespace

Result<std::optional<SigningBlock>> FindSigningBlock(const Source& src, const ZipSections& z) {
  // 32 is the smallest possible block: the 8-byte leading size plus the 24-byte footer of size and
  // magic. The test also keeps the subtraction below from wrapping.
  if (z.cd_offset < 32) return std::optional<SigningBlock>();
  auto footer = src.Read(z.cd_offset - 24, 24);
  if (!footer) return std::unexpected(footer.error());
  // A missing magic means the file has no such block, which is not an error; from here on, every
  // defect is one.
  if (std::string_view(*footer).substr(8) != kMagic) return std::optional<SigningBlock>();
  uint64_t size = Le64(footer->data());
  // The stored size leaves out the leading size field, so the block takes size + 8 bytes. With
  // cd_offset 8192 and size 4088, it starts at 4096 and its pairs fill 4064 bytes from byte 8 on.
  // The upper bound keeps the start from falling below zero.
  if (size < 24 || size > z.cd_offset - 8)
    return Failf("APK Signing Block size out of range: {}", size);
  if (size > kMaxBlockSize) return Failf("APK Signing Block too large: {} bytes", size);
  SigningBlock block;
  block.offset = z.cd_offset - size - 8;
  auto data = src.Read(block.offset, size + 8);
  if (!data) return std::unexpected(data.error());
  if (Le64(data->data()) != size)
    return Fail("APK Signing Block sizes in header and footer differ");
  ByteReader pairs(std::string_view(*data).substr(8, size - 24));
  while (!pairs.empty()) {
    auto len = pairs.U64();
    // At least 4 bytes for the ID and no more than what is left; the unchecked dereferences below
    // depend on both.
    if (!len || *len < 4 || *len > pairs.remaining())
      return Fail("malformed APK Signing Block pair");
    ByteReader pair(*pairs.Bytes(*len));
    uint32_t id = *pair.U32();
    // emplace ignores a repeated ID, so the first pair wins.
    block.values.emplace(id, std::string(*pair.Bytes(pair.remaining())));
  }
  return std::optional<SigningBlock>(std::move(block));
}

Result<std::vector<SchemeSigner>> ParseSigners(std::string_view value, bool v3) {
  ByteReader outer(value);
  auto list = outer.Prefixed();
  // Bytes after the list are refused, so the value consists of the list alone.
  if (!list || !outer.empty()) return Fail("malformed list of signers");
  auto elems = Elements(*list, "signer");
  if (!elems) return std::unexpected(elems.error());
  if (elems->empty()) return Fail("no signers");
  if (elems->size() > kMaxSigners)
    return Failf("{} signers: at most {} are supported", elems->size(), kMaxSigners);
  std::vector<SchemeSigner> signers;
  for (auto elem : *elems) {
    SchemeSigner s;
    ByteReader r(elem);
    auto signed_data = r.Prefixed();
    std::optional<uint32_t> min_sdk, max_sdk;
    if (v3) {
      min_sdk = r.U32();
      max_sdk = r.U32();
    }
    auto sigs = r.Prefixed();
    auto key = r.Prefixed();
    // The reads return optionals and are tested together here, before the first one is
    // dereferenced.
    if (!signed_data || !sigs || !key || (v3 && (!min_sdk || !max_sdk)))
      return Fail("malformed signer");
    s.signed_data = *signed_data;
    s.public_key = *key;
    ByteReader d(*signed_data);
    auto digests = d.Prefixed();
    auto certs = d.Prefixed();
    std::optional<uint32_t> signed_min, signed_max;
    if (v3) {
      signed_min = d.U32();
      signed_max = d.U32();
    }
    auto attrs = d.Prefixed();
    if (!digests || !certs || !attrs || (v3 && (!signed_min || !signed_max)))
      return Fail("malformed signed data");
    auto dv = IdValues(*digests, "digest", true);
    auto cv = Elements(*certs, "certificate");
    auto av = IdValues(*attrs, "additional attribute", false);
    auto sv = IdValues(*sigs, "signature", true);
    if (!dv) return std::unexpected(dv.error());
    if (!cv) return std::unexpected(cv.error());
    if (!av) return std::unexpected(av.error());
    if (!sv) return std::unexpected(sv.error());
    s.digests = std::move(*dv);
    s.certificates = std::move(*cv);
    s.attributes = std::move(*av);
    s.signatures = std::move(*sv);
    if (v3) {
      // The range appears inside and outside the signed data. Requiring equal copies means the
      // range used later is one that the signature covers.
      if (*signed_min != *min_sdk || *signed_max != *max_sdk)
        return Fail("signer SDK range differs from its signed data");
      // Clamped before the cast to int: 0xffffffff, meaning no upper limit, becomes 2147483647
      // instead of turning negative and making the range look inverted.
      s.min_sdk = static_cast<int>(std::min<uint32_t>(*min_sdk, kSdkMax));
      s.max_sdk = static_cast<int>(std::min<uint32_t>(*max_sdk, kSdkMax));
    }
    signers.push_back(std::move(s));
  }
  return signers;
}

Result<std::string> ContentDigests::Get(uint32_t signature_algorithm) {
  const Algorithm* alg = FindAlgorithm(signature_algorithm);
  if (alg == nullptr) return Failf("unknown signature algorithm {:#x}", signature_algorithm);
  // Keyed by digest kind, not by ID: 0x0101 and 0x0103 both map to kSha256 and share one pass over
  // the file. The map has no lock, so an instance must not be used from several threads at once.
  int key = static_cast<int>(alg->content);
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  auto digest = alg->content == Content::kVerity ? ComputeVerity()
                                                 : ComputeChunked(alg->content == Content::kSha512);
  // Failures are returned without being cached, so a later call tries again.
  if (!digest) return digest;
  cache_.emplace(key, *digest);
  return digest;
}

Result<std::string> ContentDigests::ComputeChunked(bool sha512) {
  constexpr size_t kChunk = 1 << 20;
  const EVP_MD* md = sha512 ? EVP_sha512() : EVP_sha256();
  Hasher chunk(md), top(md);
  top.Init();
  uint64_t chunks = 0;
  // The count is hashed ahead of the chunk digests, so it is computed before any data is read.
  // Each section is rounded up on its own, matching the pieces delivered below: 3 MiB + 1 byte
  // gives 4 chunks, a 5000-byte directory 1 and a 22-byte record 1, in total 6. An empty section
  // adds none.
  for (uint64_t size : {block_offset_, zip_.eocd_offset - zip_.cd_offset, zip_.eocd_size})
    chunks += (size + kChunk - 1) / kChunk;
  if (chunks > UINT32_MAX) return Fail("APK too large to digest");
  char prefix[5] = {0x5a};
  PutLe32(prefix + 1, static_cast<uint32_t>(chunks));
  top.Update(std::string_view(prefix, 5));
  auto st = ForEachSectionPiece(src_, zip_, block_offset_, kChunk, false, [&](std::string_view d) {
    char p[5] = {static_cast<char>(0xa5)};
    // The actual length goes in, so a section's short last chunk is hashed without padding.
    PutLe32(p + 1, static_cast<uint32_t>(d.size()));
    chunk.Init();
    chunk.Update(std::string_view(p, 5));
    chunk.Update(d);
    top.Update(chunk.Final());
  });
  if (!st) return std::unexpected(st.error());
  return top.Final();
}

// The fs-verity style digest: a SHA-256 Merkle tree over 4 KiB pages of the
// three sections (salted with eight zero bytes), its root hash followed by
// the le64 total size.
Result<std::string> ContentDigests::ComputeVerity() {
  constexpr size_t kPage = 4096;
  // With this alignment no page mixes ZIP entries with the central directory; only the directory
  // and the end record can share one.
  if (block_offset_ % kPage != 0)
    return Fail("APK Signing Block does not start at a page boundary");
  const std::string salt(8, '\0');
  Hasher h(EVP_sha256());
  auto page_hash = [&](std::string_view page) {
    h.Init();
    h.Update(salt);
    h.Update(page);
    // A short page is filled with zeros up to 4096 bytes, at the leaves as well as in the upper
    // levels.
    if (page.size() < kPage) h.Update(std::string(kPage - page.size(), '\0'));
    return h.Final();
  };
  std::string level;
  auto st = ForEachSectionPiece(src_, zip_, block_offset_, kPage, true,
                                [&](std::string_view d) { level += page_hash(d); });
  if (!st) return std::unexpected(st.error());
  // Each pass hashes the pages of the level below, and a page holds 128 digests of 32 bytes. For 1
  // MiB of data, 256 leaves make 8192 bytes, which shrink to two digests or 64 bytes; that fits
  // one page, whose padded hash is the root.
  while (level.size() > kPage) {
    std::string next;
    for (size_t i = 0; i < level.size(); i += kPage)
      next += page_hash(std::string_view(level).substr(i, kPage));
    level = std::move(next);
  }
  std::string out = page_hash(level);
  // Counts the hashed bytes, so the signing block's own size is not part of it.
  uint64_t total = block_offset_ + (zip_.eocd_offset - zip_.cd_offset) + zip_.eocd_size;
  char size[8];
  PutLe32(size, static_cast<uint32_t>(total));
  PutLe32(size + 4, static_cast<uint32_t>(total >> 32));
  out.append(size, 8);
  return out;
}

namespace {

// The signatures Android checks for [min_sdk, max_sdk]: the strongest one
// among those that each platform version in the range supports.
Result<std::vector<IdValue>> SignaturesToVerify(const std::vector<IdValue>& signatures, int min_sdk,
                                                int max_sdk) {
  // For 0x0103, 0x0104 and 0x0421 with the range 24..33, the map ends as {24: 0x0104, 28: 0x0421}
  // and both are verified. With an upper end of 27, 0x0421 is skipped.
  std::map<int, std::pair<const Algorithm*, IdValue>> best;  // by the algorithm's min SDK
  int min_provided = kSdkMax;
  for (const auto& sig : signatures) {
    const Algorithm* alg = FindAlgorithm(sig.first);
    if (alg == nullptr || alg->min_sdk > max_sdk) continue;
    min_provided = std::min(min_provided, alg->min_sdk);
    auto it = best.find(alg->min_sdk);
    // Strictly stronger, so among equals the one listed first stays.
    if (it == best.end() || alg->content > it->second.first->content)
      best.insert_or_assign(alg->min_sdk, std::make_pair(alg, sig));
  }
  if (best.empty()) return Fail("no supported signatures");
  // Even the oldest usable algorithm is too new for the lowest platform: 0x0421 alone starts at 28
  // and fails a range that begins at 24.
  if (min_sdk < min_provided)
    return Failf("no signatures supported on Android API level {}", min_sdk);
  std::vector<IdValue> out;
  for (const auto& [sdk, entry] : best) out.push_back(entry.second);
  return out;
}

// Checks a v3 key rotation lineage: each certificate is signed by the
// previous one, no certificate repeats. Returns the certificates, oldest
// first.
Result<std::vector<std::string>> VerifyLineage(std::string_view value) {
  ByteReader r(value);
  auto version = r.U32();
  if (!version || *version != 1) return Fail("unsupported signing certificate lineage version");
  std::vector<std::string> certs;
  SharedX509 last;
  // A node's alg_id names the algorithm with which its key signs the next node, so it is carried
  // over to the following round.
  uint32_t last_alg = 0;
  while (!r.empty()) {
    auto node = r.Prefixed();
    if (!node) return Fail("malformed signing certificate lineage");
    ByteReader n(*node);
    auto signed_data = n.Prefixed();
    auto flags = n.U32();
    auto alg_id = n.U32();
    auto sig = n.Prefixed();
    if (!signed_data || !flags || !alg_id || !sig)
      return Fail("malformed signing certificate lineage");
    ByteReader sd(*signed_data);
    auto cert_der = sd.Prefixed();
    auto signed_alg = sd.U32();
    if (!cert_der || !signed_alg) return Fail("malformed signing certificate lineage");
    // The first node has no predecessor and its signature is not checked. VerifySigner anchors the
    // chain at the other end by comparing the last certificate with the signer's.
    if (last) {
      const Algorithm* alg = FindAlgorithm(last_alg);
      PkeyPtr key(X509_get_pubkey(last.get()), EVP_PKEY_free);
      if (alg == nullptr || !key || !VerifySignature(*alg, key.get(), *signed_data, *sig))
        return Failf(
            "signing certificate lineage: certificate #{} is not signed by its predecessor",
            certs.size() + 1);
      // alg_id lies outside the signed bytes of its own node; the next node repeats it inside its
      // signed data, and the two must agree.
      if (*signed_alg != last_alg)
        return Failf("signing certificate lineage: algorithm mismatch at certificate #{}",
                     certs.size() + 1);
    }
    SharedX509 cert = ParseCertificate(*cert_der);
    if (!cert) return Fail("signing certificate lineage: malformed certificate");
    // Compared as raw DER, which rules out loops in the rotation history.
    if (std::find(certs.begin(), certs.end(), *cert_der) != certs.end())
      return Fail("signing certificate lineage: duplicate certificate");
    certs.emplace_back(*cert_der);
    if (certs.size() > kMaxLineage) return Fail("signing certificate lineage too long");
    last = std::move(cert);
    last_alg = *alg_id;
  }
  if (certs.empty()) return Fail("empty signing certificate lineage");
  return certs;
}

Status VerifySigner(const SchemeSigner& s, int scheme, int min_sdk, int max_sdk,
                    const std::vector<int>& found_schemes, ContentDigests& digests,
                    SchemeResult& out) {
  // The range is already narrowed to the signer's own by VerifyScheme, so only algorithms that
  // matter there are demanded.
  auto to_verify = SignaturesToVerify(s.signatures, min_sdk, max_sdk);
  if (!to_verify) return std::unexpected(to_verify.error());
  SharedPkey key = ParsePublicKey(s.public_key);
  if (!key) return Fail("malformed public key");
  for (const auto& [id, sig] : *to_verify) {
    // FindAlgorithm cannot return null here, because SignaturesToVerify dropped unknown IDs.
    if (!VerifySignature(*FindAlgorithm(id), key.get(), s.signed_data, sig))
      return Failf("signature over signed data did not verify (algorithm {:#06x})", id);
  }
  // The digests record must list the same algorithms as the signatures.
  if (s.digests.size() != s.signatures.size())
    return Fail("signature algorithms differ between the signatures and digests records");
  // Order counts too: 0x0103, 0x0104 against 0x0104, 0x0103 is refused. The size check above keeps
  // the index within both lists.
  for (size_t i = 0; i < s.digests.size(); ++i)
    if (s.digests[i].first != s.signatures[i].first)
      return Fail("signature algorithms differ between the signatures and digests records");
  if (s.certificates.empty()) return Fail("no certificates");
  SharedX509 first = ParseCertificate(s.certificates[0]);
  if (!first) return Fail("malformed certificate");
  // The other certificates only have to parse; the first alone is tied to the signer's key.
  for (size_t i = 1; i < s.certificates.size(); ++i)
    if (!ParseCertificate(s.certificates[i])) return Fail("malformed certificate");
  if (!SamePublicKey(first.get(), s.public_key))
    return Fail("public key differs between the certificate and the signer");
  for (const auto& [id, value] : s.attributes) {
    if (scheme == 2 && id == kStrippingProtectionAttr) {
      // The signer also signed with v3: a missing v3 block was stripped.
      auto referenced = ByteReader(value).U32();
      // Relies on the caller having looked for v3 before it verifies v2; otherwise an intact APK
      // would be reported as stripped.
      bool v3_found =
          std::find(found_schemes.begin(), found_schemes.end(), 3) != found_schemes.end();
      if (referenced && *referenced == 3 && !v3_found)
        return Fail("APK Signature Scheme v3 signature referenced by v2 signer is missing");
    }
    if (scheme != 2 && id == kLineageAttr) {
      auto lineage = VerifyLineage(value);
      if (!lineage) return std::unexpected(lineage.error());
      if (lineage->back() != s.certificates[0])
        return Fail("signing certificate lineage does not end with the signer's certificate");
      // `out` is shared by the scheme's signers, so the longest lineage among them is kept and, on
      // a tie, the earlier one.
      if (lineage->size() > out.lineage.size()) out.lineage = std::move(*lineage);
    }
  }
  for (const auto& [id, sig] : *to_verify) {
    auto actual = digests.Get(id);
    if (!actual) return std::unexpected(actual.error());
    // The loop passes silently if an ID has no entry, so it depends on the earlier check that the
    // digests and signatures list the same algorithms.
    for (const auto& [did, expected] : s.digests) {
      if (did == id && expected != *actual)
        return Failf("APK integrity check failed: content digest mismatch (algorithm {:#06x})", id);
    }
  }
  // Appended together and only after every check passed, so index i means the same signer in all
  // three vectors.
  out.certificates.emplace_back(s.certificates[0]);
  out.min_sdks.push_back(s.min_sdk);
  out.max_sdks.push_back(s.max_sdk);
  return {};
}

}  // namespace

Result<SchemeResult> VerifyScheme(std::string_view value, int scheme, int min_sdk, int max_sdk,
                                  const std::vector<int>& found_schemes, ContentDigests& digests) {
  const std::string name = scheme == 2 ? "v2" : scheme == 3 ? "v3" : "v3.1";
  auto signers = ParseSigners(value, scheme != 2);
  if (!signers) return Wrap(signers.error(), "APK Signature Scheme {}", name);
  SchemeResult result;
  int index = 0;
  for (const auto& s : *signers) {
    ++index;
    // Narrowed per signer for v3 and v3.1: a request for 24..33 and a signer for 28..32 gives
    // 28..32. A v2 signer carries no range and is checked for the full request.
    int lo = min_sdk, hi = max_sdk;
    if (scheme != 2) {
      if (s.min_sdk > s.max_sdk)
        return Failf("APK Signature Scheme {} signer #{}: invalid SDK range", name, index);
      // A signer for platforms outside the range is not looked at.
      if (s.min_sdk > max_sdk || s.max_sdk < min_sdk) continue;
      lo = std::max(lo, s.min_sdk);
      hi = std::min(hi, s.max_sdk);
    }
    auto st = VerifySigner(s, scheme, lo, hi, found_schemes, digests, result);
    if (!st) return Wrap(st.error(), "APK Signature Scheme {} signer #{}", name, index);
  }
  if (scheme != 2) {
    if (result.certificates.empty())
      return Failf("APK Signature Scheme {}: no signer for the SDK range", name);
    // The signers' ranges must follow each other without gaps and cover the range.
    std::vector<size_t> order(result.certificates.size());
    // Indices are sorted instead of the results, which must keep block order for the caller.
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return result.min_sdks[a] < result.min_sdks[b]; });
    int first = result.min_sdks[order[0]];
    // 64 bits wide because a range may end at 2147483647, where last + 1 would overflow an int.
    // Starting one below the first range lets it pass the loop's test.
    int64_t last = first - 1LL;
    for (size_t i : order) {
      // Ranges 28..32 and 33..2147483647 pass, moving `last` from 27 to 32 to 2147483647. If the
      // first ended at 33 they would overlap, since 33 is not 34.
      if (result.min_sdks[i] != last + 1)
        return Failf("APK Signature Scheme {}: signers' SDK ranges overlap or leave gaps", name);
      last = result.max_sdks[i];
    }
    // Signers outside the request were skipped above, so what remains must still reach both of its
    // ends.
    if (first > min_sdk || last < max_sdk)
      return Failf("APK Signature Scheme {}: signers cover SDK {}..{} only, not {}..{}", name,
                   first, last, min_sdk, max_sdk);
  }
  return result;
}

}  // namespace kestrel::apk
