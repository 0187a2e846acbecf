// Writes an encrypted acquisition archive for the kestrel-verify benchmark:
// one entry per input file (named after it), then run.json, hashes.csv,
// acquisition.json and SHA256SUMS last, as a finished run writes them,
// through the project's ZIP writer and age layer, and the sidecar
// OUT.sha256.
//
//   verify_bench_archive OUT RECIPIENT INPUT...
#include <fcntl.h>
#include <openssl/evp.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "archive/zip_stream_writer.h"
#include "crypto/age.h"
#include "platform/files.h"
#include "util/hex.h"

namespace {

using kestrel::Status;

// Passes bytes on to the file and hashes them for the sidecar.
class HashingFile : public kestrel::Writer {
 public:
  // Keeps a reference to the file, not a copy, so the file must outlive this object.
  explicit HashingFile(kestrel::platform::File& f) : f_(f) {
    EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
  }
  ~HashingFile() override { EVP_MD_CTX_free(ctx_); }
  // The digest takes the bytes before the file does, so the two agree only while each write
  // succeeds; main gives up at the first failed one.
  Status Write(std::string_view data) override {
    EVP_DigestUpdate(ctx_, data.data(), data.size());
    return f_.Write(data);
  }
  // Finalizes the digest context, so it can be called just once, after the last Write.
  std::string Hex() {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    return kestrel::HexEncode(md, n);
  }

 private:
  kestrel::platform::File& f_;
  EVP_MD_CTX* ctx_ = EVP_MD_CTX_new();
};

int Die(const std::string& what) {
  std::fprintf(stderr, "verify_bench_archive: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Die("usage: verify_bench_archive OUT RECIPIENT INPUT...");
  const std::string out_path = argv[1];
  auto recipient = kestrel::crypto::ParseX25519Recipient(argv[2]);
  if (!recipient) return Die(recipient.error().message());
  auto out = kestrel::platform::File::Open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!out) return Die(out.error().message());
  HashingFile file(*out);
  // Bytes flow from the ZIP writer into the age layer and from there into the hashing file, so the
  // sidecar digest covers the encrypted file, while the digests taken in the loop below cover the
  // plain input.
  auto age = kestrel::crypto::AgeWriter::New(file, *recipient);
  if (!age) return Die(age.error().message());
  kestrel::archive::ZipStreamWriter zip(**age);

  std::string manifest;
  std::string sums;
  std::vector<char> buf(1 << 20);
  for (int i = 3; i < argc; ++i) {
    const std::string path = argv[i];
    // Keeps what follows the last slash: "/tmp/a.bin" becomes "a.bin". Without a slash rfind gives
    // npos, npos + 1 wraps to 0, and the whole path is the name.
    const std::string name = path.substr(path.rfind('/') + 1);
    auto in = kestrel::platform::File::Open(path, O_RDONLY);
    if (!in) return Die(in.error().message());
    auto entry = zip.CreateEntry(name, std::time(nullptr));
    if (!entry) return Die(entry.error().message());
    EVP_MD_CTX* sha = EVP_MD_CTX_new();
    EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
    for (;;) {
      auto n = in->Read(buf.data(), buf.size());
      if (!n) return Die(n.error().message());
      // A read of zero bytes is the end of the input; an empty file therefore still gets an entry
      // and the digest of no data.
      if (*n == 0) break;
      EVP_DigestUpdate(sha, buf.data(), *n);
      if (auto s = (*entry)->Write(std::string_view(buf.data(), *n)); !s) {
        return Die(s.error().message());
      }
    }
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(sha, md, &len);
    EVP_MD_CTX_free(sha);
    // The same digest goes into two lists with different layouts: "name,hex" for hashes.csv and
    // "hex, two blanks, name" for SHA256SUMS.
    manifest += name + "," + kestrel::HexEncode(md, len) + "\n";
    sums += kestrel::HexEncode(md, len) + "  " + name + "\n";
  }
  // The records of a finished run, and SHA256SUMS over everything, last.
  const std::string run =
      "{\n    \"interrupted\": false,\n    \"modules\": [{\"name\": \"files\", \"status\": "
      "\"completed\"}]\n}";
  // These entries have to follow the input loop because hashes.csv is only complete then. Their
  // own digests go into sums but not into manifest, so hashes.csv lists the inputs alone.
  for (const auto& [entry_name, data] : {std::pair<std::string, std::string>{"run.json", run},
                                         {"hashes.csv", manifest},
                                         {"acquisition.json", "{}"}}) {
    auto entry = zip.CreateEntry(entry_name, std::time(nullptr));
    if (!entry || !(*entry)->Write(data)) return Die("cannot write " + entry_name);
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    sums += kestrel::HexEncode(md, len) + "  " + entry_name + "\n";
  }
  // Comes after all other entries so that sums already holds a line for each of them; it has none
  // for itself.
  auto entry = zip.CreateEntry("SHA256SUMS", std::time(nullptr));
  if (!entry || !(*entry)->Write(sums)) return Die("cannot write SHA256SUMS");
  // Close from the inside out: the ZIP writer still has its central directory to send through the
  // age layer, and the age layer its last chunk to send to the file. Any other order would cut the
  // archive short.
  if (auto s = zip.Close(); !s) return Die(s.error().message());
  if (auto s = (*age)->Close(); !s) return Die(s.error().message());
  if (auto s = out->Close(); !s) return Die(s.error().message());
  const std::string name = out_path.substr(out_path.rfind('/') + 1);
  // Hex() has to wait until both layers above the file are closed, since their final bytes belong
  // to the digest. The sidecar names the archive without its folder.
  if (auto s =
          kestrel::platform::WriteFile(out_path + ".sha256", file.Hex() + "  " + name + "\n", 0644);
      !s) {
    return Die(s.error().message());
  }
  return 0;
}
