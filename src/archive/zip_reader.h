// Reads a ZIP archive (PKWARE APPNOTE 6.3) strictly front to back from a
// source that cannot seek, such as the plaintext of an encrypted acquisition:
// each local header, the entry's data (inflated when Deflate), its data
// descriptor, and at the end the central directory and end records, which are
// checked against the entries read. Nothing is trusted before it is checked:
// every entry's CRC-32 and sizes are compared with its data descriptor (or
// with its local header when it has none), and every central directory field
// with what the entry itself said.
//
// Supported: method 0 (stored) with sizes in the local header, method 8
// (Deflate) with sizes in the local header or in a data descriptor (with or
// without its signature, 4-byte sizes or the ZIP64 8-byte form), ZIP64 extra
// fields and end records. A stored entry with a data descriptor cannot be
// read front to back (nothing marks its end) and is refused, as are
// encrypted entries and other methods.
//
// Every error names the entry and the archive offset where reading failed.
// Reading the data of one entry never needs more memory than a fixed buffer,
// whatever the entry's size.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/io.h"

namespace kestrel::archive {

struct ZipEntry {
  std::string name;
  uint64_t offset = 0;  // of the local header, from the archive's start
  uint16_t flags = 0;
  uint16_t method = 0;
  bool directory = false;   // the name ends in '/'
  bool descriptor = false;  // sizes and CRC-32 follow the data
  // After the entry's data is read: what the data gave, checked against what
  // the archive records.
  uint32_t crc32 = 0;
  uint64_t compressed = 0;
  uint64_t uncompressed = 0;
};

// Who computes the CRC-32 of an entry's data: the reader, or the caller (so
// that it can run on another thread, beside other work on the same bytes).
enum class CrcCheck { kInternal, kByCaller };

class ZipReader {
 public:
  // Reads from `src`, which must outlive the reader.
  explicit ZipReader(Reader& src, CrcCheck crc_check = CrcCheck::kInternal);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // Reads what is left of the current entry (checking it), then the next
  // local header. True with entry() set; false when the central directory
  // (or the end record of an empty archive) comes next.
  Result<bool> Next();
  const ZipEntry& entry() const { return current_; }

  // The current entry's content, inflated. 0 at its end, returned only after
  // the CRC-32 and sizes matched; from then on the entry is in entries().
  // With CrcCheck::kByCaller, 0 means only that the data ended: the entry is
  // checked by CheckEntry.
  Result<size_t> Read(char* buf, size_t size);
  // With CrcCheck::kByCaller, after Read returned 0: checks `crc32`, the
  // CRC-32 of every byte Read returned for the entry, and the sizes against
  // the data descriptor (or local header). Next() refuses to go on until
  // this was called.
  Status CheckEntry(uint32_t crc32);

  // After Next() returned false: reads the central directory and the end
  // records, checks them against entries(), and checks that the source ends
  // right after them.
  Status Finish();

  // The entries read completely and found intact, in archive order.
  const std::vector<ZipEntry>& entries() const { return entries_; }
  // Archive bytes consumed so far.
  uint64_t offset() const { return consumed_; }

 private:
  // At least `n` unread bytes in the buffer, fewer only at the source's end.
  Result<size_t> Peek(size_t n);
  const unsigned char* Data() const {
    return reinterpret_cast<const unsigned char*>(buf_.get()) + pos_;
  }
  void Consume(size_t n) {
    pos_ += n;
    consumed_ += n;
  }
  Status ReadLocalHeader();
  Status EndOfData();
  Status FinishEntry();
  Status CheckDescriptor();
  Status ReadCentralRecord(size_t index);
  Status ReadEndRecords(uint64_t cd_offset, uint64_t cd_size);
  std::unexpected<Error> EntryError(std::string_view what) const;
  // The data of the current entry, by its compression method.
  Result<size_t> ReadStored(char* buf, size_t size);
  Result<size_t> ReadDeflated(char* buf, size_t size);
  // Records `e` as the reader's failure, which every later call returns.
  std::unexpected<Error> Failed(std::unexpected<Error> e);
  // The failure of a source that ends inside the current entry.
  std::unexpected<Error> CutShort();

  Reader& src_;
  CrcCheck crc_check_;
  bool awaiting_crc_ = false;
  std::unique_ptr<char[]> buf_;
  size_t buf_size_ = 0;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool src_done_ = false;
  uint64_t consumed_ = 0;

  ZipEntry current_;
  bool in_entry_ = false;          // a local header was read and its data is not finished
  uint64_t known_compressed_ = 0;  // from the local header, when no descriptor
  uint64_t known_uncompressed_ = 0;
  uint32_t known_crc_ = 0;
  uint64_t data_start_ = 0;
  z_stream z_{};
  bool z_ready_ = false;
  bool stream_ended_ = false;  // the Deflate stream ended; the entry ends on the next Read
  bool at_central_ = false;
  std::vector<ZipEntry> entries_;
  Status failed_;
};

}  // namespace kestrel::archive
