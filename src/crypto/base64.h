// The base64 form the age header uses: the standard alphabet (RFC 4648,
// section 4) without '=' padding. Encoding is canonical by construction.
#pragma once

#include <string>
#include <string_view>

namespace kestrel::crypto {

std::string Base64EncodeUnpadded(std::string_view data);

}  // namespace kestrel::crypto
