/*
 * Decodes and encodes Bech32 strings as lists of five-bit values. Both directions expand the
 * human-readable part with HrpExpand, add the data symbols and run Polymod over the whole list;
 * ConvertBits regroups between symbols and bytes. The decoder regroups only after case, separator,
 * characters and checksum have passed.
 */
#include "crypto/bech32.h"

#include <cstdint>

#include "util/strings.h"

namespace kestrel::crypto {
namespace {

constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// The checksum is a remainder held in 30 bits: the five bits shifted out at the top choose which
// generators are mixed back in. A list that ends in its right checksum gives 1.
uint32_t Polymod(const std::vector<unsigned char>& values) {
  constexpr uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t chk = 1;
  for (unsigned char v : values) {
    uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= kGen[i];
    }
  }
  return chk;
}

// High three bits of each character, a zero, then the low five bits: "age" becomes 3 3 3 0 1 7 5.
std::vector<unsigned char> HrpExpand(std::string_view hrp) {
  std::vector<unsigned char> out;
  out.reserve(hrp.size() * 2 + 1);
  for (char c : hrp) out.push_back(static_cast<unsigned char>(c) >> 5);
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<unsigned char>(c) & 31);
  return out;
}

// Regroups `in` from `from_bits` to `to_bits` per value. Without `pad`, the
// leftover bits must be fewer than `from_bits` and all zero.
Result<std::vector<unsigned char>> ConvertBits(const std::vector<unsigned char>& in, int from_bits,
                                               int to_bits, bool pad) {
  std::vector<unsigned char> out;
  uint32_t acc = 0;
  int bits = 0;
  const uint32_t max = (1u << to_bits) - 1;
  for (unsigned char v : in) {
    // Old bits may fall off the top of `acc`; only its lowest `bits` bits are still to be output.
    acc = (acc << from_bits) | v;
    bits += from_bits;
    while (bits >= to_bits) {
      bits -= to_bits;
      out.push_back(static_cast<unsigned char>((acc >> bits) & max));
    }
  }
  if (pad) {
    if (bits > 0) out.push_back(static_cast<unsigned char>((acc << (to_bits - bits)) & max));
  } else if (bits >= from_bits) {
    // A whole symbol too many: 54 symbols are 270 bits, which make 33 bytes and leave 6.
    return Fail("illegal zero padding");
  } else if (((acc << (to_bits - bits)) & max) != 0) {
    return Fail("non-zero padding");
  }
  return out;
}

}  // namespace

Result<Bech32Data> Bech32Decode(std::string_view s) {
  const std::string lower = ToLower(s);
  std::string upper(s);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (lower != s && upper != s) return Fail("mixed case");

  const size_t sep = s.rfind('1');
  const long pos = sep == std::string_view::npos ? -1 : static_cast<long>(sep);
  // One character must stand before the separator and six checksum symbols after it; cutting six
  // values off the end below relies on this.
  if (pos < 1 || static_cast<size_t>(pos) + 7 > s.size()) {
    return Failf("separator '1' at invalid position: pos={}, len={}", pos, s.size());
  }
  Bech32Data out;
  out.hrp = std::string(s.substr(0, sep));
  for (size_t p = 0; p < out.hrp.size(); ++p) {
    const auto c = static_cast<unsigned char>(out.hrp[p]);
    if (c < 33 || c > 126) {
      return Failf("invalid character human-readable part: s[{}]={}", p, static_cast<int>(c));
    }
  }
  // The checksum runs over the lower-case form, so an upper-case string passes too.
  std::vector<unsigned char> values = HrpExpand(std::string_view(lower).substr(0, sep));
  const size_t data_start = values.size();
  for (size_t p = sep + 1; p < lower.size(); ++p) {
    const size_t d = kCharset.find(lower[p]);
    if (d == std::string_view::npos) {
      return Failf("invalid character data part: s[{}]={}", p - sep - 1,
                   static_cast<int>(static_cast<unsigned char>(lower[p])));
    }
    values.push_back(static_cast<unsigned char>(d));
  }
  if (Polymod(values) != 1) return Fail("invalid checksum");

  std::vector<unsigned char> data(values.begin() + static_cast<long>(data_start), values.end() - 6);
  auto bytes = ConvertBits(data, 5, 8, false);
  if (!bytes) return std::unexpected(bytes.error());
  out.data = std::move(*bytes);
  return out;
}

std::string Bech32Encode(std::string_view hrp, const std::vector<unsigned char>& data) {
  std::vector<unsigned char> values = HrpExpand(hrp);
  const size_t data_start = values.size();
  // With padding, ConvertBits has no failing path, so its result is used unchecked.
  auto five = ConvertBits(data, 8, 5, true);
  values.insert(values.end(), five->begin(), five->end());
  // Six zeros hold the checksum's place while it is computed. The XOR with 1 makes Polymod give 1
  // on the finished list; the top five bits go first.
  values.insert(values.end(), 6, 0);
  const uint32_t mod = Polymod(values) ^ 1;
  for (int i = 0; i < 6; ++i) values[values.size() - 6 + i] = (mod >> (5 * (5 - i))) & 31;

  std::string out(hrp);
  out += '1';
  for (size_t i = data_start; i < values.size(); ++i) out += kCharset[values[i]];
  return out;
}

}  // namespace kestrel::crypto
