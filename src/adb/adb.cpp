#include "adb/adb.h"

#include <cstdlib>
#include <memory>

#include "assets/assets.h"
#include "log/logger.h"
#include "platform/executable.h"
#include "platform/lock.h"
#include "platform/process.h"
#include "platform/terminal.h"
#include "util/strings.h"

namespace kestrel::adb {

bool stringInSlice(std::string_view value, const std::vector<std::string>& list,
                   bool case_sensitive) {
  std::string wanted = case_sensitive ? std::string(value) : ToLower(value);
  for (const auto& item : list) {
    if ((case_sensitive ? item : ToLower(item)) == wanted) return true;
  }
  return false;
}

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

std::vector<std::string> ADB::CommandLine(const std::vector<std::string>& args,
                                          bool with_serial) const {
  return adb::CommandLine(ExePath, with_serial ? Serial : std::string_view(), args);
}

Status ADB::findExe() {
  if (assets::getAssets().empty()) {
    log::Debug("This build carries no adb executable; relying on the adb found on PATH");
  }
  if (auto s = assets::DeployAssets(); !s) return s;
  std::string found = platform::LookPath("adb");
  if (!found.empty()) {
    ExePath = found;
    return {};
  }
  std::string dir = GetExecutableDirectory();
  ExePath = dir.empty() ? "adb" : dir + "/adb";
  return {};
}

Result<ADB> ADB::New(CommandRunner& runner) {
  ADB handle;
  handle.runner = &runner;
  if (auto s = handle.findExe(); !s) {
    return Wrapf(s.error(), "failed to find a usable adb executable: {}", s.error());
  }
  log::Debugf("ADB found at path: {}", handle.ExePath);
  handle.joinServer();
  if (auto devices = handle.Devices(); !devices) return std::unexpected(devices.error());
  return handle;
}

namespace {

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

void ADB::joinServer() {
  auto path = ServerLockPath();
  Result<platform::SharedLock> lock =
      path ? platform::SharedLock::Open(*path) : std::unexpected(path.error());
  if (!lock) {
    // Without the lock there is no telling whether another run uses the
    // server, so it is left running.
    log::Debugf("Cannot coordinate with other runs on the adb server ({}); leaving it running",
                lock.error());
    return;
  }
  auto alone = lock->TryAlone();
  if (alone && *alone) {
    log::Debug("Killing existing ADB server if running");
    (void)KillServer();
  } else {
    log::Debug("Another kestrel run uses the adb server; leaving it running");
  }
  if (auto s = lock->Share(); !s) {
    log::Debugf("Cannot hold the adb server lock ({})", s.error());
    return;
  }
  server_lock_ = std::make_shared<platform::SharedLock>(std::move(*lock));
}

void ADB::KillServerIfAlone() {
  if (!server_lock_) {
    log::Debug("Leaving the adb server running: other runs may use it");
    assets::KeepDeployed();
    return;
  }
  auto alone = server_lock_->TryAlone();
  if (alone && *alone) {
    (void)KillServer();
    // The deployed adb goes while no other run can start on it; afterwards
    // there is nothing left for the acquisition's own clean-up to remove.
    (void)assets::CleanAssets();
    assets::KeepDeployed();
  } else {
    log::Debug("Leaving the adb server running: another kestrel run uses it");
    // The other run executes the adb that this one deployed.
    assets::KeepDeployed();
  }
  // Released now, not at exit: the run may wait at its final prompt.
  server_lock_->Unlock();
  server_lock_.reset();
}

Result<std::string> ADB::KillServer() {
  log::Debug("Killing adb server");
  auto r = runner->Capture(CommandLine({"kill-server"}, false));
  if (!r.status) {
    log::Debug("kill-server failed");
    return std::unexpected(r.status.error());
  }
  log::Debug("kill-server ok");
  return std::string(TrimSpace(r.output));
}

Result<std::vector<std::string>> ADB::Devices() {
  auto r = runner->Capture(CommandLine({"devices"}, false));
  if (!r.status) {
    return Wrapf(r.status.error(), "failed to use the adb executable: {}", r.status.error());
  }
  std::vector<std::string> serials;
  auto lines = Split(r.output, '\n');
  for (size_t i = 1; i < lines.size(); ++i) {
    auto parts = Split(lines[i], '\t');
    if (parts.size() != 2) continue;
    serials.emplace_back(TrimSpace(parts[0]));
    log::Debug("Found new device: ", parts[0]);
  }
  return serials;
}

Result<std::string> ADB::SetSerial(std::string_view requested) {
  auto devices = Devices();
  if (!devices) return std::unexpected(devices.error());
  std::string wanted(TrimSpace(requested));
  if (devices->empty()) return Fail("no devices detected over ADB");
  if (!wanted.empty()) {
    // adb matches serials exactly, so the device is addressed as the list
    // spells it; a request that matches only in other letter case must name
    // one device.
    std::vector<std::string> matches;
    for (const auto& device : *devices) {
      if (device == wanted) {
        matches = {device};
        break;
      }
      if (stringInSlice(wanted, {device}, false)) matches.push_back(device);
    }
    if (matches.empty()) return Failf("serial {} not found in the device list", wanted);
    if (matches.size() > 1) {
      return Failf("serial {} matches several devices in the device list, please give it exactly",
                   wanted);
    }
    Serial = matches.front();
  } else {
    if (devices->size() > 1) {
      return Fail("multiple devices connected, please stop Kestrel and provide a serial number");
    }
    Serial.clear();
  }
  return Serial;
}

ADB::Output ADB::Exec(const std::vector<std::string>& args) {
  auto r = runner->Capture(CommandLine(args));
  return {std::move(r.output), std::move(r.status)};
}

ADB::Output ADB::Shell(const std::vector<std::string>& words) {
  std::vector<std::string> args{"shell"};
  args.insert(args.end(), words.begin(), words.end());
  auto r = runner->Capture(CommandLine(args));
  return {std::string(TrimSpace(r.output)), std::move(r.status)};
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

ADB::Output ADB::Pull(const std::string& device_path, const std::string& local_path) {
  auto r = runner->Capture(CommandLine({"pull", device_path, local_path}));
  return {std::move(r.output), std::move(r.status)};
}

ADB::Output ADB::Push(const std::string& local_path, const std::string& device_path) {
  auto r = runner->Capture(CommandLine({"push", local_path, device_path}));
  return {std::move(r.output), std::move(r.status)};
}

Status ADB::Backup(const std::string& arg, const std::string& cwd) {
  StringWriter output;
  auto s = runner->Run(CommandLine({"backup", "-nocompress", arg}), &output,
                       platform::Stderr::kJoin, cwd);
  if (!s) return Wrapf(s.error(), "{}: {}", s.error(), output.str());
  return {};
}

Status ADB::Bugreport(const std::string& cwd) {
  return runner->Run(CommandLine({"bugreport", "bugreport.zip"}), nullptr,
                     platform::Stderr::kDiscard, cwd);
}

Status ADB::IL() {
  auto out = Shell({"am", "start", "-n",
                    "com.google.android.gms/.intrusiondetection.ui.retrieval."
                    "IntrusionDetectionRetrievalActivity"});
  if (!out) return Failf("failed to start IL activity: {}: {}", out.status.error(), out.text);
  return {};
}

Result<bool> ADB::FileExists(const std::string& device_path) {
  auto out = Shell({"[", "-f", shellQuote(device_path), "] || echo 1"});
  if (!out) return std::unexpected(out.status.error());
  return out.text != "1";
}

}  // namespace kestrel::adb
