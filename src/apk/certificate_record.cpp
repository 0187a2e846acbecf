#include "apk/certificate_record.h"

#include <algorithm>

namespace kestrel::apk {

CertificateRecord CertificateRecord::Empty() {
  CertificateRecord c;
  c.valid_from = c.valid_to = std::string(json::kZeroTime);
  return c;
}

void WriteCertificate(json::Writer& w, const CertificateRecord& c) {
  w.BeginObject();
  w.Field("Md5", c.md5);
  w.Field("Sha1", c.sha1);
  w.Field("Sha256", c.sha256);
  w.Field("ValidFrom", c.valid_from);
  w.Field("ValidTo", c.valid_to);
  w.Field("Issuer", c.issuer);
  w.Field("Subject", c.subject);
  w.Field("SignatureAlgorithm", c.signature_algorithm);
  w.Key("SerialNumber");
  if (c.serial_number) {
    w.Raw(*c.serial_number);
  } else {
    w.Null();
  }
  w.EndObject();
}

const std::vector<std::string>& ValidCertificates() {
  static const std::vector<std::string> kList = {
      "9741a0f330dc2e8619b76a2597f308c37dbe30a2",
      "d6a6dced4a85f24204bf9505ccc1fce114cadb32",
      "a342c54603e6f4eca5090b719ecd5fbff6a5c700",
  };
  return kList;
}

bool IsTrusted(const CertificateRecord& c) {
  const auto& list = ValidCertificates();
  return std::find(list.begin(), list.end(), c.sha1) != list.end();
}

}  // namespace kestrel::apk
