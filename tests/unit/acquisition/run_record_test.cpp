// The run's record and ledger: what run.json says, the device's clock and
// identity as read, and the digests the stores take as bytes are written.
#include "acquisition/run_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "acquisition/acquisition.h"
#include "acquisition/store.h"
#include "support/fake_device.h"
#include "test_support.h"

namespace kestrel::acquisition {
namespace {

using testing::FakeDevice;
using ::testing::HasSubstr;

constexpr char kAbc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(DeviceClock, ReadingsAndTheirUncertainty) {
  const Timestamp before{1734380000, 0, false}, after{1734380000, 500000000, false};
  struct Case {
    const char* output;
    bool taken;
    double offset, uncertainty;
  } cases[] = {
      {"1734380000.250000000\n", true, 0.0, 0.25},
      {"1734380010.25", true, 10.0, 0.25},
      // Whole seconds only: anywhere in that second.
      {"1734380010", true, 10.25, 0.75},
      {"1734380010.N", true, 10.25, 0.75},
      {"1734379990.250000000", true, -10.0, 0.25},
      {"%s.%N", false, 0, 0},
      {"", false, 0, 0},
      {"99999999999999999999", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = ParseClock(c.output, before, after);
    EXPECT_EQ(r.taken, c.taken) << c.output;
    if (!c.taken) {
      EXPECT_THAT(r.error, HasSubstr("the device's clock could not be read")) << c.output;
      continue;
    }
    EXPECT_NEAR(r.offset_seconds, c.offset, 1e-6) << c.output;
    EXPECT_NEAR(r.uncertainty_seconds, c.uncertainty, 1e-6) << c.output;
  }
}

TEST(DeviceIdentity, OneCommandEachValueByName) {
  FakeDevice phone;
  phone.Otherwise(FakeDevice::Ok(
      "ro.serialno=SER1\nro.product.manufacturer=Google\nro.product.model=Pixel\nwith a line "
      "feed\nro.build.version.release=15\nro.build.version.sdk=35\nro.build.fingerprint=g/h:15/"
      "x\nro.build.version.security_patch=\n"));
  adb::ADB adb = phone.Handle();
  auto id = ReadDeviceIdentity(adb);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(phone.calls.size(), 1u);
  EXPECT_EQ(id->serial, "SER1");
  EXPECT_EQ(id->manufacturer, "Google");
  EXPECT_EQ(id->model, "Pixel\nwith a line feed");
  EXPECT_EQ(id->android_version, "15");
  EXPECT_EQ(id->sdk, "35");
  EXPECT_EQ(id->build_fingerprint, "g/h:15/x");
  EXPECT_EQ(id->security_patch, "");
}

// What is parsed at the start is held only up to a limit that real phones
// never reach; beyond it the reading fails and says so.
TEST(DeviceIdentity, FloodIsNotParsed) {
  FakeDevice phone;
  phone.Otherwise(FakeDevice::Ok("ro.serialno=" + std::string(70000, 'S') + "\n"));
  adb::ADB adb = phone.Handle();
  auto id = ReadDeviceIdentity(adb);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().message(),
            "output of `getprop` for the device's identity exceeds 64 KiB; not parsed");

  auto clock = ReadDeviceClock(adb);
  EXPECT_FALSE(clock.taken);
  EXPECT_EQ(clock.error, "output of `date +%s.%N` exceeds 4 KiB; not parsed");
}

TEST(RunRecord, SaysWhatHappened) {
  Acquisition acq;
  acq.UUID = "u";
  acq.KestrelVersion = "1.8.3";
  acq.run.interrupt_signal = 2;
  acq.run.device.model = "Pixel <8>";
  acq.run.transport = "tls-paired";
  acq.run.clock_start = ParseClock("100.5", {100, 0, false}, {101, 0, false});
  acq.run.clock_end.error = "device gone";
  acq.run.answers.push_back({"Backup", "Only SMS", "prompt"});
  acq.run.modules.push_back({"backup", ModuleStatus::kIncomplete, "cut after 7 bytes", {}, {}, 7});
  acq.run.modules.push_back({"getprop", ModuleStatus::kSkipped, "not selected", {}, {}, 0});
  acq.NoteNotCopied("logs", "/proc/last_kmsg", "No such file or directory");
  acq.NoteRenamed("temp", "/data/local/tmp/a\nb\\c\xff%", "tmp/a%0Ab%5Cc\xff%25");
  acq.NoteLink("logs", "/data/log/link-out", "../../etc/passwd");
  acq.NoteOwnFile("temp", "/data/local/tmp/collector", "the collector");
  std::string text = EncodeRun(acq);
  EXPECT_EQ(text.substr(0, 6), "{\n    ");
  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"uuid", "kestrel_version", "adb_version", "started",
                                            "finished", "storage", "interrupted", "interrupted_by",
                                            "device", "clock", "answers", "modules", "not_copied",
                                            "renamed", "links", "kestrel_files", "case",
                                            "backup", "times_not_kept"}));
  // Every byte of a device path reads back from its escaped form.
  EXPECT_EQ(j["renamed"][0]["device_path"], "/data/local/tmp/a\\x0Ab\\x5Cc\\xFF%");
  EXPECT_EQ(j["renamed"][0]["module"], "temp");
  EXPECT_EQ(j["renamed"][0]["stored_name"], "tmp/a%0Ab%5Cc\\xFF%25");
  EXPECT_EQ(j["links"][0]["target"], "../../etc/passwd");
  EXPECT_EQ(j["kestrel_files"][0]["device_path"], "/data/local/tmp/collector");
  EXPECT_EQ(j["interrupted"], true);
  EXPECT_EQ(j["interrupted_by"], "SIGINT");
  EXPECT_EQ(j["device"]["model"], "Pixel <8>");
  EXPECT_EQ(j["device"]["transport"], "tls-paired");
  EXPECT_THAT(text, HasSubstr("Pixel \\u003c8\\u003e"));
  EXPECT_EQ(j["clock"]["start"]["taken"], true);
  EXPECT_EQ(j["clock"]["end"]["error"], "device gone");
  EXPECT_EQ(j["modules"][0]["status"], "incomplete");
  EXPECT_EQ(j["modules"][0]["bytes"], 7);
  EXPECT_EQ(j["modules"][1]["status"], "skipped");
  EXPECT_EQ(j["not_copied"][0]["path"], "/proc/last_kmsg");
  EXPECT_EQ(j["answers"][0]["answer"], "Only SMS");
  EXPECT_EQ(j["case"]["examiner"], "");
  EXPECT_TRUE(j["backup"].is_null()) << "no backup taken";

  // The case fields as given, and the backup's header, packages and the
  // entries left out.
  acq.run.case_fields = {"2027-0042", "A. Examiner", "EV-7", "seized <at> the scene"};
  BackupContent b;
  b.file = "backup.ab";
  b.header_read = true;
  b.version = 5;
  b.encryption = "none";
  b.folder = "backup";
  b.entries = 2;
  b.packages.push_back({"com.android.providers.telephony", 2, 120});
  b.not_unpacked.push_back({"apps/p/../x", "a name with an empty, \".\" or \"..\" component"});
  acq.run.backup = b;
  j = nlohmann::ordered_json::parse(EncodeRun(acq));
  EXPECT_EQ(j["case"]["case_id"], "2027-0042");
  EXPECT_EQ(j["case"]["examiner"], "A. Examiner");
  EXPECT_EQ(j["case"]["evidence_id"], "EV-7");
  EXPECT_EQ(j["case"]["notes"], "seized <at> the scene");
  EXPECT_EQ(j["backup"]["header"]["version"], 5);
  EXPECT_EQ(j["backup"]["header"]["compressed"], false);
  EXPECT_EQ(j["backup"]["header"]["encryption"], "none");
  EXPECT_EQ(j["backup"]["unpacked_to"], "backup");
  EXPECT_EQ(j["backup"]["packages"][0]["entries"], 2);
  EXPECT_EQ(j["backup"]["not_unpacked"][0]["name"], "apps/p/../x");
}

