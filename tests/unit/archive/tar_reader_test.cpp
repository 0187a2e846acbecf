// The tar reader on archives made here block by block: what a phone's tar
// writes (ustar, GNU long names, pax records) and what a hostile phone might
// send instead (damaged headers, sizes beyond the data, cuts anywhere).
#include "archive/tar_reader.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/tar_builder.h"

namespace kestrel::archive {
namespace {

using namespace kestrel::testing::tar;

// Records what the reader hands on: each member's name, type, content and
// time, and whether it ended.
class Recorder : public TarHandler {
 public:
  struct Seen {
    TarMember member;
    std::string data;
    bool ended = false;
  };
  Result<Writer*> Begin(const TarMember& m) override {
    seen.push_back({m, "", false});
    out_.data = &seen.back().data;
    return m.regular() ? &out_ : nullptr;
  }
  Status End(const TarMember&) override {
    seen.back().ended = true;
    return {};
  }
  std::vector<Seen> seen;

 private:
  struct Out : Writer {
    std::string* data = nullptr;
    Status Write(std::string_view d) override {
      data->append(d);
      return {};
    }
  } out_;
};

// Feeds `archive` in pieces of `chunk` bytes (cuts at every boundary must
// not matter), then returns Finish's result.
Status Feed(TarReader& r, const std::string& archive, size_t chunk) {
  for (size_t at = 0; at < archive.size(); at += chunk) {
    if (auto s = r.Write(std::string_view(archive).substr(at, chunk)); !s) return s;
  }
  return r.Finish();
}

TEST(TarReader, ReadsMembersWhateverTheChunking) {
  std::string long_name = "data/log/" + std::string(150, 'L') + ".txt";
  std::string archive =
      Member("data/anr/traces.txt", "first file\n", 1700000000) + Member("data/anr/empty", "") +
      Header({.name = "././@LongLink", .type = 'L', .size = long_name.size() + 1}) +
      Padded(long_name + '\0') + Member(long_name.substr(0, 100), "long") +
      Header({.name = "PaxHeaders/x",
              .type = 'x',
              .size = PaxRecord("path", "pax/name with blanks").size() +
                      PaxRecord("mtime", "1700000001.25").size()}) +
      Padded(PaxRecord("path", "pax/name with blanks") + PaxRecord("mtime", "1700000001.25")) +
      Member("ignored-by-pax", "pax data") +
      Header({.name = "name", .prefix = "a/prefix", .posix = true}) + End();
  for (size_t chunk : {1UL, 7UL, 512UL, 4096UL}) {
    Recorder rec;
    TarReader r(rec);
    ASSERT_TRUE(Feed(r, archive, chunk)) << chunk;
    ASSERT_EQ(rec.seen.size(), 5U);
    EXPECT_EQ(rec.seen[0].member.name, "data/anr/traces.txt");
    EXPECT_EQ(rec.seen[0].data, "first file\n");
    EXPECT_EQ(rec.seen[0].member.mtime->seconds, 1700000000);
    EXPECT_TRUE(rec.seen[1].ended);
    EXPECT_EQ(rec.seen[1].data, "");
    EXPECT_EQ(rec.seen[2].member.name, long_name);
    EXPECT_EQ(rec.seen[2].data, "long");
    EXPECT_EQ(rec.seen[3].member.name, "pax/name with blanks");
    EXPECT_EQ(rec.seen[3].data, "pax data");
    EXPECT_EQ(rec.seen[3].member.mtime->seconds, 1700000001);
    EXPECT_EQ(rec.seen[3].member.mtime->nanoseconds, 250000000U);
    EXPECT_EQ(rec.seen[4].member.name, "a/prefix/name");
    EXPECT_TRUE(r.ended());
  }
}

TEST(TarReader, HandsOnLinksDevicesAndFoldersWithoutContent) {
  std::string archive = Header({.name = "tmp/link", .type = '2', .link = "/proc/kmsg"}) +
                        Header({.name = "tmp/hard", .type = '1', .link = "tmp/a"}) +
                        Header({.name = "tmp/dev", .type = '3'}) +
                        Header({.name = "tmp/dir/", .type = '5'}) +
                        Header({.name = "tmp/fifo", .type = '6'}) + End();
  Recorder rec;
  TarReader r(rec);
  ASSERT_TRUE(Feed(r, archive, 512));
  ASSERT_EQ(rec.seen.size(), 5U);
  EXPECT_EQ(rec.seen[0].member.Describe(), "a symbolic link to \"/proc/kmsg\"");
  EXPECT_EQ(rec.seen[1].member.Describe(), "a hard link to \"tmp/a\"");
  EXPECT_EQ(rec.seen[2].member.Describe(), "a character device");
  EXPECT_EQ(rec.seen[3].member.Describe(), "a folder");
  EXPECT_EQ(rec.seen[4].member.Describe(), "a FIFO");
  for (const auto& s : rec.seen) EXPECT_FALSE(s.member.regular()) << s.member.name;
}

// Where the stream stops short or lies, the reader says so, and the member
// whose content was cut is the open one with what arrived.
TEST(TarReader, CutsAndDamageAreReported) {
  const std::string whole = Member("a", "aaaa") + Member("b", std::string(1000, 'b')) + End();
  struct Case {
    std::string what;
    std::string archive;
    std::string error;      // part of the error text
    std::string open_name;  // the member cut in its content ("" none)
    uint64_t open_received = 0;
  };
  std::vector<Case> cases = {
      {"cut in a header", whole.substr(0, 1024 + 100), "cut inside a header"},
      {"cut in data", whole.substr(0, 1024 + 512 + 300), "cut in \"b\" after 300 of 1000 bytes",
       "b", 300},
      {"no end blocks", whole.substr(0, whole.size() - 1024), "without its end blocks"},
      {"size beyond the data", Header({.name = "big", .size = 1ULL << 32}) + "tiny",
       "cut in \"big\" after 4 of", "big", 4},
      {"wrong checksum", Header({.name = "x", .break_checksum = true}) + End(), "checksum"},
      {"no magic", std::string(100, 'n') + std::string(412, '\0') + End(), "ustar magic"},
      {"bad octal", Header({.name = "x", .size_field = "00000000009 "}) + End(), "invalid size"},
      {"huge long name", Header({.name = "././@LongLink", .type = 'L', .size = 5u << 20}),
       "metadata record"},
      {"damaged pax", Header({.name = "p", .type = 'x', .size = 9}) + Padded("99 path=x") + End(),
       "pax"},
      {"member without a name", Header({.name = ""}) + End(), "without a name"},
      {"header after one end block", std::string(512, '\0') + Member("late", "x") + End(),
       "single end block"},
      {"NUL inside a long name",
       Header({.name = "././@LongLink", .type = 'L', .size = 5}) +
           Padded(std::string("a\0b\0\0", 5)) + Member("x", "") + End(),
       "NUL"},
  };
  for (const auto& c : cases) {
    Recorder rec;
    TarReader r(rec);
    Status s = Feed(r, c.archive, 333);
    ASSERT_FALSE(s) << c.what;
    EXPECT_NE(s.error().message().find(c.error), std::string::npos)
        << c.what << ": " << s.error().message();
    if (c.open_name.empty()) {
      EXPECT_EQ(r.open_member(), nullptr) << c.what;
    } else {
      ASSERT_NE(r.open_member(), nullptr) << c.what;
      EXPECT_EQ(r.open_member()->name, c.open_name);
      EXPECT_EQ(r.open_received(), c.open_received);
    }
  }
}

TEST(TarReader, AHandlerRefusalEndsTheReading) {
  struct Refuse : TarHandler {
    Result<Writer*> Begin(const TarMember& m) override {
      return Failf("not requested: {}", m.name);
    }
    Status End(const TarMember&) override { return {}; }
  } refuse;
  TarReader r(refuse);
  Status s = r.Write(Member("../../etc/passwd", "x") + End());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "not requested: ../../etc/passwd");
  EXPECT_FALSE(r.Write("more"));
  EXPECT_FALSE(r.Finish());
}

TEST(TarReader, BytesAfterTheEndBlocksAreIgnored) {
  Recorder rec;
  TarReader r(rec);
  ASSERT_TRUE(r.Write(Member("a", "1") + End() + std::string(8192, '\0') + "junk"));
  EXPECT_TRUE(r.Finish());
  EXPECT_EQ(rec.seen.size(), 1U);
}

}  // namespace
}  // namespace kestrel::archive

