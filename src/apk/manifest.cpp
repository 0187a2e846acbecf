/*
 * Reads the minimum and target SDK versions and the target sandbox version out of a compiled
 * (binary XML) AndroidManifest.xml. ParseBinaryManifest walks the chunks in file order, keeping
 * the string pool, the resource map and the element depth as it goes. Elements are recognised by
 * their pooled names, but attributes by the resource ID that the map gives for their name index.
 * So the pool must come before the first element, and attributes are skipped while no map has been
 * read. IntValue then turns each matching attribute into a number, going through the pool and the
 * codename table when the value is a string.
 */
#include "apk/manifest.h"

#include <charconv>
#include <optional>
#include <string>

#include "apk/bytes.h"

namespace kestrel::apk {
namespace {

constexpr uint16_t kXmlType = 0x0003;
constexpr uint16_t kStringPoolType = 0x0001;
constexpr uint16_t kResourceMapType = 0x0180;
constexpr uint16_t kStartElementType = 0x0102;
constexpr uint16_t kEndElementType = 0x0103;
constexpr uint32_t kMinSdkVersionAttr = 0x0101020c;
constexpr uint32_t kTargetSandboxVersionAttr = 0x0101054c;
constexpr uint32_t kTargetSdkVersionAttr = 0x01010270;
constexpr uint32_t kNoIndex = 0xffffffff;
constexpr uint8_t kTypeString = 0x03;
constexpr uint8_t kTypeIntDec = 0x10;
constexpr uint8_t kTypeIntHex = 0x11;

// Bounds-checked access to the strings of one pool chunk. It holds views into the chunk passed to
// Init, so the manifest buffer must outlive it.
class StringPool {
 public:
  bool Init(std::string_view chunk, uint16_t header_size) {
    if (chunk.size() < 28 || header_size < 28 || header_size > chunk.size()) return false;
    count_ = Le32(chunk.data() + 8);
    utf8_ = (Le32(chunk.data() + 16) & 0x100) != 0;
    uint32_t strings_start = Le32(chunk.data() + 20);
    // Dividing the space left, rather than multiplying count_, avoids 32-bit overflow. With this
    // check every index below count_ has a full 4-byte offset, which Get relies on.
    if (count_ > (chunk.size() - header_size) / 4 || strings_start > chunk.size()) return false;
    offsets_ = chunk.substr(header_size, count_ * 4ull);
    data_ = chunk.substr(strings_start);
    return true;
  }

  // The string at `index` as UTF-8 (only ASCII matters here), or nullopt.
  std::optional<std::string> Get(uint32_t index) const {
    if (index >= count_) return std::nullopt;
    uint32_t off = Le32(offsets_.data() + index * 4ull);
    if (off >= data_.size()) return std::nullopt;
    std::string_view s = data_.substr(off);
    if (utf8_) {
      size_t pos = 0;
      for (int skip = 0; skip < 2; ++skip) {  // UTF-16 length, then UTF-8 length
        if (pos >= s.size()) return std::nullopt;
        uint8_t b = static_cast<uint8_t>(s[pos]);
        // A set high bit means the length takes two bytes, high part first: 0x81 0x05 gives (1 <<
        // 8) | 5 = 261.
        if (skip == 1) {
          size_t len = b & 0x7f;
          if (b & 0x80) {
            if (pos + 1 >= s.size()) return std::nullopt;
            len = (len << 8) | static_cast<uint8_t>(s[pos + 1]);
            pos += 2;
          } else {
            pos += 1;
          }
          if (len > s.size() - pos) return std::nullopt;
          return std::string(s.substr(pos, len));
        }
        // The UTF-16 length is skipped unread. This may step past the end, which the check at the
        // top of the next pass catches.
        pos += (b & 0x80) ? 2 : 1;
      }
      return std::nullopt;
    }
    if (s.size() < 2) return std::nullopt;
    size_t len = Le16(s.data()), pos = 2;
    // A set high bit means a second 16-bit unit holds the low part: 0x8001 0x0002 gives (1 << 16)
    // | 2 = 65538 units.
    if (len & 0x8000) {
      if (s.size() < 4) return std::nullopt;
      len = ((len & 0x7fff) << 16) | Le16(s.data() + 2);
      pos = 4;
    }
    if (len > (s.size() - pos) / 2) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < len; ++i) {
      uint16_t c = Le16(s.data() + pos + 2 * i);
      // Each non-ASCII unit becomes one '?', so a surrogate pair yields two.
      out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
  }

