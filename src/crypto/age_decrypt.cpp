/*
 * Opens an age file for a holder of X25519 identities and hands out its plaintext chunk by chunk.
 * New runs ReadHeader, which collects the header text line by line, unwraps the file key from a
 * stanza, checks the header's MAC and derives the payload key. Read then calls NextChunk whenever
 * the opened chunk is used up. Both stages draw on one input buffer that Fill compacts and
 * refills, so a view or pointer into it holds only until the next Fill. Chunks must be opened in
 * file order, since the nonce counter and the reported offsets advance with them.
 */
#include "crypto/age_decrypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "crypto/age_primitives.h"
#include "crypto/base64.h"
#include "crypto/bech32.h"
#include "crypto/openssl_error.h"
#include "util/strings.h"

namespace kestrel::crypto {
namespace {

using namespace age_detail;

constexpr std::string_view kVersionLine = "age-encryption.org/v1\n";
constexpr std::string_view kIdentityHrp = "AGE-SECRET-KEY-";
constexpr size_t kNonceSize = 16;
// These two limits bound the memory a header can take before its MAC is checked: the first for
// data held without a line feed, the second for the header as a whole.
constexpr size_t kMaxLine = 64 * 1024;
constexpr size_t kMaxHeader = 1024 * 1024;
// 65536 + 16 = 65552 bytes, the distance in the file from one full chunk's start to the next.
constexpr size_t kSealedChunk = AgeReader::kChunkSize + AgeReader::kTagSize;

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// LineFailure recognises these errors by the word "malformed" at the front, so the prefix is logic
// as well as wording.
std::unexpected<Error> Malformed(std::string_view reason) {
  return Failf("malformed age header: {}", reason);
}

// One "-> type args..." stanza with its decoded body.
struct Stanza {
  std::vector<std::string> args;  // args[0] is the type
  std::string body;
};

bool IsArg(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c < 33 || c > 126) return false;
  }
  return true;
}

// Tries `id` on an X25519 stanza; true with `file_key` set when it matches.
Result<bool> Unwrap(const Stanza& st, const X25519Identity& id, Secret<kFileKeySize>& file_key) {
  // args[1] exists because FindFileKey has checked for exactly two arguments. A malformed share or
  // body is an error, whereas a well-formed stanza for another recipient ends in a plain false
  // from Open.
  auto share = Base64DecodeUnpadded(st.args[1]);
  if (!share || share->size() != 32) return Malformed("invalid X25519 stanza share");
  if (st.body.size() != kFileKeySize + AgeReader::kTagSize) {
    return Malformed("invalid X25519 stanza body");
  }
  Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, id.secret.data(), 32));
  if (!priv) return std::unexpected(OpenSSLError("age: invalid X25519 key"));
  Secret<32> shared;
  // OpenSSL refuses a low-order share (an all-zero secret).
  if (!X25519Agree(priv.get(), Bytes(*share), shared)) {
    return Malformed("invalid X25519 stanza share");
  }
  Secret<32> wrap_key;
  if (auto s = X25519WrapKey(shared, Bytes(*share), id.public_key.data(), wrap_key); !s) {
    return std::unexpected(s.error());
  }
  CipherCtx aead(EVP_CIPHER_CTX_new());
  if (!aead) return std::unexpected(OpenSSLError("age: cipher unavailable"));
  // A fixed nonce is enough because the wrap key depends on this stanza's ephemeral share and
  // seals a single message, the file key.
  const unsigned char zero_nonce[12] = {};
  return Open(aead.get(), wrap_key.data(), zero_nonce, Bytes(st.body), st.body.size(),
              file_key.data());
}

// A header that cannot be used, with the kind of failure the caller is told.
struct HeaderFailure {
  AgeFailure kind;
  Error error;
};
template <typename T>
using HeaderResult = std::expected<T, HeaderFailure>;

HeaderFailure Damaged(std::unexpected<Error> e) {
  return {AgeFailure::kDamaged, std::move(e.error())};
}
HeaderFailure Cut() { return {AgeFailure::kDamaged, Error("the file ends inside the age header")}; }

