#include "adb/adb.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "assets/assets.h"
#include "console/escape.h"
#include "json/json.h"
#include "log/logger.h"
#include "platform/executable.h"
#include "platform/files.h"
#include "platform/lock.h"
#include "platform/process.h"
#include "platform/terminal.h"
#include "util/strings.h"

namespace kestrel::adb {

std::string shellQuote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::vector<std::vector<size_t>> Batches(const std::vector<std::string>& words) {
  std::vector<std::vector<size_t>> out;
  size_t size = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    const size_t word = words[i].size() + 1;
    if (out.empty() || size + word > kMaxBatchWords) {
      out.emplace_back();
      size = 0;
    }
    out.back().push_back(i);
    size += word;
  }
  return out;
}

std::vector<std::string> ADB::CommandLine(const std::vector<std::string>& args) const {
  return adb::CommandLine(ExePath, Serial, args);
}

std::vector<std::string> ADB::ServerCommandLine(const std::vector<std::string>& args) const {
  return adb::CommandLine(ExePath, std::string_view(), args);
}

Status ADB::findExe() {
  if (assets::getAssets().empty()) {
    log::Debug("This build carries no adb executable; relying on the adb found on PATH");
  }
  if (auto s = deployed_.Deploy(); !s) return s;
  std::string found = platform::LookPath("adb");
  if (!found.empty()) {
    ExePath = found;
    return {};
  }
  std::string dir = GetExecutableDirectory();
  ExePath = dir.empty() ? "adb" : dir + "/adb";
  if (!platform::Lstat(ExePath)) {
    // Said plainly: what is missing, how to get it, where it was looked for.
    return Failf(
        "kestrel needs adb, the Android Debug Bridge, and found none: install it (Debian/Ubuntu: "
        "sudo apt install adb) or put an adb executable on PATH. Looked in PATH ({}) and beside "
        "kestrel ({})",
        platform::GetEnv("PATH").value_or(""), dir.empty() ? "unknown folder" : ExePath);
  }
  return {};
}

Result<ADB> ADB::New(CommandRunner& runner) {
  ADB handle;
  handle.runner = &runner;
  if (auto s = handle.findExe(); !s) {
    return Wrap(s.error(), "failed to find a usable adb executable");
  }
  log::Debugf("ADB found at path: {}", handle.ExePath);
  if (auto s = handle.joinServer(); !s) {
    return Wrap(s.error(), "failed to use the adb executable");
  }
  if (auto devices = handle.Devices(); !devices) return std::unexpected(devices.error());
  return handle;
}

namespace {

std::chrono::milliseconds g_server_start_wait{std::chrono::seconds(20)};

// The line of adb's answer that shows it met a server being started by
// another client at the same moment, or empty. adb 1.0.41 forks a server
// when none answers on the port; when several clients do that at once, one
// server takes the port and the others' clients fail with "could not install
// *smartsocket* listener: Address already in use", "failed to start daemon"
// and "cannot connect to daemon" (a server still going down after
// kill-server gives the last two as well). Any other failure is final.
std::string ServerStartCollision(std::string_view output) {
  static constexpr std::string_view kSigns[] = {
      "Address already in use",
      "failed to start daemon",
      "cannot connect to daemon",
  };
  for (std::string_view sign : kSigns) {
    size_t at = output.find(sign);
    if (at == std::string_view::npos) continue;
    size_t begin = output.rfind('\n', at);
    begin = begin == std::string_view::npos ? 0 : begin + 1;
    size_t end = output.find('\n', at);
    std::string_view line = TrimSpace(output.substr(begin, end - begin));
    return std::string(line.substr(0, 200));
  }
  return {};
}

// The lock file that the runs using the adb server of one port share. adb
// takes the port from ANDROID_ADB_SERVER_PORT (5037 by default).
Result<std::string> ServerLockPath() {
  auto folder = platform::RuntimeFolder();
  if (!folder) return std::unexpected(folder.error());
  std::string port = platform::GetEnv("ANDROID_ADB_SERVER_PORT").value_or("");
  if (port.empty()) port = "5037";
  for (char& c : port) {
    if (c < '0' || c > '9') c = '_';
  }
  return *folder + "/kestrel-adb-" + port + ".lock";
}

}  // namespace

void ADB::SetServerStartWait(std::chrono::milliseconds wait) { g_server_start_wait = wait; }

Status ADB::startServer() {
  const auto deadline = std::chrono::steady_clock::now() + g_server_start_wait;
  std::chrono::milliseconds delay{100};
  for (;;) {
    auto r = runner->Capture(ServerCommandLine({"start-server"}), platform::Stderr::kJoin);
    if (r.status) return {};
    std::string collision = ServerStartCollision(r.output);
    if (collision.empty()) return r.status;
    if (std::chrono::steady_clock::now() + delay > deadline) {
      log::Debugf("The adb server could not be started in time: {}", collision);
      return r.status;
    }
    log::Debugf("The adb server is being started by another client ({}); trying again in {} ms",
                collision, delay.count());
    std::this_thread::sleep_for(delay);
    delay = std::min(delay * 2, std::chrono::milliseconds(1000));
  }
}

