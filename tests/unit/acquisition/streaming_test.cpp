#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "acquisition/puller.h"
#include "support/fake_adb.h"

namespace kestrel::acquisition {
namespace {

using testing::FakeAdb;
using V = std::vector<std::string>;

// The real runner with the stand-in adb.
StreamingPuller Puller(const std::string& serial = "") {
  return StreamingPuller(FAKE_ADB, serial, kMaxPullMemory, adb::DefaultRunner());
}

// A capped sink takes a copy up to its cap; a longer one is refused, and a
// source that never ends is cut off by the refusal instead of hanging.
TEST(StreamingPuller, ACappedSinkAtTheLimitAndOneByteOver) {
  FakeAdb fake;
  fake.Scenario(R"(case "$key" in
    "exec-out cat /sdcard/exact") head -c 104857600 /dev/zero;;
    "exec-out cat /sdcard/over") head -c 104857601 /dev/zero;;
    "exec-out cat /sdcard/endless") yes;;
  esac)");
  LimitedStringWriter exact(kMaxPullMemory);
  auto s = Puller().PullToWriter("/sdcard/exact", &exact);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(exact.str().size(), 104857600u);

  LimitedStringWriter over(kMaxPullMemory);
  s = Puller().PullToWriter("/sdcard/over", &over);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(),
            "failed to pull \"/sdcard/over\" to writer: the output is larger than 104857600 "
            "bytes");
  LimitedStringWriter endless(kMaxPullMemory);
  EXPECT_FALSE(Puller().PullToWriter("/sdcard/endless", &endless).has_value());
}

TEST(StreamingPuller, CommandLinesAndDevicePathsTakenLiterally) {
  FakeAdb fake;
  fake.Scenario(R"(case "$key" in
    "shell bugreportz -p") printf '  OK:/bugreports/it'\''s here.zip \n';;
    "exec-out cat /bugreports/it's here.zip") printf report;;
    "exec-out bu backup -nocompress com.android.providers.telephony") printf 'ANDROID BACKUP\n';;
  esac)");
  StringWriter sink;
  ASSERT_TRUE(Puller("S").PullToWriter("/sdcard/My Files/a b.txt", &sink).has_value());
  ASSERT_TRUE(Puller().BackupToWriter("com.android.providers.telephony", &sink).has_value());
  ASSERT_TRUE(Puller().BugreportToWriter(&sink).has_value());
  EXPECT_EQ(sink.str(), "ANDROID BACKUP\nreport");
  EXPECT_EQ(fake.Calls(),
            (std::vector<V>{
                {"-s", "S", "exec-out", "cat", "/sdcard/My Files/a b.txt"},
                {"exec-out", "bu", "backup", "-nocompress", "com.android.providers.telephony"},
                {"shell", "bugreportz", "-p"},
                {"exec-out", "cat", "/bugreports/it's here.zip"},
                {"shell", "rm", R"('/bugreports/it'\''s here.zip')"},
            }));
}

// Every copy either arrives whole or fails; what arrived before a cut stays
// in the sink, since it is evidence.
TEST(StreamingPuller, CopiesCutShortOrFailedOnTheDeviceAreFailures) {
  FakeAdb fake;
  fake.Scenario(R"(case "$key" in
    "exec-out cat /cut") head -c 300 /dev/zero; drop;;
    "exec-out cat /denied") exit 1;;
    "exec-out bu backup -nocompress refused") exit 0;;
    "exec-out bu backup -nocompress junk") printf 'not a backup';;
    "exec-out bu backup -nocompress cut") printf 'ANDROID BACKUP\n5\n'; drop;;
    "shell bugreportz -p") echo OK:/r.zip;;
    "exec-out cat /r.zip") printf PK; drop;;
  esac)");
  struct Case {
    std::function<Status(Writer*)> copy;
    std::string error;
    size_t kept;
  };
  const Case cases[] = {
      {[](Writer* w) { return Puller().PullToWriter("/cut", w); },
       "failed to pull \"/cut\" to writer: output incomplete: the connection to the device "
       "ended after 300 bytes",
       300},
      {[](Writer* w) { return Puller().PullToWriter("/denied", w); },
       "failed to pull \"/denied\" to writer: exit status 1", 0},
      {[](Writer* w) { return Puller().BackupToWriter("refused", w); },
       "failed to create backup \"refused\" to writer: the device sent no backup data (refused "
       "or timed out on the device)",
       0},
      {[](Writer* w) { return Puller().BackupToWriter("junk", w); },
       "failed to create backup \"junk\" to writer: the device sent 12 bytes that are not an "
       "Android backup stream",
       12},
      {[](Writer* w) { return Puller().BackupToWriter("cut", w); },
       "failed to create backup \"cut\" to writer: output incomplete: the connection to the "
       "device ended after 17 bytes",
       17},
      {[](Writer* w) { return Puller().BugreportToWriter(w); },
       "failed to stream bugreport file: output incomplete: the connection to the device ended "
       "after 2 bytes",
       2},
  };
  for (const auto& c : cases) {
    StringWriter sink;
    auto s = c.copy(&sink);
    ASSERT_FALSE(s.has_value()) << c.error;
    EXPECT_EQ(s.error().message(), c.error);
    EXPECT_EQ(sink.str().size(), c.kept) << c.error;
  }
  LimitedStringWriter capped(kMaxPullMemory);
  auto cut = Puller().PullToWriter("/cut", &capped);
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(adb::IsIncomplete(cut.error()));
}

