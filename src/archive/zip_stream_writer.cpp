#include "archive/zip_stream_writer.h"

#include <time.h>

#include <algorithm>
#include <climits>

#include "archive/zip_format.h"
#include "util/le.h"

namespace kestrel::archive {
namespace {

using namespace zip_format;

constexpr uint16_t kTimestampExtraId = 0x5455;
constexpr uint16_t kFlagUtf8 = 0x0800;
constexpr uint16_t kVersion20 = 20;  // Deflate
constexpr uint16_t kVersion45 = 45;  // ZIP64
constexpr uint16_t kCreatorUnix = 3 << 8;

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

// The MS-DOS time and date fields of `t` in local time; times before 1980,
// which the fields cannot hold, become 1980-01-01 00:00.
void DosTime(std::time_t t, uint16_t& time, uint16_t& date) {
  struct tm tm {};
  localtime_r(&t, &tm);
  if (tm.tm_year < 80) {
    time = 0;
    date = (1 << 5) | 1;
    return;
  }
  if (tm.tm_year > 80 + 127) {  // past 2107: the last time the fields hold
    time = static_cast<uint16_t>((23 << 11) | (59 << 5) | 29);
    date = static_cast<uint16_t>((127 << 9) | (12 << 5) | 31);
    return;
  }
  time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  date = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

}  // namespace

// The sink handed out for one entry; it refuses writes once its entry is over.
class ZipStreamWriter::EntryWriter : public Writer {
 public:
  explicit EntryWriter(ZipStreamWriter* zip) : zip_(zip) {}
  Status Write(std::string_view data) override {
    if (!open_) return Fail("zip: write to closed entry");
    return zip_->WriteEntryData(data);
  }
  void End() { open_ = false; }

