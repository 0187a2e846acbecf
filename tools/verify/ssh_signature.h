// OpenSSH signatures of files (the armored "SSH SIGNATURE" that
// `ssh-keygen -Y sign` writes), checked for Ed25519 keys with OpenSSL, so
// that kestrel-verify needs no other program. The signed data is
//
//   "SSHSIG" || string(namespace) || string(reserved) ||
//   string(hash algorithm) || string(H(message))
//
// where string() is a 32-bit big-endian length and the bytes; the message is
// hashed with the algorithm the signature names (sha512 or sha256), so a
// caller streams the message through that hash and hands over the digest.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "util/error.h"

namespace kestrel::verify {

// An OpenSSH public key, as in id_ed25519.pub: "ssh-ed25519 <base64> [comment]".
struct SshPublicKey {
  std::string blob;     // the key in the wire format
  std::string ed25519;  // its 32 bytes
};

// Parses the first key line of a public key file. Only Ed25519 keys are
// accepted.
Result<SshPublicKey> ParseSshPublicKey(std::string_view text);

struct SshSignature {
  std::string key_blob;    // the signer's public key, wire format
  std::string name_space;  // "file" for kestrel's signatures
  std::string hash_name;   // "sha512" or "sha256"
  const EVP_MD* hash = nullptr;
  std::string ed25519;  // the 64-byte signature
};

// Parses an armored signature (as ssh-keygen -Y sign writes it).
Result<SshSignature> ParseSshSignature(std::string_view armored);

// Checks `sig` as made by `key` in namespace `name_space` over a message
// whose digest (with sig.hash) is `message_digest` (raw bytes). The error
// says why it does not hold: another key, another namespace, or a signature
// that does not match the message.
Status CheckSshSignature(const SshSignature& sig, const SshPublicKey& key,
                         std::string_view name_space, std::string_view message_digest);

}  // namespace kestrel::verify
