/*
 * Parses OpenSSH public keys and armored signatures and checks one against the other. Both parsers
 * decode base64 and walk the bytes with WireReader, and a missing or leftover byte is an error.
 * ParseSshSignature must run before the message is hashed, as it yields the algorithm;
 * CheckSshSignature then rebuilds the signed bytes around the caller's digest and lets OpenSSL
 * verify them.
 */
#include "ssh_signature.h"

#include <memory>

#include "crypto/base64.h"
#include "util/strings.h"

namespace kestrel::verify {
namespace {

constexpr std::string_view kKeyType = "ssh-ed25519";
constexpr std::string_view kMagic = "SSHSIG";
constexpr std::string_view kBegin = "-----BEGIN SSH SIGNATURE-----";
constexpr std::string_view kEnd = "-----END SSH SIGNATURE-----";

// Reads the wire format: 32-bit big-endian lengths and bytes.
class WireReader {
 public:
  explicit WireReader(std::string_view data) : data_(data) {}
  bool Uint32(uint32_t& out) {
    if (data_.size() < 4) return false;
    out = 0;
    // The bytes 00 00 00 0b give 11, the length of "ssh-ed25519". The cast keeps a byte of 0x80 or
    // more from being sign-extended over the bits already read.
    for (int i = 0; i < 4; ++i) out = out << 8 | static_cast<unsigned char>(data_[i]);
    data_.remove_prefix(4);
    return true;
  }
  bool String(std::string& out) {
    uint32_t n = 0;
    // The four length bytes are consumed even when the string turns out too short; callers give up
    // on the first false.
    if (!Uint32(n) || data_.size() < n) return false;
    out = std::string(data_.substr(0, n));
    data_.remove_prefix(n);
    return true;
  }
  bool Raw(size_t n, std::string& out) {
    if (data_.size() < n) return false;
    out = std::string(data_.substr(0, n));
    data_.remove_prefix(n);
    return true;
  }
  bool empty() const { return data_.empty(); }

