#include "cli/start.h"

#include <fmt/format.h>

#include <optional>

#include "console/progress.h"
#include "log/logger.h"
#include "util/hex.h"
#include "util/strings.h"

namespace kestrel::cli {
namespace {

constexpr std::string_view kAuthenticate = "failed to authenticate to ";

// States in which adb lists a phone it cannot use yet: the phone waits for
// its owner to accept this workstation's key, or the link is not up.
bool AwaitsTheOwner(std::string_view state) {
  return state == "unauthorized" || state == "offline" || state == "authorizing" ||
         state == "connecting";
}

}  // namespace

Result<std::string> ConnectedSerial(std::string_view answer) {
  for (const auto& raw : Split(answer, '\n')) {
    std::string_view line = TrimSpace(raw);
    for (std::string_view prefix : std::initializer_list<std::string_view>{
             "connected to ", "already connected to ", kAuthenticate}) {
      if (!line.starts_with(prefix)) continue;
      std::string_view serial = TrimSpace(line.substr(prefix.size()));
      if (!serial.empty() && Fields(serial).size() == 1) return std::string(serial);
    }
  }
  std::string_view text = TrimSpace(answer);
  if (text.empty()) return Fail("adb gave no answer");
  return Fail(std::string(text));
}

namespace {

// Runs `adb connect ADDRESS` and reads the answer, saying nothing.
Result<std::string> ConnectQuietly(adb::ADB& adb, const std::string& address, std::string& answer) {
  auto out = adb.Exec({"connect", address});
  if (!out) return std::unexpected(out.status.error());
  // adb exits 0 also when the connection failed; only its answer tells.
  answer = std::string(TrimSpace(out.text));
  return ConnectedSerial(out.text);
}

void SayConnected(const std::string& answer, const std::string& serial) {
  log::Infof("ADB connect output: {}", answer);
  if (answer.find(kAuthenticate) != std::string::npos) {
    log::Infof(
        "The phone at {} asks for authorization: unlock it and accept the debugging prompt on "
        "its screen (\"Allow USB debugging?\").",
        adb::ShownSerial(serial));
  }
}

// adb's words when it lists no device at all.
constexpr std::string_view kNoDevices = "no devices detected over ADB";

// A reminder once every this many tries of one failure (about five
// minutes).
constexpr int kRetrySeconds = static_cast<int>(kRetryInterval.count());
constexpr int kRemindEvery = 60;

// What to check when no phone is attached. `connect`: the address given
// with -c (a phone on the network is then named already).
void SayWhatToCheck(const std::string& connect) {
  log::Info("No phone is attached. Check that:");
  log::Info(
      "  - the phone is plugged in with a data cable (a charging-only cable carries no data), "
      "and unlocked;");
  log::Info("  - USB debugging is on (Settings > System > Developer options > USB debugging);");
  log::Info("  - the prompt \"Allow USB debugging?\" on the phone's screen was accepted;");
  if (connect.empty()) {
    log::Info(
        "  - a phone on the network is named with -c HOST:PORT: kestrel restarts the adb server "
        "at its start, which drops a connection made with `adb connect` before.");
  } else {
    log::Infof("  - the phone at {} has debugging over the network on, and is reachable.", connect);
  }
  log::Infof("kestrel looks again every {} seconds until a phone is there (Ctrl+C ends the wait).",
             kRetrySeconds);
}

// How the wait speaks: a failure is said when it comes first, and again
// when it comes back after another one; while it repeats, the tries are
// counted quietly (on a terminal one status line shows the count and the
// time), with one reminder every kRemindEvery tries: a log of a long wait
// stays short.
class WaitWords {
 public:
  explicit WaitWords(std::string connect) : connect_(std::move(connect)) {}

