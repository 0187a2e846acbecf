// Hostile and broken input: every case must end in an error (or, for damage
// the signatures do not cover, a verdict) without a crash and without
// unbounded memory or time.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "apk/manifest.h"
#include "apk/signing_block.h"
#include "apk/verify.h"
#include "apk/zip.h"
#include "fixtures.h"

namespace kestrel::apk {
namespace {

// Appends v low byte first, the byte order of both ZIP and compiled XML: 0x0102 becomes 02 01.
void Put16(std::string& s, uint16_t v) { s.append({char(v), char(v >> 8)}); }
void Put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char(v >> (8 * i)));
}
void Set32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (8 * i));
}

std::string RawDeflate(const std::string& data) {
  // Window bits of -15 select raw deflate without the zlib header and checksum, which is how ZIP
  // stores method 8. A buffer of deflateBound size lets a single Z_FINISH call complete.
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A small ZIP writer whose recorded offsets let a test patch single header fields. Build has to
// run before cd_records or eocd is used, and the offsets hold just for the bytes it last returned.
struct ZipFile {
  struct Entry {
    std::string name, data;
    bool deflate = false;
    // Sixty-four bits leave room for -1 beside the full 32-bit range. The value goes into both
    // headers, while the CRC-32 and the compressed size stay true to the data.
    int64_t declared_size = -1;  // a lie about the uncompressed size, when >= 0
  };
  std::vector<Entry> entries;
  // Offsets of each central directory record, filled by Build.
  std::vector<size_t> cd_records;
  size_t eocd = 0;

  std::string Build() {
    std::string out, cd;
    cd_records.clear();
    for (const auto& e : entries) {
      std::string stored = e.deflate ? RawDeflate(e.data) : e.data;
      uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                                                 static_cast<uInt>(e.data.size())));
      uint32_t size = e.declared_size >= 0 ? static_cast<uint32_t>(e.declared_size)
                                           : static_cast<uint32_t>(e.data.size());
      // Both headers share these fields; the central one has an extra 16-bit version after the
      // signature. A local header comes to 30 bytes, a central record to 46 with the fields added
      // after the call, names not counted.
      auto header = [&](std::string& s, bool central) {
        Put32(s, central ? 0x02014b50 : 0x04034b50);
        if (central) Put16(s, 20);
        Put16(s, 20);
        Put16(s, 0);
        Put16(s, e.deflate ? 8 : 0);
        Put32(s, 0);
        Put32(s, crc);
        Put32(s, static_cast<uint32_t>(stored.size()));
        Put32(s, size);
        Put16(s, static_cast<uint16_t>(e.name.size()));
        Put16(s, 0);
      };
      size_t local = out.size();
      header(out, false);
      out += e.name + stored;
      cd_records.push_back(cd.size());
      header(cd, true);
      Put16(cd, 0);
      Put16(cd, 0);
      Put16(cd, 0);
      Put32(cd, 0);
      Put32(cd, static_cast<uint32_t>(local));
      cd += e.name;
    }
    size_t cd_offset = out.size();
    // So far the positions counted from the start of the directory. For the entries
    // "AndroidManifest.xml" holding "x" and "a.txt" holding "hello", cd_offset is 50 + 40 = 90,
    // and the records at 0 and 65 move to 90 and 155.
    for (auto& r : cd_records) r += cd_offset;
    out += cd;
    eocd = out.size();
    Put32(out, 0x06054b50);
    Put32(out, 0);
    Put16(out, static_cast<uint16_t>(entries.size()));
    Put16(out, static_cast<uint16_t>(entries.size()));
    Put32(out, static_cast<uint32_t>(cd.size()));
    Put32(out, static_cast<uint32_t>(cd_offset));
    // An empty comment makes the end record exactly 22 bytes, the amount a test cuts off to remove
    // it.
    Put16(out, 0);
    return out;
  }
};

CertificateResult Verify(const std::string& bytes) {
  MemorySource src(bytes);
  return VerifyCertificate(src);
}