 private:
  std::string_view data_;
};

void PutString(std::string& out, std::string_view s) {
  const uint32_t n = static_cast<uint32_t>(s.size());
  // "file" becomes 00 00 00 04 and its four bytes, the form that WireReader::String reads back.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(n >> shift & 0xff);
  out += s;
}

// The decoder takes unpadded text, so trailing '=' signs go first.
Result<std::string> DecodeBase64(std::string_view text) {
  while (text.ends_with('=')) text.remove_suffix(1);
  return crypto::Base64DecodeUnpadded(text);
}

// The 32 key bytes of an Ed25519 key in the wire format.
Result<std::string> Ed25519FromBlob(std::string_view blob) {
  WireReader r(blob);
  std::string type, key;
  // A good blob is 51 bytes: 4 + 11 for the type and 4 + 32 for the key.
  if (!r.String(type) || !r.String(key) || !r.empty()) return Fail("the key blob is malformed");
  if (type != kKeyType) return Failf("{} keys are not supported, only ssh-ed25519", Quote(type));
  if (key.size() != 32) return Fail("an Ed25519 key has 32 bytes");
  return key;
}

}  // namespace

Result<SshPublicKey> ParseSshPublicKey(std::string_view text) {
  for (std::string_view line : Split(text, '\n')) {
    line = TrimSpace(line);
    if (line.empty() || line.starts_with('#')) continue;
    const std::vector<std::string> words = Fields(line);
    if (words.size() < 2) return Fail("not an OpenSSH public key (\"ssh-ed25519 AAAA...\")");
    // This word is only the file's label; Ed25519FromBlob checks the type inside the blob as well,
    // since the two can differ.
    if (words[0] != kKeyType) {
      return Failf("{} keys are not supported, only ssh-ed25519", Quote(words[0]));
    }
    auto blob = DecodeBase64(words[1]);
    if (!blob) return Fail("not an OpenSSH public key: its base64 is malformed");
    auto key = Ed25519FromBlob(*blob);
    if (!key) return std::unexpected(key.error());
    return SshPublicKey{std::move(*blob), std::move(*key)};
  }
  return Fail("no public key in it");
}

Result<SshSignature> ParseSshSignature(std::string_view armored) {
  const std::string_view text = TrimSpace(armored);
  if (!text.starts_with(kBegin) || !text.ends_with(kEnd)) {
    return Fail("not an SSH signature (no BEGIN/END SSH SIGNATURE lines)");
  }
  std::string b64;
  for (char c : text.substr(kBegin.size(), text.size() - kBegin.size() - kEnd.size())) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64 += c;
  }
  auto blob = DecodeBase64(b64);
  if (!blob) return Fail("the signature's base64 is malformed");
  WireReader r(*blob);
  std::string magic, reserved, sig_blob;
  uint32_t version = 0;
  SshSignature out;
  if (!r.Raw(kMagic.size(), magic) || magic != kMagic || !r.Uint32(version)) {
    return Fail("not an SSH signature (no SSHSIG preamble)");
  }
  if (version != 1) return Failf("SSH signature version {} is not supported", version);
  if (!r.String(out.key_blob) || !r.String(out.name_space) || !r.String(reserved) ||
      !r.String(out.hash_name) || !r.String(sig_blob) || !r.empty()) {
    return Fail("the signature is malformed");
  }
  // The caller needs this algorithm to digest the message, so an unknown name is refused here.
  if (out.hash_name == "sha512") {
    out.hash = EVP_sha512();
  } else if (out.hash_name == "sha256") {
    out.hash = EVP_sha256();
  } else {
    return Failf("hash algorithm {} is not supported", Quote(out.hash_name));
  }
  // sig_blob is itself two strings, 4 + 11 + 4 + 64 = 83 bytes for Ed25519.
  WireReader s(sig_blob);
  std::string type;
  if (!s.String(type) || !s.String(out.ed25519) || !s.empty()) {
    return Fail("the signature is malformed");
  }
  if (type != kKeyType)
    return Failf("{} signatures are not supported, only ssh-ed25519", Quote(type));
  if (out.ed25519.size() != 64) return Fail("an Ed25519 signature has 64 bytes");
  // Only the form of the embedded key is checked here; whether it is the wanted one is decided in
  // CheckSshSignature.
  if (auto key = Ed25519FromBlob(out.key_blob); !key) return std::unexpected(key.error());
  return out;
}

Status CheckSshSignature(const SshSignature& sig, const SshPublicKey& key,
                         std::string_view name_space, std::string_view message_digest) {
  // The embedded key only has to equal the caller's; the verification below works with the
  // caller's key bytes.
  if (sig.key_blob != key.blob) return Fail("it was made with another key");
  if (sig.name_space != name_space) {
    return Failf("it was made for namespace {}, not {}", Quote(sig.name_space), Quote(name_space));
  }
  std::string signed_data(kMagic);
  PutString(signed_data, sig.name_space);
  // The reserved field goes in as empty, whatever the parsed signature held there, so a signature
  // made over another value does not match.
  PutString(signed_data, "");
  PutString(signed_data, sig.hash_name);
  PutString(signed_data, message_digest);

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key.ed25519.data()),
                                  key.ed25519.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so OpenSSL wants a null digest here and the one-shot
  // EVP_DigestVerify below.
  if (!pkey || !ctx ||
      EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return Fail("the key cannot be used for checking");
  }
  const int ok = EVP_DigestVerify(
      ctx.get(), reinterpret_cast<const unsigned char*>(sig.ed25519.data()), sig.ed25519.size(),
      reinterpret_cast<const unsigned char*>(signed_data.data()), signed_data.size());
  // Zero means a mismatch and a negative value an error; both count as not holding.
  if (ok != 1) return Fail("it does not match the signed bytes");
  return {};
}

}  // namespace kestrel::verify