TEST(StreamingPuller, BugreportFailures) {
  FakeAdb fake;
  StringWriter sink;
  EXPECT_EQ(Puller().BugreportToWriter(nullptr).error().message(), "writer cannot be nil");
  EXPECT_TRUE(fake.Calls().empty());

  // The phone's reason, without its progress lines, on one line and with
  // its control characters escaped; nothing pulled or removed.
  struct Case {
    std::string answer;  // shell code for "shell bugreportz -p"
    std::string error;
  };
  const Case cases[] = {
      {"echo 'FAIL:no space left'", "bugreportz failed: FAIL:no space left"},
      {R"(printf 'BEGIN:/b/x.zip\nPROGRESS:10/100\nFAIL:Could not\033[2J create\n')",
       "bugreportz failed: FAIL:Could not\\x1b[2J create"},
      {"echo 'BEGIN:/b/x.zip'; echo OK:", "bugreportz failed: OK:"},
      {"echo 'BEGIN:/b/x.zip'; echo PROGRESS:1/2; drop",
       "failed to generate bugreport with bugreportz: output incomplete: the connection to the "
       "device ended after 28 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    fake.Scenario("case \"$key\" in \"shell bugreportz -p\") " + c.answer + ";; esac");
    size_t before = fake.Calls().size();
    EXPECT_EQ(Puller().BugreportToWriter(&sink).error().message(), c.error);
    EXPECT_EQ(fake.Calls().size(), before + 1) << "nothing pulled or removed";
  }

  // A failed transfer still removes the report from the device, and so does
  // an empty one, which is no report.
  fake.Scenario(R"(case "$key" in
    "shell bugreportz -p") echo OK:/data/br.zip;;
    "exec-out cat /data/br.zip") exit 1;;
  esac)");
  EXPECT_EQ(Puller().BugreportToWriter(&sink).error().message(),
            "failed to stream bugreport file: exit status 1");
  EXPECT_EQ(fake.Calls().back(), (V{"shell", "rm", "'/data/br.zip'"}));
  fake.Scenario(R"(case "$key" in
    "shell bugreportz -p") echo OK:/data/empty.zip;;
    "exec-out cat /data/empty.zip") ;;
  esac)");
  EXPECT_EQ(Puller().BugreportToWriter(&sink).error().message(),
            "failed to stream bugreport file: the report \"/data/empty.zip\" is empty");
  EXPECT_EQ(fake.Calls().back(), (V{"shell", "rm", "'/data/empty.zip'"}));
}

// What bugreportz prints while the phone works reaches the caller's
// messages as it comes; the report itself reaches only the sink. A phone
// whose bugreportz knows no -p (Android 7.0) generates it without.
TEST(StreamingPuller, BugreportProgressAndOlderPhones) {
  FakeAdb fake;
  fake.Scenario(R"(case "$key" in
    "shell bugreportz -p") printf 'BEGIN:/b/r.zip\nPROGRESS:50/100\nPROGRESS:100/100\nOK:/b/r.zip\n';;
    "exec-out cat /b/r.zip") printf 'PK report';;
  esac)");
  StringWriter sink, messages;
  ASSERT_TRUE(Puller().BugreportToWriter(&sink, &messages).has_value());
  EXPECT_EQ(sink.str(), "PK report");
  EXPECT_EQ(messages.str(), "BEGIN:/b/r.zip\nPROGRESS:50/100\nPROGRESS:100/100\nOK:/b/r.zip\n");

  fake.Scenario(R"(case "$key" in
    "shell bugreportz -p") echo 'usage: bugreportz [-h | -v]' >&2; exit 1;;
    "shell bugreportz") echo OK:/b/old.zip;;
    "exec-out cat /b/old.zip") printf 'PK old';;
  esac)");
  StringWriter old;
  size_t before = fake.Calls().size();
  ASSERT_TRUE(Puller().BugreportToWriter(&old).has_value());
  EXPECT_EQ(old.str(), "PK old");
  auto calls = fake.Calls();
  calls.erase(calls.begin(), calls.begin() + static_cast<long>(before));
  EXPECT_EQ(calls, (std::vector<V>{{"shell", "bugreportz", "-p"},
                                   {"shell", "bugreportz"},
                                   {"exec-out", "cat", "/b/old.zip"},
                                   {"shell", "rm", "'/b/old.zip'"}}));

  // No bugreportz at all (older still): the failure of the plain command.
  fake.Scenario(
      R"(case "$key" in "shell bugreportz"*) echo 'bugreportz: not found' >&2; exit 127;; esac)");
  auto none = Puller().BugreportToWriter(&old);
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(
      none.error().message(),
      ::testing::StartsWith("failed to generate bugreport with bugreportz: exit status 127"));
}

TEST(StreamingPuller, ArgumentChecks) {
  StringWriter sink;
  EXPECT_EQ(Puller().PullToWriter("", &sink).error().message(), "remote path cannot be empty");
  EXPECT_EQ(Puller().PullToWriter("/x", nullptr).error().message(), "writer cannot be nil");
  EXPECT_EQ(Puller().BackupToWriter("", &sink).error().message(),
            "backup argument cannot be empty");
}

}  // namespace
}  // namespace kestrel::acquisition
