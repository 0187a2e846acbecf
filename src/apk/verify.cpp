#include "apk/verify.h"

#include <algorithm>

#include "apk/jar.h"
#include "apk/manifest.h"
#include "apk/signing_block.h"
#include "apk/zip.h"

namespace kestrel::apk {
namespace {

constexpr uint64_t kMaxManifest = 16ull << 20;

Result<ManifestInfo> ReadManifest(const ZipReader& zip) {
  const ZipEntry* e = zip.Find("AndroidManifest.xml");
  if (e == nullptr) return Fail("missing AndroidManifest.xml");
  auto xml = zip.ReadEntryToString(*e, kMaxManifest);
  if (!xml) return Wrap(xml.error(), "failed to read AndroidManifest.xml");
  auto info = ParseBinaryManifest(*xml);
  if (!info) return Wrap(info.error(), "failed to parse AndroidManifest.xml");
  return info;
}

// The certificate of the v3-style signer that serves the newest platforms.
Result<std::string> NewestSignerCertificate(std::string_view value, const char* scheme) {
  auto signers = ParseSigners(value, true);
  if (!signers) return Wrap(signers.error(), "APK Signature Scheme {}", scheme);
  const SchemeSigner* best = nullptr;
  for (const auto& s : *signers) {
    if (best == nullptr || s.max_sdk > best->max_sdk ||
        (s.max_sdk == best->max_sdk && s.min_sdk > best->min_sdk))
      best = &s;
  }
  if (best->certificates.empty())
    return Failf("APK Signature Scheme {}: signer without certificate", scheme);
  return std::string(best->certificates[0]);
}

// What the v2, v3 and v3.1 schemes found: the schemes that verified (as 2,
// 3 and 31) and the signers of v2 and v3.
struct NewerSchemes {
  std::vector<int> found;
  std::optional<SchemeResult> v2, v3;
};

// Verifies the schemes of the signing block that serve API levels min_sdk to
// max_sdk: v3.1 from Android 13, v3 from 9 (below v3.1's signers), v2 from 7
// (when a platform below 9 is served, or no newer scheme is there).
Result<NewerSchemes> VerifyNewerSchemes(const Source& src, const ZipReader& zip,
                                        const std::optional<SigningBlock>& block, int min_sdk,
                                        int max_sdk) {
  NewerSchemes out;
  if (max_sdk < kSdkN) return out;
  auto value = [&](uint32_t id) -> const std::string* {
    if (!block) return nullptr;
    auto it = block->values.find(id);
    return it == block->values.end() ? nullptr : &it->second;
  };
  std::vector<int>& found = out.found;
  ContentDigests digests(src, zip.sections(), block ? block->offset : zip.sections().cd_offset);
  if (max_sdk >= kSdkP) {
    int v3_max = max_sdk;
    if (const std::string* v31 = value(kV31BlockId); v31 != nullptr && max_sdk >= kSdkT) {
      // v3.1 serves the platforms from its signers' lowest version on; v3
      // serves the ones before.
      auto signers = ParseSigners(*v31, true);
      if (!signers) return Wrap(signers.error(), "APK Signature Scheme v3.1");
      int from = kSdkMax;
      for (const auto& s : *signers) from = std::min(from, s.min_sdk);
      from = std::max({from, kSdkT, min_sdk});
      auto r = VerifyScheme(*v31, 31, from, max_sdk, found, digests);
      if (!r) return std::unexpected(r.error());
      found.push_back(31);
      v3_max = from - 1;
    }
    if (const std::string* v3v = value(kV3BlockId);
        v3v != nullptr && v3_max >= std::max(min_sdk, kSdkP)) {
      auto r = VerifyScheme(*v3v, 3, std::max(min_sdk, kSdkP), v3_max, found, digests);
      if (!r) return std::unexpected(r.error());
      found.push_back(3);
      out.v3 = std::move(*r);
    }
  }
  if (const std::string* v2v = value(kV2BlockId);
      v2v != nullptr && (min_sdk < kSdkP || found.empty())) {
    auto r = VerifyScheme(*v2v, 2, std::max(min_sdk, kSdkN), max_sdk, found, digests);
    if (!r) return std::unexpected(r.error());
    found.push_back(2);
    out.v2 = std::move(*r);
  }
  return out;
}

// An APK with no v2-or-newer signature must not need one: its manifest may
// ask for a sandbox version above 1, or target Android 11 and later (which
// install such an APK only with a v2 or newer signature). Reads the manifest
// into `manifest` when it is not there yet.
Status CheckJarSigningSuffices(const ZipReader& zip, std::optional<ManifestInfo>& manifest,
                               int max_sdk) {
  if (!manifest) {
    auto info = ReadManifest(zip);
    if (!info) return std::unexpected(info.error());
    manifest = *info;
  }
  if (manifest->target_sandbox_version > 1)
    return Failf("targetSandboxVersion {} requires APK Signature Scheme v2 or newer",
                 manifest->target_sandbox_version);
  if (max_sdk >= kSdkR && manifest->target_sdk >= kSdkR)
    return Failf("targetSdkVersion {} requires APK Signature Scheme v2 or newer",
                 manifest->target_sdk);
  return {};
}

// Older schemes must name the same signers as newer ones.
Status CheckSameSigners(const std::optional<std::vector<std::string>>& v1,
                        const std::optional<SchemeResult>& v2,
                        const std::optional<SchemeResult>& v3) {
  if (v1 && v2) {
    for (const auto& c : *v1)
      if (std::find(v2->certificates.begin(), v2->certificates.end(), c) == v2->certificates.end())
        return Fail("JAR signer has no matching APK Signature Scheme v2 signer");
    for (const auto& c : v2->certificates)
      if (std::find(v1->begin(), v1->end(), c) == v1->end())
        return Fail("APK Signature Scheme v2 signer has no matching JAR signer");
  }
  if (v3 && (v1 || v2)) {
    const std::vector<std::string>& old = v1 ? *v1 : v2->certificates;
    if (old.size() != 1) return Fail("APK Signature Scheme v3 supports only one earlier signer");
    if (v3->lineage.empty()) {
      if (v3->certificates.size() != 1 || v3->certificates[0] != old[0])
        return Fail("APK Signature Scheme v3 signer differs from the earlier schemes' signer");
    } else if (v3->lineage.front() != old[0]) {
      return Fail("earlier schemes' signer is not the first certificate of the v3 lineage");
    }
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>> ExtractCertificates(const Source& src) {
  auto zip = ZipReader::Open(src);
  if (!zip) return std::unexpected(zip.error());
  auto block = FindSigningBlock(src, zip->sections());
  if (!block) return std::unexpected(block.error());
  if (*block) {
    const auto& values = (*block)->values;
    for (auto [id, name] : {std::pair{kV31BlockId, "v3.1"}, std::pair{kV3BlockId, "v3"}}) {
      auto it = values.find(id);
      if (it == values.end()) continue;
      auto cert = NewestSignerCertificate(it->second, name);
      if (!cert) return std::unexpected(cert.error());
      return std::vector<std::string>{std::move(*cert)};
    }
    if (auto it = values.find(kV2BlockId); it != values.end()) {
      auto signers = ParseSigners(it->second, false);
      if (!signers) return Wrap(signers.error(), "APK Signature Scheme v2");
      std::vector<std::string> certs;
      for (const auto& s : *signers)
        if (!s.certificates.empty()) certs.emplace_back(s.certificates[0]);
      return certs;
    }
  }
  return ExtractJarCertificates(*zip);
}

Status VerifySignatures(const Source& src, int min_sdk, int max_sdk) {
  auto zip = ZipReader::Open(src);
  if (!zip) return std::unexpected(zip.error());
  std::optional<ManifestInfo> manifest;
  if (min_sdk == kSdkFromManifest) {
    auto info = ReadManifest(*zip);
    if (!info) return std::unexpected(info.error());
    manifest = *info;
    min_sdk = info->min_sdk;
  }
  if (min_sdk > max_sdk)
    return Failf("minimum SDK version {} is above the maximum {}", min_sdk, max_sdk);

  auto block = FindSigningBlock(src, zip->sections());
  if (!block) return std::unexpected(block.error());
  auto newer = VerifyNewerSchemes(src, *zip, *block, min_sdk, max_sdk);
  if (!newer) return std::unexpected(newer.error());
  if (max_sdk >= kSdkO && newer->found.empty()) {
    if (auto s = CheckJarSigningSuffices(*zip, manifest, max_sdk); !s) return s;
  }
  std::optional<std::vector<std::string>> v1;
  if (min_sdk < kSdkN || newer->found.empty()) {
    auto r = VerifyJar(*zip, min_sdk, max_sdk, newer->found);
    if (!r) return std::unexpected(r.error());
    v1 = std::move(*r);
  }
  return CheckSameSigners(v1, newer->v2, newer->v3);
}

CertificateResult VerifyCertificate(const Source& src) {
  CertificateResult r;
  auto certs = ExtractCertificates(src);
  if (!certs) {
    r.error = certs.error();
    return r;
  }
  if (certs->empty()) {
    r.error = Error("no certificate found");
    return r;
  }
  auto record = DescribeCertificate(certs->front());
  if (!record) {
    r.error = record.error();
    return r;
  }
  r.certificate = std::move(*record);
  if (auto st = VerifySignatures(src, kSdkFromManifest, kSdkMax); !st) {
    r.error = st.error();
    return r;
  }
  r.verified = true;
  return r;
}

CertificateResult VerifyCertificate(const std::string& path) {
  auto src = FileSource::Open(path);
  if (!src) {
    CertificateResult r;
    r.error = src.error();
    return r;
  }
  return VerifyCertificate(**src);
}

}  // namespace kestrel::apk
