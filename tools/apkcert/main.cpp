// kestrel-apkcert: prints the signing certificate of each APK named on the
// command line and whether its signatures verify, one JSON object per file
// (four blanks per level), the objects separated by a newline.
//
// Exit status: 0 when every file could be opened, 1 when one could not (its
// object is still printed, with the error), 2 on a usage error.
#include <cstdio>
#include <string>

#include "apk/verify.h"
#include "json/json.h"

namespace {

void Print(const std::string& path, const kestrel::apk::CertificateResult& r) {
  using kestrel::apk::CertificateRecord;
  std::string out;
  kestrel::json::Writer w(out, 4);
  w.BeginObject();
  w.Field("path", path);
  w.Field("verified", r.verified);
  w.Key("certificate");
  const CertificateRecord& cert = r.certificate ? *r.certificate : CertificateRecord::Empty();
  kestrel::apk::WriteCertificate(w, cert);
  w.Field("certificate_error", r.error ? r.error->message() : std::string());
  w.Field("trusted", r.verified && r.certificate && kestrel::apk::IsTrusted(*r.certificate));
  w.EndObject();
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s APK...\n", argv[0]);
    return 2;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    std::string path = argv[i];
    auto src = kestrel::apk::FileSource::Open(path);
    if (!src) {
      kestrel::apk::CertificateResult r;
      r.error = src.error();
      Print(path, r);
      status = 1;
      continue;
    }
    Print(path, kestrel::apk::VerifyCertificate(**src));
  }
  std::fflush(stdout);
  return status;
}
