#include "mime.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrel::collector {
namespace {

using namespace std::string_literals;

// A ZIP local file header for `name` with `data` stored, as the first bytes
// of an archive (or of a later entry when appended).
std::string ZipEntry(const std::string& name, const std::string& data = "") {
  auto le16 = [](size_t v) { return std::string{char(v & 0xFF), char(v >> 8 & 0xFF)}; };
  auto le32 = [&](size_t v) { return le16(v & 0xFFFF) + le16(v >> 16); };
  return "PK\3\4"s + le16(20) + le16(0) + le16(0) + le32(0) + le32(0) + le32(data.size()) +
         le32(data.size()) + le16(name.size()) + le16(0) + name + data;
}

// An "ftyp" box of `size` bytes: major brand, version, compatible brands.
std::string Ftyp(const std::string& major, const std::string& compatible) {
  size_t size = 16 + compatible.size();
  return std::string{0, 0, 0, char(size)} + "ftyp" + major + "\0\0\0\0"s + compatible;
}

std::string Mp3Frames() {
  // MPEG-1 layer III, 128 kbit/s, 44.1 kHz, no padding: 417-byte frames.
  std::string frame = "\xFF\xFB\x90\x00"s + std::string(413, '\0');
  return frame + frame;
}

TEST(Mime, KnownTypes) {
  struct Case {
    std::string content, want;
  };
  const Case cases[] = {
      {"\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"GIF89a\1\0\1\0"s, "image/gif"},
      {"RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x24\0\0\0WAVEfmt "s, "audio/wav"},
      {Ftyp("heic", "mif1heic"), "image/heic"},
      {Ftyp("mif1", "mif1heic"), "image/heic"},
      {Ftyp("mif1", "mif1miaf"), "image/heif"},
      {Ftyp("avif", "avifmif1"), "image/avif"},
      {Ftyp("isom", "isomiso2mp41"), "video/mp4"},
      {Ftyp("3gp4", "isom3gp4"), "video/3gpp"},
      {Ftyp("M4A ", "M4A mp42isom"), "audio/mp4"},
      {Ftyp("qt  ", "qt  "), "video/quicktime"},
      {"ID3\4\0\0\0\0\0\0"s, "audio/mpeg"},
      {Mp3Frames(), "audio/mpeg"},
      {"\xFF\xF1\x50\x80"s, "audio/aac"},
      {"OggS\0\2"s + std::string(22, '\0') + "OpusHead", "audio/ogg"},
      {"OggS\0\2"s + std::string(22, '\0') + "\x80theora", "video/ogg"},
      {"#!AMR\n<"s, "audio/amr"},
      {"fLaC\0\0\0\x22"s, "audio/flac"},
      {"%PDF-1.7\n"s, "application/pdf"},
      {ZipEntry("hello.txt", "hi"), "application/zip"},
      {ZipEntry("META-INF/MANIFEST.MF", "x") + ZipEntry("AndroidManifest.xml"),
       "application/vnd.android.package-archive"},
      {ZipEntry("META-INF/MANIFEST.MF", "x") + ZipEntry("org/a/B.class"),
       "application/java-archive"},
      {ZipEntry("mimetype", "application/epub+zip"), "application/epub+zip"},
      {ZipEntry("[Content_Types].xml", "<x/>") + ZipEntry("word/document.xml"),
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"dex\n035\0"s + std::string(8, '\0'), "application/vnd.android.dex"},
      {"\x7F"
       "ELF\1\1\1\0"s,
       "application/x-executable"},
      {"SQLite format 3\0\x10\0"s, "application/vnd.sqlite3"},
      {"\x1F\x8B\x08\0"s, "application/gzip"},
      {"\xFD"
       "7zXZ\0\0"s,
       "application/x-xz"},
      {"7z\xBC\xAF\x27\x1C\0\4"s, "application/x-7z-compressed"},
      {"Rar!\x1A\x07\1\0"s, "application/vnd.rar"},
      {"BM\x36\0\0\0"s, "image/bmp"},
      {"\0\0\1\0\1\0"s, "image/x-icon"},
      {"II*\0\x08\0"s, "image/tiff"},
      {std::string(257, '\0') + "ustar\0"
                                "00"s,
       "application/x-tar"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"s, "video/webm"},
      {"BEGIN:VCARD\r\nVERSION:3.0\r\n"s, "text/vcard"},
  };
  for (const auto& c : cases) EXPECT_EQ(MimeType(c.content), c.want) << c.content;

  // Files shorter than their header (every prefix of every sample, and
  // ZIP and ftyp headers whose sizes point past the end) still get a type;
  // the sanitizer build catches any read past the content.
  std::vector<std::string> samples;
  for (const auto& c : cases) samples.push_back(c.content);
  samples.push_back(ZipEntry("AndroidManifest.xml").substr(0, 30) + "\xFF\xFF");
  samples.push_back(std::string{0, 0, 0x7F, 0} + "ftypmif1");
  for (const auto& sample : samples)
    for (size_t len = 1; len <= sample.size(); ++len)
      EXPECT_NE(MimeType(sample.substr(0, len)), "") << sample.substr(0, len);
}

// The WHATWG rules for content no magic number claims.
TEST(Mime, SniffsUnknownContent) {
  struct Case {
    std::string content, want;
  };
  const Case cases[] = {
      {"hello world\n", "text/plain; charset=utf-8"},
      {"caf\xC3\xA9 na\xC3\xAFve\n", "text/plain; charset=utf-8"},
      {"caf\xE9 latin-1\n", "text/plain"},
      // A multi-byte character cut by the 512-byte window is still UTF-8.
      {std::string(511, 'a') + "\xC3\xA9", "text/plain; charset=utf-8"},
      {"\xEF\xBB\xBFwith bom", "text/plain; charset=utf-8"},
      {"\xFF\xFEh\0i\0"s, "text/plain; charset=utf-16le"},
      {"\xFE\xFF\0h\0i"s, "text/plain; charset=utf-16be"},
      {"  \n<!DOCTYPE html>\n<html>", "text/html; charset=utf-8"},
      {"<html>", "text/html; charset=utf-8"},
      {"<br/>", "text/plain; charset=utf-8"},  // '/' does not end a tag name
      {"<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
      {"%!PS-Adobe-3.0\n", "application/postscript"},
      {"tab\tand\fform feed\x1B[0m\r\n", "text/plain; charset=utf-8"},
      {"nul\0byte"s, "application/octet-stream"},
      {"\x01\x02\x03"s, "application/octet-stream"},
      // Binary bytes only past the window do not count.
      {std::string(512, 'x') + "\0"s, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(MimeType(c.content), c.want) << c.content;
  EXPECT_EQ(MimeType(""), "");
}

// The WHATWG table on its own recognises its own signatures too.
TEST(Mime, WhatwgSignatures) {
  EXPECT_EQ(SniffUnknown(Ftyp("mp42", "isommp42")), "video/mp4");
  EXPECT_EQ(SniffUnknown(Mp3Frames()), "audio/mpeg");
  EXPECT_EQ(SniffUnknown("\x1F\x8B\x08\0"s), "application/x-gzip");
  EXPECT_EQ(SniffUnknown("RIFF\x24\0\0\0WAVEfmt "s), "audio/wave");
  // A frame sync whose second frame header is missing is not MP3.
  EXPECT_EQ(SniffUnknown("\xFF\xFB\x90\x44"s + std::string(413, 'a') + "zzzz"), "text/plain");
}

}  // namespace
}  // namespace kestrel::collector
