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

void UsageError(const std::string& complaint) {
  std::fprintf(stderr, "kestrel-apkcert: %s\n%.*s", complaint.c_str(),
               static_cast<int>(kUsage.size()), kUsage.data());
}

}  // namespace

int main(int argc, char** argv) {
  // Options may stand anywhere before "--"; after it every argument is a
  // file, so that a file whose name begins with '-' can still be named.
  std::vector<std::string> files;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!options_done && arg.size() > 1 && arg[0] == '-') {
      if (arg == "--") {
        options_done = true;
      } else if (arg == "-h" || arg == "--help" || arg == "-help") {
        std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
        return 0;
      } else {
        UsageError("unknown option " + std::string(arg));
        return 2;
      }
      continue;
    }
    files.emplace_back(arg);
  }
  if (files.empty()) {
    UsageError("no APK file named");
    return 2;
  }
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
