#include "acquisition/acquisition.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "acquisition/secure.h"
#include "support/fake_adb.h"
#include "support/scratch.h"

namespace kestrel::acquisition {
namespace {

using testing::FakeAdb;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::MatchesRegex;
using testing::ReadFile;
using testing::ScratchDir;

TEST(GetSystemInformation, TempAndStorageFolders) {
  struct Case {
    std::string env;
    std::string tmp, sdcard;
  };
  const Case cases[] = {
      {"PATH=/bin", "/data/local/tmp/", "/sdcard/"},
      {"TMPDIR=/data/local/tmp\\nEXTERNAL_STORAGE=/sdcard", "/data/local/tmp/", "/sdcard/"},
      {"TMPDIR=", "/", "/sdcard/"},
      {"  EXTERNAL_STORAGE=/storage/emulated/0  \\nTMPDIR=/a/\\nTMPDIR=/b", "/b/",
       "/storage/emulated/0/"},
  };
  for (const auto& c : cases) {
    FakeAdb fake;
    fake.Scenario("case \"$key\" in \"shell env\") printf '" + c.env +
                  "\\n';; *) echo arm64-v8a;; esac");
    adb::ADB a = fake.Handle();
    Acquisition acq;
    acq.Adb = &a;
    ASSERT_TRUE(GetSystemInformation(acq).has_value()) << c.env;
    EXPECT_EQ(acq.Cpu, "arm64-v8a");
    EXPECT_EQ(acq.TmpDir, c.tmp) << c.env;
    EXPECT_EQ(acq.SdCard, c.sdcard) << c.env;
  }
}

TEST(GetSystemInformation, Failures) {
  FakeAdb fake;
  adb::ADB a = fake.Handle();
  Acquisition acq;
  acq.Adb = &a;
  fake.Scenario("exit 1");
  EXPECT_EQ(GetSystemInformation(acq).error().message(), "exit status 1");
  fake.Scenario(R"(case "$key" in "shell env") exit 2;; *) echo armeabi-v7a;; esac)");
  EXPECT_EQ(GetSystemInformation(acq).error().message(),
            "failed to run `adb shell env`: exit status 2");
}

class NewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.Scenario(
        R"(case "$key" in "shell env") echo TMPDIR=/data/local/tmp;; *) echo arm64-v8a;; esac)");
    adb_ = fake_.Handle();
  }
  FakeAdb fake_;
  adb::ADB adb_;
  ScratchDir dir_;
};

