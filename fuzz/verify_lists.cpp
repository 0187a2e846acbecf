// The lists and records that kestrel-verify reads from an acquisition an
// opponent may have handed over: hashes.csv, SHA256SUMS and its journal,
// run.json's summary, the examiner's signature and public key. Besides
// crashes: the hash list reads the same in one piece as in a stream of small
// reads, and what either list accepts, written again by kestrel's own
// writers, reads back the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "acquisition/checksums.h"
#include "acquisition/store.h"
#include "hash_list.h"
#include "run_summary.h"
#include "seal.h"
#include "ssh_signature.h"
#include "sums_list.h"
#include "util/io.h"

using namespace kestrel;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Hands out its bytes a few at a time, as a pipe may.
class PieceReader : public Reader {
 public:
  PieceReader(std::string_view data, size_t piece) : data_(data), piece_(piece) {}
  Result<size_t> Read(char* buf, size_t size) override {
    size_t n = std::min({size, data_.size(), piece_});
    data_.copy(buf, n);
    data_.remove_prefix(n);
    piece_ = piece_ * 5 % 97 + 1;
    return n;
  }

 private:
  std::string_view data_;
  size_t piece_;
};

Result<std::vector<verify::HashRecord>> StreamHashList(std::string_view text, size_t piece) {
  PieceReader src(text, piece);
  verify::HashListReader reader(src);
  std::vector<verify::HashRecord> out;
  for (;;) {
    auto r = reader.Next();
    if (!r) return std::unexpected(r.error());
    if (!*r) return out;
    out.push_back(std::move(**r));
  }
}

bool Same(const std::vector<verify::HashRecord>& a, const std::vector<verify::HashRecord>& b,
          bool lines) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].path != b[i].path || a[i].sha256 != b[i].sha256) return false;
    if (lines && a[i].line != b[i].line) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // hashes.csv
  auto whole = verify::ParseHashList(input);
  auto streamed = StreamHashList(input, size % 7 + 1);
  Check(whole.has_value() == streamed.has_value());
  if (whole) {
    Check(Same(*whole, *streamed, true));
    std::string again;
    for (const auto& r : *whole) again += acquisition::HashListRecord(r.path, r.sha256);
    auto reread = verify::ParseHashList(again);
    Check(reread.has_value() && Same(*whole, *reread, false));
  } else {
    Check(whole.error().message() == streamed.error().message());
  }

  // SHA256SUMS and the journal.
  StringReader must_src(input), torn_src(input);
  auto must = verify::ReadSumsList(must_src, verify::LastLine::kMustEnd);
  auto torn = verify::ReadSumsList(torn_src, verify::LastLine::kMayBeTorn);
  if (must) {
    Check(torn.has_value() && !must->torn && !torn->torn);
    Check(torn->lines.size() == must->lines.size());
    for (const auto& l : must->lines) {
      Check(verify::IsSha256Hex(l.sha256));
      auto line = acquisition::ChecksumLine(l.name, l.sha256);
      Check(line.ends_with('\n'));
      auto back = verify::ParseSumsLine(std::string_view(line).substr(0, line.size() - 1));
      Check(back.has_value() && back->name == l.name && back->sha256 == l.sha256);
    }
  }
  if (torn) {
    for (const auto& l : torn->lines) Check(verify::IsSha256Hex(l.sha256));
  }

  // run.json's summary and the closing line made of it.
  if (auto run = verify::ParseRunSummary(input)) (void)verify::Completeness(*run);

  // The signature and the signer's key.
  auto found = verify::ParseSignatureText("fuzz.sig", input);
  Check(found.present || !found.sig);
  auto key = verify::ParseSshPublicKey(input);
  auto sig = verify::ParseSshSignature(input);
  if (key) Check(key->ed25519.size() == 32);
  if (sig) Check(sig->ed25519.size() == 64 && sig->hash != nullptr);
  if (key && sig) {
    (void)verify::CheckSshSignature(*sig, *key, "file", std::string(64, '\0'));
  }
  return 0;
}
