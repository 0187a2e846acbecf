// The public key of key.txt. Key material never reaches a message: a text
// that holds a private key is refused without showing any of it.
#pragma once

#include <string_view>

#include "crypto/age.h"
#include "util/error.h"

namespace kestrel::crypto {

// Parses the whole text of key.txt: surrounding white space removed, exactly
// one X25519 recipient ("age1..."). Errors: "failed to parse public key %q:
// %v" for a text that is no recipient, and, for a text holding a private key
// ("AGE-SECRET-KEY-1..." anywhere in it, in any letter case), kPrivateKeyText
// alone.
Result<X25519Recipient> ParseKeyText(std::string_view text);

inline constexpr std::string_view kPrivateKeyText =
    "key.txt holds a private key (AGE-SECRET-KEY-1...) where a public key (age1...) belongs; "
    "the key is not shown";

}  // namespace kestrel::crypto
