// Bech32 (BIP 173) decoding as the age format uses it for its key strings:
// a human-readable part, the separator '1', five-bit data symbols and a
// six-symbol checksum. A string is either all lower case or all upper case;
// the human-readable part is returned as written, so an upper-case string
// yields an upper-case part. Unlike BIP 173 there is no 90-character limit.
// Error texts follow the reference age implementation's decoder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kestrel::crypto {

struct Bech32Data {
  std::string hrp;
  std::vector<unsigned char> data;  // the payload regrouped into 8-bit bytes
};

Result<Bech32Data> Bech32Decode(std::string_view s);

// Encodes `data` under the lower-case part `hrp`. Used to build keys in tests
// and tools; the caller passes a lower-case `hrp`.
std::string Bech32Encode(std::string_view hrp, const std::vector<unsigned char>& data);

}  // namespace kestrel::crypto
