// Reading an APK's signing certificate into its record
// (apk/certificate_record.h).
#pragma once

#include <string_view>

#include "apk/certificate_record.h"
#include "util/error.h"

namespace kestrel::apk {

// Describes a DER-encoded X.509 certificate. Fails on anything that does not
// parse as one.
Result<CertificateRecord> DescribeCertificate(std::string_view der);

}  // namespace kestrel::apk