 private:
  uint32_t count_ = 0;
  bool utf8_ = false;
  std::string_view offsets_, data_;
};

// Android platform versions from a pre-release codename: the level of the
// release whose name starts with that letter.
std::optional<int> SdkFromCodename(std::string_view name) {
  static constexpr std::pair<char, int> kLetters[] = {
      {'C', 3},  {'D', 4},  {'E', 5},  {'F', 8},  {'G', 9},  {'H', 11}, {'I', 14},
      {'J', 16}, {'K', 19}, {'L', 21}, {'M', 23}, {'N', 24}, {'O', 26}, {'P', 28},
      {'Q', 29}, {'R', 30}, {'S', 31}, {'T', 33}, {'U', 34}, {'V', 35}};
  if (name.empty()) return std::nullopt;
  for (auto [letter, sdk] : kLetters)
    if (name[0] == letter) return sdk;
  return std::nullopt;
}

// Integer types use `data` as it is. A string must be a decimal number to its last character, or
// else start with a known uppercase codename letter: "28" gives 28, "Tiramisu" gives 33, and "28x"
// or an empty string is an error.
Result<int> IntValue(const StringPool& pool, uint32_t raw, uint8_t type, uint32_t data,
                     const char* what) {
  if (type == kTypeIntDec || type == kTypeIntHex) return static_cast<int>(data);
  if (type == kTypeString) {
    // The raw string index takes precedence; `data` serves as the index only when there is no raw
    // one.
    auto s = pool.Get(raw != kNoIndex ? raw : data);
    if (!s) return Failf("malformed {} in AndroidManifest.xml", what);
    int v = 0;
    auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
    if (ec == std::errc() && p == s->data() + s->size()) return v;
    if (auto sdk = SdkFromCodename(*s)) return *sdk;
    return Failf("unsupported {} in AndroidManifest.xml: {}", what, *s);
  }
  return Failf("unsupported {} value type {:#x} in AndroidManifest.xml", what, type);
}

}  // namespace

Result<ManifestInfo> ParseBinaryManifest(std::string_view xml) {
  if (xml.size() < 8 || Le16(xml.data()) != kXmlType)
    return Fail("AndroidManifest.xml is not binary XML");
  uint16_t header = Le16(xml.data() + 2);
  uint32_t size = Le32(xml.data() + 4);
  if (header < 8 || header > size || size > xml.size()) return Fail("malformed binary XML header");
  ManifestInfo info;
  StringPool pool;
  bool have_pool = false;
  std::string_view res_map;
  bool seen_uses_sdk = false, seen_manifest = false;
  uint64_t depth = 0;
  std::string_view rest = xml.substr(header, size - header);
  while (rest.size() >= 8) {
    uint16_t type = Le16(rest.data()), chunk_header = Le16(rest.data() + 2);
    uint32_t chunk_size = Le32(rest.data() + 4);
    // A chunk is at least 8 bytes long, so each pass shortens `rest` and the loop ends.
    if (chunk_header < 8 || chunk_size < chunk_header || chunk_size > rest.size())
      return Fail("malformed binary XML chunk");
    std::string_view chunk = rest.substr(0, chunk_size);
    rest.remove_prefix(chunk_size);
    if (type == kStringPoolType) {
      if (!pool.Init(chunk, chunk_header)) return Fail("malformed binary XML string pool");
      have_pool = true;
    } else if (type == kResourceMapType) {
      res_map = chunk.substr(chunk_header);
    } else if (type == kEndElementType) {
      if (depth > 0) --depth;
    } else if (type == kStartElementType) {
      // Counted before any `continue` below, so that skipped elements still balance their end
      // chunks.
      ++depth;
      if (chunk.size() < chunk_header + 20ull) return Fail("malformed binary XML element");
      const char* ext = chunk.data() + chunk_header;
      uint32_t ns = Le32(ext), name_index = Le32(ext + 4);
      uint16_t attr_start = Le16(ext + 8), attr_size = Le16(ext + 10), attr_count = Le16(ext + 12);
      if (!have_pool) return Fail("binary XML element before the string pool");
      // Only the outermost level can hold the manifest element and only the second level uses-sdk;
      // once one has been found, later ones are ignored.
      bool is_manifest = depth == 1 && !seen_manifest;
      bool is_uses_sdk = depth == 2 && !seen_uses_sdk;
      if (!is_manifest && !is_uses_sdk) continue;
      auto name = pool.Get(name_index);
      if (ns != kNoIndex || !name) continue;
      uint32_t wanted;
      if (is_manifest && *name == "manifest") {
        seen_manifest = true;
        wanted = kTargetSandboxVersionAttr;
      } else if (is_uses_sdk && *name == "uses-sdk") {
        seen_uses_sdk = true;
        wanted = kMinSdkVersionAttr;
      } else {
        continue;
      }
      // The fields read below end at byte 20 of an attribute. A larger attr_size is accepted and
      // used as the stride.
      if (attr_size < 20) return Fail("malformed binary XML attribute");
      uint64_t attrs_begin = chunk_header + uint64_t{attr_start};
      // Computed in 64 bits because the product of two 16-bit values can overflow int.
      if (attrs_begin + uint64_t{attr_size} * attr_count > chunk.size())
        return Fail("malformed binary XML attributes");
      for (uint16_t i = 0; i < attr_count; ++i) {
        const char* a = chunk.data() + attrs_begin + uint64_t{attr_size} * i;
        uint32_t attr_name = Le32(a + 4), raw = Le32(a + 8);
        uint8_t data_type = static_cast<uint8_t>(a[15]);
        uint32_t data = Le32(a + 16);
        // The map holds one 4-byte ID per name index, so an index beyond it has no resource ID and
        // cannot be a wanted attribute.
        if (attr_name >= res_map.size() / 4) continue;
        uint32_t id = Le32(res_map.data() + attr_name * 4ull);
        // <uses-sdk> carries both the minimum and the target version.
        bool target = is_uses_sdk && !is_manifest && id == kTargetSdkVersionAttr;
        if (id != wanted && !target) continue;
        const char* what = target                         ? "targetSdkVersion"
                           : wanted == kMinSdkVersionAttr ? "minSdkVersion"
                                                          : "targetSandboxVersion";
        auto v = IntValue(pool, raw, data_type, data, what);
        if (!v) return std::unexpected(v.error());
        // If an attribute is repeated, the last value wins.
        if (target) {
          info.target_sdk = *v;
        } else {
          (wanted == kMinSdkVersionAttr ? info.min_sdk : info.target_sandbox_version) = *v;
        }
      }
    }
  }
  // Without its own value the target is the minimum version, as on Android.
  if (info.target_sdk < 0) info.target_sdk = info.min_sdk;
  return info;
}

}  // namespace kestrel::apk