Status ADB::joinServer() {
  auto path = ServerLockPath();
  Result<platform::SharedLock> lock =
      path ? platform::SharedLock::Open(*path) : std::unexpected(path.error());
  if (!lock) {
    // Without the lock there is no telling whether another run uses the
    // server, so it is left running.
    log::Debugf("Cannot coordinate with other runs on the adb server ({}); leaving it running",
                lock.error());
    return startServer();
  }
  auto alone = lock->TryAlone();
  const bool restart = alone && *alone;
  Status started;
  if (restart) {
    log::Debug("Killing existing ADB server if running");
    (void)KillServer();
    // Started while this run still holds the lock alone: a run that begins
    // meanwhile waits in Share below, and its first command finds the new
    // server running instead of racing this one to start a server.
    started = startServer();
  } else {
    log::Debug("Another kestrel run uses the adb server; leaving it running");
  }
  if (auto s = lock->Share(); !s) {
    log::Debugf("Cannot hold the adb server lock ({})", s.error());
  } else {
    server_lock_ = std::make_shared<platform::SharedLock>(std::move(*lock));
  }
  // The other runs' server may be gone as well: the last run on it stops it
  // at its end, perhaps while this one waited for the lock.
  if (!restart) started = startServer();
  return started;
}

void ADB::KillServerIfAlone() {
  if (!server_lock_) {
    log::Debug("Leaving the adb server running: other runs may use it");
    deployed_.Keep();
    return;
  }
  auto alone = server_lock_->TryAlone();
  if (alone && *alone) {
    (void)KillServer();
    // The deployed adb goes while no other run can start on it.
    (void)deployed_.Clean();
    deployed_.Keep();
  } else {
    log::Debug("Leaving the adb server running: another kestrel run uses it");
    // The other run executes the adb that this one deployed.
    deployed_.Keep();
  }
  // Released now, not at exit: the run may wait at its final prompt.
  server_lock_->Unlock();
  server_lock_.reset();
}

Result<std::string> ADB::KillServer() {
  log::Debug("Killing adb server");
  auto r = runner->Capture(ServerCommandLine({"kill-server"}));
  if (!r.status) {
    log::Debug("kill-server failed");
    return std::unexpected(r.status.error());
  }
  log::Debug("kill-server ok");
  return std::string(TrimSpace(r.output));
}

Result<std::vector<ADB::Device>> ADB::DeviceList() {
  auto r = runner->Capture(ServerCommandLine({"devices"}));
  if (!r.status) {
    return Wrap(r.status.error(), "failed to use the adb executable");
  }
  std::vector<Device> devices;
  auto lines = Split(r.output, '\n');
  for (size_t i = 1; i < lines.size(); ++i) {
    auto parts = Split(lines[i], '\t');
    if (parts.size() != 2) continue;
    devices.push_back({std::string(TrimSpace(parts[0])), std::string(TrimSpace(parts[1]))});
    log::Debug("Found new device: ", parts[0]);
  }
  return devices;
}

Result<std::vector<std::string>> ADB::Devices() {
  auto devices = DeviceList();
  if (!devices) return std::unexpected(devices.error());
  std::vector<std::string> serials;
  for (auto& d : *devices) serials.push_back(std::move(d.serial));
  return serials;
}

std::string ShownSerial(std::string_view serial) {
  std::string quoted = Quote(serial);
  if (quoted.size() == serial.size() + 2 && quoted.compare(1, serial.size(), serial) == 0) {
    return std::string(serial);
  }
  return quoted;
}

namespace {

// " (attached: A (device), B (unauthorized))": what the examiner can name.
std::string Attached(const std::vector<ADB::Device>& devices) {
  std::string out = " (attached: ";
  for (size_t i = 0; i < devices.size(); ++i) {
    if (i > 0) out += ", ";
    out += ShownSerial(devices[i].serial) + " (" + ShownSerial(devices[i].state) + ")";
  }
  return out + ")";
}

}  // namespace

Result<std::string> ADB::SetSerial(std::string_view requested) {
  auto devices = DeviceList();
  if (!devices) return std::unexpected(devices.error());
  std::string wanted(TrimSpace(requested));
  if (devices->empty()) return Fail("no devices detected over ADB");
  const Device* chosen = nullptr;
  if (!wanted.empty()) {
    // adb matches serials exactly, so the device is addressed as the list
    // spells it; a request that matches only in other letter case must name
    // one device.
    std::vector<const Device*> matches;
    for (const auto& device : *devices) {
      if (device.serial == wanted) {
        matches = {&device};
        break;
      }
      if (ToLower(device.serial) == ToLower(wanted)) matches.push_back(&device);
    }
    if (matches.empty()) {
      return Failf("serial {} not found in the device list{}", ShownSerial(wanted),
                   Attached(*devices));
    }
    if (matches.size() > 1) {
      return Failf("serial {} matches several devices in the device list, please give it exactly",
                   ShownSerial(wanted));
    }
    chosen = matches.front();
    Serial = chosen->serial;
  } else {
    if (devices->size() > 1) {
      return Failf("multiple devices connected, please stop Kestrel and provide a serial number{}",
                   Attached(*devices));
    }
    chosen = &devices->front();
    Serial.clear();
  }
  selected_ = *chosen;
  return Serial;
}