// The kind of failure behind an error of the header's line reader.
HeaderFailure LineFailure(const Error& e) {
  // Errors are told apart by the start of their text, so rewording "the file ends..." in
  // NextHeaderLine would turn a cut header into a read failure. What matches neither prefix is
  // taken to come from the source.
  if (e.message().starts_with("the file ends")) return Cut();
  if (e.message().starts_with("malformed")) return {AgeFailure::kDamaged, e};
  return {AgeFailure::kRead, e};
}

// The stanzas of a header and its closing line ("--- MAC").
struct ParsedHeader {
  std::vector<Stanza> stanzas;
  std::string closing;
};

// Reads the stanzas up to the closing line; `next_line` gives each line of
// the header after the version line, without its line feed.
HeaderResult<ParsedHeader> ParseStanzas(const std::function<Result<std::string>()>& next_line) {
  ParsedHeader parsed;
  for (;;) {
    auto line = next_line();
    if (!line) return std::unexpected(LineFailure(line.error()));
    if (line->starts_with("---")) {
      // After this check ReadHeader may skip four characters to reach the MAC. A bare "--- "
      // passes here and fails in CheckHeaderMac, which needs 32 decoded bytes.
      if (line->size() < 4 || (*line)[3] != ' ') {
        return std::unexpected(Damaged(Malformed("malformed closing line")));
      }
      parsed.closing = std::move(*line);
      return parsed;
    }
    if (!line->starts_with("-> ")) return std::unexpected(Damaged(Malformed("unexpected line")));
    Stanza st;
    st.args = Split(std::string_view(*line).substr(3), ' ');
    for (const auto& a : st.args) {
      if (!IsArg(a)) return std::unexpected(Damaged(Malformed("malformed stanza")));
    }
    // The body: full 64-column lines, then one shorter line (maybe empty).
    std::string b64;
    for (;;) {
      auto body = next_line();
      if (!body) return std::unexpected(LineFailure(body.error()));
      if (body->size() > kColumnsPerLine) {
        return std::unexpected(Damaged(Malformed("stanza body line too long")));
      }
      b64 += *body;
      // 32 bytes encode to 43 columns and fit one line; 48 bytes encode to exactly 64, so an empty
      // line must follow to end the body.
      if (body->size() < kColumnsPerLine) break;
    }
    auto decoded = Base64DecodeUnpadded(b64);
    if (!decoded) return std::unexpected(Damaged(Malformed("invalid stanza body")));
    st.body = std::move(*decoded);
    parsed.stanzas.push_back(std::move(st));
  }
}

// The file key, from the first X25519 stanza that one of the identities opens.
HeaderResult<void> FindFileKey(const std::vector<Stanza>& stanzas,
                               std::span<const X25519Identity> identities,
                               Secret<kFileKeySize>& file_key) {
  for (const Stanza& st : stanzas) {
    if (st.args[0] != "X25519") continue;
    if (st.args.size() != 2) return std::unexpected(Damaged(Malformed("invalid X25519 stanza")));
    for (const X25519Identity& id : identities) {
      auto r = Unwrap(st, id, file_key);
      // An error from Unwrap ends the search at once; a false result moves on to the next
      // identity, then to the next stanza.
      if (!r) return std::unexpected(Damaged(std::unexpected(r.error())));
      if (*r) return {};
    }
  }
  return std::unexpected(HeaderFailure{AgeFailure::kNoIdentity,
                                       Error("no identity matches the archive's recipients")});
}

// Checks the header's MAC (`mac_text`, Base64) over `covered`, keyed from the
// file key.
HeaderResult<void> CheckHeaderMac(const Secret<kFileKeySize>& file_key, std::string_view covered,
                                  std::string_view mac_text) {
  auto mac = Base64DecodeUnpadded(mac_text);
  if (!mac || mac->size() != 32) return std::unexpected(Damaged(Malformed("invalid header MAC")));
  Secret<32> mac_key;
  // The info text "header" keeps this key apart from the payload key, which ReadHeader derives
  // from the same file key.
  if (auto s = Hkdf(file_key.data(), kFileKeySize, {}, "header", mac_key.data(), 32); !s) {
    return std::unexpected(HeaderFailure{AgeFailure::kRead, s.error()});
  }
  unsigned char want[32];
  size_t want_len = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, mac_key.data(), 32, Bytes(covered),
                covered.size(), want, sizeof want, &want_len) == nullptr ||
      want_len != 32) {
    return std::unexpected(HeaderFailure{AgeFailure::kRead, OpenSSLError("age: HMAC failed")});
  }
  // Compares in constant time, so the duration does not tell how many leading bytes were right.
  if (CRYPTO_memcmp(want, mac->data(), 32) != 0) {
    return std::unexpected(
        Damaged(Fail("age header authentication failed: the header was altered or damaged")));
  }
  return {};
}

}  // namespace

