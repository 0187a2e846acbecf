#include "archive/entry_name.h"

#include <gtest/gtest.h>

namespace kestrel::archive {
namespace {

TEST(ValidateZipEntryNameTest, RefusesUnsafeNamesAndAcceptsTheRest) {
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"", "file name cannot be empty"},
      {"/etc/x", R"(unsafe zip entry name: "/etc/x")"},
      {"a\\b", R"(unsafe zip entry name: "a\\b")"},
      {std::string("a\0b", 3), R"(unsafe zip entry name: "a\x00b")"},
      {"C:", R"(unsafe zip entry name: "C:")"},
      {"c:/x", R"(unsafe zip entry name: "c:/x")"},
      {"x:y/z", R"(unsafe zip entry name: "x:y/z")"},
      {"..", R"(unsafe zip entry name: "..")"},
      {"a/../b", R"(unsafe zip entry name: "a/../b")"},
      {"a/..", R"(unsafe zip entry name: "a/..")"},
      {".", R"(unsafe zip entry name: ".")"},
      {"./", R"(unsafe zip entry name: "./")"},
      {"./.", R"(unsafe zip entry name: "./.")"},
      {".//./", R"(unsafe zip entry name: ".//./")"},
      {"a/./b", ""},
      {"a//b", ""},
      {"dir/file.txt", ""},
      {"ab:c/d", ""},
      {"a:", R"(unsafe zip entry name: "a:")"},
      {":", ""},  // a one-byte first component is no drive letter
      {"...", ""},
      {"a/..b", ""},
      {"x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = validateZipEntryName(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace kestrel::archive
