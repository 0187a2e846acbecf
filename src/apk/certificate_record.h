// The certificate record: how an APK's signing certificate is described in
// the program's JSON results, and the list of trusted signing certificates.
// Plain data: reading a certificate is apk/certificate.h.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace kestrel::apk {

struct CertificateRecord {
  std::string md5;   // hex digests of the DER encoding, lower case
  std::string sha1;  // the value compared with the trusted list
  std::string sha256;
  std::string valid_from;  // RFC 3339; json::kZeroTime in the empty record
  std::string valid_to;
  std::string issuer;  // "C=.., ST=.., L=.., O=.., OU=.., CN=.."
  std::string subject;
  std::string signature_algorithm;           // "SHA256-RSA", ... or the number
  std::optional<std::string> serial_number;  // decimal digits, maybe signed

  // The record of a file whose certificate was not read.
  static CertificateRecord Empty();
};

// Writes the record as a JSON object with the keys Md5, Sha1, Sha256,
// ValidFrom, ValidTo, Issuer, Subject, SignatureAlgorithm, SerialNumber.
void WriteCertificate(json::Writer& w, const CertificateRecord& c);

// SHA-1 fingerprints (40 lower-case hex digits) of signing certificates held
// as trusted. Only the three fingerprints known to this project are listed;
// further entries have no source that can be checked here.
const std::vector<std::string>& ValidCertificates();

// True when the record's Sha1 equals an entry of the trusted list exactly.
bool IsTrusted(const CertificateRecord& c);

}  // namespace kestrel::apk