// The digest of every output is taken as it is written, also of one dropped
// without Close (what arrived before a cut); a name written again counts
// once, with its new content.
TEST(Ledger, DigestsAsWritten) {
  testing::TempDir dir;
  auto store = NewFolderStore(dir.path());
  {
    auto cut = store->Create("cut.bin");
    ASSERT_TRUE(cut.has_value());
    ASSERT_TRUE((*cut)->Write("abc").has_value());
  }
  auto old = store->Create("again.txt");
  ASSERT_TRUE(old.has_value());
  ASSERT_TRUE((*old)->Write("first").has_value());
  ASSERT_TRUE(store->SaveString("again.txt", "abc").has_value());
  old->reset();  // the earlier writer of that name goes last: its digest is stale
  ASSERT_EQ(store->ledger().files(), 2u);
  EXPECT_EQ(store->ledger().Find("cut.bin")->sha256, kAbc);
  EXPECT_EQ(store->ledger().Find("again.txt")->sha256, kAbc);
  EXPECT_EQ(store->ledger().bytes(), 6u);
}

TEST(Ledger, WalkOrder) {
  std::vector<std::string> names = {"b", "a.txt", "a/b", "a", "a/a/c", "A", "a-b"};
  std::sort(names.begin(), names.end(), WalkOrderLess);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "a", "a/a/c", "a/b", "a-b", "a.txt", "b"}));
}

}  // namespace
}  // namespace kestrel::acquisition
