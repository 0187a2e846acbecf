/*
 * Checks the device-state reader at three levels: parsing an answer, writing the result as JSON,
 * and fetching the answer from a device. The parser takes the whole text and the token that opens
 * its sections, and returns a DeviceState in which an unanswered value is an empty optional. The
 * writer turns those empty values into JSON nulls. ReadDeviceState joins the steps through an
 * Acquisition, with a fake phone in place of adb and a scratch folder as the store.
 */
#include "acquisition/device_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "acquisition/acquisition.h"
#include "support/fake_device.h"
#include "support/scratch.h"

namespace kestrel::acquisition {
namespace {

using testing::FakeDevice;
using ::testing::HasSubstr;

// A complete answer. A line made of the token, here "T", and a name opens a section, the lines
// below it are that section's value, and "T end" says that nothing was cut off.
constexpr const char* kUnlocked =
    "T current_user\n0\n"
    "T user_state\nRUNNING_UNLOCKED\n"
    "T ce_available\ntrue\n"
    "T battery\nCurrent Battery Service state:\n  AC powered: false\n  USB powered: true\n"
    "  status: 2\n  level: 85\n"
    "T global\nadb_wifi_enabled=0\nairplane_mode_on=0\nauto_time=1\nauto_time_zone=0\n"
    "bluetooth_on=2\nmobile_data=1\nwifi_on=1\n"
    "T timezone\nEurope/Rome\n"
    "T uptime\n12345.67 40000.00\n"
    "T btime\nbtime 1734400000\n"
    "T power\n  mWakefulness=Awake\nDisplay Power: state=ON\n"
    "T keyguard\n      showing=false\n"
    "T end\n";

TEST(DeviceState, ReadsEverySource) {
  auto s = ParseDeviceState(kUnlocked, "T");
  EXPECT_TRUE(s.taken);
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.current_user, 0);
  EXPECT_EQ(s.user_state, "RUNNING_UNLOCKED");
  EXPECT_EQ(s.storage_unlocked, true);
  EXPECT_EQ(s.battery_level, 85);
  // Charging and plugged come from different lines of the battery section: "status: 2" gives the
  // first, "USB powered: true" the second even though AC is false.
  EXPECT_EQ(s.charging, true);
  EXPECT_EQ(s.plugged, true);
  EXPECT_EQ(s.airplane_mode, false);
  EXPECT_EQ(s.wifi, true);
  EXPECT_EQ(s.mobile_data, true);
  // The input has bluetooth_on=2, so a switch may count as on with a number other than 1.
  EXPECT_EQ(s.bluetooth, true);
  EXPECT_EQ(s.adb_wifi_enabled, false);
  EXPECT_EQ(s.auto_time, true);
  EXPECT_EQ(s.auto_time_zone, false);
  EXPECT_EQ(s.time_zone, "Europe/Rome");
  EXPECT_EQ(s.uptime_seconds, 12345.67);
  // Seconds since the epoch become UTC text: 1734400000 is 6400 seconds past midnight of
  // 2024-12-17, which is 01:46:40.
  EXPECT_EQ(s.boot_time, "2024-12-17T01:46:40Z");
  EXPECT_EQ(s.screen_on, true);
  EXPECT_EQ(s.wakefulness, "Awake");
  EXPECT_EQ(s.keyguard_showing, false);
}

// Before the first unlock; sources that answer nothing or something else
// give null, never a guess; a value cannot open a section of its own.
TEST(DeviceState, WhatIsNotAnsweredIsNull) {
  // Each source fails in its own way here: no lines at all, a sentence in place of a state, a word
  // in place of a number, the text "null", and a boot time of twenty digits that does not fit in
  // 64 bits.
  auto s = ParseDeviceState(
      "T current_user\nT user_state\nUser is not started: 0\n"
      "T ce_available\n"
      "T battery\n  level: lots\n  status: 7\n"
      "T global\nairplane_mode_on=null\nwifi_on=1\nT timezone\n"
      "T power\n  mWakefulness=Asleep\n"
      "T keyguard\n    mShowingLockscreen=true\n"
      "T uptime\nsoon\nT btime\nbtime 99999999999999999999\n"
      "T end\n",
      "T");
  EXPECT_TRUE(s.taken);
  // mobile_data has no line in the global section, while airplane_mode has one whose value is
  // "null"; both must end as unknown, not as false.
  for (auto v : {s.storage_unlocked, s.charging, s.plugged, s.airplane_mode, s.mobile_data}) {
    EXPECT_FALSE(v.has_value());
  }
  EXPECT_FALSE(s.current_user.has_value());
  EXPECT_FALSE(s.user_state.has_value());
  EXPECT_FALSE(s.battery_level.has_value());
  EXPECT_FALSE(s.time_zone.has_value());
  EXPECT_FALSE(s.uptime_seconds.has_value());
  EXPECT_FALSE(s.boot_time.has_value());
  EXPECT_EQ(s.wifi, true);
  EXPECT_EQ(s.screen_on, false);
  EXPECT_EQ(s.keyguard_showing, true);

  auto locked =
      ParseDeviceState("T user_state\nRUNNING_LOCKED\nT ce_available\ntrue\nT end\n", "T");
  EXPECT_EQ(locked.storage_unlocked, false) << "the user's state wins over the property";

  // The time zone is the phone's to choose: a second line cannot pass for
  // the battery section, which a repeated section name cannot replace.
  auto forged = ParseDeviceState(
      "T battery\n  level: 40\nT timezone\nEurope/Rome\nT battery\n  level: 99\nT end\n", "T");
  // The first battery section counts. The second "T battery" stays text of the timezone section,
  // which then has more than one line and is dropped as a whole.
  EXPECT_EQ(forged.battery_level, 40);
  EXPECT_FALSE(forged.time_zone.has_value());

  // Without "T end" the values read so far are kept and taken stays true, but error tells the
  // reader that more may be missing. Text with no section at all gives taken = false.
  auto cut = ParseDeviceState("T current_user\n10\n", "T");
  EXPECT_TRUE(cut.taken);
  EXPECT_EQ(cut.current_user, 10);
  EXPECT_EQ(cut.error, "the device's state was not answered in full");
  EXPECT_FALSE(ParseDeviceState("sh: syntax error\n", "T").taken);
}

TEST(DeviceState, WrittenWithNullsForWhatIsUnknown) {
  auto s = ParseDeviceState(kUnlocked, "T");
  s.read_at = "2027-01-04T00:00:00Z";
  std::string out;
  json::Writer w(out, 4);
  WriteDeviceState(w, s);
  auto j = nlohmann::ordered_json::parse(out);
  EXPECT_EQ(j["battery_level"], 85);
  EXPECT_EQ(j["uptime_seconds"], 12345.67);
  EXPECT_EQ(j["time_zone"], "Europe/Rome");
  EXPECT_FALSE(j.contains("error"));

  // A state that was never taken still gets its full set of keys, so a consumer can tell "unknown"
  // from "not recorded"; the error key appears only when there is an error.
  DeviceState none;
  none.error = "device gone";
  out.clear();
  json::Writer w2(out, 4);
  WriteDeviceState(w2, none);
  j = nlohmann::ordered_json::parse(out);
  EXPECT_EQ(j["taken"], false);
  EXPECT_EQ(j["error"], "device gone");
  EXPECT_TRUE(j["battery_level"].is_null());
  EXPECT_TRUE(j["storage_unlocked"].is_null());
}

// One device command; its answer is stored as it came; the sections are
// opened by a token of the call, not by a fixed word.
TEST(DeviceState, OneCommandStoredRaw) {
  testing::ScratchDir dir;
  FakeDevice phone;
  std::string sent;
  // The last argument is the script sent to the phone, which is where the token is assigned.
  phone.on_run = [&](const std::vector<std::string>& argv) { sent = argv.back(); };
  adb::ADB adb = phone.Handle();
  Acquisition acq;
  acq.Adb = &adb;
  acq.store = NewFolderStore(dir.path());
  phone.Otherwise(FakeDevice::Ok("whatever the phone says\n"));
  auto s = ReadDeviceState(acq, "device_state_start.txt");
  ASSERT_EQ(phone.calls.size(), 1u);
  EXPECT_THAT(sent, HasSubstr("t=kestrel-state-"));
  EXPECT_EQ(testing::ReadFile(dir / "device_state_start.txt"), "whatever the phone says\n");
  // The answer holds no section with the token, so nothing was taken, yet the raw text is stored
  // and the time of reading is set.
  EXPECT_FALSE(s.taken);
  EXPECT_FALSE(s.read_at.empty());

  phone.Otherwise(FakeDevice::Status(1));
  s = ReadDeviceState(acq, "device_state_end.txt");
  EXPECT_FALSE(s.taken);
  EXPECT_EQ(s.error, "exit status 1");
}

}  // namespace
}  // namespace kestrel::acquisition
