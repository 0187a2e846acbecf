#include "acquisition/secure.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "log/logger.h"
#include "platform/files.h"

namespace kestrel::acquisition {
namespace {

// A write buffer of 4096 bytes in front of a file: records reach the file in
// whole blocks, so the list's digest of itself covers the blocks out so far.
class BlockWriter {
 public:
  explicit BlockWriter(platform::File& file) : file_(file) {}

  Status Write(std::string_view p) {
    while (p.size() > kSize - used_) {
      size_t n;
      if (used_ == 0) {
        // Nothing buffered: a large write goes straight through.
        if (auto s = file_.Write(p); !s) return s;
        n = p.size();
      } else {
        n = kSize - used_;
        std::copy_n(p.data(), n, buf_ + used_);
        used_ += n;
        if (auto s = Flush(); !s) return s;
      }
      p.remove_prefix(n);
    }
    std::copy_n(p.data(), p.size(), buf_ + used_);
    used_ += p.size();
    return {};
  }

  Status Flush() {
    if (used_ == 0) return {};
    auto s = file_.Write(std::string_view(buf_, used_));
    used_ = 0;
    return s;
  }

 private:
  static constexpr size_t kSize = 4096;
  platform::File& file_;
  char buf_[kSize];
  size_t used_ = 0;
};

bool IsSpaceStart(std::string_view s) {
  if (s.empty()) return false;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  // U+0085 and U+00A0, and the other Unicode spaces in the BMP.
  if (s.starts_with("\xc2\x85") || s.starts_with("\xc2\xa0")) return true;
  if (s.starts_with("\xe1\x9a\x80")) return true;  // U+1680
  if (s.size() >= 3 && static_cast<unsigned char>(s[0]) == 0xe2 &&
      static_cast<unsigned char>(s[1]) == 0x80) {
    unsigned char c2 = static_cast<unsigned char>(s[2]);
    if ((c2 >= 0x80 && c2 <= 0x8a) || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf) return true;
  }
  if (s.starts_with("\xe2\x81\x9f") || s.starts_with("\xe3\x80\x80")) return true;
  return false;
}

}  // namespace

std::string CsvField(std::string_view field) {
  bool quote = field.find_first_of(",\"\r\n") != std::string_view::npos || IsSpaceStart(field) ||
               field == "\\.";
  if (!quote) return std::string(field);
  std::string out = "\"";
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

Result<std::string> FileSHA256(const std::string& path) {
  // Non-blocking open: a named pipe must never hold the walk up.
  auto f = platform::File::Open(path, O_RDONLY | O_NONBLOCK);
  if (!f) return std::unexpected(f.error());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Fail("sha256: cannot initialise digest");
  }
  std::vector<char> buf(1 << 20);
  for (;;) {
    auto n = f->Read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), *n);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 0xF];
  }
  return hex;
}

Status HashFiles(Acquisition& acq) {
  if (acq.StreamingMode) {
    log::Debug("Skipping hash generation in streaming mode (data is encrypted)");
    return {};
  }
  log::Info("Generating list of files hashes...");
  std::string csv_path = platform::JoinPath(acq.StoragePath, "hashes.csv");
  auto csv = platform::File::Open(csv_path, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!csv) return std::unexpected(csv.error());
  BlockWriter out(*csv);

  platform::Walk(acq.StoragePath, [&](const std::string& path, const struct stat& st,
                                       const Error* err) {
    // Evidence must not drop out of the list silently: every entry that
    // cannot be read is named in the log, and the walk goes on.
    if (err != nullptr) {
      log::Errorf("Failed to read {} while hashing: {}", path, *err);
      return true;
    }
    if (S_ISDIR(st.st_mode)) return true;
    ::chmod(path.c_str(), 0400);
    auto digest = FileSHA256(path);
    if (!digest) {
      log::Errorf("Failed to hash file {}: {}", path, digest.error());
      return true;
    }
    if (auto s = out.Write(CsvField(path) + "," + *digest + "\n"); !s) {
      log::Errorf("Failed to write the hash of {} to {}: {}", path, csv_path, s.error());
    }
    return true;
  });
  (void)out.Flush();
  (void)csv->Close();
  return {};
}

}  // namespace kestrel::acquisition