// Also runs for the copies a growing vector leaves behind: the type has no move constructor, so
// reallocation copies the elements and destroys the old ones.
X25519Identity::~X25519Identity() { OPENSSL_cleanse(secret.data(), secret.size()); }

Result<std::vector<X25519Identity>> ParseIdentities(std::string_view text) {
  std::vector<X25519Identity> out;
  size_t line_no = 0;
  for (const std::string& raw : Split(text, '\n')) {
    ++line_no;
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    auto decoded = Bech32Decode(line);
    const bool ok = decoded && decoded->hrp == kIdentityHrp && decoded->data.size() == 32;
    if (!ok) {
      // Text that decodes but has the wrong prefix or length may still be key material, so it is
      // wiped before the error is returned.
      if (decoded) OPENSSL_cleanse(decoded->data.data(), decoded->data.size());
      return Failf("line {} is not an age X25519 identity", line_no);
    }
    X25519Identity id;
    std::memcpy(id.secret.data(), decoded->data.data(), 32);
    OPENSSL_cleanse(decoded->data.data(), decoded->data.size());
    // The text form holds the secret alone; the public key is computed here because Unwrap needs
    // it for the wrap key's salt.
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, id.secret.data(), 32));
    size_t len = 32;
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), id.public_key.data(), &len) != 1 ||
        len != 32) {
      OpenSSLError("");
      return Failf("line {} is not an age X25519 identity", line_no);
    }
    out.push_back(id);
  }
  if (out.empty()) return Fail("no age X25519 identity found");
  return out;
}

// One context serves the whole payload. `keyed` records that the payload key was already passed to
// it, so later chunks set just a new nonce.
struct AgeReader::Cipher {
  CipherCtx ctx{EVP_CIPHER_CTX_new()};
  bool keyed = false;
};

// The buffers are not zero-filled: only bytes read or opened into them are
// looked at, and a small file touches few of their pages. The plaintext
// buffer is wiped at the end as far as an opened chunk reached.
AgeReader::AgeReader(Reader& src)
    : src_(src),
      cipher_(std::make_unique<Cipher>()),
      in_(std::make_unique_for_overwrite<char[]>(4 * kSealedChunk + 1)),
      in_size_(4 * kSealedChunk + 1),
      plain_(std::make_unique_for_overwrite<char[]>(kChunkSize)) {}

AgeReader::~AgeReader() {
  OPENSSL_cleanse(payload_key_.data(), payload_key_.size());
  OPENSSL_cleanse(plain_.get(), plain_touched_);
}

// Success does not promise `want` bytes: at the end of the source fewer may be left, so callers
// must check what is there.
Status AgeReader::Fill(size_t want) {
  if (in_end_ - in_pos_ >= want || src_done_) return {};
  if (in_pos_ > 0) {
    std::memmove(in_.get(), in_.get() + in_pos_, in_end_ - in_pos_);
    in_end_ -= in_pos_;
    in_pos_ = 0;
  }
  if (want > in_size_) {
    auto bigger = std::make_unique_for_overwrite<char[]>(want);
    std::memcpy(bigger.get(), in_.get(), in_end_);
    in_ = std::move(bigger);
    in_size_ = want;
  }
  // in_pos_ is 0 here, so in_end_ is also the count of unread bytes. Read is offered the whole
  // free space, so one call may bring in several chunks.
  while (in_end_ < want) {
    auto n = src_.Read(in_.get() + in_end_, in_size_ - in_end_);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      src_done_ = true;
      break;
    }
    in_end_ += *n;
  }
  return {};
}

