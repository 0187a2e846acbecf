// APK Signature Schemes v2, v3 and v3.1: the APK Signing Block that sits
// just before the ZIP central directory, its signers, and their
// verification.
//
// Layout of the block: uint64 size, then ID-value pairs (each a uint64
// length, a uint32 ID and the value), then the same uint64 size and the
// magic "APK Sig Block 42". A scheme's value is a length-prefixed list of
// signers; each signer holds length-prefixed signed data (content digests,
// X.509 certificates, for v3 an SDK range, additional attributes), the
// signatures over that signed data and the signer's public key.
//
// The content digests cover three sections of the file: the ZIP entries up
// to the signing block, the central directory, and the end of central
// directory record with its central directory offset replaced by the
// signing block's offset. Each section is cut into 1 MiB chunks; a chunk's
// digest is H(0xa5 || le32 length || chunk) and the content digest is
// H(0x5a || le32 chunk count || chunk digests...). The file is streamed,
// one chunk at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apk/sdk.h"
#include "apk/source.h"
#include "apk/zip.h"
#include "util/error.h"

namespace kestrel::apk {

inline constexpr uint32_t kV2BlockId = 0x7109871a;
inline constexpr uint32_t kV3BlockId = 0xf05368c0;
inline constexpr uint32_t kV31BlockId = 0x1b93ad61;

struct SigningBlock {
  uint64_t offset = 0;                     // where the block starts in the file
  std::map<uint32_t, std::string> values;  // first value of each ID
};

// The block, or nullopt when the file has none. A block that is present but
// malformed is an error.
Result<std::optional<SigningBlock>> FindSigningBlock(const Source& src, const ZipSections& z);

using IdValue = std::pair<uint32_t, std::string_view>;

struct SchemeSigner {
  std::string_view signed_data;
  std::vector<IdValue> digests;                // algorithm ID, digest
  std::vector<std::string_view> certificates;  // DER
  std::vector<IdValue> attributes;
  int min_sdk = 0;  // v3 only: the range in the signed data
  int max_sdk = kSdkMax;
  std::vector<IdValue> signatures;  // algorithm ID, signature
  std::string_view public_key;      // SubjectPublicKeyInfo DER
};

// Parses the signers of a v2 (`v3` false) or v3/v3.1 (`v3` true) value.
// Views point into `value`.
Result<std::vector<SchemeSigner>> ParseSigners(std::string_view value, bool v3);

// Lazily computed whole-file content digests, shared by the schemes.
class ContentDigests {
 public:
  ContentDigests(const Source& src, const ZipSections& z, uint64_t block_offset)
      : src_(src), zip_(z), block_offset_(block_offset) {}
  // The content digest for a signature algorithm ID's digest kind.
  Result<std::string> Get(uint32_t signature_algorithm);

 private:
  Result<std::string> ComputeChunked(bool sha512);
  Result<std::string> ComputeVerity();
  const Source& src_;
  ZipSections zip_;
  uint64_t block_offset_;
  std::map<int, std::string> cache_;
};

struct SchemeResult {
  std::vector<std::string> certificates;  // first certificate of each signer, in block order
  std::vector<int> min_sdks;              // v3: each signer's range
  std::vector<int> max_sdks;
  // v3 with key rotation: the lineage's certificates, oldest first.
  std::vector<std::string> lineage;
};

// Verifies one scheme's signers for the platform range [min_sdk, max_sdk].
// `found_schemes` holds the schemes already found, for v2's stripping
// protection attribute.
Result<SchemeResult> VerifyScheme(std::string_view value, int scheme, int min_sdk, int max_sdk,
                                  const std::vector<int>& found_schemes, ContentDigests& digests);

}  // namespace kestrel::apk
