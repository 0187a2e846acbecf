// A ZIP reader for APKs, written for hostile input. It locates the end of
// central directory record the way Android does (the record whose comment
// runs exactly to the end of the file), refuses ZIP64, reads the central
// directory with a size cap, and reads entry data only through the local
// header, checking that the local name matches and that no entry's data runs
// into the central directory. Inflation is streamed with a hard cap on the
// output, so a zip bomb costs at most the cap.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "apk/source.h"
#include "util/error.h"

namespace kestrel::apk {

struct ZipEntry {
  std::string name;
  uint16_t method = 0;
  uint16_t flags = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t local_header_offset = 0;
};

// The three parts of a ZIP file that APK signature schemes v2+ hash.
struct ZipSections {
  uint64_t cd_offset = 0;  // start of the central directory
  uint64_t cd_size = 0;
  uint64_t eocd_offset = 0;  // start of the end of central directory record
  uint64_t eocd_size = 0;    // the record and its comment, to the end of the file
  uint64_t entry_count = 0;
};

// Finds the end record and the central directory bounds.
Result<ZipSections> FindZipSections(const Source& src);

class ZipReader {
 public:
  static constexpr uint64_t kMaxCentralDirectory = 64ull << 20;
  static constexpr uint64_t kMaxEntries = 1'000'000;

  static Result<ZipReader> Open(const Source& src);

  const ZipSections& sections() const { return sections_; }
  const std::vector<ZipEntry>& entries() const { return entries_; }
  // The first entry of that exact name, or nullptr.
  const ZipEntry* Find(std::string_view name) const;

  // Streams the uncompressed data of `e` to `sink` in pieces. Fails when the
  // data is not exactly the declared uncompressed size, when the CRC-32 does
  // not match, or when more than `cap` bytes would come out.
  Status ReadEntry(const ZipEntry& e, uint64_t cap,
                   const std::function<void(std::string_view)>& sink) const;
  // The uncompressed data of `e` in memory, at most `cap` bytes.
  Result<std::string> ReadEntryToString(const ZipEntry& e, uint64_t cap) const;

 private:
  ZipReader(const Source& src, ZipSections s) : src_(&src), sections_(s) {}
  Result<uint64_t> DataOffset(const ZipEntry& e) const;

  const Source* src_;
  ZipSections sections_;
  std::vector<ZipEntry> entries_;
};

}  // namespace kestrel::apk
