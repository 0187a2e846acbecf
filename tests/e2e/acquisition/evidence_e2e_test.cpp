// The newer sources of evidence against the simulated phone: its content
// providers (some refused), what its apps did, and its state at both ends of
// the run (a locked phone on a low battery in airplane mode).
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

TEST(Evidence, ProvidersRefusalsAndTheLockedPhonesState) {
  Devsim phone({"--set", "providers.refuse=sms,call_log_calls", "--set", "locked=1", "--set",
                "battery=15:discharging", "--set", "airplane=1"});
  ASSERT_TRUE(phone.ok());
  KestrelRun kestrel;
  TempDir work;
  auto r = kestrel(phone, {"-m", "providers", "-o", "case"}, work.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("WARNING: the phone refused 2 of 16 content providers"));
  std::string acq = work.path() + "/case";

  // The refusal is kept as the phone said it, and named in the record.
  EXPECT_THAT(ReadFile(acq + "/providers/sms.txt"),
              HasSubstr("java.lang.SecurityException: Permission Denial: opening provider sms"));
  EXPECT_FALSE(fs::exists(acq + "/providers/sms.json"));
  auto run = nlohmann::json::parse(ReadFile(acq + "/run.json"));
  ASSERT_EQ(run["refused"].size(), 2u) << run["refused"].dump();
  EXPECT_EQ(run["refused"][0]["source"], "content://sms");
  EXPECT_THAT(run["refused"][0]["reason"].get<std::string>(),
              HasSubstr("Permission Denial: opening provider sms"));
  EXPECT_EQ(run["refused"][1]["source"], "content://call_log/calls");
  for (const auto& m : run["modules"]) {
    if (m["name"] != "providers") continue;
    EXPECT_EQ(m["status"], "completed");
    EXPECT_EQ(m["reason"], "2 sources refused by the phone (named in run.json)");
  }

  // The others answered; JSON where the text reads unambiguously.
  auto contacts = nlohmann::json::parse(ReadFile(acq + "/providers/contacts_data.json"));
  EXPECT_EQ(contacts["rows"][0]["data1"], "+390612345678");
  auto media = nlohmann::json::parse(ReadFile(acq + "/providers/media_files.json"));
  EXPECT_EQ(media["rows"].size(), 40u);
  EXPECT_TRUE(fs::exists(acq + "/providers/calendar_events.txt"));
  EXPECT_FALSE(fs::exists(acq + "/providers/calendar_events.json"))
      << "a description holding \", notes=\" makes the rows ambiguous";
  EXPECT_EQ(ReadFile(acq + "/providers/sim_contacts.txt"), "No result found.\n");

  // The state, at the start and the end, in the record and raw.
  for (const char* end : {"start", "end"}) {
    const auto& st = run["device_state"][end];
    EXPECT_EQ(st["taken"], true) << end;
    EXPECT_EQ(st["battery_level"], 15) << end;
    EXPECT_EQ(st["charging"], false) << end;
    EXPECT_EQ(st["airplane_mode"], true) << end;
    EXPECT_EQ(st["storage_unlocked"], false) << end;
    EXPECT_EQ(st["user_state"], "RUNNING_LOCKED") << end;
    EXPECT_EQ(st["screen_on"], false) << end;
    EXPECT_EQ(st["keyguard_showing"], true) << end;
    EXPECT_EQ(st["current_user"], 0) << end;
    EXPECT_EQ(st["adb_wifi_enabled"], false) << end;
    EXPECT_GT(st["uptime_seconds"].get<double>(), 0) << end;
    EXPECT_TRUE(st["boot_time"].is_string()) << end;
  }
  EXPECT_THAT(ReadFile(acq + "/device_state_start.txt"), HasSubstr("  level: 15\n"));
  EXPECT_THAT(ReadFile(acq + "/hashes.csv"), HasSubstr("case/device_state_end.txt,"));
}

TEST(Evidence, AppOperationsOfEveryPackageAndARefusedUsageDump) {
  Devsim phone({"--set", "usagestats=refuse"});
  ASSERT_TRUE(phone.ok());
  KestrelRun kestrel;
  TempDir work;
  auto r = kestrel(phone, {"-m", "app_activity", "-o", "case"}, work.path());
  ASSERT_EQ(r.status, 0) << r.out;
  std::string acq = work.path() + "/case";
  std::string ops = ReadFile(acq + "/appops.txt");
  EXPECT_THAT(ops, HasSubstr("Package: com.whatsapp\nUid mode: COARSE_LOCATION: foreground\n"
                             "CAMERA: allow; time=+2h3m4s512ms ago"));
  EXPECT_THAT(ops, HasSubstr("Package: android\nNo operations.\n"));
  EXPECT_THAT(ReadFile(acq + "/usagestats.txt"), HasSubstr("Permission Denial"));
  auto run = nlohmann::json::parse(ReadFile(acq + "/run.json"));
  ASSERT_EQ(run["refused"].size(), 1u) << run["refused"].dump();
  EXPECT_EQ(run["refused"][0]["source"], "dumpsys usagestats");
}

