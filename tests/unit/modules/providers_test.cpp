#include "modules/providers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "module_fixture.h"
#include "modules/all.h"
#include "support/fake_device.h"

namespace kestrel::modules {
namespace {

using testing::FakeDevice;
using ::testing::HasSubstr;
using testing::ReadFile;
using A = FakeDevice;
using Rows = std::vector<std::vector<std::string>>;

TEST(ContentRows, ReadsRowsWhereTheTextIsUnambiguous) {
  struct Case {
    const char* text;
    std::vector<std::string> columns;
    Rows rows;
  };
  const Case cases[] = {
      {"No result found.\n", {}, {}},
      {"Row: 0 _id=1, body=hi\nRow: 1 _id=2, body=ok\n",
       {"_id", "body"},
       {{"1", "hi"}, {"2", "ok"}}},
      // ", " not followed by a column name stays in the value; so does "=".
      {"Row: 0 _id=1, body=ok, I'll come, a = b, 3=x\n",
       {"_id", "body"},
       {{"1", "ok, I'll come, a = b, 3=x"}}},
      // A line feed in a value continues the row on the next line.
      {"Row: 0 _id=1, body=two\nlines\nRow: 1 _id=2, body=\n",
       {"_id", "body"},
       {{"1", "two\nlines"}, {"2", ""}}},
      {"Row: 0 _id=1, sub=NULL\n", {"_id", "sub"}, {{"1", "NULL"}}},
  };
  for (const auto& c : cases) {
    auto rows = ParseContentRows(c.text);
    ASSERT_TRUE(rows.has_value()) << c.text;
    EXPECT_EQ(rows->columns, c.columns) << c.text;
    EXPECT_EQ(rows->rows, c.rows) << c.text;
  }
}

TEST(ContentRows, GivesNothingWhereTheTextIsAmbiguousOrNotRows) {
  for (const char* text : {
           // A value holding ", name=" gives one row more columns than the others.
           "Row: 0 _id=1, d=a, notes=b\nRow: 1 _id=2, d=c\n",
           // A forged row inside a value repeats a row number.
           "Row: 0 _id=1, d=x\nRow: 1 _id=9, d=y\nRow: 1 _id=2, d=z\n",
           "Row: 1 _id=1\n",           // rows are numbered from 0
           "Row: 0 _id=1, _id=2\n",    // one column twice
           "Row: 0 no fields here\n",  // no name=value at the start
           "Error while accessing provider:sms\njava.lang.SecurityException: Permission Denial\n",
           "",
           "garbage\nRow: 0 _id=1\n",
       }) {
    EXPECT_FALSE(ParseContentRows(text).has_value()) << text;
  }
}

TEST(ContentRows, NamesTheRefusalInThePhonesWords) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Row: 0 body=java.lang.SecurityException: Permission Denial\n", std::nullopt},
      {"No result found.\n", std::nullopt},
      {"Error while accessing provider:sms\njava.lang.SecurityException: Permission Denial: "
       "opening provider x\n\tat android.os.Parcel.readException(Parcel.java:3037)\n",
       "java.lang.SecurityException: Permission Denial: opening provider x"},
      {"Error while accessing provider:foo\njava.lang.IllegalArgumentException: Unknown URI "
       "content://foo\n",
       "java.lang.IllegalArgumentException: Unknown URI content://foo"},
      {"/system/bin/sh: content: inaccessible or not found\n",
       "/system/bin/sh: content: inaccessible or not found"},
      {"", "no answer"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ContentRefusal(text), want) << text;
}

class ProvidersTest : public ModuleFixture<> {
 protected:
  static std::string Key(const std::string& uri) {
    return "shell content query --uri '" + uri + "' 2>&1";
  }
  std::string Read(const std::string& name) { return ReadFile(dir_ / name); }
  bool Exists(const std::string& name) { return std::filesystem::exists(dir_ / name); }
};

// Every URI is asked for; the answers are kept byte for byte, a refusal too;
// a refusal is named in the record with the phone's words and said once at
// WARNING with the count; the others go on, with JSON where it reads.
TEST_F(ProvidersTest, KeepsEveryAnswerAndNamesTheRefusals) {
  CaptureConsole();
  phone_.Otherwise(A::Ok("No result found.\n"));
  const std::string sms = "Row: 0 _id=1, body=see you, at 8\nRow: 1 _id=2, body= two\nlines \n";
  const std::string denial =
      "Error while accessing provider:call_log\njava.lang.SecurityException: Permission Denial: "
      "opening provider CallLogProvider requires android.permission.READ_CALL_LOG\n\tat x\n";
  phone_.On(Key("content://sms"), A::Ok(sms))
      .On(Key("content://call_log/calls"), A::Ok(denial))
      .On(Key("content://icc/adn"), A::Status(127, "sh: content: not found\n"))
      .On(Key("content://com.android.calendar/events"),
          A::Ok("Row: 0 _id=1, d=a, notes=b\nRow: 1 _id=2, d=c\n"));
  ASSERT_TRUE(NewProviders()->Run(acq_, false).has_value());

  ASSERT_EQ(phone_.keys.size(), ProviderUris().size());
  for (const auto& p : ProviderUris()) {
    EXPECT_TRUE(Exists(std::string("providers/") + p.name + ".txt")) << p.name;
  }
  EXPECT_EQ(Read("providers/sms.txt"), sms);
  EXPECT_EQ(Read("providers/call_log.txt"), denial);
  auto j = nlohmann::json::parse(Read("providers/sms.json"));
  EXPECT_EQ(j["uri"], "content://sms");
  EXPECT_EQ(j["columns"], nlohmann::json::parse(R"(["_id","body"])"));
  EXPECT_EQ(j["rows"][0]["body"], "see you, at 8");
  EXPECT_EQ(j["rows"][1]["body"], " two\nlines ");
  EXPECT_EQ(nlohmann::json::parse(Read("providers/mms.json"))["rows"].size(), 0u);
  EXPECT_FALSE(Exists("providers/calendar_events.json")) << "ambiguous";
  EXPECT_FALSE(Exists("providers/call_log.json"));

  ASSERT_EQ(acq_.run.refused.size(), 2u);
  EXPECT_EQ(acq_.run.refused[0].module, "providers");
  EXPECT_EQ(acq_.run.refused[0].source, "content://call_log/calls");
  EXPECT_EQ(acq_.run.refused[0].reason,
            "java.lang.SecurityException: Permission Denial: opening provider CallLogProvider "
            "requires android.permission.READ_CALL_LOG");
  EXPECT_EQ(acq_.run.refused[1].source, "content://icc/adn");
  EXPECT_EQ(acq_.run.refused[1].reason, "sh: content: not found");
  EXPECT_THAT(console_, HasSubstr("WARNING: the phone refused 2 of 16 content providers"));
}

// A cut answer is kept as far as it came, a command that failed without a
// word from the phone is no refusal and leaves no file, the other providers
// still follow, and the module reports both.
TEST_F(ProvidersTest, ACutAnswerIsKeptAndTheModuleSaysSo) {
  phone_.Otherwise(A::Ok("No result found.\n"));
  phone_.On(Key("content://mms"), A::Cut("Row: 0 _id=1")).On(Key("content://sms"), A::Status(1));
  auto s = NewProviders()->Run(acq_, false);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(adb::IsIncomplete(s.error()));
  EXPECT_THAT(s.error().message(), HasSubstr("2 of 16 content providers were not collected: "
                                             "content://mms: output incomplete"));
  EXPECT_FALSE(Exists("providers/sms.txt"));
  EXPECT_EQ(Read("providers/mms.txt"), "Row: 0 _id=1");
  EXPECT_FALSE(Exists("providers/mms.json"));
  EXPECT_EQ(phone_.keys.size(), ProviderUris().size());
  EXPECT_TRUE(acq_.run.refused.empty());
}

// Answers of the app activity module that need no shell (app_ops_test.cpp runs its
// command in one).
class AppActivityAnswersTest : public ProvidersTest {};

TEST_F(AppActivityAnswersTest, AnEmptyAnswerIsARefusalAndACutFailsTheModule) {
  phone_.Otherwise(A::Ok(""));
  phone_.On("shell dumpsys usagestats", A::Cut("user=0\n"));
  auto s = NewAppActivity()->Run(acq_, false);
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().message(), HasSubstr("failed to run `dumpsys usagestats`: "));
  EXPECT_EQ(Read("usagestats.txt"), "user=0\n");
  ASSERT_EQ(acq_.run.refused.size(), 1u);
  EXPECT_EQ(acq_.run.refused[0].source, "appops get");
  EXPECT_EQ(acq_.run.refused[0].reason, "no answer");
}

}  // namespace
}  // namespace kestrel::modules
