#include "crypto/key_text.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "util/strings.h"

namespace kestrel::crypto {

Result<X25519Recipient> ParseKeyText(std::string_view text) {
  std::string upper(text);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (upper.find("AGE-SECRET-KEY-") != std::string::npos) return Fail(std::string(kPrivateKeyText));
  std::string_view key = TrimSpace(text);
  auto recipient = ParseX25519Recipient(key);
  if (!recipient) {
    return Wrapf(recipient.error(), "failed to parse public key {}: {}", Quote(key),
                 recipient.error());
  }
  return recipient;
}

}  // namespace kestrel::crypto
