// The completeness trailer: what the runner sends to adb, and how the end of
// a device command's output is read back, whatever the chunks it arrives in.
#include "adb/runner.h"

#include <gtest/gtest.h>

namespace kestrel::adb {
namespace {

using V = std::vector<std::string>;

TEST(Trailer, CommandLines) {
  const std::string t = "s=$?;echo;echo M $s";
  EXPECT_EQ(WithTrailer({"adb", "shell", "getprop"}, "M"),
            (V{"adb", "shell", "getprop", "\n" + t}));
  // exec-out: one command line, the words quoted as adb would, stderr kept
  // out of the data.
  EXPECT_EQ(WithTrailer({"adb", "-s", "S", "exec-out", "cat", "/a b/it's"}, "M"),
            (V{"adb", "-s", "S", "exec-out", "cat '/a b/it'\\''s' 2>/dev/null\n" + t}));
}

// Feeds `stream` to a TrailerSink in chunks of `chunk` bytes.
struct Fed {
  std::string data;
  Result<int> status;
};
Fed Feed(const std::string& stream, size_t chunk) {
  StringWriter out;
  TrailerSink sink(&out, "KESTREL-END-00ff");
  for (size_t i = 0; i < stream.size(); i += chunk) {
    EXPECT_TRUE(sink.Write(std::string_view(stream).substr(i, chunk)).has_value());
  }
  auto status = sink.Finish({});
  return {out.str(), status};
}

TEST(Trailer, ReadBackInAnyChunks) {
  const std::string earlier = "\nKESTREL-END-00ff 0\n";  // an older command's text in the data
  struct Case {
    std::string stream;
    std::string data;
    int status;  // -1: cut
  };
  const Case cases[] = {
      {"abc\n\nKESTREL-END-00ff 0\n", "abc\n", 0},
      {"no newline\nKESTREL-END-00ff 0\n", "no newline", 0},
      {"\nKESTREL-END-00ff 127\n", "", 127},
      {"x" + earlier + "y\nKESTREL-END-00ff 3\n", "x" + earlier + "y", 3},
      {"abc\n\nKESTREL-END-00ff 0", "abc\n\nKESTREL-END-00ff 0", -1},  // cut inside the trailer
      {"x" + earlier + "y", "x" + earlier + "y", -1},
      {"\nKESTREL-END-00ff 1x\n", "\nKESTREL-END-00ff 1x\n", -1},
      {"", "", -1},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {1u, 3u, 7u, 4096u}) {
      auto fed = Feed(c.stream, chunk);
      EXPECT_EQ(fed.data, c.data) << c.stream << " / " << chunk;
      if (c.status < 0) {
        ASSERT_FALSE(fed.status.has_value()) << c.stream;
        EXPECT_TRUE(IsIncomplete(fed.status.error()));
        EXPECT_EQ(fed.status.error().message(),
                  "output incomplete: the connection to the device ended after " +
                      std::to_string(c.stream.size()) + " bytes");
      } else {
        ASSERT_TRUE(fed.status.has_value()) << c.stream << " / " << chunk;
        EXPECT_EQ(*fed.status, c.status);
      }
    }
  }
}

}  // namespace
}  // namespace kestrel::adb
