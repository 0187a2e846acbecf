// The wait for a phone: what it says while no phone (or not the phone) is
// there. Each failure is said once, with what to check when no phone is
// attached at all; its repeats every few seconds are quiet.
#include "cli/start.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "log/logger.h"
#include "support/fake_adb.h"

namespace kestrel::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class ConsoleCapture {
 public:
  ConsoleCapture() {
    log::Get().SetConsole([this](std::string_view s) { text += s; }, false);
  }
  ~ConsoleCapture() { log::Get().SetConsole(nullptr, false); }
  std::string text;
};

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

size_t Lines(const std::string& text) { return Count(text, "\n"); }

// The stand-in adb lists the devices of `lists` in turn, one entry per
// `adb devices` (the last one for ever after); get-state answers "device"
// for a listed phone in state "device", otherwise fails as adb does.
void ListsInTurn(testing::FakeAdb& fake, const std::vector<std::string>& lists) {
  std::string script = R"(
    n=$(cat "$FAKE_ADB_DIR/n" 2>/dev/null || echo 0)
    case "$key" in
      devices) n=$((n+1)); echo $n > "$FAKE_ADB_DIR/n"
        printf 'List of devices attached\n'
        case $n in
)";
  for (size_t i = 0; i < lists.size(); ++i) {
    script +=
        (i + 1 == lists.size() ? "          *) " : "          " + std::to_string(i + 1) + ") ") +
        "printf '" + lists[i] + "';;\n";
  }
  script += R"SH(        esac;;
      get-state)
        if [ "$(cat "$FAKE_ADB_DIR/state" 2>/dev/null)" = ready ]; then echo device; else
          echo "error: device unauthorized." >&2; exit 1; fi;;
    esac)SH";
  fake.Scenario(script);
}

// Runs the wait with a sleep that returns at once and counts; returns the
// number of pauses.
int Wait(adb::ADB& a, const std::string& serial, const std::string& connect,
         const std::function<void(int)>& on_sleep = {}) {
  int sleeps = 0;
  WaitForDevice(a, serial, connect, [&] {
    ++sleeps;
    if (on_sleep) on_sleep(sleeps);
  });
  return sleeps;
}

const std::string kNoDevices = "Error trying to connect over ADB: no devices detected over ADB\n";

// Seventy tries without a phone (nearly six minutes at one try every five
// seconds): the failure and what to check are said once, then one reminder
// after sixty tries, not a line per try.
TEST(WaitForDevice, NoPhoneIsSaidOnceWithWhatToCheck) {
  testing::FakeAdb fake;
  std::vector<std::string> lists(70, "");
  lists.push_back("P\\tdevice\\n");
  ListsInTurn(fake, lists);
  std::ofstream(fake.dir() + "/state") << "ready";
  adb::ADB a = fake.Handle();
  ConsoleCapture console;
  EXPECT_EQ(Wait(a, "", ""), 70);
  const std::string& said = console.text;
  EXPECT_EQ(Count(said, kNoDevices), 1u) << said;
  // What to check: the cable, USB debugging, the prompt on the phone, and
  // -c for a phone on the network, whose earlier adb connect the restart
  // of the adb server dropped.
  for (const char* words : {"data cable", "USB debugging is on", "\"Allow USB debugging?\"",
                            "-c HOST:PORT", "`adb connect`", "every 5 seconds"}) {
    EXPECT_EQ(Count(said, words), 1u) << words << "\n" << said;
  }
  EXPECT_EQ(Count(said, "Still waiting for a phone after 60 tries: no devices detected over ADB\n"),
            1u)
      << said;
  EXPECT_LE(Lines(said), 10u) << said;
}

// A failure that changes is said anew (the phone now asks for
// authorization; another phone came); the hint on what to check comes once
// a wait, even when no phone is there again.
TEST(WaitForDevice, EachNewFailureIsSaidOnce) {
  testing::FakeAdb fake;
  ListsInTurn(fake,
              {"", "", "", "P\\tunauthorized\\n", "P\\tunauthorized\\n", "P\\tunauthorized\\n", "",
               "", "P\\tdevice\\nQ\\tdevice\\n", "P\\tdevice\\nQ\\tdevice\\n", "P\\tdevice\\n"});
  adb::ADB a = fake.Handle();
  ConsoleCapture console;
  // The owner accepts the prompt once the phone is alone again.
  EXPECT_EQ(Wait(a, "", "",
                 [&](int sleeps) {
                   if (sleeps == 9) std::ofstream(fake.dir() + "/state") << "ready";
                 }),
            10);
  const std::string& said = console.text;
  // No phone, then the prompt, then no phone again: each said as it came.
  EXPECT_EQ(Count(said, kNoDevices), 2u) << said;
  EXPECT_EQ(Count(said, "The phone P is unauthorized: unlock it and accept the debugging prompt"),
            1u)
      << said;
  EXPECT_EQ(Count(said, "Error trying to connect over ADB: multiple devices connected"), 1u)
      << said;
  EXPECT_EQ(Count(said, "-c HOST:PORT"), 1u) << said;
  EXPECT_THAT(said, Not(HasSubstr("Still waiting")));
}

// A connect that keeps failing for the same reason is said once, and so
// is the attempt; the hint on -c is not given when -c was.
TEST(WaitForDevice, ARepeatedConnectFailureIsSaidOnce) {
  testing::FakeAdb fake;
  fake.Scenario(R"(
    n=$(cat "$FAKE_ADB_DIR/n" 2>/dev/null || echo 0)
    case "$key" in
      "connect 10.0.0.5:5555")
        n=$((n+1)); echo $n > "$FAKE_ADB_DIR/n"
        if [ $n -le 5 ]; then echo "failed to connect to '10.0.0.5:5555': Connection refused"
        else echo "connected to 10.0.0.5:5555"; fi;;
      devices)
        printf 'List of devices attached\n'
        [ $n -ge 7 ] && printf '10.0.0.5:5555\tdevice\n';;
      get-state) echo device;;
    esac)");
  adb::ADB a = fake.Handle();
  ConsoleCapture console;
  // Five refusals; then connected, but adb drops the phone at once, so no
  // phone is listed and the connect is tried again; then the phone is there.
  EXPECT_EQ(Wait(a, "", "10.0.0.5:5555"), 6);
  EXPECT_EQ(a.Serial, "10.0.0.5:5555");
  const std::string& said = console.text;
  EXPECT_EQ(Count(said,
                  "Failed to connect to 10.0.0.5:5555: failed to connect to "
                  "'10.0.0.5:5555': Connection refused. Trying again in 5 seconds..."),
            1u)
      << said;
  EXPECT_EQ(Count(said, "Attempting to connect to 10.0.0.5:5555 over network..."), 1u) << said;
  EXPECT_EQ(Count(said, kNoDevices), 1u) << said;
  EXPECT_THAT(said, HasSubstr("cable"));
  EXPECT_THAT(said, Not(HasSubstr("-c HOST:PORT")));
}

}  // namespace
}  // namespace kestrel::cli
