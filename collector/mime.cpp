#include "mime.h"

#include <cstdint>

#include "util/utf8.h"

namespace kestrel::collector {
namespace {

using std::string_view;

uint8_t At(string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

uint32_t Be32(string_view s, size_t i) {
  return uint32_t(At(s, i)) << 24 | uint32_t(At(s, i + 1)) << 16 | uint32_t(At(s, i + 2)) << 8 |
         At(s, i + 3);
}
uint16_t Le16(string_view s, size_t i) { return uint16_t(At(s, i) | At(s, i + 1) << 8); }
uint32_t Le32(string_view s, size_t i) {
  return uint32_t(Le16(s, i)) | uint32_t(Le16(s, i + 2)) << 16;
}

bool HasAt(string_view s, size_t off, string_view pat) {
  return s.size() >= off + pat.size() && s.substr(off, pat.size()) == pat;
}

// A byte pattern with a mask: a byte of the content matches when
// (content & mask) == pattern. An empty mask means all bits count.
struct Pattern {
  string_view pattern;
  string_view mask;
  string_view type;
};

bool Matches(string_view s, const Pattern& p) {
  if (s.size() < p.pattern.size()) return false;
  for (size_t i = 0; i < p.pattern.size(); ++i) {
    uint8_t m = p.mask.empty() ? 0xFF : At(p.mask, i);
    if ((At(s, i) & m) != At(p.pattern, i)) return false;
  }
  return true;
}

template <size_t N>
string_view FirstMatch(string_view s, const Pattern (&table)[N]) {
  for (const auto& p : table)
    if (Matches(s, p)) return p.type;
  return {};
}

using namespace std::string_view_literals;

// ---- MPEG audio frames (MP3 without a tag) ----

// Length in bytes of the MPEG audio frame whose header is at s[i], or 0 when
// there is no valid header there (reserved version, layer, rate or a free
// bit rate, whose frame length the header does not give).
size_t Mp3FrameSize(string_view s, size_t i) {
  if (s.size() < i + 4) return 0;
  uint8_t b1 = At(s, i + 1), b2 = At(s, i + 2);
  if (At(s, i) != 0xFF || (b1 & 0xE0) != 0xE0) return 0;
  int version = (b1 >> 3) & 3;  // 0 MPEG-2.5, 1 reserved, 2 MPEG-2, 3 MPEG-1
  int layer = (b1 >> 1) & 3;    // 1 layer III, 2 layer II, 3 layer I
  int rate_index = b2 >> 4, freq_index = (b2 >> 2) & 3, pad = (b2 >> 1) & 1;
  if (version == 1 || layer == 0 || rate_index == 0 || rate_index == 15 || freq_index == 3)
    return 0;
  static constexpr uint16_t kRates[5][15] = {
      {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // V1 L1
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // V1 L2
      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // V1 L3
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // V2 L1
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // V2 L2, L3
  };
  static constexpr uint32_t kFreqs[3] = {44100, 48000, 32000};
  const bool v1 = version == 3;
  const int row = v1 ? 3 - layer : (layer == 3 ? 3 : 4);
  const uint32_t bitrate = kRates[row][rate_index] * 1000u;
  const uint32_t freq = kFreqs[freq_index] >> (v1 ? 0 : version == 2 ? 1 : 2);
  if (layer == 3) return (12 * bitrate / freq + pad) * 4;
  const uint32_t scale = (layer == 1 && !v1) ? 72 : 144;
  return scale * bitrate / freq + pad;
}

// Two consecutive frame headers, the second where the first frame ends: a
// lone frame sync is too common in other binary data (a UTF-16 byte order
// mark parses as one).
bool LooksLikeMp3(string_view s) {
  size_t size = Mp3FrameSize(s, 0);
  return size >= 4 && Mp3FrameSize(s, size) != 0;
}

// ---- ISO base media files (MP4, 3GP, M4A, MOV, HEIF, AVIF) ----

struct Brand {
  string_view brand;
  string_view type;
};
// Brands that decide the type by themselves. The HEIF family comes first:
// a HEIC photo often has the generic "mif1" as its major brand and "heic"
// only among the compatible ones.
constexpr Brand kImageBrands[] = {
    {"heic", "image/heic"}, {"heix", "image/heic"},          {"heim", "image/heic"},
    {"heis", "image/heic"}, {"hevc", "image/heic-sequence"}, {"hevx", "image/heic-sequence"},
    {"avif", "image/avif"}, {"avis", "image/avif"},
};
constexpr Brand kGenericImageBrands[] = {
    {"mif1", "image/heif"},
    {"msf1", "image/heif-sequence"},
};
constexpr Brand kMediaBrands[] = {
    {"M4A ", "audio/mp4"},       {"M4B ", "audio/mp4"},   {"M4P ", "audio/mp4"},
    {"M4V ", "video/mp4"},       {"3gp4", "video/3gpp"},  {"3gp5", "video/3gpp"},
    {"3gp6", "video/3gpp"},      {"3gp7", "video/3gpp"},  {"3gs7", "video/3gpp"},
    {"3ge6", "video/3gpp"},      {"3ge7", "video/3gpp"},  {"3gg6", "video/3gpp"},
    {"3g2a", "video/3gpp2"},     {"3g2b", "video/3gpp2"}, {"3g2c", "video/3gpp2"},
    {"qt  ", "video/quicktime"}, {"isom", "video/mp4"},   {"iso2", "video/mp4"},
    {"iso4", "video/mp4"},       {"iso5", "video/mp4"},   {"iso6", "video/mp4"},
    {"mp41", "video/mp4"},       {"mp42", "video/mp4"},   {"avc1", "video/mp4"},
    {"dash", "video/mp4"},       {"mmp4", "video/mp4"},   {"MSNV", "video/mp4"},
    {"NDAS", "video/mp4"},       {"f4v ", "video/mp4"},
};

template <size_t N>
string_view BrandType(string_view brand, const Brand (&table)[N]) {
  for (const auto& b : table)
    if (b.brand == brand) return b.type;
  return {};
}

// The type of a file that opens with an "ftyp" box, or "".
string_view FtypType(string_view s) {
  if (s.size() < 12 || !HasAt(s, 4, "ftyp")) return {};
  const size_t box = Be32(s, 0);
  if (box < 12) return {};
  const size_t end = box < s.size() ? box : s.size();
  string_view major = s.substr(8, 4);
  // The major brand first, then the compatible ones (from offset 16 to the
  // end of the box), table by table.
  auto find = [&](const auto& table) -> string_view {
    if (auto t = BrandType(major, table); !t.empty()) return t;
    for (size_t i = 16; i + 4 <= end; i += 4)
      if (auto t = BrandType(s.substr(i, 4), table); !t.empty()) return t;
    return {};
  };
  if (auto t = find(kImageBrands); !t.empty()) return t;
  if (auto t = find(kGenericImageBrands); !t.empty()) return t;
  return find(kMediaBrands);
}

// ---- ZIP and the formats built on it ----

// Walks the local file headers that lie inside the window (as long as their
// sizes are known up front) and decides by the entry names: an Android
// package holds AndroidManifest.xml, classes.dex or resources.arsc; OpenDocument
// and EPUB name their type in a stored first entry "mimetype"; Office Open XML
// has [Content_Types].xml and a word/, xl/ or ppt/ folder; a Java archive has
// class files. Anything else is application/zip.
std::string ZipType(string_view s) {
  bool jar = false, ooxml = false;
  string_view office;
  for (size_t off = 0; HasAt(s, off, "PK\x03\x04"sv);) {
    if (s.size() < off + 30) break;
    const uint16_t flags = Le16(s, off + 6), method = Le16(s, off + 8);
    const uint32_t csize = Le32(s, off + 18);
    const size_t nlen = Le16(s, off + 26), xlen = Le16(s, off + 28);
    if (s.size() < off + 30 + nlen) break;
    string_view name = s.substr(off + 30, nlen);
    if (name == "AndroidManifest.xml" || name == "classes.dex" || name == "resources.arsc")
      return "application/vnd.android.package-archive";
    const size_t data = off + 30 + nlen + xlen;
    if (name == "mimetype" && method == 0 && off == 0 && csize > 0 && csize < 128 &&
        s.size() >= data + csize) {
      string_view t = s.substr(data, csize);
      if (t.starts_with("application/") && t.find_first_of(" \t\r\n\"") == t.npos)
        return std::string(t);
    }
    if (name == "[Content_Types].xml") ooxml = true;
    if (office.empty()) {
      if (name.starts_with("word/"))
        office = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
      else if (name.starts_with("xl/"))
        office = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
      else if (name.starts_with("ppt/"))
        office = "application/vnd.openxmlformats-officedocument.presentationml.presentation";
    }
    if (name.ends_with(".class")) jar = true;
    // With a data descriptor the sizes follow the data: the chain ends here.
    if ((flags & 0x08) != 0 && csize == 0) break;
    off = data + csize;
  }
  if (ooxml && !office.empty()) return std::string(office);
  if (jar) return "application/java-archive";
  return "application/zip";
}

// ---- The magic-number table ----

// Fixed patterns at the start of the content. Order matters only where one
// pattern is a prefix of another.
constexpr Pattern kMagic[] = {
    {"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
    {"\x89PNG\r\n\x1A\n"sv, {}, "image/png"},
    {"GIF87a"sv, {}, "image/gif"},
    {"GIF89a"sv, {}, "image/gif"},
    {"RIFF\0\0\0\0WEBP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {"RIFF\0\0\0\0WAVE"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/wav"},
    {"RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "video/x-msvideo"},
    {"FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"II*\0"sv, {}, "image/tiff"},
    {"MM\0*"sv, {}, "image/tiff"},
    {"8BPS"sv, {}, "image/vnd.adobe.photoshop"},
    {"\0\0\1\0"sv, {}, "image/x-icon"},
    {"\0\0\2\0"sv, {}, "image/x-icon"},
    {"ID3"sv, {}, "audio/mpeg"},
    {"fLaC"sv, {}, "audio/flac"},
    {"#!AMR-WB\n"sv, {}, "audio/amr-wb"},
    {"#!AMR\n"sv, {}, "audio/amr"},
    {"MThd\0\0\0\6"sv, {}, "audio/midi"},
    {"FLV\1"sv, {}, "video/x-flv"},
    {"%PDF-"sv, {}, "application/pdf"},
    {"%!PS-Adobe-"sv, {}, "application/postscript"},
    {"PK\5\6"sv, {}, "application/zip"},  // an empty archive
    {"\x7F"
     "ELF"sv,
     {},
     "application/x-executable"},
    {"SQLite format 3\0"sv, {}, "application/vnd.sqlite3"},
    {"\x1F\x8B\x08"sv, {}, "application/gzip"},
    {"\xFD"
     "7zXZ\0"sv,
     {},
     "application/x-xz"},
    {"7z\xBC\xAF\x27\x1C"sv, {}, "application/x-7z-compressed"},
    {"Rar!\x1A\x07\0"sv, {}, "application/vnd.rar"},
    {"Rar!\x1A\x07\1\0"sv, {}, "application/vnd.rar"},
    {"BZh"sv, {}, "application/x-bzip2"},
    {"\x28\xB5\x2F\xFD"sv, {}, "application/zstd"},
    {"\0asm"sv, {}, "application/wasm"},
    {"wOFF"sv, {}, "font/woff"},
    {"wOF2"sv, {}, "font/woff2"},
    {"OTTO"sv, {}, "font/otf"},
    {"\0\1\0\0\0"sv, {}, "font/ttf"},
    {"{\\rtf"sv, {}, "application/rtf"},
    {"BEGIN:VCARD"sv, {}, "text/vcard"},
    {"BEGIN:VCALENDAR"sv, {}, "text/calendar"},
    {"MZ"sv, {}, "application/vnd.microsoft.portable-executable"},
    {"BM"sv, {}, "image/bmp"},
};

bool IsDex(string_view s) {
  // "dex\n", three version digits, NUL.
  return s.size() >= 8 && HasAt(s, 0, "dex\n") && s[4] >= '0' && s[4] <= '9' && s[5] >= '0' &&
         s[5] <= '9' && s[6] >= '0' && s[6] <= '9' && s[7] == '\0';
}

string_view OggType(string_view s) {
  if (HasAt(s, 28, "\x80theora"sv)) return "video/ogg";
  if (HasAt(s, 28, "OpusHead") || HasAt(s, 28, "\x01vorbis"sv) || HasAt(s, 28, "Speex") ||
      HasAt(s, 28,
            "\x7F"
            "FLAC"sv))
    return "audio/ogg";
  return "application/ogg";
}

// ---- WHATWG MIME Sniffing: rules for identifying an unknown type ----

bool IsWhitespace(uint8_t b) {
  return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

// The scriptable HTML patterns: compared case-insensitively after leading
// white space and followed by a tag-terminating byte (blank or '>').
constexpr string_view kHtmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
    "<!--",
};

bool HtmlAt(string_view s, size_t i, string_view tag) {
  if (s.size() < i + tag.size() + 1) return false;
  for (size_t k = 0; k < tag.size(); ++k) {
    uint8_t c = At(s, i + k), t = static_cast<uint8_t>(tag[k]);
    if (t >= 'A' && t <= 'Z') c &= 0xDF;  // letters compare case-insensitively
    if (c != t) return false;
  }
  uint8_t end = At(s, i + tag.size());
  return end == 0x20 || end == 0x3E;
}

// The WHATWG MP4 signature: an "ftyp" box whose major or a compatible brand
// begins with "mp4".
bool WhatwgMp4(string_view s) {
  if (s.size() < 12) return false;
  const size_t box = Be32(s, 0);
  if (s.size() < box || box % 4 != 0 || !HasAt(s, 4, "ftyp")) return false;
  if (HasAt(s, 8, "mp4")) return true;
  for (size_t i = 16; i + 3 <= box; i += 4)
    if (HasAt(s, i, "mp4")) return true;
  return false;
}

// The WHATWG WebM signature: an EBML header whose DocType element (0x42 0x82)
// within the first 38 bytes holds "webm".
bool WhatwgWebm(string_view s) {
  if (!HasAt(s, 0, "\x1A\x45\xDF\xA3"sv)) return false;
  for (size_t i = 4; i + 1 < s.size() && i < 38; ++i) {
    if (At(s, i) != 0x42 || At(s, i + 1) != 0x82) continue;
    size_t j = i + 2;
    if (j >= s.size()) return false;
    // Skip the element's size, a variable-length integer whose length is
    // given by the position of the first set bit of its first byte.
    int len = 1;
    for (uint8_t mask = 0x80; len <= 8 && (At(s, j) & mask) == 0; mask >>= 1) ++len;
    j += len;
    return HasAt(s, j, "webm");
  }
  return false;
}

constexpr Pattern kSniffImages[] = {
    {"\0\0\1\0"sv, {}, "image/x-icon"},
    {"\0\0\2\0"sv, {}, "image/x-icon"},
    {"BM"sv, {}, "image/bmp"},
    {"GIF87a"sv, {}, "image/gif"},
    {"GIF89a"sv, {}, "image/gif"},
    {"RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {"\x89PNG\r\n\x1A\n"sv, {}, "image/png"},
    {"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
};
constexpr Pattern kSniffMedia[] = {
    {"FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3"sv, {}, "audio/mpeg"},
    {"OggS\0"sv, {}, "application/ogg"},
    {"MThd\0\0\0\6"sv, {}, "audio/midi"},
    {"RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\0\0\0\0WAVE"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/wave"},
};
constexpr Pattern kSniffArchives[] = {
    {"\x1F\x8B\x08"sv, {}, "application/x-gzip"},
    {"PK\3\4"sv, {}, "application/zip"},
    {"Rar \x1A\x07\0"sv, {}, "application/x-rar-compressed"},
};

// Bytes that WHATWG counts as binary data: control characters other than
// tab, line feed, form feed, carriage return and escape.
bool IsBinaryByte(uint8_t b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// Valid UTF-8, except that a sequence cut off by the end of the window is
// accepted (the window is a prefix of the file).
bool IsUtf8Prefix(string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t rune;
    if (size_t n = kestrel::DecodeUtf8(s, i, rune); n > 0) {
      i += n;
      continue;
    }
    // Invalid here, unless the window cut a sequence short: a lead byte
    // followed only by continuation bytes up to the window's end.
    uint8_t b = At(s, i);
    size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len <= s.size()) return false;
    for (size_t k = i + 1; k < s.size(); ++k) {
      if ((At(s, k) & 0xC0) != 0x80) return false;
    }
    return true;
  }
  return true;
}

}  // namespace

std::string DetectMagic(string_view s) {
  if (s.empty()) return {};
  if (HasAt(s, 0, "PK\x03\x04"sv)) return ZipType(s);
  if (IsDex(s)) return "application/vnd.android.dex";
  if (HasAt(s, 0, "OggS")) return std::string(OggType(s));
  if (auto t = FtypType(s); !t.empty()) return std::string(t);
  if (HasAt(s, 0, "\x1A\x45\xDF\xA3"sv)) return WhatwgWebm(s) ? "video/webm" : "video/x-matroska";
  if (HasAt(s, 257, "ustar")) return "application/x-tar";
  if (auto t = FirstMatch(s, kMagic); !t.empty()) return std::string(t);
  if (LooksLikeMp3(s)) return "audio/mpeg";
  // AAC in ADTS frames: a frame sync with the layer bits zero.
  if (s.size() >= 2 && At(s, 0) == 0xFF && (At(s, 1) & 0xF6) == 0xF0) return "audio/aac";
  return {};
}

std::string SniffUnknown(string_view head) {
  string_view s = head.substr(0, kSniffWindow);
  // Scriptable types, after leading white space.
  size_t i = 0;
  while (i < s.size() && IsWhitespace(At(s, i))) ++i;
  for (string_view tag : kHtmlTags)
    if (HtmlAt(s, i, tag)) return "text/html; charset=utf-8";
  if (HasAt(s, i, "<?xml")) return "text/xml; charset=utf-8";
  if (HasAt(s, 0, "%PDF-")) return "application/pdf";
  if (HasAt(s, 0, "%!PS-Adobe-")) return "application/postscript";
  // Byte order marks (each pattern is followed by at least one more byte).
  if (s.size() >= 4 && HasAt(s, 0, "\xFE\xFF"sv)) return "text/plain; charset=utf-16be";
  if (s.size() >= 4 && HasAt(s, 0, "\xFF\xFE"sv)) return "text/plain; charset=utf-16le";
  if (s.size() >= 4 && HasAt(s, 0, "\xEF\xBB\xBF"sv)) return "text/plain; charset=utf-8";
  if (auto t = FirstMatch(s, kSniffImages); !t.empty()) return std::string(t);
  if (auto t = FirstMatch(s, kSniffMedia); !t.empty()) return std::string(t);
  if (WhatwgMp4(s)) return "video/mp4";
  if (WhatwgWebm(s)) return "video/webm";
  if (LooksLikeMp3(s)) return "audio/mpeg";
  if (auto t = FirstMatch(s, kSniffArchives); !t.empty()) return std::string(t);
  for (char c : s)
    if (IsBinaryByte(static_cast<uint8_t>(c))) return "application/octet-stream";
  return IsUtf8Prefix(s) ? "text/plain; charset=utf-8" : "text/plain";
}

std::string MimeType(string_view head) {
  if (head.empty()) return {};
  if (auto t = DetectMagic(head); !t.empty()) return t;
  return SniffUnknown(head);
}

}  // namespace kestrel::collector
