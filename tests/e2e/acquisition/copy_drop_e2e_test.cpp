// Copy modules over a link that drops, through the real adb client and the
// simulated phone, in both stores: a module whose copies were cut or failed
// says so in run.json (incomplete or failed, with a reason that counts
// them), the summary counts it, and no folder is left empty for files that
// never arrived.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "devsim_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace devsim_test;
using ::testing::HasSubstr;
using ::testing::Not;

// The module's entry of run.json.
nlohmann::json ModuleEntry(const std::string& run_json, const std::string& name) {
  auto doc = nlohmann::json::parse(run_json, nullptr, false);
  if (doc.is_discarded()) return {};
  for (const auto& m : doc["modules"]) {
    if (m["name"] == name) return m;
  }
  return {};
}

// Folders below `root` that hold nothing.
std::vector<std::string> EmptyFolders(const std::string& root) {
  std::vector<std::string> out;
  if (!fs::is_directory(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_directory() && fs::is_empty(e.path())) out.push_back(e.path().string());
  }
  return out;
}

TEST(CopyDrop, CutCopiesMakeTheModuleIncompleteInBothStores) {
  KeyedExe keyed(KESTREL_EXE);
  ASSERT_FALSE(keyed.pub.empty()) << "age-keygen is missing";
  for (const std::string module : {"temp", "logs", "packages"}) {
    for (bool archive : {false, true}) {
      SCOPED_TRACE(module + (archive ? " archive" : " folder"));
      // The APK stream is cut, not the package listing before it.
      const std::string drop = module == "packages" ? "fault.drop=60000" : "fault.drop=3000";
      Devsim phone({"--set", drop, "--set", "files.logs=40"});
      ASSERT_TRUE(phone.ok());
      TempDir work;
      std::string run_json;
      Result r;
      if (archive) {
        keyed.WriteKey();
        KestrelRun kestrel(keyed.exe);
        kestrel.answers = "1\n";  // every APK
        r = kestrel(phone, {"-m", module}, work.path());
        ASSERT_EQ(r.status, 0) << r.out;
        std::string zip = keyed.keys.path() + "/out.zip";
        ASSERT_EQ(keyed.Decrypt(zip), 0);
        fs::remove(keyed.Archive());
        run_json = RunCommand({"unzip", "-p", zip, "run.json"}).out;
        fs::remove(zip);
      } else {
        KestrelRun kestrel;
        kestrel.answers = "1\n2\n";  // every APK, none removed
        r = kestrel(phone, {"-m", module, "-o", "c"}, work.path());
        ASSERT_EQ(r.status, 0) << r.out;
        run_json = ReadFile(work.path() + "/c/run.json");
        if (module != "packages") {
          EXPECT_EQ(EmptyFolders(work.path() + "/c/" + (module == "temp" ? "tmp" : "logs")),
                    std::vector<std::string>{})
              << "no folder made for files that did not arrive";
        }
      }
      auto entry = ModuleEntry(run_json, module);
      ASSERT_FALSE(entry.is_null()) << run_json;
      EXPECT_THAT(std::string(entry["status"]), ::testing::AnyOf("incomplete", "failed"));
      EXPECT_THAT(std::string(entry["reason"]), HasSubstr("copies failed or were cut"));
      EXPECT_THAT(r.out, Not(HasSubstr("0 failed or cut")));
      EXPECT_THAT(r.out, HasSubstr("- " + module + " " + std::string(entry["status"]) + ": "));
    }
  }
}

// A tar stream that stalls is stopped by the stall limit; the phone still
// answers, so the files the stream did not deliver are copied one by one
// and arrive whole, and the module is complete.
TEST(CopyDrop, AStalledStreamLeavesTheFilesToCopiesOneByOne) {
  Devsim phone({"--set", "fault.hang=tar -c"});
  ASSERT_TRUE(phone.ok());
  TempDir work;
  auto r = KestrelRun()(phone, {"-m", "temp", "-o", "c", "-stall-limit", "0.05"}, work.path());
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string root = phone.DeviceRoot();
  int compared = 0;
  for (const auto& e : fs::recursive_directory_iterator(root + "/data/local/tmp")) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), root + "/data/local/tmp").string();
    if (rel == "collector") continue;
    EXPECT_EQ(ReadFile(work.path() + "/c/tmp/" + rel), ReadFile(e.path())) << rel;
    ++compared;
  }
  EXPECT_GE(compared, 4);
  std::string log = ReadFile(work.path() + "/c/command.log");
  EXPECT_THAT(log, HasSubstr("the device still answers: the files it did not send are copied one "
                             "by one"));
  auto entry = ModuleEntry(ReadFile(work.path() + "/c/run.json"), "temp");
  EXPECT_EQ(entry["status"], "completed") << entry;
}

// A tar stream that ends without its end-of-command marker while the phone
// stays attached: the file it was cut in keeps what arrived, the files it
// did not send are copied one by one and arrive whole.
TEST(CopyDrop, AStreamCutShortOnAPhoneThatAnswersLeavesTheRestToCopiesOneByOne) {
  Devsim phone({"--set", "fault.short=20000", "--set", "files.logs=200"});
  ASSERT_TRUE(phone.ok());
  TempDir work;
  auto r = KestrelRun()(phone, {"-m", "temp", "-o", "c"}, work.path());
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string root = phone.DeviceRoot();
  int whole = 0, short_of = 0;
  for (const auto& e : fs::recursive_directory_iterator(root + "/data/local/tmp")) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), root + "/data/local/tmp").string();
    if (rel == "collector") continue;
    std::string copy = ReadFile(work.path() + "/c/tmp/" + rel);
    if (copy == ReadFile(e.path())) {
      ++whole;
    } else {
      ++short_of;
    }
  }
  EXPECT_GE(whole, 50);
  EXPECT_LE(short_of, 1) << "only the file the stream was cut in";
  std::string log = ReadFile(work.path() + "/c/command.log");
  EXPECT_THAT(log, HasSubstr("the device still answers: the files it did not send are copied one "
                             "by one"));
  auto entry = ModuleEntry(ReadFile(work.path() + "/c/run.json"), "temp");
  EXPECT_EQ(entry["status"], short_of == 0 ? "completed" : "incomplete") << entry;
}

}  // namespace