Result<std::unique_ptr<AgeReader>> AgeReader::New(Reader& src,
                                                  std::span<const X25519Identity> identities,
                                                  AgeFailure* failure) {
  AgeFailure ignored;
  if (failure == nullptr) failure = &ignored;
  *failure = AgeFailure::kNone;
  std::unique_ptr<AgeReader> r(new AgeReader(src));
  if (!r->cipher_->ctx) {
    *failure = AgeFailure::kRead;
    return std::unexpected(OpenSSLError("age: cipher unavailable"));
  }
  if (auto s = r->ReadHeader(identities, failure); !s) return std::unexpected(s.error());
  return r;
}

Result<std::string> AgeReader::NextHeaderLine(std::string& header) {
  // Counted from in_pos_, so it stays right when Fill moves the unread bytes to the front. It
  // spares rescanning a long line after each refill.
  size_t searched = 0;
  for (;;) {
    const std::string_view avail(in_.get() + in_pos_, in_end_ - in_pos_);
    const size_t lf = avail.find('\n', searched);
    if (lf != std::string_view::npos) {
      std::string line(avail.substr(0, lf));
      header.append(avail.substr(0, lf + 1));
      in_pos_ += lf + 1;
      if (header.size() > kMaxHeader) return Malformed("header too long");
      return line;
    }
    if (avail.size() > kMaxLine) return Malformed("header line too long");
    if (src_done_) return Fail("the file ends inside the age header");
    searched = avail.size();
    if (auto s = Fill(avail.size() + 4096); !s) return std::unexpected(s.error());
  }
}

// The MAC key comes from the file key, so the stanzas have to be parsed and used while still
// unauthenticated. payload_key_ is derived after the MAC has matched.
Status AgeReader::ReadHeader(std::span<const X25519Identity> identities, AgeFailure* failure) {
  auto fail = [&](HeaderFailure f) {
    *failure = f.kind;
    return std::unexpected(std::move(f.error));
  };

  // The version line decides whether this is an age file at all.
  if (auto s = Fill(kVersionLine.size()); !s) return fail({AgeFailure::kRead, s.error()});
  // Fill may have read far past the version line, so this tests a prefix. A file holding just
  // "age-enc" is reported as cut, an empty one as not an age file.
  const std::string_view start(in_.get(), in_end_);
  if (!start.starts_with(kVersionLine)) {
    if (kVersionLine.starts_with(start) && !start.empty()) return fail(Cut());
    return fail({AgeFailure::kNotAge,
                 Error("not an age file: it does not begin with \"age-encryption.org/v1\"")});
  }
  // Keeps the header's exact bytes, line feeds included, because the MAC is computed over them and
  // not over the parsed stanzas.
  std::string header(kVersionLine);
  in_pos_ = kVersionLine.size();

  auto parsed = ParseStanzas([&] { return NextHeaderLine(header); });
  if (!parsed) return fail(parsed.error());
  Secret<kFileKeySize> file_key;
  if (auto s = FindFileKey(parsed->stanzas, identities, file_key); !s) return fail(s.error());
  // The MAC covers the header up to and including the "---" of its last line.
  const size_t mac_input_size = header.size() - parsed->closing.size() - 1 + 3;
  if (auto s = CheckHeaderMac(file_key, std::string_view(header).substr(0, mac_input_size),
                              std::string_view(parsed->closing).substr(4));
      !s)
    return fail(s.error());

  if (auto s = Fill(kNonceSize); !s) return fail({AgeFailure::kRead, s.error()});
  if (in_end_ - in_pos_ < kNonceSize) {
    return fail({AgeFailure::kDamaged, Error("the file ends before the age payload nonce")});
  }
  const std::string_view nonce(in_.get() + in_pos_, kNonceSize);
  if (auto s = Hkdf(file_key.data(), kFileKeySize, nonce, "payload", payload_key_.data(), 32); !s) {
    return fail({AgeFailure::kRead, s.error()});
  }
  in_pos_ += kNonceSize;
  payload_offset_ = header.size() + kNonceSize;
  return {};
}