 private:
  ZipStreamWriter* zip_;
  bool open_ = true;
};

ZipStreamWriter::ZipStreamWriter(Writer& out, ZipOptions options)
    : options_(options), deflater_(options.deflate) {
  out_.set_out(&out);
}

ZipStreamWriter::~ZipStreamWriter() = default;

Status ZipStreamWriter::Failed(Status s) {
  if (!s && error_) error_ = s;
  return s;
}

Result<Writer*> ZipStreamWriter::CreateEntry(const std::string& name, std::time_t modified,
                                             uint32_t unix_mode) {
  if (closed_) return Fail("zip: writer closed");
  if (!error_) return std::unexpected(error_.error());
  if (name.size() > 0xffff) return Fail("zip: FileHeader.Name too long");
  if (auto s = FinishEntry(); !s) return std::unexpected(s.error());

  Entry e;
  e.name = name;
  // A folder entry (its name ends in '/') holds no data: it is stored, with
  // its zero sizes in the local header and no data descriptor.
  e.directory = !name.empty() && name.back() == '/';
  e.method = e.directory ? kMethodStore : kMethodDeflate;
  e.flags = (e.directory ? 0 : kFlagDataDescriptor) | (ValidUtf8(name) ? kFlagUtf8 : 0);
  DosTime(modified, e.dos_time, e.dos_date);
  // The extended timestamp holds a signed 32-bit time: a phone's file may
  // claim any time, which is kept within what the field can say.
  e.unix_time = static_cast<uint32_t>(ZipStoredTime(modified));
  e.unix_mode = unix_mode;
  e.offset = out_.count();

  std::string h;
  AppendLe32(h, kLocalHeaderSig);
  AppendLe16(h, kVersion20);
  AppendLe16(h, e.flags);
  AppendLe16(h, e.method);
  AppendLe16(h, e.dos_time);
  AppendLe16(h, e.dos_date);
  AppendLe32(h, 0);  // CRC-32 and sizes follow the data, in the data descriptor
  AppendLe32(h, 0);
  AppendLe32(h, 0);
  AppendLe16(h, static_cast<uint16_t>(name.size()));
  AppendLe16(h, 9);
  h += name;
  AppendLe16(h, kTimestampExtraId);
  AppendLe16(h, 5);
  h += '\x01';  // modification time present
  AppendLe32(h, e.unix_time);
  if (auto s = Failed(out_.Write(h)); !s) return std::unexpected(s.error());

  if (!e.directory) deflater_.Begin(&out_);
  entries_.push_back(std::move(e));
  entry_open_ = true;
  entry_writers_.push_back(std::make_unique<EntryWriter>(this));
  return entry_writers_.back().get();
}

Status ZipStreamWriter::WriteEntryData(std::string_view data) {
  if (!error_) return error_;
  if (entries_.back().directory) {
    if (data.empty()) return {};
    return Fail("zip: write to directory");
  }
  return Failed(deflater_.Write(data));
}

Status ZipStreamWriter::FinishEntry() {
  if (!entry_open_) return {};
  entry_open_ = false;
  entry_writers_.back()->End();
  if (entries_.back().directory) return {};
  auto r = deflater_.Finish();
  if (!r) return Failed(std::unexpected(r.error()));
  Entry& e = entries_.back();
  e.crc32 = r->crc32;
  e.compressed = r->compressed;
  e.uncompressed = r->uncompressed;

  const bool zip64 =
      e.compressed > options_.zip64_threshold || e.uncompressed > options_.zip64_threshold;
  std::string d;
  AppendLe32(d, kDataDescriptorSig);
  AppendLe32(d, e.crc32);
  if (zip64) {
    AppendLe64(d, e.compressed);
    AppendLe64(d, e.uncompressed);
  } else {
    AppendLe32(d, static_cast<uint32_t>(e.compressed));
    AppendLe32(d, static_cast<uint32_t>(e.uncompressed));
  }
  return Failed(out_.Write(d));
}

void ZipStreamWriter::AppendCentralHeader(std::string& b, const Entry& e) const {
  const uint64_t limit = options_.zip64_threshold;
  const bool big_u = e.uncompressed > limit;
  const bool big_c = e.compressed > limit;
  const bool big_o = e.offset > limit;
  const bool zip64 = big_u || big_c || big_o;
  std::string extra;
  if (zip64) {
    std::string fields;
    if (big_u) AppendLe64(fields, e.uncompressed);
    if (big_c) AppendLe64(fields, e.compressed);
    if (big_o) AppendLe64(fields, e.offset);
    AppendLe16(extra, kZip64ExtraId);
    AppendLe16(extra, static_cast<uint16_t>(fields.size()));
    extra += fields;
  }
  AppendLe16(extra, kTimestampExtraId);
  AppendLe16(extra, 5);
  extra += '\x01';
  AppendLe32(extra, e.unix_time);

  const uint16_t version = zip64 ? kVersion45 : kVersion20;
  AppendLe32(b, kCentralHeaderSig);
  AppendLe16(b, kCreatorUnix | version);
  AppendLe16(b, version);
  AppendLe16(b, e.flags);
  AppendLe16(b, e.method);
  AppendLe16(b, e.dos_time);
  AppendLe16(b, e.dos_date);
  AppendLe32(b, e.crc32);
  AppendLe32(b, big_c ? 0xFFFFFFFF : static_cast<uint32_t>(e.compressed));
  AppendLe32(b, big_u ? 0xFFFFFFFF : static_cast<uint32_t>(e.uncompressed));
  AppendLe16(b, static_cast<uint16_t>(e.name.size()));
  AppendLe16(b, static_cast<uint16_t>(extra.size()));
  AppendLe16(b, 0);  // comment
  AppendLe16(b, 0);  // disk number
  AppendLe16(b, 0);  // internal attributes
  AppendLe32(b, e.unix_mode << 16);
  AppendLe32(b, big_o ? 0xFFFFFFFF : static_cast<uint32_t>(e.offset));
  b += e.name;
  b += extra;
}

std::string ZipStreamWriter::EndRecords(uint64_t cd_offset, uint64_t cd_size) const {
  const uint64_t limit = options_.zip64_threshold;
  const uint64_t count = entries_.size();
  const bool zip64_end = count >= 0xFFFF || cd_size > limit || cd_offset > limit;
  std::string b;
  if (zip64_end) {
    const uint64_t end64_offset = out_.count();
    AppendLe32(b, kZip64EndSig);
    AppendLe64(b, 44);  // size of the rest of this record
    AppendLe16(b, kCreatorUnix | kVersion45);
    AppendLe16(b, kVersion45);
    AppendLe32(b, 0);  // this disk
    AppendLe32(b, 0);  // disk of the central directory
    AppendLe64(b, count);
    AppendLe64(b, count);
    AppendLe64(b, cd_size);
    AppendLe64(b, cd_offset);
    AppendLe32(b, kZip64LocatorSig);
    AppendLe32(b, 0);
    AppendLe64(b, end64_offset);
    AppendLe32(b, 1);  // total disks
  }
  AppendLe32(b, kEndSig);
  AppendLe16(b, 0);
  AppendLe16(b, 0);
  AppendLe16(b, zip64_end ? 0xFFFF : static_cast<uint16_t>(count));
  AppendLe16(b, zip64_end ? 0xFFFF : static_cast<uint16_t>(count));
  AppendLe32(b, zip64_end ? 0xFFFFFFFF : static_cast<uint32_t>(cd_size));
  AppendLe32(b, zip64_end ? 0xFFFFFFFF : static_cast<uint32_t>(cd_offset));
  AppendLe16(b, 0);  // comment
  return b;
}

Status ZipStreamWriter::WriteCentralDirectory() {
  const uint64_t cd_offset = out_.count();
  std::string b;
  for (const Entry& e : entries_) {
    AppendCentralHeader(b, e);
    if (b.size() >= 256 * 1024) {
      if (auto s = Failed(out_.Write(b)); !s) return s;
      b.clear();
    }
  }
  if (auto s = Failed(out_.Write(b)); !s) return s;
  return Failed(out_.Write(EndRecords(cd_offset, out_.count() - cd_offset)));
}

Status ZipStreamWriter::Close() {
  if (closed_) return close_result_;
  closed_ = true;
  if (!error_) {
    close_result_ = error_;
  } else if (auto s = FinishEntry(); !s) {
    close_result_ = s;
  } else {
    close_result_ = WriteCentralDirectory();
  }
  if (!entry_writers_.empty()) entry_writers_.back()->End();
  return close_result_;
}

}  // namespace kestrel::archive
