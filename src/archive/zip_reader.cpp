/*
 * Reads a ZIP archive front to back from a Reader, without seeking, and checks it as it goes. Next
 * moves to an entry's local header, Read hands out its content until it returns 0, and the entry
 * is then checked against its header or data descriptor and added to entries_. With
 * CrcCheck::kByCaller, CheckEntry must supply the CRC-32 between the end of one entry and the next
 * Next. Once Next returns false, Finish compares the central directory and end records with
 * entries_. Input passes through one buffer that Peek fills, and failed_ keeps a reading error so
 * that later calls return it again.
 */
#include "archive/zip_reader.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "archive/zip_format.h"
#include "util/le.h"
#include "util/strings.h"

namespace kestrel::archive {
namespace {

using namespace zip_format;

constexpr uint16_t kFlagEncrypted = 0x0001;
// The ZIP64 escape value of a 32-bit slot, and also the largest size that a 4-byte field can hold.
constexpr uint32_t k32 = 0xFFFFFFFF;
constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kEndSize = 22;
constexpr size_t kBufferSize = 1 << 20;

std::string Hex32(uint32_t v) { return fmt::format("0x{:08x}", v); }

// The ZIP64 extra field's values, present in this order only for the fields
// whose 32-bit (or 16-bit) slot holds the escape value.
struct Zip64Fields {
  uint64_t* uncompressed = nullptr;
  uint64_t* compressed = nullptr;
  uint64_t* offset = nullptr;
};

// Replaces escaped values in place with the 8-byte ones of the ZIP64 extra field. A null pointer
// leaves that value out. False means a field that overruns the extra data, too few values, or an
// escape with no ZIP64 field to explain it; some values may have been replaced by then, so the
// caller must give up on the record.
bool ApplyZip64(const unsigned char* extra, size_t size, Zip64Fields f) {
  size_t i = 0;
  while (i + 4 <= size) {
    const uint16_t id = Le16(extra + i);
    const uint16_t len = Le16(extra + i + 2);
    // The length comes from the archive, so it is checked against the extra data before the field
    // is read or stepped over.
    if (i + 4 + len > size) return false;
    if (id == kZip64ExtraId) {
      const unsigned char* p = extra + i + 4;
      size_t left = len;
      for (uint64_t* v : {f.uncompressed, f.compressed, f.offset}) {
        // A value that is not escaped takes no bytes from the field. With uncompressed 0xFFFFFFFF
        // and compressed 100, the first 8 bytes go to uncompressed and compressed stays 100.
        if (v == nullptr || *v != k32) continue;
        if (left < 8) return false;
        *v = Le64(p);
        p += 8;
        left -= 8;
      }
      return true;
    }
    i += 4 + len;
  }
  // No ZIP64 field: the escape values stand for themselves only if none is used.
  for (uint64_t* v : {f.uncompressed, f.compressed, f.offset}) {
    if (v != nullptr && *v == k32) return false;
  }
  return true;
}

}  // namespace

// The buffer is never zero-filled: only bytes read into it are looked at,
// and a small archive touches few of its pages.
ZipReader::ZipReader(Reader& src, CrcCheck crc_check)
    : src_(src),
      crc_check_(crc_check),
      buf_(std::make_unique_for_overwrite<char[]>(kBufferSize)),
      buf_size_(kBufferSize) {}

ZipReader::~ZipReader() {
  if (z_ready_) inflateEnd(&z_);
}

// Makes up to n unread bytes contiguous in the buffer without consuming them, and returns how many
// of those n there are. Fewer than n means that the source has ended, not that the caller should
// try again. The bytes may move or the buffer be replaced, so a pointer taken from Data() before a
// Peek must be fetched again after it.
Result<size_t> ZipReader::Peek(size_t n) {
  if (end_ - pos_ >= n || src_done_) return std::min(n, end_ - pos_);
  if (pos_ > 0) {
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  // Headers fit the initial 1 MiB: a central record has at most 46 + 3 * 65535 = 196651 bytes. A
  // ZIP64 end record may need 12 + 1048576 bytes, and ReadDeflated may ask for one byte more than
  // a full buffer. pos_ is 0 here, so copying end_ bytes keeps all the unread data.
  if (n > buf_size_) {
    auto bigger = std::make_unique_for_overwrite<char[]>(n);
    std::memcpy(bigger.get(), buf_.get(), end_);
    buf_ = std::move(bigger);
    buf_size_ = n;
  }
  while (end_ < n) {
    // Asks for as much as the buffer has room for, not just n, so that later small Peeks are met
    // without another read.
    auto got = src_.Read(buf_.get() + end_, buf_size_ - end_);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) {
      src_done_ = true;
      break;
    }
    end_ += *got;
  }
  return std::min(n, end_ - pos_);
}

// Builds the message only; the caller has to record it in failed_, through Failed or by
// assignment.
std::unexpected<Error> ZipReader::EntryError(std::string_view what) const {
  return Failf("entry {} at offset {}: {}", Quote(current_.name), current_.offset, what);
}

// True when an entry is open for Read, false when the central directory or the end records are
// reached and Finish is due.
Result<bool> ZipReader::Next() {
  if (!failed_) return std::unexpected(failed_.error());
  if (awaiting_crc_) return Fail("zip: the entry's CRC-32 was not given to CheckEntry");
  if (at_central_) return false;
  if (in_entry_) {
    // Draining the entry here would leave its CRC-32 unknown, because in this mode the caller
    // computes it from the bytes it was given.
    if (crc_check_ == CrcCheck::kByCaller) return Fail("zip: the entry was not read to its end");
    // The rest of the current entry is read and checked, not skipped.
    constexpr size_t kScratch = 256 * 1024;
    auto scratch = std::make_unique_for_overwrite<char[]>(kScratch);
    for (;;) {
      // Read returns 0 only after FinishEntry accepted the entry, and it records its own failures
      // in failed_, so this loop needs to do neither.
      auto n = Read(scratch.get(), kScratch);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
    }
  }
  if (auto s = ReadLocalHeader(); !s) {
    failed_ = s;
    return std::unexpected(s.error());
  }
  return !at_central_;
}

Status ZipReader::ReadLocalHeader() {
  const uint64_t offset = consumed_;
  // The signature is looked at alone first: an archive without entries may hold just a 22-byte end
  // record, which is shorter than a local header.
  auto n = Peek(4);
  if (!n) return std::unexpected(n.error());
  if (*n < 4) {
    return Failf("the archive is cut short at offset {}: it ends before its central directory",
                 offset + *n);
  }
  const uint32_t sig = Le32(Data());
  if (sig == kCentralHeaderSig || sig == kEndSig || sig == kZip64EndSig) {
    // The signature is left unconsumed, since Finish starts at this same position. An end
    // signature here means that there are no central records.
    at_central_ = true;
    return {};
  }
  if (sig != kLocalHeaderSig) {
    return Failf("no entry header or central directory at offset {} (found {})", offset,
                 Hex32(sig));
  }
  auto cut = [&]() {
    return Failf("the archive is cut short at offset {}: it ends inside the local header there",
                 offset);
  };
  if (n = Peek(kLocalHeaderSize); !n) return std::unexpected(n.error());
  if (*n < kLocalHeaderSize) return cut();
  const unsigned char* h = Data();
  const uint16_t name_len = Le16(h + 26);
  const uint16_t extra_len = Le16(h + 28);
  const size_t total = kLocalHeaderSize + name_len + extra_len;
  if (n = Peek(total); !n) return std::unexpected(n.error());
  if (*n < total) return cut();
  // The Peek for the whole header may have moved the bytes.
  h = Data();

  current_ = ZipEntry{};
  current_.offset = offset;
  current_.flags = Le16(h + 6);
  current_.method = Le16(h + 8);
  current_.name.assign(reinterpret_cast<const char*>(h + kLocalHeaderSize), name_len);
  current_.directory = !current_.name.empty() && current_.name.back() == '/';
  current_.descriptor = (current_.flags & kFlagDataDescriptor) != 0;
  known_crc_ = Le32(h + 14);
  known_compressed_ = Le32(h + 18);
  known_uncompressed_ = Le32(h + 22);
  const unsigned char* extra = h + kLocalHeaderSize + name_len;
  // With a data descriptor the sizes are taken from behind the data, so the slots here are not
  // used and an escape value in them is no error.
  if (!current_.descriptor &&
      !ApplyZip64(extra, extra_len, {&known_uncompressed_, &known_compressed_, nullptr})) {
    return EntryError("malformed ZIP64 extra field in the local header");
  }
  Consume(total);
  data_start_ = consumed_;

  if ((current_.flags & kFlagEncrypted) != 0)
    return EntryError("encrypted entries are not supported");
  if (current_.method == kMethodStore) {
    if (current_.descriptor) {
      // Nothing marks where stored data ends. Only an entry without data (a
      // folder, an empty file: its data descriptor follows the header at
      // once and records nothing) can be read this way.
      auto n = Peek(16);
      if (!n) return std::unexpected(n.error());
      const unsigned char* p = Data();
      // The descriptor's signature is optional: the CRC-32 and two 4-byte sizes start at byte 4
      // with it and at byte 0 without it.
      const size_t at = *n >= 4 && Le32(p) == kDataDescriptorSig ? 4 : 0;
      const bool empty =
          *n >= at + 12 && Le32(p + at) == 0 && Le32(p + at + 4) == 0 && Le32(p + at + 8) == 0;
      // A folder goes on even if these bytes are not an empty descriptor; CheckDescriptor then
      // compares them with zero bytes of data.
      if (!empty && !current_.directory) {
        return EntryError("a stored entry with a data descriptor cannot be read front to back");
      }
      // Makes ReadStored find nothing left on its first call, whatever size the header gave.
      known_compressed_ = 0;
    }
  } else if (current_.method == kMethodDeflate) {
    if (!z_ready_) {
      // Negative window bits select raw Deflate, without zlib's header and checksum, which is how
      // ZIP stores it. The state is set up once and reset for later entries.
      if (inflateInit2(&z_, -15) != Z_OK) return Fail("zlib: cannot initialise inflate");
      z_ready_ = true;
    } else if (inflateReset(&z_) != Z_OK) {
      return Fail("zlib: cannot reset inflate");
    }
  } else {
    return EntryError(fmt::format("unsupported compression method {}", current_.method));
  }
  // Set last, so that Read gives no data from an entry whose header was refused.
  in_entry_ = true;
  return {};
}

// Records the error as well as returning it, so that reading cannot go on from a position in the
// middle of a broken entry.
std::unexpected<Error> ZipReader::Failed(std::unexpected<Error> e) {
  failed_ = e;
  return e;
}

// For use once the source has ended: consumed_ plus the bytes still buffered is then the length of
// the archive.
std::unexpected<Error> ZipReader::CutShort() {
  return Failed(Failf("the archive is cut short at offset {}: it ends inside entry {}",
                      consumed_ + (end_ - pos_), Quote(current_.name)));
}

// Returns 0 at the end of the entry, and the end-of-entry work runs in that very call. A caller
// that stops once it has the expected number of bytes has not had the entry checked. A zero size
// also returns 0, but says nothing about the end.
Result<size_t> ZipReader::Read(char* buf, size_t size) {
  if (!failed_) return std::unexpected(failed_.error());
  if (!in_entry_) return size_t{0};
  if (size == 0) return size_t{0};
  if (stream_ended_) {
    if (auto s = EndOfData(); !s) return Failed(std::unexpected(s.error()));
    return size_t{0};
  }
  if (current_.method == kMethodStore) return ReadStored(buf, size);
  return ReadDeflated(buf, size);
}

Result<size_t> ZipReader::ReadStored(char* buf, size_t size) {
  const uint64_t left = known_compressed_ - current_.compressed;
  if (left == 0) {
    if (auto s = EndOfData(); !s) return Failed(std::unexpected(s.error()));
    return size_t{0};
  }
  auto avail = Peek(1);
  if (!avail) return Failed(std::unexpected(avail.error()));
  if (*avail == 0) return CutShort();
  // Bounded by the caller's buffer, the bytes at hand and the rest of the entry: with 65536, 1000
  // and 300 it copies 300, and the other 700 stay for the next record.
  const size_t n = static_cast<size_t>(std::min<uint64_t>({size, end_ - pos_, left}));
  std::memcpy(buf, Data(), n);
  Consume(n);
  if (crc_check_ == CrcCheck::kInternal) {
    current_.crc32 =
        static_cast<uint32_t>(crc32_z(current_.crc32, reinterpret_cast<unsigned char*>(buf), n));
  }
  current_.compressed += n;
  current_.uncompressed += n;
  return n;
}

// Loops until there is output, the stream ends or an error occurs. It must not return 0 merely
// because inflate took input without producing anything, since the caller takes 0 for the end of
// the entry.
Result<size_t> ZipReader::ReadDeflated(char* buf, size_t size) {
  for (;;) {
    size_t in_avail = end_ - pos_;
    if (in_avail == 0) {
      auto avail = Peek(1);
      if (!avail) return Failed(std::unexpected(avail.error()));
      if (*avail == 0) return CutShort();
      in_avail = end_ - pos_;
    }
    // Keeps inflate from taking bytes beyond the recorded compressed size. With a descriptor no
    // size is known yet, and the Deflate stream's own end marks where the data stops.
    if (!current_.descriptor) {
      const uint64_t left = known_compressed_ - current_.compressed;
      if (left == 0) {
        return Failed(
            EntryError("the Deflate data runs past the compressed size in the local header"));
      }
      in_avail = static_cast<size_t>(std::min<uint64_t>(in_avail, left));
    }
    // zlib counts in uInt, which can be narrower than size_t; what does not fit is left for
    // another round or another call.
    in_avail = std::min<size_t>(in_avail, UINT_MAX);
    const size_t out_size = std::min<size_t>(size, UINT_MAX);
    z_.next_in = const_cast<unsigned char*>(Data());
    z_.avail_in = static_cast<uInt>(in_avail);
    z_.next_out = reinterpret_cast<unsigned char*>(buf);
    z_.avail_out = static_cast<uInt>(out_size);
    const int ret = inflate(&z_, Z_NO_FLUSH);
    const size_t used = in_avail - z_.avail_in;
    const size_t produced = out_size - z_.avail_out;
    // Only what inflate used is consumed. After the end of the stream, the rest of the buffer
    // belongs to the descriptor or the next header.
    Consume(used);
    current_.compressed += used;
    current_.uncompressed += produced;
    if (crc_check_ == CrcCheck::kInternal) {
      current_.crc32 =
          static_cast<uint32_t>(crc32_z(current_.crc32, z_.next_out - produced, produced));
    }
    if (ret == Z_STREAM_END) {
      // The entry ends on the next call, once the caller has these bytes.
      stream_ended_ = true;
      if (produced > 0) return produced;
      if (auto s = EndOfData(); !s) return Failed(std::unexpected(s.error()));
      return size_t{0};
    }
    // Z_BUF_ERROR only says that no progress was possible; it is not fatal, and the code below
    // fetches more input.
    if (ret != Z_OK && ret != Z_BUF_ERROR) {
      return Failed(EntryError(fmt::format("invalid Deflate data near offset {}: {}", consumed_,
                                           z_.msg != nullptr ? z_.msg : "error")));
    }
    if (produced > 0) return produced;
    if (used == 0) {
      // No progress with the input at hand: more must come.
      if (!current_.descriptor && in_avail == known_compressed_ - current_.compressed) {
        return Failed(
            EntryError("the Deflate data runs past the compressed size in the local header"));
      }
      // Asking for one byte more than is buffered forces a read. If 5 bytes are at hand and
      // Peek(6) still returns 5, the source has ended inside the entry.
      const size_t had = end_ - pos_;
      auto more = Peek(had + 1);
      if (!more) return Failed(std::unexpected(more.error()));
      if (*more == had) return CutShort();
    }
  }
}

// Runs when all the data was handed out. With kInternal the entry is checked at once; otherwise it
// waits in awaiting_crc_, and Next refuses to go on until CheckEntry is called.
Status ZipReader::EndOfData() {
  if (crc_check_ == CrcCheck::kInternal) return FinishEntry();
  in_entry_ = false;
  stream_ended_ = false;
  awaiting_crc_ = true;
  return {};
}

// Takes the caller's CRC-32 of the uncompressed data and finishes the entry. It is valid once per
// entry, after Read returned 0.
Status ZipReader::CheckEntry(uint32_t crc32) {
  if (!failed_) return failed_;
  if (!awaiting_crc_) return Fail("zip: no entry awaits its CRC-32");
  awaiting_crc_ = false;
  current_.crc32 = crc32;
  auto s = FinishEntry();
  if (!s) failed_ = s;
  return s;
}

Status ZipReader::FinishEntry() {
  in_entry_ = false;
  stream_ended_ = false;
  if (current_.descriptor) {
    if (auto s = CheckDescriptor(); !s) return s;
  } else {
    // The counts are of bytes really read and produced, so a Deflate stream that ends before the
    // recorded compressed size is caught here too.
    if (current_.compressed != known_compressed_ || current_.uncompressed != known_uncompressed_) {
      return EntryError(fmt::format(
          "sizes do not match the local header: {} compressed and {} uncompressed bytes recorded, "
          "{} and {} read",
          known_compressed_, known_uncompressed_, current_.compressed, current_.uncompressed));
    }
    if (current_.crc32 != known_crc_) {
      return EntryError(
          fmt::format("CRC-32 mismatch: the local header records {}, the data gives {}",
                      Hex32(known_crc_), Hex32(current_.crc32)));
    }
  }
  // Only checked entries are added, in archive order; ReadCentralRecord relies on both.
  entries_.push_back(current_);
  return {};
}

// The layout is not marked in the archive, so each possible one is compared with the CRC-32 and
// sizes that were counted, and the first that agrees is consumed.
Status ZipReader::CheckDescriptor() {
  // The longest layout: signature 4, CRC-32 4 and two sizes of 8. Fewer bytes are no error by
  // themselves, as a shorter layout may fit.
  auto n = Peek(24);
  if (!n) return std::unexpected(n.error());
  const unsigned char* p = Data();
  const size_t avail = *n;
  // A size above 0xFFFFFFFF cannot stand in a 4-byte field, so the narrow layouts are then left
  // out.
  const bool big = current_.compressed > k32 || current_.uncompressed > k32;
  // Candidate layouts: with or without the signature, 4- or 8-byte sizes.
  // The form the sizes call for is tried first; the other 8-byte form is
  // accepted too (writers that mark small entries as ZIP64 use it).
  struct Form {
    // Where the CRC-32 starts: 4 after a signature, 0 without one.
    size_t base;
    bool wide;
  };
  std::vector<Form> forms;
  const bool signed_form = avail >= 4 && Le32(p) == kDataDescriptorSig;
  // The layouts without a signature are tried even when one seems present, because a CRC-32 may
  // happen to have that value. For a small entry with a signature, the lengths tried are 16, 24,
  // 12 and 20.
  for (size_t base : {size_t{4}, size_t{0}}) {
    if (base == 4 && !signed_form) continue;
    if (!big) forms.push_back({base, false});
    forms.push_back({base, true});
  }
  bool any_complete = false;
  for (const Form& f : forms) {
    const size_t len = f.base + (f.wide ? 20 : 12);
    if (avail < len) continue;
    any_complete = true;
    const uint32_t crc = Le32(p + f.base);
    const uint64_t c = f.wide ? Le64(p + f.base + 4) : Le32(p + f.base + 4);
    const uint64_t u = f.wide ? Le64(p + f.base + 12) : Le32(p + f.base + 8);
    if (crc == current_.crc32 && c == current_.compressed && u == current_.uncompressed) {
      Consume(len);
      return {};
    }
  }
  // Not even the shortest candidate fitted in what is left of the source.
  if (!any_complete) {
    return Failf(
        "the archive is cut short at offset {}: it ends inside the data descriptor of "
        "entry {}",
        consumed_ + avail, Quote(current_.name));
  }
  // Nothing matches: report the form the entry's sizes call for.
  const Form& f = forms.front();
  const size_t len = f.base + (f.wide ? 20 : 12);
  // A shorter candidate was complete but did not match, while the preferred one runs past the end:
  // with 14 bytes left, the 12-byte form fits and the 16-byte form does not. There are no full
  // values to report.
  if (avail < len) {
    return EntryError("the data descriptor does not match the data");
  }
  const uint32_t crc = Le32(p + f.base);
  const uint64_t c = f.wide ? Le64(p + f.base + 4) : Le32(p + f.base + 4);
  const uint64_t u = f.wide ? Le64(p + f.base + 12) : Le32(p + f.base + 8);
  if (crc != current_.crc32) {
    return EntryError(
        fmt::format("CRC-32 mismatch: the data descriptor records {}, the data gives {}",
                    Hex32(crc), Hex32(current_.crc32)));
  }
  return EntryError(fmt::format(
      "sizes do not match the data descriptor: {} compressed and {} uncompressed bytes recorded, "
      "{} and {} read",
      c, u, current_.compressed, current_.uncompressed));
}

// Compares the record with the entry of the same index, so the directory must list the entries in
// the order of their local headers. The record is consumed only when everything agrees.
Status ZipReader::ReadCentralRecord(size_t index) {
  const uint64_t offset = consumed_;
  auto cut = [&]() {
    return Failf("the archive is cut short at offset {}: it ends inside the central directory",
                 offset);
  };
  auto n = Peek(kCentralHeaderSize);
  if (!n) return std::unexpected(n.error());
  if (*n < kCentralHeaderSize) return cut();
  const unsigned char* h = Data();
  const uint16_t name_len = Le16(h + 28);
  const uint16_t extra_len = Le16(h + 30);
  const uint16_t comment_len = Le16(h + 32);
  const size_t total = kCentralHeaderSize + name_len + extra_len + comment_len;
  if (n = Peek(total); !n) return std::unexpected(n.error());
  if (*n < total) return cut();
  h = Data();
  const std::string name(reinterpret_cast<const char*>(h + kCentralHeaderSize), name_len);
  // More records than entries read; this must come before entries_ is indexed.
  if (index >= entries_.size()) {
    return Failf("the central directory at offset {} lists {}, which is not in the archive", offset,
                 Quote(name));
  }
  const ZipEntry& e = entries_[index];
  uint64_t compressed = Le32(h + 20);
  uint64_t uncompressed = Le32(h + 24);
  uint64_t local_offset = Le32(h + 42);
  // The local header offset can be escaped here as well, unlike in a local header, which has no
  // such field.
  if (!ApplyZip64(h + kCentralHeaderSize + name_len, extra_len,
                  {&uncompressed, &compressed, &local_offset})) {
    return Failf("the central directory record of {} at offset {} has a malformed ZIP64 field",
                 Quote(e.name), offset);
  }
  auto mismatch = [&](std::string_view field, auto recorded, auto read) {
    return Failf(
        "the central directory record at offset {} does not match entry {}: {} {} "
        "recorded, {} read",
        offset, Quote(e.name), field, recorded, read);
  };
  if (name != e.name) return mismatch("name", Quote(name), Quote(e.name));
  if (Le16(h + 10) != e.method) return mismatch("method", Le16(h + 10), e.method);
  if (Le16(h + 8) != e.flags) return mismatch("flags", Le16(h + 8), e.flags);
  if (Le32(h + 16) != e.crc32) return mismatch("CRC-32", Hex32(Le32(h + 16)), Hex32(e.crc32));
  if (compressed != e.compressed) return mismatch("compressed size", compressed, e.compressed);
  if (uncompressed != e.uncompressed) {
    return mismatch("uncompressed size", uncompressed, e.uncompressed);
  }
  if (local_offset != e.offset) return mismatch("local header offset", local_offset, e.offset);
  Consume(total);
  return {};
}

// Reads the ZIP64 end record and its locator, if present, then the end record, and compares them
// with what was read: the number of entries, and where the central directory started and how long
// it was.
Status ZipReader::ReadEndRecords(uint64_t cd_offset, uint64_t cd_size) {
  auto cut = [&]() {
    return Failf("the archive is cut short at offset {}: it ends inside its end records",
                 consumed_);
  };
  const uint64_t count = entries_.size();
  bool have64 = false;
  uint64_t count64 = 0, size64 = 0, offset64 = 0, end64_offset = 0;
  auto n = Peek(4);
  if (!n) return std::unexpected(n.error());
  if (*n < 4) return cut();
  if (Le32(Data()) == kZip64EndSig) {
    end64_offset = consumed_;
    if (n = Peek(56); !n) return std::unexpected(n.error());
    if (*n < 56) return cut();
    const uint64_t rest = Le64(Data() + 4);
    // The recorded length leaves out the record's first 12 bytes, so the 56 fixed bytes give at
    // least 44. The upper bound limits what Peek has to buffer.
    if (rest < 44 || rest > (1u << 20)) {
      return Failf("malformed ZIP64 end record at offset {}", consumed_);
    }
    count64 = Le64(Data() + 32);
    size64 = Le64(Data() + 40);
    offset64 = Le64(Data() + 48);
    const size_t total = static_cast<size_t>(12 + rest);
    if (n = Peek(total); !n) return std::unexpected(n.error());
    if (*n < total) return cut();
    Consume(total);
    if (n = Peek(20); !n) return std::unexpected(n.error());
    if (*n < 20) return cut();
    // The locator must point at the ZIP64 end record just read.
    if (Le32(Data()) != kZip64LocatorSig || Le64(Data() + 8) != end64_offset) {
      return Failf("missing or wrong ZIP64 end locator at offset {}", consumed_);
    }
    Consume(20);
    have64 = true;
  }
  const uint64_t end_offset = consumed_;
  if (n = Peek(kEndSize); !n) return std::unexpected(n.error());
  if (*n < kEndSize) return cut();
  if (Le32(Data()) != kEndSig) {
    return Failf("no end of central directory record at offset {}", end_offset);
  }
  const unsigned char* h = Data();
  uint64_t entries_here = Le16(h + 8);
  uint64_t entries_total = Le16(h + 10);
  uint64_t size = Le32(h + 12);
  uint64_t offset = Le32(h + 16);
  const uint16_t comment_len = Le16(h + 20);
  if (have64) {
    // Only escaped slots take the ZIP64 value: 70000 entries are recorded as 0xFFFF here and 70000
    // there. Without a ZIP64 record, 0xFFFF stands for 65535 entries.
    if (entries_here == 0xFFFF) entries_here = count64;
    if (entries_total == 0xFFFF) entries_total = count64;
    if (size == k32) size = size64;
    if (offset == k32) offset = offset64;
  }
  auto wrong = [&](std::string_view field, uint64_t recorded, uint64_t actual) {
    return Failf(
        "the end of central directory record at offset {} records {} {}, the archive has {}",
        end_offset, field, recorded, actual);
  };
  if (entries_here != count || entries_total != count) {
    // Reports whichever of the two counts is wrong.
    return wrong("entry count", entries_total != count ? entries_total : entries_here, count);
  }
  if (have64 && count64 != count) return wrong("entry count", count64, count);
  if (size != cd_size) return wrong("central directory size", size, cd_size);
  if (offset != cd_offset) return wrong("central directory offset", offset, cd_offset);
  if (n = Peek(kEndSize + comment_len); !n) return std::unexpected(n.error());
  if (*n < kEndSize + comment_len) return cut();
  Consume(kEndSize + comment_len);
  return {};
}

// To be called after Next returned false. It reads on to the end of the source, so success covers
// the whole archive.
Status ZipReader::Finish() {
  if (!failed_) return failed_;
  if (!at_central_) return Fail("zip: Finish before the central directory");
  // Gathers the many early returns in one place, so that any error among them is stored in failed_
  // below.
  auto run = [&]() -> Status {
    const uint64_t cd_offset = consumed_;
    size_t index = 0;
    for (;;) {
      auto n = Peek(4);
      if (!n) return std::unexpected(n.error());
      // Any other signature, or too few bytes for one, ends the directory; ReadEndRecords then
      // judges what is there.
      if (*n < 4 || Le32(Data()) != kCentralHeaderSig) break;
      if (auto s = ReadCentralRecord(index); !s) return s;
      ++index;
    }
    // Records are matched by index, so the first entry without one is at index.
    if (index < entries_.size()) {
      return Failf("the central directory at offset {} omits entry {}", cd_offset,
                   Quote(entries_[index].name));
    }
    if (auto s = ReadEndRecords(cd_offset, consumed_ - cd_offset); !s) return s;
    // Nothing may follow the end record.
    const uint64_t end = consumed_;
    uint64_t extra = 0;
    // Reads the source to its end rather than stopping at the first surplus byte, so that the
    // message can give the full count.
    for (;;) {
      auto n = Peek(1);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      extra += end_ - pos_;
      Consume(end_ - pos_);
    }
    if (extra > 0) return Failf("{} bytes follow the end of the archive at offset {}", extra, end);
    return {};
  };
  auto s = run();
  if (!s) failed_ = s;
  return s;
}

}  // namespace kestrel::archive
