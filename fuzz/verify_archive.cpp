// The encrypted archive that kestrel-verify reads front to back, from a file
// an opponent may have handed over: the age layer (header, recipients, MAC,
// payload chunks) with the verifier's identity, and the ZIP reader behind it
// (local headers, Deflate, data descriptors, ZIP64, the central directory).
// An even first byte hands the rest to the ZIP reader as it stands; an odd
// one to the age reader, whose plaintext goes on to the ZIP reader. Besides
// crashes: the age reader never returns more plaintext than the file holds,
// and an entry the ZIP reader calls intact holds exactly the bytes read.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "archive/zip_reader.h"
#include "crypto/age_decrypt.h"
#include "util/io.h"

using namespace kestrel;

namespace {

// A key made for these targets only; the seeds are encrypted to it.
constexpr std::string_view kIdentity =
    "# public key: age1jeeg63q5gyxq2rep3v7sjavttjgumw6ldjfex3xuduwsceqd2seqjz3x38\n"
    "AGE-SECRET-KEY-1VSCWDZWQ0QGRTNGHWQEG908G7DULJDH8PUGJEV6LKP23V0F6H6GQNFRGWP\n";

// Inflated bytes read per input at most: a small input may inflate a
// thousandfold, and the reader's checks are met long before.
constexpr uint64_t kMostRead = 8u << 20;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

const std::vector<crypto::X25519Identity>& Identities() {
  static const auto ids = [] {
    auto parsed = crypto::ParseIdentities(kIdentity);
    if (!parsed) __builtin_trap();
    return *parsed;
  }();
  return ids;
}

void ReadZip(Reader& src) {
  archive::ZipReader zip(src);
  static std::vector<char> buf(64 * 1024);
  uint64_t total = 0;
  for (;;) {
    auto more = zip.Next();
    if (!more) return;
    if (!*more) break;
    uint64_t got = 0;
    for (;;) {
      auto n = zip.Read(buf.data(), buf.size());
      if (!n) return;
      if (*n == 0) break;
      got += *n;
      total += *n;
      if (total > kMostRead) return;
    }
    Check(!zip.entries().empty() && zip.entries().back().uncompressed == got);
  }
  (void)zip.Finish();
}

// The age reader as the ZIP reader's source, counting what it hands out.
class Counted : public Reader {
 public:
  explicit Counted(Reader& src) : src_(src) {}
  Result<size_t> Read(char* buf, size_t size) override {
    auto n = src_.Read(buf, size);
    if (n) total += *n;
    return n;
  }
  uint64_t total = 0;

 private:
  Reader& src_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  StringReader file(input);
  if (data[0] % 2 == 0) {
    ReadZip(file);
  } else {
    crypto::AgeFailure failure = crypto::AgeFailure::kNone;
    auto age = crypto::AgeReader::New(file, Identities(), &failure);
    Check(age.has_value() == (failure == crypto::AgeFailure::kNone));
    if (age) {
      Check((*age)->payload_offset() <= input.size());
      Counted plain(**age);
      ReadZip(plain);
      Check(plain.total <= input.size() - (*age)->payload_offset());
    }
  }
  // The same bytes as an identity file.
  if (auto ids = crypto::ParseIdentities(input)) Check(!ids->empty());
  return 0;
}
