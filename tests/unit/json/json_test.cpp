#include "json/json.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrel::json {
namespace {

TEST(JsonString, Escapes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("nul\0x\x1f\x7f", 7), "\"nul\\u0000x\\u001f\x7f\""},
      {"\b\f", R"("\b\f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad\xff byte", R"("bad\ufffd byte")"},
      {"cut \xe2\x82", R"("cut \ufffd\ufffd")"},
      {"overlong \xc0\xaf", R"("overlong \ufffd\ufffd")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
      {"line\xe2\x80\xa8sep", R"("line\u2028sep")"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeString(c.in), c.want) << c.in;
}

TEST(JsonTime, Rfc3339) {
  EXPECT_EQ(FormatTime(0, 0, 0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatTime(1700000000, 120000000, 3600), "2023-11-14T23:13:20.12+01:00");
  EXPECT_EQ(FormatTime(1700000000, 1, -5 * 3600 - 1800), "2023-11-14T16:43:20.000000001-05:30");
  // The zero time of year 1 comes out of the same arithmetic.
  EXPECT_EQ(FormatTime(-62135596800, 0, 0), kZeroTime);
}

TEST(JsonWriter, IndentedLikeAStandardEncoder) {
  std::string out;
  Writer w(out, 4);
  w.BeginObject()
      .Field("name", "x")
      .Key("empty_list")
      .BeginArray()
      .EndArray()
      .Key("null_list")
      .StringList({}, false)
      .Key("list")
      .StringList({"a", "b"})
      .Key("obj")
      .BeginObject()
      .EndObject()
      .Field("n", int64_t{-3})
      .Field("ok", true)
      .EndObject();
  EXPECT_EQ(out,
            "{\n"
            "    \"name\": \"x\",\n"
            "    \"empty_list\": [],\n"
            "    \"null_list\": null,\n"
            "    \"list\": [\n"
            "        \"a\",\n"
            "        \"b\"\n"
            "    ],\n"
            "    \"obj\": {},\n"
            "    \"n\": -3,\n"
            "    \"ok\": true\n"
            "}");
  EXPECT_EQ(w.depth(), 0u);
}

TEST(JsonWriter, CompactAndOneBlankIndent) {
  std::string compact;
  Writer(compact).BeginArray().BeginObject().Field("a", uint64_t{1}).EndObject().Null().EndArray();
  EXPECT_EQ(compact, R"([{"a":1},null])");

  std::string one;
  Writer(one, 1).BeginObject().Key("c").BeginObject().Field("k", "v").EndObject().EndObject();
  EXPECT_EQ(one, "{\n \"c\": {\n  \"k\": \"v\"\n }\n}");
}

}  // namespace
}  // namespace kestrel::json
