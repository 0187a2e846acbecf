// The APK copies of the Packages module travel in one tar stream: a whole
// copy lands under its usual name (and its certificate is read in the
// folder), a cut one is kept as ".partial" and said, in both stores; the
// names of two files of one package stay apart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "console/prompt.h"
#include "log/logger.h"
#include "modules/packages.h"
#include "modules/tar_stream.h"
#include "support/fake_device.h"
#include "support/scratch.h"

namespace kestrel::modules {
namespace {

namespace fs = std::filesystem;
using testing::FakeDevice;
using ::testing::HasSubstr;
using A = FakeDevice;

TEST(ApkStream, OneStreamForEveryApkInBothStores) {
  const std::string apk = testing::ReadFile(PROFILE_APK);
  ASSERT_GT(apk.size(), 1000u);
  for (bool archive : {false, true}) {
    SCOPED_TRACE(archive ? "archive" : "folder");
    FakeDevice phone;
    phone.tar = true;
    phone
        .On("shell pm list packages -U -u -i",
            A::Ok("package:org.example.app installer=null uid:10200\n"
                  "package:org.example.cut installer=null uid:10201\n"))
        .On("shell pm path 'org.example.app'",
            A::Ok("package:/data/app/App/base.apk\npackage:/data/app/App/split.apk"))
        .On("shell pm path 'org.example.cut'", A::Ok("package:/data/app/Cut/base.apk"))
        .Otherwise(A::Status(1));
    phone.File("/data/app/App/base.apk", apk, 1700000000)
        .File("/data/app/App/split.apk", "split")
        .File("/data/app/Cut/base.apk", std::string(3000, 'c'))
        .CutAfter("/data/app/Cut/base.apk", 1000);  // the link drops 1000 bytes into it
    adb::ADB adb = phone.Handle();
    testing::ScratchDir dir;
    acquisition::Acquisition acq;
    acq.Adb = &adb;
    acq.StoragePath = dir.path();
    acq.TmpDir = "/data/local/tmp/";
    testing::MemoryStore* mem = nullptr;
    if (archive) {
      auto store = std::make_unique<testing::MemoryStore>();
      mem = store.get();
      acq.store = std::move(store);
    } else {
      acq.store = acquisition::NewFolderStore(dir.path());
    }
    Packages module;
    ASSERT_TRUE(module.InitStorage(dir.path()));
    console::ScriptedAnswers answers(archive ? "1\n" : "1\n2\n");
    // The cut APK makes the module incomplete.
    auto ran = module.Run(acq, true);
    ASSERT_FALSE(ran);
    EXPECT_TRUE(adb::IsIncomplete(ran.error()));
    EXPECT_THAT(ran.error().message(),
                ::testing::StartsWith("1 of 3 copies failed or were cut; the first: "
                                      "/data/app/Cut/base.apk: "));

    std::vector<std::string> tar_lines;
    for (const auto& k : phone.keys) {
      if (k.starts_with("exec-out { tar ")) tar_lines.push_back(k);
    }
    ASSERT_EQ(tar_lines.size(), 1u);
    EXPECT_THAT(tar_lines[0], HasSubstr("-- '/data/app/App/base.apk' '/data/app/App/split.apk' "
                                        "'/data/app/Cut/base.apk' 2>"));
    auto stored = [&](const std::string& name) {
      return mem ? mem->outputs[name] : testing::ReadFile(dir / name);
    };
    EXPECT_EQ(stored("apks/org.example.app.apk"), apk);
    EXPECT_EQ(stored("apks/org.example.app_1.apk"), "split");
    EXPECT_EQ(stored("apks/org.example.cut.apk.partial"), std::string(1000, 'c'));
    if (mem) {
      EXPECT_FALSE(mem->outputs.contains("apks/org.example.cut.apk"));
    } else {
      EXPECT_FALSE(fs::exists(dir / "apks/org.example.cut.apk"));
      EXPECT_NE(acq.store->ledger().Find("apks/org.example.cut.apk.partial"), nullptr);
    }
    auto json = nlohmann::json::parse(mem ? mem->outputs["packages.json"]
                                          : testing::ReadFile(dir / "packages.json"));
    const std::string error = json[1]["files"][0]["error"];
    const std::string kept =
        archive ? "apks/org.example.cut.apk.partial" : dir / "apks/org.example.cut.apk.partial";
    EXPECT_THAT(error, HasSubstr("output incomplete"));
    EXPECT_THAT(error, HasSubstr("(1000 bytes kept as " + kept + ")"));
    if (archive) {
      EXPECT_THAT(error, ::testing::StartsWith("Failed to stream to encrypted archive: "));
    }
    // The whole copy's certificate was read: in the folder from the file, in
    // the archive from the bytes as they passed into it.
    EXPECT_EQ(json[0]["files"][0]["verified_certificate"], true) << json[0]["files"][0];
    EXPECT_EQ(json[0]["files"][0]["error"], "");
    EXPECT_NE(json[0]["files"][0]["certificate"]["Sha256"], "");
    ASSERT_EQ(acq.run.not_copied.size(), 1u);
    EXPECT_EQ(acq.run.not_copied[0].path, "/data/app/Cut/base.apk");
  }
}

// Past the memory stage, a folder copy still never leaves part of a file
// under the whole copy's name: the bytes go to "<name>.partial" as they come
// and the name is given when the file is whole. The archive, which cannot
// rename, holds up to the stage and streams a larger file under its name.
TEST(ApkStream, FilesLargerThanTheStage) {
  for (bool archive : {false, true}) {
    SCOPED_TRACE(archive ? "archive" : "folder");
    FakeDevice phone;
    phone.tar = true;
    phone.File("/data/app/A/base.apk", std::string(50, 'a'))
        .File("/data/app/S/base.apk", "small")
        .File("/data/app/C/base.apk", std::string(3000, 'c'))
        .CutAfter("/data/app/C/base.apk", 1000);
    adb::ADB adb = phone.Handle();
    testing::ScratchDir dir;
    acquisition::Acquisition acq;
    acq.Adb = &adb;
    acq.TmpDir = "/data/local/tmp/";
    testing::MemoryStore* mem = nullptr;
    if (archive) {
      auto store = std::make_unique<testing::MemoryStore>();
      mem = store.get();
      acq.store = std::move(store);
    } else {
      acq.store = acquisition::NewFolderStore(dir.path());
    }
    std::vector<FileToCopy> files = {{"/data/app/A/base.apk", "apks/a.apk"},
                                     {"/data/app/S/base.apk", "apks/s.apk"},
                                     {"/data/app/C/base.apk", "apks/c.apk"}};
    auto streamed = StreamDeviceFiles(acq, files, /*stage=*/10);
    ASSERT_EQ(streamed.results.size(), 3u);
    EXPECT_TRUE(streamed.alone.empty());
    auto has = [&](const std::string& name) {
      return mem ? mem->outputs.contains(name) : fs::exists(dir / name);
    };
    auto stored = [&](const std::string& name) {
      return mem ? mem->outputs[name] : testing::ReadFile(dir / name);
    };
    EXPECT_TRUE(streamed.results[0]) << streamed.results[0].status.error().message();
    EXPECT_EQ(stored("apks/a.apk"), std::string(50, 'a'));
    EXPECT_FALSE(has("apks/a.apk.partial"));
    EXPECT_TRUE(streamed.results[1]);
    EXPECT_EQ(stored("apks/s.apk"), "small");
    const CopyResult& cut = streamed.results[2];
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.stored);
    EXPECT_EQ(cut.bytes, 1000u);
    if (archive) {
      EXPECT_EQ(cut.kept_as, "");
      EXPECT_EQ(stored("apks/c.apk"), std::string(1000, 'c'));
    } else {
      EXPECT_EQ(cut.kept_as, "apks/c.apk.partial");
      EXPECT_FALSE(has("apks/c.apk"));
      EXPECT_EQ(stored("apks/c.apk.partial"), std::string(1000, 'c'));
      EXPECT_NE(acq.store->ledger().Find("apks/c.apk.partial"), nullptr);
      EXPECT_NE(acq.store->ledger().Find("apks/a.apk"), nullptr);
      EXPECT_EQ(acq.store->ledger().Find("apks/a.apk.partial"), nullptr);
    }
  }
}

}  // namespace
}  // namespace kestrel::modules
