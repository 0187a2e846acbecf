// JAR signing (APK Signature Scheme v1): META-INF/MANIFEST.MF lists a digest
// of every entry, each signer's .SF file lists digests of the manifest (whole,
// main section, or per section), and the signer's PKCS#7 block
// (.RSA/.DSA/.EC) signs the .SF file. Which digest attributes count depends
// on the Android versions the APK supports, as on the platform.
#pragma once

#include <string>
#include <vector>

#include "apk/zip.h"
#include "util/error.h"

namespace kestrel::apk {

// The signer certificates of the PKCS#7 blocks that have a .SF file, in
// central directory order. Signatures are not checked.
Result<std::vector<std::string>> ExtractJarCertificates(const ZipReader& zip);

// Verifies the JAR signature for platforms [min_sdk, max_sdk]; returns the
// certificates of the signers that sign the entries. `found_schemes` holds
// the APK Signature Schemes found, for the X-Android-APK-Signed check.
Result<std::vector<std::string>> VerifyJar(const ZipReader& zip, int min_sdk, int max_sdk,
                                           const std::vector<int>& found_schemes);

}  // namespace kestrel::apk
