// The bridge to the phone: the adb executable on the workstation and the
// selected device. Requests go through the runner: short device shell
// commands share one long-lived `adb shell` session, every other request
// (transfers, server commands) runs adb as a child of its own. Device paths
// placed on a device shell command line always pass through shellQuote, so
// the device's shell sees each as one literal word.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adb/listing.h"
#include "adb/runner.h"
#include "assets/assets.h"
#include "platform/lock.h"
#include "util/error.h"

namespace kestrel::adb {

// The most output that Shell holds unless its caller gives another limit:
// far above what the parsed commands print on a real phone (package lists
// and paths of a few hundred KB, single values, small folders), and small
// enough that no phone can exhaust the workstation's memory through them.
inline constexpr size_t kShellLimit = size_t{16} << 20;

// The most that a fixed-purpose command may print: a mode word, one
// setting, a probe's answer, a test's answer, a property. Real answers are
// a few bytes; a phone that sends more is stopped there.
inline constexpr size_t kFixedAnswerLimit = size_t{64} << 10;
// The shell's environment: a few KiB on real phones.
inline constexpr size_t kEnvironmentLimit = size_t{1} << 20;

// One change that the run made to the phone: a file written, its mode
// changed, or a file removed. Every such change is on record (run.json).
struct DeviceChange {
  std::string action;   // "push", "chmod +x", "remove", "write", "write and remove"
  std::string path;     // on the device
  std::string sha256;   // of what was written, when known
  std::string mode;     // octal, when the change sets one
  std::string time;     // RFC 3339, UTC (set by NoteChange)
  std::string outcome;  // "ok", or the failure
  std::string note;     // what the file is and why
};

class ADB {
 public:
  // Path of the adb executable, absolute or as found on the search path.
  std::string ExePath;
  // Serial of the selected device; empty means no "-s" on command lines.
  std::string Serial;
  // Runs the command lines; the process-wide real runner unless a test
  // gives another.
  CommandRunner* runner = &DefaultRunner();

  // What the copies of folders learnt of the device's tools during the run,
  // so that a missing tool costs one failed command per run, not one per
  // folder.
  struct Tools {
    bool no_tar = false;              // the device's shell cannot find or run tar
    bool tar_cannot_walk = false;     // its tar sent nothing for a whole folder
    std::optional<bool> find_printf;  // its find prints -printf records (unknown: not tried)
  };
  Tools tools;

  // The changes made to the phone during the run, in order.
  std::vector<DeviceChange> changes;
  // Records `change` (its time is now) and logs it: at INFO with
  // Said::kInfo (changes the examiner must see on the console), otherwise
  // at DEBUG.
  enum class Said { kInfo, kDebug };
  void NoteChange(DeviceChange change, Said said = Said::kInfo);

  // Finds adb (deploying the carried copy beside the executable first),
  // restarts its server and proves the executable works.
  static Result<ADB> New(CommandRunner& runner);

  // How long the first adb command of a run keeps trying while it meets an
  // adb server that another client is starting at the same moment (20
  // seconds unless set otherwise).
  static void SetServerStartWait(std::chrono::milliseconds wait);

  Result<std::string> KillServer();
  // Stops the adb server at the end of a run and removes the adb that this
  // run deployed, unless another run of this program still uses them (see
  // joinServer); then lets go of the server.
  void KillServerIfAlone();
  // One line of `adb devices`: the serial and its state word ("device",
  // "unauthorized", "offline", ...).
  struct Device {
    std::string serial;
    std::string state;
  };
  // The devices that `adb devices` lists, in its order, in any state.
  Result<std::vector<Device>> DeviceList();
  // The serials of DeviceList.
  Result<std::vector<std::string>> Devices();
  // Checks the requested serial against the device list (or picks the only
  // device when it is empty); returns the serial in force. A failure names
  // the attached devices with their states.
  Result<std::string> SetSerial(std::string_view requested);
  // The device of the last successful SetSerial, as the device list gave it
  // (also when no serial is in force).
  const Device& Selected() const { return selected_; }

  // Each returns the output together with the error; the output collected so
  // far is kept when the command fails.
  struct Output {
    std::string text;
    Status status;
    // Shell only: the output went beyond the caller's limit (see Shell).
    bool over_limit = false;
    explicit operator bool() const { return status.has_value(); }
  };
  Output Exec(const std::vector<std::string>& args);
  // Runs the words through the device's shell and returns the output
  // trimmed, for output that is parsed. At most `limit` bytes are held: a
  // device command that sends more is stopped there, `over_limit` is set,
  // the text is empty (a prefix must never pass for the whole) and the error
  // says "output of `WORDS` exceeds 16 MiB; not parsed" (IsIncomplete is
  // true of it: the command did not run to its end). Output that is kept as
  // evidence goes through ShellTo instead, whatever its size.
  Output Shell(const std::vector<std::string>& words, size_t limit = kShellLimit);
  // Shell with the output streamed into `out` as it arrives, untrimmed and
  // never held whole; the same completeness check applies.
  Status ShellTo(const std::vector<std::string>& words, Writer* out);
  Output GetState();
  Output Push(const std::string& local_path, const std::string& device_path);
  Status IL();
  Result<bool> FileExists(const std::string& device_path);

