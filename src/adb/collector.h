// The collector: a small program of our own, pushed into the device's
// temporary folder when an acquisition starts, that lists files and
// processes with more metadata than the device's tools give, as JSON. The
// handle below installs it, runs it and removes it; its output is read as it
// arrives and decoded field by field (the device is not trusted: see
// record_parser.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adb/adb.h"
#include "adb/listing.h"
#include "json/json.h"

namespace kestrel::adb {

// One process as the collector reports it. Fields in the order of their JSON
// keys; an absent list is written as null.
struct ProcessInfo {
  uint32_t Pid = 0;
  uint32_t Uid = 0;
  uint32_t Ppid = 0;
  uint32_t Pgroup = 0;
  uint32_t Psid = 0;
  std::string Filename;
  uint32_t Priority = 0;
  std::string State;
  uint32_t UserTime = 0;
  uint32_t KernelTime = 0;
  std::string Path;
  std::string Context;
  std::string PreviousContext;
  std::optional<std::vector<std::string>> CommandLine;
  std::optional<std::vector<std::string>> Environment;
  std::string WorkingDirectory;

  void WriteJson(json::Writer& w) const;
};

// The collector's process list: a JSON array of records, or null for none
// (`present` false). The error names what did not decode.
struct ProcessList {
  std::vector<ProcessInfo> list;
  bool present = false;
};
// On failure `partial`, when given, receives the records that were whole
// before the text stopped decoding.
Result<ProcessList> ParseProcessList(std::string_view text, ProcessList* partial = nullptr);

// The most process-list text the client holds (a phone lists a few MiB).
inline constexpr size_t kMaxProcessListBytes = 64u << 20;

struct Collector {
  // Path of the program on the device (the temporary folder + "collector").
  std::string ExePath;
  // True once this run installed the program (it stays true after the
  // removal at the end: acquisition.json says what happened; run.json's
  // device changes say when it went).
  bool Installed = false;
  ADB* Adb = nullptr;
  // The device's CPU ABI the program was chosen for.
  std::string Architecture;

  // The mode the program is pushed with.
  static constexpr unsigned kMode = 0755;
  // The build pushed ("collector_arm64", ...) and the SHA-256 of its bytes,
  // once Install ran that far.
  std::string build_name;
  std::string sha256;

  // Removes an old copy, then pushes the build for Architecture and makes it
  // executable. The workstation's temporary copy is gone on every way out.
  Status Install();
  // Files below `folder` (with FindHash, also their digests and MIME type),
  // reinstalling the program first when it has vanished.
  Result<std::vector<FileInfo>> Find(const std::string& folder);
  Result<std::vector<FileInfo>> FindHash(const std::string& folder);
  // The same streamed: each record goes to `each` as its line arrives; lines
  // that are not records are skipped. The error (the collector's failure, a
  // cut, or the refusal of `each`) comes at the end.
  // With `listed` (start folders listed whole before), what their listings
  // gave is left out on the device.
  enum class Hash { kNo, kYes };
  Status FindEach(const std::string& folder, const FileFn& each, Hash hash = Hash::kNo,
                  const std::vector<std::string>& listed = {});
  // Files below each of `folders`, in order, in one device command: the
  // program runs once per folder in a loop of the device's shell, and a line
  // holding a token new for the call and the program's exit status closes
  // each folder's records. Each run is told the folders listed whole before
  // it and leaves out what they gave: no path comes twice, and nothing need
  // be remembered here to drop repeats (on a tree that stays as it is, the
  // records are those of the plain listings with the repeats dropped). `each` gets the index of the
  // folder and the record as its line arrives. Returns one status per folder: its exit status, or
  // for every folder not closed, the command's failure (a cut, the refusal of `each`). A folder
  // whose program was found missing is listed again with FindEach, which installs it again; so is
  // every folder when the shell did not run the loop.
  using IndexedFileFn = std::function<Status(size_t folder, FileInfo&&)>;
  std::vector<Status> FindEachOf(const std::vector<std::string>& folders,
                                 const IndexedFileFn& each);
  // Every process, in the collector's order. On failure `raw` receives the
  // bytes that arrived and `partial` the records whole among them. A list
  // beyond kMaxProcessListBytes is not parsed: with `overflow` given, it goes
  // there whole as it arrives (`raw` stays empty); without, the command is
  // stopped at the limit.
  Result<ProcessList> Processes(std::string* raw = nullptr, ProcessList* partial = nullptr,
                                Writer* overflow = nullptr);
  // Removes the program from the device.
  Status Clean();

  // Why the program cannot be used on this device, once a run of it showed
  // that (see CannotRun); empty while it can. The modules then use the
  // device's own tools instead.
  std::string unusable;
  bool Usable() const { return unusable.empty(); }
  // True for the failure of a program that never ran: the device refused to
  // execute it (exit status 126, a folder mounted without execution) or it
  // died of SIGILL at once (132, a CPU that lacks an instruction it uses).
  static bool CannotRun(const Error& e);
  // Records why the program cannot run, from such a failure.
  void MarkUnusable(const Error& e);

  // The record as written inside acquisition.json.
  void WriteJson(json::Writer& w) const {
    w.BeginObject().Field("ExePath", ExePath).Field("Installed", Installed).Key("Adb");
    w.BeginObject()
        .Field("ExePath", Adb ? Adb->ExePath : std::string())
        .Field("Serial", Adb ? Adb->Serial : std::string())
        .EndObject();
    w.Field("Architecture", Architecture).EndObject();
  }

 private:
  // After an invocation failed as a missing program does: installs the
  // program again when it is gone (true), or finds it there (false).
  Result<bool> reinstallIfGone();
};

// A handle for the program in `tmp_dir` on the device, installed for `abi`.
Result<std::shared_ptr<Collector>> GetCollector(ADB& adb, const std::string& tmp_dir,
                                                const std::string& abi);

}  // namespace kestrel::adb