// With a work profile the operations of each user's packages are asked for
// in that user, and each user's answers are told apart in the one file; a
// user the phone refuses is named with its words.
TEST(Evidence, AppOperationsOfEveryUser) {
  Devsim phone({"--set", "users=work"});
  ASSERT_TRUE(phone.ok());
  KestrelRun kestrel;
  TempDir work;
  auto r = kestrel(phone, {"-m", "app_activity", "-o", "case"}, work.path());
  ASSERT_EQ(r.status, 0) << r.out;
  std::string ops = ReadFile(work.path() + "/case/appops.txt");
  // The sections of the users, in order: each opened by a line that ends
  // in "user N" and closed by one that ends in "end N STATUS".
  auto owner = ops.find(" user 0\n"), profile = ops.find(" user 10\n");
  ASSERT_NE(owner, std::string::npos) << ops;
  ASSERT_NE(profile, std::string::npos) << ops;
  ASSERT_LT(owner, profile);
  std::string owners = ops.substr(owner, profile - owner), profiles = ops.substr(profile);
  EXPECT_THAT(owners, HasSubstr("Package: com.whatsapp\nUid mode: COARSE_LOCATION: foreground\n"));
  EXPECT_THAT(owners, Not(HasSubstr("com.example.work.mail")));
  EXPECT_THAT(profiles, HasSubstr("Package: com.example.work.mail\nREAD_CONTACTS: allow; "
                                  "time=+40m ago\nREAD_CALENDAR: allow"));
  EXPECT_THAT(profiles, HasSubstr("Package: com.whatsapp\nRECORD_AUDIO: allow; time=+3h10m ago"));
  EXPECT_THAT(profiles, Not(HasSubstr("org.telegram.messenger")));
  EXPECT_THAT(profiles, HasSubstr(" end 10 0\n"));

  Devsim refusing({"--set", "users=work", "--set", "appops.refuse=10"});
  ASSERT_TRUE(refusing.ok());
  r = kestrel(refusing, {"-m", "app_activity", "-o", "refused"}, work.path());
  ASSERT_EQ(r.status, 0) << r.out;
  auto run = nlohmann::json::parse(ReadFile(work.path() + "/refused/run.json"));
  ASSERT_EQ(run["refused"].size(), 1u) << run["refused"].dump();
  EXPECT_EQ(run["refused"][0]["source"], "appops get --user 10");
  EXPECT_EQ(run["refused"][0]["reason"],
            "java.lang.SecurityException: Shell does not have permission to access user 10");
  EXPECT_THAT(ReadFile(work.path() + "/refused/appops.txt"),
              HasSubstr("Package: com.whatsapp\nUid mode: COARSE_LOCATION"));
}

// Shared storage on request: the size first, then the copy under sdcard/
// with the phone's times; what could not be read is named. By default (an
// Enter) nothing is copied.
TEST(Evidence, SharedStorageOnRequest) {
  Devsim phone({"--set", "unreadable=/storage/emulated/0/Documents/Odd names/My notes.txt"});
  ASSERT_TRUE(phone.ok());
  KestrelRun kestrel;
  TempDir work;
  kestrel.answers = "\n";
  auto no = kestrel(phone, {"-m", "shared_storage", "-o", "no"}, work.path());
  ASSERT_EQ(no.status, 0) << no.out;
  EXPECT_THAT(no.out, HasSubstr("The phone's shared storage (/sdcard/) holds about "));
  EXPECT_FALSE(fs::exists(work.path() + "/no/sdcard"));

  kestrel.answers = "";
  auto yes =
      kestrel(phone, {"-m", "shared_storage", "-shared-storage", "yes", "-o", "yes"}, work.path());
  ASSERT_EQ(yes.status, 0) << yes.out;
  std::string acq = work.path() + "/yes";
  std::string root = phone.DeviceRoot();
  ASSERT_FALSE(root.empty());
  int compared = 0;
  for (const auto& e : fs::recursive_directory_iterator(root + "/storage/emulated/0/DCIM")) {
    if (!e.is_regular_file() || compared >= 5) continue;
    std::string sub = e.path().string().substr((root + "/storage/emulated/0/").size());
    std::string copy = acq + "/sdcard/" + sub;
    EXPECT_EQ(Sha256Sum(copy), Sha256Sum(e.path().string())) << sub;
    EXPECT_EQ(fs::last_write_time(copy), fs::last_write_time(e.path())) << sub;
    ++compared;
  }
  EXPECT_EQ(compared, 5);
  auto run = nlohmann::json::parse(ReadFile(acq + "/run.json"));
  bool named = false;
  for (const auto& n : run["not_copied"]) {
    named = named || (n["module"] == "shared_storage" &&
                      n["path"] == "/sdcard/Documents/Odd names/My notes.txt");
  }
  EXPECT_TRUE(named) << run["not_copied"].dump() << yes.out;
  EXPECT_EQ(run["answers"][0]["question"], "Shared storage");
  EXPECT_EQ(run["answers"][0]["answer"], "Yes");
}

}  // namespace
