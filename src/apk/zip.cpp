#include "apk/zip.h"

#include <zlib.h>

#include <algorithm>
#include <array>

#include "apk/bytes.h"

namespace kestrel::apk {
namespace {

constexpr uint32_t kEocdSignature = 0x06054b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kCdSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr size_t kEocdSize = 22;
constexpr size_t kCdHeaderSize = 46;
constexpr size_t kLocalHeaderSize = 30;

}  // namespace

Result<ZipSections> FindZipSections(const Source& src) {
  const uint64_t size = src.size();
  if (size < kEocdSize) return Fail("not a ZIP file: too short");
  // The record is at most 65535 comment bytes from the end. Android takes
  // the last record whose comment length reaches exactly the end of file.
  const uint64_t window = std::min<uint64_t>(size, kEocdSize + 0xffff);
  auto tail = src.Read(size - window, window);
  if (!tail) return std::unexpected(tail.error());
  std::string_view t = *tail;
  uint64_t found = UINT64_MAX;
  for (size_t pos = t.size() - kEocdSize + 1; pos-- > 0;) {
    if (Le32(t.data() + pos) != kEocdSignature) continue;
    uint16_t comment = Le16(t.data() + pos + 20);
    if (pos + kEocdSize + comment == t.size()) {
      found = pos;
      break;
    }
  }
  if (found == UINT64_MAX) return Fail("not a ZIP file: no end of central directory record");
  const char* e = t.data() + found;
  ZipSections s;
  s.eocd_offset = size - window + found;
  s.eocd_size = size - s.eocd_offset;
  uint16_t disk = Le16(e + 4), cd_disk = Le16(e + 6);
  uint16_t disk_entries = Le16(e + 8), total_entries = Le16(e + 10);
  s.cd_size = Le32(e + 12);
  s.cd_offset = Le32(e + 16);
  s.entry_count = total_entries;
  if (disk != 0 || cd_disk != 0 || disk_entries != total_entries)
    return Fail("multi-disk ZIP files are not supported");
  if (found >= 20 && Le32(t.data() + found - 20) == kZip64LocatorSignature)
    return Fail("ZIP64 APKs are not supported");
  if (s.cd_offset > s.eocd_offset || s.cd_size > s.eocd_offset - s.cd_offset)
    return Failf("ZIP central directory (offset {}, size {}) overlaps the end record at {}",
                 s.cd_offset, s.cd_size, s.eocd_offset);
  return s;
}

Result<ZipReader> ZipReader::Open(const Source& src) {
  auto sections = FindZipSections(src);
  if (!sections) return std::unexpected(sections.error());
  ZipReader z(src, *sections);
  const ZipSections& s = z.sections_;
  if (s.cd_size > kMaxCentralDirectory)
    return Failf("ZIP central directory too large: {} bytes", s.cd_size);
  auto cd = src.Read(s.cd_offset, s.cd_size);
  if (!cd) return std::unexpected(cd.error());
  std::string_view rest = *cd;
  z.entries_.reserve(std::min<uint64_t>(s.entry_count, rest.size() / kCdHeaderSize));
  for (uint64_t i = 0; i < s.entry_count; ++i) {
    if (rest.size() < kCdHeaderSize || Le32(rest.data()) != kCdSignature)
      return Failf("malformed central directory record #{}", i + 1);
    const char* h = rest.data();
    ZipEntry e;
    e.flags = Le16(h + 8);
    e.method = Le16(h + 10);
    e.crc32 = Le32(h + 16);
    e.compressed_size = Le32(h + 20);
    e.uncompressed_size = Le32(h + 24);
    uint16_t name_len = Le16(h + 28), extra_len = Le16(h + 30), comment_len = Le16(h + 32);
    e.local_header_offset = Le32(h + 42);
    size_t record = kCdHeaderSize + name_len + extra_len + comment_len;
    if (record > rest.size()) return Failf("central directory record #{} truncated", i + 1);
    e.name.assign(h + kCdHeaderSize, name_len);
    rest.remove_prefix(record);
    if (e.local_header_offset >= s.cd_offset)
      return Failf("ZIP entry {} starts beyond the central directory", e.name);
    z.entries_.push_back(std::move(e));
  }
  // Entries must not share or overlap their stored data: overlapping records
  // are how a small file expands to an unbounded amount of data.
  std::vector<const ZipEntry*> by_offset;
  by_offset.reserve(z.entries_.size());
  for (const auto& e : z.entries_) by_offset.push_back(&e);
  std::sort(by_offset.begin(), by_offset.end(), [](const ZipEntry* a, const ZipEntry* b) {
    return a->local_header_offset < b->local_header_offset;
  });
  for (size_t i = 0; i < by_offset.size(); ++i) {
    const ZipEntry& e = *by_offset[i];
    uint64_t end = i + 1 < by_offset.size() ? by_offset[i + 1]->local_header_offset : s.cd_offset;
    uint64_t min_len = kLocalHeaderSize + e.name.size() + e.compressed_size;
    if (end - e.local_header_offset < min_len)
      return Failf("ZIP entry {} overlaps the next record", e.name);
  }
  return z;
}

const ZipEntry* ZipReader::Find(std::string_view name) const {
  for (const auto& e : entries_)
    if (e.name == name) return &e;
  return nullptr;
}

Result<uint64_t> ZipReader::DataOffset(const ZipEntry& e) const {
  std::array<char, kLocalHeaderSize> h{};
  if (auto st = src_->ReadAt(e.local_header_offset, h.data(), h.size()); !st)
    return std::unexpected(st.error());
  if (Le32(h.data()) != kLocalSignature)
    return Failf("ZIP entry {}: bad local header signature", e.name);
  uint16_t name_len = Le16(h.data() + 26), extra_len = Le16(h.data() + 28);
  if (name_len != e.name.size()) return Failf("ZIP entry {}: local header name differs", e.name);
  auto name = src_->Read(e.local_header_offset + kLocalHeaderSize, name_len);
  if (!name) return std::unexpected(name.error());
  if (*name != e.name) return Failf("ZIP entry {}: local header name differs", e.name);
  uint64_t data = e.local_header_offset + kLocalHeaderSize + name_len + extra_len;
  if (data > sections_.cd_offset || e.compressed_size > sections_.cd_offset - data)
    return Failf("ZIP entry {}: data runs into the central directory", e.name);
  return data;
}

Status ZipReader::ReadEntry(const ZipEntry& e, uint64_t cap,
                            const std::function<void(std::string_view)>& sink) const {
  if (e.uncompressed_size > cap)
    return Failf("ZIP entry {} too large: {} bytes", e.name, e.uncompressed_size);
  if (e.flags & 1) return Failf("ZIP entry {} is encrypted", e.name);
  auto offset = DataOffset(e);
  if (!offset) return std::unexpected(offset.error());
  constexpr size_t kBuf = 64 << 10;
  std::string in(kBuf, '\0');
  uLong crc = ::crc32(0, nullptr, 0);
  uint64_t produced = 0;
  uint64_t pos = *offset, left = e.compressed_size;

  if (e.method == 0) {
    if (e.compressed_size != e.uncompressed_size)
      return Failf("ZIP entry {}: stored sizes differ", e.name);
    while (left > 0) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, kBuf));
      if (auto st = src_->ReadAt(pos, in.data(), n); !st) return st;
      crc = ::crc32(crc, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(n));
      sink(std::string_view(in.data(), n));
      pos += n;
      left -= n;
    }
    produced = e.uncompressed_size;
  } else {
    // Android reads every method other than stored as Deflate.
    z_stream zs{};
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return Fail("inflate initialisation failed");
    std::string out(kBuf, '\0');
    int rc = Z_OK;
    Status status;
    while (rc != Z_STREAM_END) {
      if (zs.avail_in == 0) {
        if (left == 0) {
          status = Failf("ZIP entry {}: compressed data truncated", e.name);
          break;
        }
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, kBuf));
        if (auto st = src_->ReadAt(pos, in.data(), n); !st) {
          status = st;
          break;
        }
        pos += n;
        left -= n;
        zs.next_in = reinterpret_cast<Bytef*>(in.data());
        zs.avail_in = static_cast<uInt>(n);
      }
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      rc = inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) {
        status = Failf("ZIP entry {}: invalid deflate data", e.name);
        break;
      }
      size_t got = out.size() - zs.avail_out;
      produced += got;
      if (produced > e.uncompressed_size) {
        status = Failf("ZIP entry {}: more data than the declared {} bytes", e.name,
                       e.uncompressed_size);
        break;
      }
      crc = ::crc32(crc, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(got));
      if (got > 0) sink(std::string_view(out.data(), got));
    }
    inflateEnd(&zs);
    if (!status) return status;
  }
  if (produced != e.uncompressed_size)
    return Failf("ZIP entry {}: {} bytes instead of the declared {}", e.name, produced,
                 e.uncompressed_size);
  if (crc != e.crc32) return Failf("ZIP entry {}: CRC-32 mismatch", e.name);
  return {};
}

Result<std::string> ZipReader::ReadEntryToString(const ZipEntry& e, uint64_t cap) const {
  std::string out;
  if (e.uncompressed_size <= cap) out.reserve(e.uncompressed_size);
  auto st = ReadEntry(e, cap, [&](std::string_view d) { out.append(d); });
  if (!st) return std::unexpected(st.error());
  return out;
}

}  // namespace kestrel::apk
