// libFuzzer target over the APK reader: the bytes are an APK. Everything the
// verifier does with a file — ZIP parsing, the signing block, v1/v2/v3
// verification, the manifest, certificate description — must end in a
// result without a crash, a leak or runaway memory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "apk/certificate.h"
#include "apk/manifest.h"
#include "apk/signing_block.h"
#include "apk/verify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  kestrel::apk::MemorySource src(bytes);
  kestrel::apk::VerifyCertificate(src);
  // The same bytes as the parts that are hardest to reach inside a whole
  // APK: a compiled AndroidManifest.xml, a signature scheme's signers, a
  // certificate.
  (void)kestrel::apk::ParseBinaryManifest(bytes);
  (void)kestrel::apk::ParseSigners(bytes, false);
  (void)kestrel::apk::ParseSigners(bytes, true);
  (void)kestrel::apk::DescribeCertificate(bytes);
  return 0;
}