Status AgeReader::NextChunk() {
  // Set when the previous chunk was the last but bytes followed it; the caller has received that
  // chunk by now.
  if (!pending_) return pending_;
  // The extra byte shows whether anything follows a full chunk, which selects the case below.
  if (auto s = Fill(kSealedChunk + 1); !s) return s;
  const size_t avail = in_end_ - in_pos_;
  // With payload_offset_ at 216, chunk 2 starts at 216 + 2 * 65552 = 131320.
  const uint64_t offset = payload_offset_ + chunk_index_ * kSealedChunk;
  const auto* in = reinterpret_cast<const unsigned char*>(in_.get() + in_pos_);
  auto* out = reinterpret_cast<unsigned char*>(plain_.get());
  auto open = [&](size_t len, bool last) {
    // Opening writes (unchecked) plaintext before the tag is checked.
    plain_touched_ = std::max(plain_touched_, std::min<size_t>(len, kChunkSize));
    // The flag is authenticated through the nonce: a chunk sealed as last fails to open with 0
    // here, which lets the code below tell the two kinds apart.
    nonce_[11] = last ? 1 : 0;
    const unsigned char* key = cipher_->keyed ? nullptr : payload_key_.data();
    cipher_->keyed = true;
    return Open(cipher_->ctx.get(), key, nonce_.data(), in, len, out);
  };
  auto auth_failed = [&](std::string_view why) {
    return Failf("age payload chunk {} at byte offset {} failed authentication: {}", chunk_index_,
                 offset, why);
  };

  if (avail == 0) {
    return Failf(
        "the file is cut short: the age payload ends at byte offset {} without its last "
        "chunk",
        offset);
  }
  size_t len = 0;
  bool last = false;
  if (avail > kSealedChunk) {
    len = kSealedChunk;
    // `last` stays false even when the second try succeeds, so Read comes back for another chunk
    // and gets pending_ instead of returning 0.
    if (!open(len, false)) {
      if (!open(len, true)) return auth_failed("the file was altered or damaged there");
      // The last chunk is genuine and is handed out; what follows it is not.
      pending_ =
          Failf("data follows the last age payload chunk at byte offset {}", offset + kSealedChunk);
    }
  } else if (avail == kSealedChunk) {
    len = kSealedChunk;
    last = true;
    // With exactly 65552 bytes left, the length cannot tell a full last chunk from a file cut at a
    // chunk boundary, so both flags are tried.
    if (!open(len, true)) {
      if (!open(len, false)) return auth_failed("the file was altered or damaged there");
      // A genuine chunk that is not the last: the file ends too early, which
      // the next call reports.
      last = false;
    }
  } else {
    len = avail;
    last = true;
    // Fewer than 16 bytes make Open return false, so the subtraction of kTagSize below cannot
    // wrap.
    if (!open(len, true)) return auth_failed("the file is cut short or damaged there");
    if (len == kTagSize && chunk_index_ > 0) {
      return Failf("malformed age payload: the last chunk at byte offset {} is empty", offset);
    }
  }
  // State advances after a chunk has opened; a failed one leaves plain_pos_ equal to plain_end_,
  // so its unverified bytes are never handed out.
  in_pos_ += len;
  plain_pos_ = 0;
  plain_end_ = len - kTagSize;
  last_seen_ = last;
  ++chunk_index_;
  // Adds one to the big-endian counter in bytes 0 to 10, carrying while a byte wraps to 0. From
  // chunk 255 to 256, byte 10 goes from 255 to 0 and byte 9 from 0 to 1.
  for (int i = 10; i >= 0 && ++nonce_[static_cast<size_t>(i)] == 0; --i) {
  }
  return {};
}

Result<size_t> AgeReader::Read(char* buf, size_t size) {
  if (!failed_) return std::unexpected(failed_.error());
  // Loops because an empty payload opens to 0 bytes: the second round finds last_seen_ set and
  // returns 0.
  while (plain_pos_ == plain_end_) {
    if (last_seen_) return size_t{0};
    if (auto s = NextChunk(); !s) {
      failed_ = s;
      return std::unexpected(s.error());
    }
  }
  const size_t n = std::min(size, plain_end_ - plain_pos_);
  std::memcpy(buf, plain_.get() + plain_pos_, n);
  plain_pos_ += n;
  return n;
}

}  // namespace kestrel::crypto