TEST_F(NewTest, OutputFolderCases) {
  testing::WriteFile(dir_ / "file", "x");
  EXPECT_EQ(New(adb_, dir_ / "file").error().message(), "path exist and is not a folder");
  EXPECT_THAT(New(adb_, dir_ / "missing/child").error().message(),
              MatchesRegex("failed to create acquisition folder: mkdir .*/missing/child: no such "
                           "file or directory"));

  // An existing folder is reused: its files stay; a command.log that is not
  // this run's is kept under another name, never written to.
  std::string out = dir_ / "out";
  ::mkdir(out.c_str(), 0755);
  testing::WriteFile(out + "/command.log", "earlier run\n");
  testing::WriteFile(out + "/keep.txt", "keep");
  auto acq = New(adb_, out);
  ASSERT_TRUE(acq.has_value()) << acq.error().message();
  log::Info("a line for the log");
  (*acq)->closeLog();
  EXPECT_EQ((*acq)->StoragePath, out);
  EXPECT_THAT((*acq)->UUID,
              MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(ReadFile(out + "/keep.txt"), "keep");
  std::string log = ReadFile(out + "/command.log");
  EXPECT_THAT(log, Not(HasSubstr("earlier run\n")));
  EXPECT_THAT(log, HasSubstr("[INFO] a line for the log\n"));
  EXPECT_EQ(ReadFile(out + "/command.log.before-" + (*acq)->UUID.substr(0, 8)), "earlier run\n");
}

TEST_F(NewTest, UnreachableFolderIsAnError) {
  // A path below a regular file can be neither found nor created.
  testing::WriteFile(dir_ / "file", "x");
  auto acq = New(adb_, dir_ / "file/sub");
  ASSERT_FALSE(acq.has_value());
  EXPECT_THAT(acq.error().message(), HasSubstr("not a directory"));
}

TEST(EncodeInfo, LayoutWithCollectorAndZeroTime) {
  adb::ADB a;
  a.ExePath = "/usr/bin/adb";
  a.Serial = "";
  Acquisition acq;
  acq.UUID = "u";
  acq.KestrelVersion = "1.8.3";
  acq.StoragePath = "out<1>";
  acq.Started = {1700000000, 500000000, false};
  acq.Collector = std::make_shared<adb::Collector>(
      adb::Collector{"/data/local/tmp/collector", false, &a, "arm64-v8a"});
  acq.TmpDir = "/data/local/tmp/";
  acq.SdCard = "/sdcard/";
  acq.Cpu = "arm64-v8a";
  EXPECT_EQ(EncodeInfo(acq),
            "{\n"
            " \"uuid\": \"u\",\n"
            " \"kestrel_version\": \"1.8.3\",\n"
            " \"storage_path\": \"out\\u003c1\\u003e\",\n"
            " \"started\": \"2023-11-14T22:13:20.5Z\",\n"
            " \"completed\": \"0001-01-01T00:00:00Z\",\n"
            " \"collector\": {\n"
            "  \"ExePath\": \"/data/local/tmp/collector\",\n"
            "  \"Installed\": false,\n"
            "  \"Adb\": {\n"
            "   \"ExePath\": \"/usr/bin/adb\",\n"
            "   \"Serial\": \"\"\n"
            "  },\n"
            "  \"Architecture\": \"arm64-v8a\"\n"
            " },\n"
            " \"tmp_dir\": \"/data/local/tmp/\",\n"
            " \"sdcard\": \"/sdcard/\",\n"
            " \"cpu\": \"arm64-v8a\",\n"
            " \"streaming_mode\": false\n"
            "}");
}

// The hash list covers exactly what the run made, digests taken as the
// bytes were written: in walk order, quoted where CSV needs it, never itself,
// and nothing that was in the folder before.
TEST(HashFiles, OrderQuotingPermissionsAndOnlyTheRunsFiles) {
  ScratchDir dir;
  std::string root = dir / "acq";
  ::mkdir(root.c_str(), 0755);
  testing::WriteFile(root + "/notes.txt", "the examiner's");
  ::chmod((root + "/notes.txt").c_str(), 0644);
  ::symlink("/nonexistent/target", (root + "/dangling").c_str());

  Acquisition acq;
  acq.StoragePath = root;
  acq.store = NewFolderStore(root);
  ASSERT_TRUE(acq.store->MakeFolder("sub").has_value());
  for (auto [name, text] : {std::pair{"b.txt", "abc"}, std::pair{"a,comma", ""},
                            std::pair{"sub/c", "abc"}, std::pair{" lead", "abc"},
                            std::pair{"sub.txt", "abc"}}) {
    ASSERT_TRUE(acq.store->SaveString(name, text).has_value()) << name;
  }
  ASSERT_TRUE(HashFiles(acq).has_value());

  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  // "sub/c" before "sub.txt": a folder's content sits at the folder's place.
  EXPECT_EQ(ReadFile(root + "/hashes.csv"),
            root + "/ lead," + abc + "\n" +  // quoted only when the field starts with a blank
                "\"" + root + "/a,comma\"," + empty + "\n" + root + "/b.txt," + abc + "\n" +
                root + "/sub/c," + abc + "\n" + root + "/sub.txt," + abc + "\n");
  for (const char* f : {"/b.txt", "/sub/c", "/hashes.csv"}) {
    struct stat st {};
    ::stat((root + f).c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0400u) << f;
  }
  struct stat st {};
  ::stat((root + "/sub").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ::stat((root + "/notes.txt").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "a file the run did not make was touched";
}

TEST(HashFiles, CsvFields) {
  EXPECT_EQ(CsvField("plain/path.txt"), "plain/path.txt");
  EXPECT_EQ(CsvField("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(CsvField("line\nbreak"), "\"line\nbreak\"");
  EXPECT_EQ(CsvField("\ttab"), "\"\ttab\"");
  EXPECT_EQ(CsvField("x "), "x ");
}

}  // namespace
}  // namespace kestrel::acquisition
