// The base64 form the age header uses: the standard alphabet (RFC 4648,
// section 4) without '=' padding. Encoding is canonical by construction;
// decoding accepts only the canonical form.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace kestrel::crypto {

std::string Base64EncodeUnpadded(std::string_view data);

// Decodes unpadded base64. Refuses padding, characters outside the alphabet,
// a length that leaves a single character, and leftover bits that are not
// zero (so every byte string has exactly one accepted text).
Result<std::string> Base64DecodeUnpadded(std::string_view text);

}  // namespace kestrel::crypto
