// The report's summary of files.json, whose numbers come from the phone (or
// from whoever handed the folder over): sizes and times at the ends of the
// number range, as integers and as floating point, land in the right bins.
#include <gtest/gtest.h>

#include <string>

#include "report/acquisition_data.h"
#include "support/scratch.h"

namespace {

using kestrel::report::SummariseFiles;

constexpr int64_t kReference = 1700000000;

struct Case {
  const char* size;
  const char* time;
  uint64_t bytes;
  uint64_t older, future, in_year;
};

TEST(FilesSummaryTest, ExtremeSizesAndTimes) {
  const Case cases[] = {
      {"3", "1699990000", 3, 0, 0, 1},
      {"-9223372036854775808", "-9223372036854775808", 0, 1, 0, 0},
      {"9223372036854775807", "9223372036854775807", 9223372036854775807u, 0, 1, 0},
      {"18446744073709551615", "18446744073709551615", 9223372036854775807u, 0, 1, 0},
      {"1e300", "1e300", 9223372036854775807u, 0, 1, 0},
      {"-1e300", "-1e300", 0, 1, 0, 0},
      {"1.5e3", "1.6e9", 1500, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.size) + " " + c.time);
    kestrel::testing::ScratchDir dir;
    kestrel::testing::WriteFile(dir.path() + "/files.json",
                                std::string(R"([{"path": "/sdcard/a", "size": )") + c.size +
                                    R"(, "modified_time": )" + c.time + "}]");
    auto s = SummariseFiles(dir.path(), kReference);
    EXPECT_EQ(s.problem, "");
    EXPECT_EQ(s.files, 1u);
    EXPECT_EQ(s.bytes, c.bytes);
    EXPECT_EQ(s.older, c.older);
    EXPECT_EQ(s.future, c.future);
    uint64_t in_year = 0;
    for (uint64_t w : s.weeks) in_year += w;
    EXPECT_EQ(in_year, c.in_year);
  }
}

}  // namespace
