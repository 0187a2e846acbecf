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

// The hex SHA-256 of the three bytes "abc", the content that both names in the ledger's digest
// test end up with.
constexpr char kAbc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(DeviceClock, ReadingsAndTheirUncertainty) {
  // The host's clock read before and after the command: a window of 0.5 s with its middle at
  // 1734380000.25. The offset is the device's reading minus that middle, and the uncertainty is
  // half the window, 0.25 s. So 1734380010.25 gives an offset of 10.0. A reading without a
  // fraction stands for the middle of its second, 1734380010.5, so the offset is 10.25 and another
  // half second joins the uncertainty: 0.75.
  const Timestamp before{1734380000, 0, false}, after{1734380000, 500000000, false};
  struct Case {
    const char* output;
    bool taken;
    // Positive when the device is ahead of the host; both are in seconds and not compared when
    // `taken` is false.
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

// The phone answers the identity command with `values` (name, value) under
// the headers that the command asked for.
void AnswerIdentity(FakeDevice& phone, std::vector<std::pair<std::string, std::string>> values,
                    bool cut = false) {
  // The answer can only be built once the command runs, because its headers must repeat the token
  // found in that command. `values` and `cut` are captured by copy since the hook runs after this
  // function has returned; `phone` is captured by reference and has to stay alive.
  phone.on_run = [&phone, values, cut](const std::vector<std::string>& argv) {
    const std::string& script = argv.back();
    size_t at = script.find("kestrel-prop-");
    // Other commands, such as the clock's, fall through to whatever answer the test has set for
    // them.
    if (at == std::string::npos) return;
    // The token runs from the prefix up to the next space.
    std::string token = script.substr(at, script.find(' ', at) - at);
    std::string out;
    // Each value is framed as a line feed, "token name", a line feed, the value and a line feed,
    // so a value's own line feeds can be told from the framing.
    for (const auto& [name, value] : values) out += "\n" + token + " " + name + "\n" + value + "\n";
    // The end header marks a whole answer; a cut one stops after the last value.
    if (!cut) out += "\n" + token + " end\n";
    phone.Once("shell " + script, cut ? FakeDevice::Cut(out) : FakeDevice::Ok(out));
  };
}

TEST(DeviceIdentity, OneCommandEachValueOnItsOwn) {
  FakeDevice phone;
  AnswerIdentity(phone, {{"ro.serialno", "SER1"},
                         {"ro.product.manufacturer", "Google"},
                         // A value holding a line feed and what looks like another value.
                         {"ro.product.model", "Pixel\nro.build.version.sdk=99"},
                         {"ro.build.version.release", "15"},
                         {"ro.build.version.sdk", "35"},
                         {"ro.build.fingerprint", "g/h:15/x"},
                         {"ro.build.version.security_patch", ""}});
  adb::ADB adb = phone.Handle();
  auto id = ReadDeviceIdentity(adb);
  ASSERT_TRUE(id.has_value());
  // All seven values come from a single command, so they describe the phone at one reading.
  EXPECT_EQ(phone.calls.size(), 1u);
  EXPECT_EQ(id->serial, "SER1");
  EXPECT_EQ(id->manufacturer, "Google");
  // The second line stays part of the model because it lacks the token that a header carries;
  // `sdk` below must still be 35, not 99.
  EXPECT_EQ(id->model, "Pixel\nro.build.version.sdk=99");
  EXPECT_EQ(id->android_version, "15");
  EXPECT_EQ(id->sdk, "35");
  EXPECT_EQ(id->build_fingerprint, "g/h:15/x");
  // A value that came back empty counts as answered, which is why no note about a missing value
  // may appear.
  EXPECT_EQ(id->security_patch, "");
  EXPECT_TRUE(id->notes.empty()) << ::testing::PrintToString(id->notes);
}

// One oversized value is cut at its bound and said; the others are read.
// A phone that never stops is stopped at the command's bound: the values
// before it are kept, and what is missing is said.
TEST(DeviceIdentity, OversizedValuesAreCutAndSaid) {
  FakeDevice phone;
  AnswerIdentity(phone, {{"ro.serialno", "SER1"},
                         {"ro.product.manufacturer", "Google"},
                         {"ro.product.model", std::string(100000, 'M')},
                         {"ro.build.version.release", "15"},
                         {"ro.build.version.sdk", "35"},
                         {"ro.build.fingerprint", "fp"},
                         {"ro.build.version.security_patch", "2024-12-05"}});
  adb::ADB adb = phone.Handle();
  auto id = ReadDeviceIdentity(adb);
  ASSERT_TRUE(id.has_value());
  // 100000 bytes arrived, the first 4096 are kept. The values after it are still found, since
  // reading goes on to the next header and not to a fixed position.
  EXPECT_EQ(id->model, std::string(4096, 'M'));
  EXPECT_EQ(id->manufacturer, "Google");
  EXPECT_EQ(id->android_version, "15");
  EXPECT_EQ(id->security_patch, "2024-12-05");
  // Exactly one note: the bound of one value must not make the others look cut or missing.
  EXPECT_THAT(id->notes, ::testing::ElementsAre(
                             "ro.product.model is 100000 bytes long; its first 4096 bytes are kept"));

  FakeDevice flood;
  // The manufacturer alone is 2 MiB, so the 1 MiB bound on the whole answer falls inside it, and
  // neither the model nor the end header is reached.
  AnswerIdentity(flood, {{"ro.serialno", "SER1"},
                         {"ro.product.manufacturer", std::string(2 << 20, 'F')},
                         {"ro.product.model", "Pixel"}});
  adb = flood.Handle();
  id = ReadDeviceIdentity(adb);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->serial, "SER1");
  EXPECT_EQ(id->manufacturer, std::string(4096, 'F'));
  EXPECT_EQ(id->model, "");
  ASSERT_FALSE(id->notes.empty());
  // Of the seven values the serial and the start of the manufacturer arrived, which leaves 7 - 2 =
  // 5 missing. Only the last note is compared, as others may stand before it.
  EXPECT_THAT(id->notes.back(), HasSubstr("the device sent more than 1 MiB for its identity; the "
                                          "reading was stopped there and 5 of its 7 values are "
                                          "missing"));

  // A failing command is a failure; nothing is made up.
  FakeDevice gone;
  gone.Otherwise(FakeDevice::Status(1));
  adb = gone.Handle();
  EXPECT_FALSE(ReadDeviceIdentity(adb).has_value());

  // The handle still belongs to the phone that fails every command. A clock that can't be read is
  // a record with `taken` false, where the identity above is an empty optional.
  auto clock = ReadDeviceClock(adb);
  EXPECT_FALSE(clock.taken);
  FakeDevice chatty;
  // 70000 digits would pass for a number by their characters; the answer is refused for its size,
  // above 4096 bytes, before it is parsed.
  chatty.Otherwise(FakeDevice::Ok(std::string(70000, '1')));
  adb = chatty.Handle();
  clock = ReadDeviceClock(adb);
  EXPECT_FALSE(clock.taken);
  EXPECT_EQ(clock.error, "output of `date +%s.%N` exceeds 4 KiB; not parsed");
}

// Feeds the parser directly with "T" as the token. The last argument says whether the answer
// arrived whole: false for the first text, which breaks off inside the model, true for the second,
// which has its end header.
TEST(DeviceIdentity, ParsedPieceByPiece) {
  // A value cut by the bound is kept as far as it came, and said.
  DeviceIdentity id = ParseDeviceIdentity("\nT ro.serialno\nS1\n\nT ro.product.model\nPix", "T",
                                          false);
  EXPECT_EQ(id.serial, "S1");
  EXPECT_EQ(id.model, "Pix");
  // "Contains" and not "ElementsAre", because five further values are absent here and may bring a
  // note of their own.
  EXPECT_THAT(id.notes, ::testing::Contains("ro.product.model was cut short after 3 bytes"));
  // An answer that lacks values says so.
  id = ParseDeviceIdentity("\nT ro.serialno\nS1\n\nT end\n", "T", true);
  // Only the serial is present, so 7 - 1 = 6 are reported, even though the answer itself was
  // whole.
  EXPECT_THAT(id.notes, ::testing::ElementsAre(
                            "6 of the 7 identity values were not in the device's answer"));
}

// Fills an acquisition by hand, with no store behind it, encodes it and reads the JSON back. Parts
// left unset are checked too: they keep their key, so a reader of run.json can rely on the same
// set of keys.
TEST(RunRecord, SaysWhatHappened) {
  Acquisition acq;
  acq.UUID = "u";
  acq.KestrelVersion = "1.8.3";
  // Signal 2 has to come out both as `interrupted` true and by its name, SIGINT.
  acq.run.interrupt_signal = 2;
  acq.run.device.model = "Pixel <8>";
  acq.run.tool.adb_version = "Android Debug Bridge version 1.0.41\nVersion 34.0.4";
  acq.run.tool.build = "0123abc";
  adb::ADB adb;
  acq.Adb = &adb;
  adb.NoteChange({.action = "push", .path = "/data/local/tmp/collector", .mode = "0755",
                  .outcome = "ok"});
  acq.run.transport = "tls-paired";
  acq.run.clock_start = ParseClock("100.5", {100, 0, false}, {101, 0, false});
  acq.run.clock_end.error = "device gone";
  acq.run.answers.push_back({"Backup", "Only SMS", "prompt"});
  acq.run.modules.push_back({"backup", ModuleStatus::kIncomplete, "cut after 7 bytes", {}, {}, 7});
  acq.run.modules.push_back({"getprop", ModuleStatus::kSkipped, "not selected", {}, {}, 0});
  acq.NoteNotCopied("logs", "/proc/last_kmsg", "No such file or directory");
  // The device path has a line feed, a backslash, the byte 0xFF and a percent sign. The stored
  // name writes three of them as %0A, %5C and %25 and keeps 0xFF as a raw byte, which isn't valid
  // UTF-8 and so needs a further escape in the JSON.
  acq.NoteRenamed("temp", "/data/local/tmp/a\nb\\c\xff%", "tmp/a%0Ab%5Cc\xff%25");
  acq.NoteLink("logs", "/data/log/link-out", "../../etc/passwd");
  acq.NoteOwnFile("temp", "/data/local/tmp/collector", "the collector");
  acq.NoteRefused("providers", "content://sms", "java.lang.SecurityException: Permission Denial");
  // Holds a battery level but nothing about charging, which must be recorded as null and not as
  // false.
  acq.run.state_start = ParseDeviceState("T battery\n  level: 15\nT end\n", "T");
  acq.run.state_end.error = "device gone";
  std::string text = EncodeRun(acq);
  EXPECT_EQ(text.substr(0, 6), "{\n    ");
  // The ordered type keeps the keys as written; the library's default type would sort them and
  // hide a change of order.
  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"uuid", "kestrel_version", "adb_version", "started",
                                            "finished", "storage", "interrupted", "interrupted_by",
                                            "tool", "device", "clock", "device_state", "answers",
                                            "modules", "device_changes", "not_copied", "renamed",
                                            "links", "kestrel_files", "case", "backup",
                                            "times_not_kept", "refused"}));
  // Every byte of a device path reads back from its escaped form.
  EXPECT_EQ(j["renamed"][0]["device_path"], "/data/local/tmp/a\\x0Ab\\x5Cc\\xFF%");
  EXPECT_EQ(j["renamed"][0]["module"], "temp");
  // The percent escapes pass through unchanged, and only the raw byte becomes \xFF.
  EXPECT_EQ(j["renamed"][0]["stored_name"], "tmp/a%0Ab%5Cc\\xFF%25");
  EXPECT_EQ(j["links"][0]["target"], "../../etc/passwd");
  EXPECT_EQ(j["kestrel_files"][0]["device_path"], "/data/local/tmp/collector");
  EXPECT_EQ(j["tool"]["adb_version"], "Android Debug Bridge version 1.0.41\nVersion 34.0.4");
  EXPECT_EQ(j["tool"]["build"], "0123abc");
  EXPECT_TRUE(j["tool"]["collector"].is_null());
  ASSERT_EQ(j["device_changes"].size(), 1u);
  EXPECT_EQ(j["device_changes"][0]["action"], "push");
  EXPECT_EQ(j["device_changes"][0]["mode"], "0755");
  EXPECT_FALSE(j["device_changes"][0]["time"].get<std::string>().empty());
  EXPECT_EQ(j["interrupted"], true);
  EXPECT_EQ(j["interrupted_by"], "SIGINT");
  EXPECT_EQ(j["device"]["model"], "Pixel <8>");
  EXPECT_TRUE(j["device"]["notes"].is_array());
  EXPECT_EQ(j["device"]["transport"], "tls-paired");
  // Looked for in the raw text, because parsing turns the escapes back into "<" and ">".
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
  // Encodes the same acquisition again, so what was noted before, such as the refused source, must
  // still be there.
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
  EXPECT_EQ(j["refused"][0]["module"], "providers");
  EXPECT_EQ(j["refused"][0]["source"], "content://sms");
  EXPECT_EQ(j["refused"][0]["reason"], "java.lang.SecurityException: Permission Denial");
  EXPECT_EQ(j["device_state"]["start"]["battery_level"], 15);
  EXPECT_TRUE(j["device_state"]["start"]["charging"].is_null());
  EXPECT_EQ(j["device_state"]["end"]["taken"], false);
  EXPECT_EQ(j["device_state"]["end"]["error"], "device gone");
}

// The digest of every output is taken as it is written, also of one dropped
// without Close (what arrived before a cut); a name written again counts
// once, with its new content.
TEST(Ledger, DigestsAsWritten) {
  testing::TempDir dir;
  auto store = NewFolderStore(dir.path());
  {
    // Leaving the block destroys this writer without Close, and the digest must be in the ledger
    // all the same.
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
  // 3 bytes for each of the two names; the 5 bytes of "first" no longer count.
  EXPECT_EQ(store->ledger().bytes(), 6u);
}

// The order of a folder walk: a folder's contents come straight after its name. Plain byte order
// would put "a-b" and "a.txt" before "a/a/c", since "-" and "." are lower than "/"; here the
// separator sorts before them. Case still counts, so "A" precedes "a".
TEST(Ledger, WalkOrder) {
  std::vector<std::string> names = {"b", "a.txt", "a/b", "a", "a/a/c", "A", "a-b"};
  std::sort(names.begin(), names.end(), WalkOrderLess);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "a", "a/a/c", "a/b", "a-b", "a.txt", "b"}));
}

}  // namespace
}  // namespace kestrel::acquisition