  // Listings below `folder` through the device's own find (listing.cpp).
  // ListFiles: every path (ListBy::kFind; fails only when cut) or `ls` of
  // it; `use_find` true is ListBy::kFind.
  Result<std::vector<std::string>> ListFiles(const std::string& folder, ListBy by);
  Result<std::vector<std::string>> ListFiles(const std::string& folder, bool use_find) {
    return ListFiles(folder, use_find ? ListBy::kFind : ListBy::kLs);
  }
  // Regular files as records holding only the path, or with time, mode,
  // size, owner and group. No records when find fails.
  Result<std::vector<FileInfo>> FindLimitedCommand(const std::string& folder);
  Result<std::vector<FileInfo>> FindFullCommand(const std::string& folder);
  // The same two listings streamed: each record goes to `each` as its line
  // arrives, and the error (find's exit status, a cut, or the refusal of
  // `each`) comes at the end.
  Status FindLimitedEach(const std::string& folder, const FileFn& each);
  Status FindFullEach(const std::string& folder, const FileFn& each);

  // The argument vector for a command to the device: executable, serial
  // prefix, arguments.
  std::vector<std::string> CommandLine(const std::vector<std::string>& args) const;
  // The same for a command to the adb server itself, which names no device.
  std::vector<std::string> ServerCommandLine(const std::vector<std::string>& args) const;

 private:
  Status findExe();
  // Joins the runs that share the adb server of this port (a shared lock
  // held until KillServerIfAlone); restarts the server only when no other
  // run holds it, so one run never cuts another's transfers. The restarting
  // run starts the new server before it lets the others in, so their first
  // commands find it running. Fails when the server cannot be started.
  Status joinServer();
  // `adb start-server`, tried again for a bounded time while it collides
  // with a server that another client is starting on the same port.
  Status startServer();

  std::shared_ptr<platform::SharedLock> server_lock_;
  // The asset files (the carried adb) that findExe wrote beside the
  // executable; KillServerIfAlone removes them or leaves them to another run.
  assets::Deployment deployed_;
  Device selected_;
};

// The error of a device command whose output went beyond `limit` bytes and
// was not parsed: "output of `COMMAND` exceeds 16 MiB; not parsed" (the
// command shown escaped and shortened). IsIncomplete is true of it.
Error OverLimitError(std::string_view command, uint64_t limit);

// Passes at most `limit` bytes of a device command's output on to `out`,
// then refuses, so the runner stops the command there. Error() then says
// so; IsIncomplete is true of it (the command did not run to its end), and
// what was passed on is kept by the caller like the bytes of a cut.
class BoundedWriter : public Writer {
 public:
  BoundedWriter(Writer* out, uint64_t limit) : out_(out), limit_(limit) {}
  Status Write(std::string_view data) override;
  bool over() const { return over_; }
  uint64_t passed() const { return passed_; }
  // "output of `COMMAND` exceeds 64 KiB; stopped there, the first 64 KiB kept"
  Error OverError(std::string_view command) const;

 private:
  Writer* out_;
  uint64_t limit_;
  uint64_t passed_ = 0;
  bool over_ = false;
};

// A size as people read it: "16 MiB", "64 KiB", or "1000 bytes" when it is
// not a whole number of either.
std::string ShownSize(uint64_t bytes);

// A serial as the examiner should read it: as it is, or quoted with escapes
// when it holds anything but printable characters (a phone chooses its own).
std::string ShownSerial(std::string_view serial);

// `value` as one literal word of the device's shell.
std::string shellQuote(std::string_view value);

// The most bytes of words (each with its separating blank) that one batched
// device command carries. An `exec-out` command reaches the adb server as a
// request whose length is four hex digits (65,535 bytes at most), and the
// device's shell takes it as one argument (128 KiB at most on Linux); this
// leaves room for the command's own words around the batch.
inline constexpr size_t kMaxBatchWords = size_t{48} << 10;

// Splits `words` (already quoted) into runs, in order, whose words with their
// blanks stay within kMaxBatchWords; a longer single word is a run of its own.
// Each run is a list of indexes into `words`.
std::vector<std::vector<size_t>> Batches(const std::vector<std::string>& words);

}  // namespace kestrel::adb
