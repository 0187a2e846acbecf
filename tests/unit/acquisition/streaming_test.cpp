#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "acquisition/streaming_buffer.h"
#include "support/fake_adb.h"

namespace kestrel::acquisition {
namespace {

using testing::FakeAdb;
using V = std::vector<std::string>;

StreamingPuller Puller(const std::string& serial = "") { return StreamingPuller(FAKE_ADB, serial); }

TEST(StreamingBuffer, CapIsInclusiveAndRefusalIsWhole) {
  StreamingBuffer buf(5 * 1024 * 1024 + 7);  // rounded down to whole MiB
  EXPECT_EQ(buf.maxMem, 5 * 1024 * 1024);
  std::string mib(1024 * 1024, 'x');
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(buf.Write(mib).has_value());
  auto over = buf.Write("y");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "write would exceed memory limit of 5242880 bytes");
  EXPECT_EQ(buf.Size(), 5 * 1024 * 1024);
  buf.Reset();
  EXPECT_EQ(buf.Size(), 0);
  EXPECT_TRUE(buf.Bytes().empty());
}

TEST(StreamingPuller, PullToBufferAtTheLimitAndOneByteOver) {
  FakeAdb fake;
  fake.Scenario(R"(case "$key" in
    "exec-out cat /sdcard/exact") head -c 104857600 /dev/zero;;
    "exec-out cat /sdcard/over") head -c 104857601 /dev/zero;;
    "exec-out cat /sdcard/endless") yes;;
  esac)");
  auto exact = Puller().PullToBuffer("/sdcard/exact");
  ASSERT_TRUE(exact.has_value()) << exact.error().message();
  EXPECT_EQ((*exact)->Size(), 104857600);

  auto over = Puller().PullToBuffer("/sdcard/over");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(),
            "failed to pull \"/sdcard/over\" to buffer: write would exceed memory limit of "
            "104857600 bytes");
  // A source that never ends is cut off by the refusal instead of hanging.
  EXPECT_FALSE(Puller().PullToBuffer("/sdcard/endless").has_value());
}

TEST(StreamingPuller, CommandLinesAndDevicePathsTakenLiterally) {
  FakeAdb fake;
  fake.Scenario(R"(case "$key" in
    "shell bugreportz") printf '  OK:/bugreports/it'\''s here.zip \n';;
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
                {"shell", "bugreportz"},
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
    "shell bugreportz") echo OK:/r.zip;;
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
  auto buffered = Puller().PullToBuffer("/cut");
  ASSERT_FALSE(buffered.has_value());
  EXPECT_TRUE(adb::IsIncomplete(buffered.error()));
}

TEST(StreamingPuller, BugreportFailures) {
  FakeAdb fake;
  StringWriter sink;
  EXPECT_EQ(Puller().BugreportToWriter(nullptr).error().message(), "writer cannot be nil");
  EXPECT_TRUE(fake.Calls().empty());

  fake.Scenario(R"(case "$key" in "shell bugreportz") echo 'FAIL:no space left';; esac)");
  EXPECT_EQ(Puller().BugreportToWriter(&sink).error().message(),
            "bugreportz failed: FAIL:no space left");
  EXPECT_EQ(fake.Calls().size(), 1u) << "nothing pulled or removed";

  // A failed transfer still removes the report from the device.
  fake.Scenario(R"(case "$key" in
    "shell bugreportz") echo OK:/data/br.zip;;
    "exec-out cat /data/br.zip") exit 1;;
  esac)");
  EXPECT_EQ(Puller().BugreportToWriter(&sink).error().message(),
            "failed to stream bugreport file: exit status 1");
  EXPECT_EQ(fake.Calls().back(), (V{"shell", "rm", "'/data/br.zip'"}));
}

TEST(StreamingPuller, ArgumentChecks) {
  StringWriter sink;
  EXPECT_EQ(Puller().PullToBuffer("").error().message(), "remote path cannot be empty");
  EXPECT_EQ(Puller().PullToWriter("/x", nullptr).error().message(), "writer cannot be nil");
  EXPECT_EQ(Puller().BackupToWriter("", &sink).error().message(),
            "backup argument cannot be empty");
}

}  // namespace
}  // namespace kestrel::acquisition
