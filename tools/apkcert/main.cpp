// kestrel-apkcert: prints the signing certificate of each APK named on the
// command line and whether its signatures verify, one JSON object per file
// (four blanks per level), the objects separated by a newline.
//
// Exit status: 0 when every file could be opened, 1 when one could not (its
// object is still printed, with the error), 2 on a usage error.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "apk/verify.h"
#include "common/command_line.h"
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

constexpr std::string_view kUsage =
    "Usage: kestrel-apkcert [--] APK...\n"
    "\n"
    "Prints the signing certificate of each APK file and whether its signatures\n"
    "verify, one JSON object per file: path, verified, certificate (MD5, SHA-1 and\n"
    "SHA-256 of the certificate, validity, issuer, subject, signature algorithm,\n"
    "serial number), certificate_error, and trusted (the certificate is on the\n"
    "built-in list of trusted signers).\n"
    "\n"
    "Options:\n"
    "  -h, --help  show this text and exit\n"
    "  --          every later argument is a file, even when it begins with '-'\n"
    "\n"
    "Exit status: 0 when every file could be read, 1 when one could not (its\n"
    "object is still printed, with the error), 2 on a usage error.\n";

}  // namespace

int main(int argc, char** argv) {
  const kestrel::tools::CommandLine command_line("kestrel-apkcert", kUsage);
  std::vector<std::string> files;
  if (auto done = command_line.Parse(argc, argv, {}, files)) return *done;
  if (files.empty()) return command_line.UsageError("no APK file named");
  int status = 0;
  for (const std::string& path : files) {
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
