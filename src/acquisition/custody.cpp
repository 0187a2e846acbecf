#include "acquisition/custody.h"

#include "acquisition/checksums.h"
#include "crypto/sha256.h"
#include "log/logger.h"
#include "platform/files.h"

namespace kestrel::acquisition {

Status WriteCustody(Acquisition& acq, Signer* signer) {
  if (!acq.store) return Fail("the acquisition has no store");
  auto text = acq.store->WriteChecksums();
  if (!text) return std::unexpected(text.error());
  crypto::Sha256 hash;
  hash.Update(*text);
  acq.checksumsSha256 = hash.HexDigest();
  if (signer == nullptr) return {};
  auto signature = signer->Sign(*text);
  if (!signature) return Wrap(signature.error(), "failed to sign SHA256SUMS");
  if (auto s = acq.store->SaveSignature(*signature); !s) {
    return Wrap(s.error(), "failed to store SHA256SUMS.sig");
  }
  if (!acq.Streaming()) {
    acq.signatures.push_back(platform::JoinPath(acq.StoragePath, kSignatureName));
  }
  return {};
}

Status SignBeside(Acquisition& acq, Signer& signer, const std::string& path) {
  if (auto s = signer.SignFile(path); !s) return Wrap(s.error(), "failed to sign {}", path);
  acq.signatures.push_back(path + ".sig");
  return {};
}

}  // namespace kestrel::acquisition
