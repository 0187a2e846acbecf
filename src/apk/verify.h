// The APK signature verifier: which certificates signed an APK, which one
// describes it best, and whether its signatures hold for a range of Android
// versions — decided the way Android's own verifier decides.
//
// Scheme precedence, as on the platform: v3.1 and v3 (Android 9 and later)
// win over v2 (Android 7 and later), which wins over JAR signing. A lower
// scheme is still verified when some supported platform version would rely
// on it (v2 when the range starts below Android 9, JAR signing below
// Android 7, or when no newer scheme is present).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "apk/certificate.h"
#include "apk/sdk.h"
#include "apk/source.h"
#include "util/error.h"

namespace kestrel::apk {

// Asks for the minimum SDK version of the APK's own AndroidManifest.xml.
inline constexpr int kSdkFromManifest = -1;

// The signer certificates (DER) that the newest signature scheme present
// declares, best first: for v3.1/v3 the certificate of the signer for the
// newest platforms (after key rotation, the newest key); for v2 and JAR
// signing the signers in the order the APK lists them. Signatures are not
// checked; an APK without signatures gives an empty list.
Result<std::vector<std::string>> ExtractCertificates(const Source& src);

// Verifies every signature that a platform in [min_sdk, max_sdk] checks.
// min_sdk kSdkFromManifest takes the minimum from the APK's manifest.
Status VerifySignatures(const Source& src, int min_sdk, int max_sdk);

struct CertificateResult {
  bool verified = false;
  std::optional<CertificateRecord> certificate;
  std::optional<Error> error;
};

// Extracts the signing certificates, describes the best one and verifies the
// signatures for [the manifest's minimum, 2147483647].
CertificateResult VerifyCertificate(const Source& src);
CertificateResult VerifyCertificate(const std::string& path);

}  // namespace kestrel::apk