  // One failed try: `text` is the failure as it is said; `key` tells two
  // failures apart (the text, unless the same failure is said with other
  // words each time); `say` says it.
  void Failed(const std::string& key, const std::string& text, const std::function<void()>& say) {
    ++tries_;
    if (!line_) {
      // Its clock runs from the first try; it is drawn from the first
      // repeat.
      line_.emplace("Waiting for a phone");
      line_->KeepClockRunning();
    }
    if (key == last_) {
      ++repeats_;
      if (repeats_ % kRemindEvery == 0) {
        log::Infof("Still waiting for a phone after {} tries: {}", repeats_, text);
      }
      line_->SetCount(tries_, "tries");
      return;
    }
    last_ = key;
    repeats_ = 1;
    say();
    if (text == kNoDevices && !hinted_) {
      hinted_ = true;
      SayWhatToCheck(connect_);
    }
  }

 private:
  std::string connect_;
  std::string last_;
  int tries_ = 0;
  int repeats_ = 0;
  bool hinted_ = false;
  std::optional<console::Progress> line_;
};

}  // namespace

Result<std::string> Connect(adb::ADB& adb, const std::string& address) {
  log::Infof("Attempting to connect to {} over network...", address);
  std::string answer;
  auto connected = ConnectQuietly(adb, address, answer);
  if (connected) SayConnected(answer, *connected);
  return connected;
}

void WaitForDevice(adb::ADB& adb, const std::string& serial, const std::string& connect,
                   const std::function<void()>& sleep) {
  std::string in_force = serial;
  bool connected = connect.empty();
  WaitWords words(connect);
  bool attempted = false;
  std::string last_answer;
  for (;;) {
    if (!connected) {
      if (!attempted) log::Infof("Attempting to connect to {} over network...", connect);
      attempted = true;
      std::string answer;
      auto attached = ConnectQuietly(adb, connect, answer);
      if (!attached) {
        std::string text = attached.error().message();
        words.Failed("connect: " + text, text, [&] {
          log::Errorf("Failed to connect to {}: {}. Trying again in {} seconds...", connect, text,
                      kRetrySeconds);
        });
        sleep();
        continue;
      }
      // adb's answer is said when it differs from the last one said: a
      // phone that adb drops again and again is not announced each time.
      if (answer != last_answer) SayConnected(answer, *attached);
      last_answer = answer;
      connected = true;
      if (serial.empty()) in_force = *attached;
    }
    auto selected = adb.SetSerial(in_force);
    if (!selected) {
      std::string text = selected.error().message();
      words.Failed("select: " + text, text,
                   [&] { log::Errorf("Error trying to connect over ADB: {}", text); });
      // A network phone that adb dropped is connected again.
      if (!connect.empty()) connected = false;
      sleep();
      continue;
    }
    auto state = adb.GetState();
    if (state) return;
    std::string failure = state.status.error().message();
    if (const auto& device = adb.Selected(); AwaitsTheOwner(device.state)) {
      std::string text =
          fmt::format("the phone {} is {}", adb::ShownSerial(device.serial), device.state);
      words.Failed("state: " + text, text, [&] {
        log::Debug(failure);
        log::Errorf(
            "The phone {} is {}: unlock it and accept the debugging prompt on its screen "
            "(\"Allow USB debugging?\"). Trying again in {} seconds...",
            adb::ShownSerial(device.serial), device.state, kRetrySeconds);
      });
    } else {
      words.Failed("state: " + failure, failure, [&] {
        log::Debug(failure);
        log::Errorf(
            "Unable to get device state. Please make sure it is connected and authorized. Trying "
            "again in {} seconds...",
            kRetrySeconds);
      });
    }
    sleep();
  }
}

Result<platform::SharedLock> HoldDevice(const std::string& serial) {
  auto folder = platform::RuntimeFolder();
  if (!folder) return std::unexpected(folder.error());
  auto lock =
      platform::SharedLock::Open(*folder + "/kestrel-device-" + HexEncode(serial) + ".lock");
  if (!lock) return std::unexpected(lock.error());
  auto alone = lock->TryAlone();
  if (!alone) return std::unexpected(alone.error());
  if (!*alone) {
    return Failf(
        "Another run of kestrel is acquiring the phone {} on this workstation: wait until it has "
        "finished, then start this run again",
        serial);
  }
  return std::move(*lock);
}

}  // namespace kestrel::cli