namespace kestrel::archive {
namespace {

// The pax mtime of a member: any time that 64-bit seconds hold is the
// member's; a number beyond them is no time (the member still arrives, its
// text kept for the record); anything else is a damaged record.
TEST(TarReader, PaxTimesWithinAndBeyondTheRange) {
  struct Case {
    std::string value;
    std::optional<TarTime> want;  // none: the time is refused
    bool damaged = false;
  };
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const Case cases[] = {
      {"1700000001.25", TarTime{1700000001, 250000000}},
      {"-1.5", TarTime{-2, 500000000}},
      {"-0.000000001", TarTime{-1, 999999999}},
      {"9223372036854775807", TarTime{kMax, 0}},
      {"9223372036854775807.999999999", TarTime{kMax, 999999999}},
      {"-9223372036854775808", TarTime{kMin, 0}},
      {"-9223372036854775807.5", TarTime{kMin, 500000000}},
      {"9223372036854775808", std::nullopt},
      {"9999999999999999999", std::nullopt},
      {"-9223372036854775808.5", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"123456789012345678901234567890", std::nullopt},
      {"12x", std::nullopt, true},
      {"-", std::nullopt, true},
      {"1.2.3", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::string pax = PaxRecord("mtime", c.value);
    std::string archive = Header({.name = "PaxHeaders/f", .type = 'x', .size = pax.size()}) +
                          Padded(pax) + Member("f", "data") + End();
    Recorder rec;
    TarReader reader(rec);
    Status s = Feed(reader, archive, 512);
    if (c.damaged) {
      EXPECT_FALSE(s);
      continue;
    }
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_EQ(rec.seen.size(), 1u);
    EXPECT_EQ(rec.seen[0].data, "data") << "the member arrives whatever its time";
    const auto& got = rec.seen[0].member.mtime;
    ASSERT_EQ(got.has_value(), c.want.has_value());
    EXPECT_EQ(rec.seen[0].member.mtime_beyond, c.want ? "" : c.value);
    if (!got) continue;
    EXPECT_EQ(got->seconds, c.want->seconds);
    EXPECT_EQ(got->nanoseconds, c.want->nanoseconds);
  }
}

}  // namespace
}  // namespace kestrel::archive