TEST(HostileZip, DamagedStructureIsAnError) {
  ZipFile z;
  z.entries = {{"AndroidManifest.xml", "x"}, {"a.txt", "hello"}};
  const std::string good = z.Build();
  ASSERT_TRUE(ZipReader::Open(MemorySource(good)));
  struct Case {
    const char* what;
    // The edits use fixed field offsets: in a central record 20 is the compressed size, 28 the
    // name length and 42 the local header offset; in the end record 8 and 10 are the entry counts
    // and 16 the directory offset.
    std::function<void(std::string&)> damage;
  } cases[] = {
      {"no end record", [](std::string& s) { s.resize(s.size() - 22); }},
      {"central directory past the end record",
       [&](std::string& s) { Set32(s, z.eocd + 16, 0xfffff); }},
      {"more entries than records", [&](std::string& s) { s[z.eocd + 8] = 9, s[z.eocd + 10] = 9; }},
      {"two entries share one local header",
       [&](std::string& s) { Set32(s, z.cd_records[1] + 42, 0); }},
      {"huge declared compressed size",
       [&](std::string& s) { Set32(s, z.cd_records[1] + 20, 0xffffffff); }},
      {"local header beyond the central directory",
       [&](std::string& s) { Set32(s, z.cd_records[0] + 42, 0x7fffffff); }},
      {"name length runs past the directory",
       [&](std::string& s) { s[z.cd_records[1] + 28] = char(0xff); }},
      {"ZIP64 locator",
       [&](std::string& s) {
         std::string loc;
         // The signature plus 16 zero bytes make the 20-byte locator, which belongs directly
         // before the end record.
         Put32(loc, 0x07064b50);
         loc.append(16, '\0');
         s.insert(z.eocd, loc);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bad = good;
    c.damage(bad);
    EXPECT_FALSE(ZipReader::Open(MemorySource(bad)));
    EXPECT_FALSE(Verify(bad).verified);
  }
}

TEST(HostileZip, InflationIsCappedAndChecked) {
  const std::string zeros(8 << 20, '\0');
  struct Case {
    const char* what;
    ZipFile::Entry entry;
    uint64_t cap;
  } cases[] = {
      {"declared size above the cap", {"META-INF/MANIFEST.MF", zeros, true}, 1 << 20},
      {"inflates beyond its declared size", {"META-INF/MANIFEST.MF", zeros, true, 100}, 1 << 30},
      {"inflates short of its declared size", {"a", "abc", true, 10}, 1 << 30},
      {"stored sizes disagree", {"a", "abc", false, 10}, 1 << 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ZipFile z;
    z.entries = {c.entry};
    std::string bytes = z.Build();
    MemorySource src(bytes);
    auto zip = ZipReader::Open(src);
    // Opening succeeds even where the declared size is false; the mismatch shows when the entry is
    // read.
    ASSERT_TRUE(zip);
    uint64_t seen = 0;
    auto st =
        zip->ReadEntry(zip->entries()[0], c.cap, [&](std::string_view d) { seen += d.size(); });
    EXPECT_FALSE(st);
    // A failing read may already have passed on data, but no more than 1 MiB. With 8 MiB behind a
    // declared size of 100, that means stopping long before the end although the cap is 1 GiB.
    EXPECT_LE(seen, std::min<uint64_t>(c.cap, 1 << 20));
  }
  // A CRC-32 that does not match is an error too.
  ZipFile z;
  z.entries = {{"a", "abc"}};
  std::string bytes = z.Build();
  // The header is 30 bytes and the name one; changing the byte in place keeps both sizes right,
  // which leaves the checksum as the sole mismatch.
  bytes[30 + 1] ^= 1;  // the data's first byte
  MemorySource src(bytes);
  auto zip = ZipReader::Open(src);
  ASSERT_TRUE(zip);
  EXPECT_FALSE(zip->ReadEntryToString(zip->entries()[0], 100));
}

TEST(HostileZip, JarSignatureFilesThatAreNotWhatTheyClaim) {
  struct Case {
    const char* what;
    std::vector<ZipFile::Entry> entries;
    // Part of the expected message, so a case passes just when it fails for its own reason and not
    // at some other check.
    const char* error;
  } cases[] = {
      {"garbage PKCS#7",
       {{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n\r\n"},
        {"META-INF/CERT.SF", "Signature-Version: 1.0\r\n\r\n"},
        {"META-INF/CERT.RSA", "\x30\x80\x06\x09 not asn.1"}},
       "malformed PKCS#7 signature block"},
      {"zip bomb as the manifest",
       {{"META-INF/MANIFEST.MF", std::string(70 << 20, 'M'), true},
        {"META-INF/CERT.SF", "x"},
        {"META-INF/CERT.RSA", "x"}},
       "META-INF/MANIFEST.MF too large"},
      {"no signature file for the block",
       {{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n\r\n"}, {"META-INF/CERT.RSA", "x"}},
       "no JAR signatures"},
      {"duplicate entries", {{"a.txt", "1"}, {"a.txt", "2"}}, "duplicate ZIP entry: a.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ZipFile z;
    z.entries = c.entries;
    std::string bytes = z.Build();
    MemorySource src(bytes);
    // Up to Android 7.1, so that no AndroidManifest.xml is needed.
    auto st = VerifySignatures(src, 1, 25);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
  }
}

TEST(HostileApk, TruncatedSignedApkNeverVerifies) {
  std::string apk = testing::ReadFile(testing::FixturePath("apk/v123-rsa4096-min14.apk"));
  ASSERT_FALSE(apk.empty()) << "fixtures missing: run through ctest";
  ASSERT_TRUE(Verify(apk).verified);
  // Steps of 7 sample the lengths, starting with the empty file and stopping short of the full
  // size.
  for (size_t n = 0; n < apk.size(); n += 7) {
    auto r = Verify(apk.substr(0, n));
    EXPECT_FALSE(r.verified) << n;
    EXPECT_TRUE(r.error) << n;
  }
}

TEST(HostileApk, NoSingleByteChangeOutsideTheSigningBlockVerifies) {
  std::string apk = testing::ReadFile(testing::FixturePath("apk/v3-only-ec384-min28.apk"));
  ASSERT_FALSE(apk.empty()) << "fixtures missing: run through ctest";
  MemorySource good(apk);
  auto sections = FindZipSections(good);
  ASSERT_TRUE(sections);
  auto block = FindSigningBlock(good, *sections);
  ASSERT_TRUE(block && *block);
  for (size_t i = 0; i < apk.size(); i += 3) {
    // The block ends where the central directory starts, so this skips the whole block; a change
    // there may hit bytes that no signature covers.
    if (i >= (*block)->offset && i < sections->cd_offset) continue;
    std::string bad = apk;
    bad[i] ^= 0x20;
    EXPECT_FALSE(Verify(bad).verified) << "byte " << i;
  }
}

// Compiled XML: a string pool, a resource map, and elements.
class AxmlBuilder {
 public:
  // Elements and attributes refer to these strings by index: 0 and 1 name elements, 2 the
  // attribute, and 3 serves as a value given as text.
  AxmlBuilder() { strings_ = {"manifest", "uses-sdk", "minSdkVersion", "17"}; }
  void Start(uint32_t name, std::vector<std::array<uint32_t, 3>> attrs = {}) {
    // attrs: name index, type, data
    std::string c;
    Put16(c, 0x0102);
    Put16(c, 16);
    // 16 bytes of chunk header and 20 of element data make 36, and each attribute adds 20, so one
    // attribute gives 56.
    Put32(c, static_cast<uint32_t>(36 + 20 * attrs.size()));
    Put32(c, 1);
    Put32(c, 0xffffffff);
    Put32(c, 0xffffffff);  // namespace
    Put32(c, name);
    Put16(c, 20);
    Put16(c, 20);
    Put16(c, static_cast<uint16_t>(attrs.size()));
    Put16(c, 0), Put16(c, 0), Put16(c, 0);
    for (auto [attr, type, data] : attrs) {
      Put32(c, 0xffffffff);
      Put32(c, attr);
      // A string attribute repeats its pool index as the raw value; other types have no raw text,
      // marked by 0xffffffff.
      Put32(c, type == 0x03 ? data : 0xffffffff);
      Put16(c, 8);
      c.push_back(0);
      c.push_back(static_cast<char>(type));
      Put32(c, data);
    }
    body_ += c;
  }
  void End() {
    std::string c;
    Put16(c, 0x0103);
    Put16(c, 16);
    Put32(c, 24);
    // Line number, comment, namespace and name are all filled with 0xff, so an end tag does not
    // say which element it closes.
    c.append(16, '\xff');
    body_ += c;
  }
  std::string Build() const {
    std::string pool, offsets, data;
    for (const auto& s : strings_) {
      Put32(offsets, static_cast<uint32_t>(data.size()));
      // A UTF-8 pool stores two lengths, in UTF-16 units and in bytes. They are equal for ASCII,
      // and one byte each is enough below 128.
      data.push_back(static_cast<char>(s.size()));
      data.push_back(static_cast<char>(s.size()));
      data += s;
      data.push_back('\0');
    }
    while (data.size() % 4) data.push_back('\0');
    Put16(pool, 0x0001);
    Put16(pool, 28);
    Put32(pool, static_cast<uint32_t>(28 + offsets.size() + data.size()));
    Put32(pool, static_cast<uint32_t>(strings_.size()));
    Put32(pool, 0);
    Put32(pool, 0x100);  // UTF-8
    // Where the string data starts, counted from the start of the pool: 28 + 4 * 4 = 44 for the
    // four strings.
    Put32(pool, static_cast<uint32_t>(28 + offsets.size()));
    Put32(pool, 0);
    pool += offsets + data;
    std::string map;
    Put16(map, 0x0180);
    Put16(map, 8);
    Put32(map, 8 + 12);
    Put32(map, 0), Put32(map, 0), Put32(map, 0x0101020c);  // index 2: minSdkVersion
    std::string out;
    Put16(out, 0x0003);
    Put16(out, 8);
    Put32(out, static_cast<uint32_t>(8 + pool.size() + map.size() + body_.size()));
    return out + pool + map + body_;
  }

 private:
  std::vector<std::string> strings_;
  std::string body_;
};

TEST(BinaryManifest, MinSdkVersionFromUsesSdk) {
  struct Case {
    const char* what;
    // Name index, type and data: 0x1c is 28, and for the string type the data is pool index 3, the
    // text "17".
    std::array<uint32_t, 3> attr;
    int min_sdk;
  } cases[] = {
      {"decimal", {2, 0x10, 21}, 21},
      {"hexadecimal", {2, 0x11, 0x1c}, 28},
      {"string", {2, 0x03, 3}, 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AxmlBuilder b;
    b.Start(0);
    b.Start(1, {c.attr});
    b.End();
    b.End();
    auto info = ParseBinaryManifest(b.Build());
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->min_sdk, c.min_sdk);
  }
  // A reference cannot be resolved without the resources: an error, as on Android.
  AxmlBuilder ref;
  ref.Start(0);
  // Leaving both elements open is not what fails here, as the next test parses a document that
  // closes none.
  ref.Start(1, {{2, 0x01, 0x7f010000}});
  EXPECT_FALSE(ParseBinaryManifest(ref.Build()));
}

TEST(BinaryManifest, DeepNestingAndDamageAreHandled) {
  AxmlBuilder b;
  b.Start(0);
  // Each element takes 36 bytes, so this is about 7.2 MB of nesting that the parser has to pass
  // without running out of stack.
  for (int i = 0; i < 200000; ++i) b.Start(3);
  b.Start(1, {{2, 0x10, 30}});  // too deep to count as <uses-sdk>
  std::string deep = b.Build();
  auto info = ParseBinaryManifest(deep);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->min_sdk, 1);
  // Every truncation is either an error or a parse of what is left.
  AxmlBuilder small;
  small.Start(0);
  small.Start(1, {{2, 0x10, 21}});
  std::string xml = small.Build();
  for (size_t n = 0; n < xml.size(); ++n) {
    std::string cut = xml.substr(0, n);
    auto r = ParseBinaryManifest(cut);
    EXPECT_FALSE(r) << n;  // the root chunk's size no longer fits
  }
}

}  // namespace
}  // namespace kestrel::apk
