// A ZIP archive (PKWARE APPNOTE 6.3) written strictly front to back into a
// sink that cannot seek: every entry is a local header with zero sizes and
// the data-descriptor flag, its Deflate data, and a data descriptor with the
// CRC-32 and sizes; Close writes the central directory and its end records.
//
// ZIP64: an entry whose sizes, or whose local header's offset, pass the
// 32-bit limit gets a ZIP64 extra field in its central directory record and
// 8-byte sizes in its data descriptor; the ZIP64 end records are written when
// the central directory's offset or size, or the number of entries, pass
// their limits. Readers locate entries through the central directory (as
// unzip, Python's zipfile and 7-Zip do).
//
// An entry whose name ends in '/' is a folder: stored (method 0), without
// data or data descriptor; its sink refuses any byte.
//
// Entry names are stored as given, flagged UTF-8 when they are valid UTF-8.
// Each entry records its modification time in local time (MS-DOS fields) and
// in UTC (the extended-timestamp extra field), and its Unix mode (0644 unless
// given).
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "archive/block_deflater.h"
#include "util/error.h"
#include "util/io.h"

namespace kestrel::archive {

struct ZipOptions {
  DeflateOptions deflate;
  // Sizes and offsets above this value use the ZIP64 forms. Only tests lower
  // it, to exercise those forms without writing 4 GiB.
  uint64_t zip64_threshold = 0xFFFFFFFF;
};

// The modification time (seconds since 1970, UTC) that an entry keeps for a
// file modified at `t`: the extended-timestamp field holds 0 up to 2^31 - 1
// (1970-01-01 to 2038-01-19), and a time outside is clamped to that range.
inline std::time_t ZipStoredTime(std::time_t t) {
  return t < 0 ? 0 : (t > INT32_MAX ? INT32_MAX : t);
}

class ZipStreamWriter {
 public:
  // Writes into `out`, which must outlive the writer.
  ZipStreamWriter(Writer& out, ZipOptions options = {});
  ~ZipStreamWriter();
  ZipStreamWriter(const ZipStreamWriter&) = delete;
  ZipStreamWriter& operator=(const ZipStreamWriter&) = delete;

  // Finishes the open entry, if any, and opens entry `name` modified at
  // `modified`, with the Unix file type and permission bits `unix_mode`.
  // The returned sink takes the entry's content until the next CreateEntry
  // or Close; after that it refuses every write.
  Result<Writer*> CreateEntry(const std::string& name, std::time_t modified,
                              uint32_t unix_mode = 0100644);

  // Finishes the open entry and writes the central directory. Idempotent:
  // later calls repeat the first result. The sink is not closed.
  Status Close();

  // Bytes written into the sink so far.
  uint64_t offset() const { return out_.count(); }

 private:
  class EntryWriter;
  struct Entry {
    std::string name;
    bool directory = false;
    uint16_t method = 0;
    uint16_t flags = 0;
    uint16_t dos_time = 0;
    uint16_t dos_date = 0;
    uint32_t unix_time = 0;
    uint32_t unix_mode = 0100644;
    uint32_t crc32 = 0;
    uint64_t compressed = 0;
    uint64_t uncompressed = 0;
    uint64_t offset = 0;
  };

  Status FinishEntry();
  Status WriteCentralDirectory();
  // Appends the central directory header of `e` to `b`.
  void AppendCentralHeader(std::string& b, const Entry& e) const;
  // The end of central directory record (ZIP64's record and locator first
  // when needed) of a directory of cd_size bytes at cd_offset, written next.
  std::string EndRecords(uint64_t cd_offset, uint64_t cd_size) const;
  Status WriteEntryData(std::string_view data);
  Status Failed(Status s);

  ZipOptions options_;
  CountingWriter out_;
  BlockDeflater deflater_;
  std::vector<Entry> entries_;
  std::vector<std::unique_ptr<EntryWriter>> entry_writers_;
  bool entry_open_ = false;
  bool closed_ = false;
  Status error_;  // the first sink failure; every later call returns it
  Status close_result_;
};

}  // namespace kestrel::archive