ADB::Output ADB::Exec(const std::vector<std::string>& args) {
  auto r = runner->Capture(CommandLine(args));
  return {std::move(r.output), std::move(r.status)};
}

std::string ShownSize(uint64_t bytes) {
  if (bytes >= (uint64_t{1} << 20) && bytes % (uint64_t{1} << 20) == 0) {
    return fmt::format("{} MiB", bytes >> 20);
  }
  if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

Error OverLimitError(std::string_view command, uint64_t limit) {
  // The words may carry device paths: shown escaped, and never at length.
  constexpr size_t kMostShown = 80;
  std::string shown = console::Escape(command);
  if (shown.size() > kMostShown) {
    size_t cut = kMostShown;
    // Not inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    shown = shown.substr(0, cut) + "...";
  }
  return Error::Wrap(fmt::format("output of `{}` exceeds {}; not parsed", shown, ShownSize(limit)),
                     IncompleteError(limit));
}

Status BoundedWriter::Write(std::string_view data) {
  uint64_t room = limit_ - passed_;
  std::string_view taken =
      data.substr(0, static_cast<size_t>(std::min<uint64_t>(room, data.size())));
  if (!taken.empty() && out_ != nullptr) {
    if (auto s = out_->Write(taken); !s) return s;
  }
  passed_ += taken.size();
  if (taken.size() < data.size()) {
    over_ = true;
    return Failf("the output is larger than {} bytes", limit_);
  }
  return {};
}

Error BoundedWriter::OverError(std::string_view command) const {
  Error over = OverLimitError(command, limit_);
  return Error::Wrap(fmt::format("output of `{}` exceeds {}; stopped there, the first {} kept",
                                 console::Escape(command), ShownSize(limit_), ShownSize(limit_)),
                     over);
}

ADB::Output ADB::Shell(const std::vector<std::string>& words, size_t limit) {
  std::vector<std::string> args{"shell"};
  args.insert(args.end(), words.begin(), words.end());
  LimitedStringWriter sink(limit);
  Status s = runner->Run(CommandLine(args), &sink);
  if (sink.over()) {
    // The runner stopped the command at the refusal.
    std::string command;
    for (const auto& w : words) command += (command.empty() ? "" : " ") + w;
    return {"", std::unexpected(OverLimitError(command, limit)), true};
  }
  return {std::string(TrimSpace(sink.str())), std::move(s)};
}

Status ADB::ShellTo(const std::vector<std::string>& words, Writer* out) {
  std::vector<std::string> args{"shell"};
  args.insert(args.end(), words.begin(), words.end());
  return runner->Run(CommandLine(args), out);
}

ADB::Output ADB::GetState() {
  log::Debug("Starting get-state");
  auto r = runner->Capture(CommandLine({"get-state"}));
  if (!r.status) {
    log::Debug("get-state failed");
  } else {
    log::Debug("get-state ok");
  }
  return {std::string(TrimSpace(r.output)), std::move(r.status)};
}

ADB::Output ADB::Push(const std::string& local_path, const std::string& device_path) {
  auto r = runner->Capture(CommandLine({"push", local_path, device_path}));
  return {std::move(r.output), std::move(r.status)};
}

Status ADB::IL() {
  auto out = Shell({"am", "start", "-n",
                    "com.google.android.gms/.intrusiondetection.ui.retrieval."
                    "IntrusionDetectionRetrievalActivity"},
                   kFixedAnswerLimit);
  if (!out) return Failf("failed to start IL activity: {}: {}", out.status.error(), out.text);
  return {};
}

void ADB::NoteChange(DeviceChange change, Said said) {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  change.time = json::FormatTime(ts.tv_sec, static_cast<uint32_t>(ts.tv_nsec), 0);
  std::string details;
  if (!change.sha256.empty()) details += "SHA-256 " + change.sha256;
  if (!change.mode.empty()) details += (details.empty() ? "mode " : ", mode ") + change.mode;
  std::string text =
      fmt::format("Change to the device: {} {}{}{}: {}", change.action,
                  console::Escape(change.path), details.empty() ? "" : " (" + details + ")",
                  change.note.empty() ? "" : " - " + change.note, change.outcome);
  if (said == Said::kInfo) {
    log::Info(text);
  } else {
    log::Debug(text);
  }
  changes.push_back(std::move(change));
}

Result<bool> ADB::FileExists(const std::string& device_path) {
  auto out = Shell({"[", "-f", shellQuote(device_path), "] || echo 1"}, kFixedAnswerLimit);
  if (!out) return std::unexpected(out.status.error());
  return out.text != "1";
}

}  // namespace kestrel::adb
