// An in-memory phone for module tests: a command runner that records every
// argument vector and answers each device command from a table, without
// starting a process. Answers can deliver output and an exit status, or cut
// the output short the way a dropped link does (the runner's own
// completeness error).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "acquisition/store.h"
#include "adb/adb.h"
#include "adb/runner.h"
#include "archive/entry_name.h"

namespace kestrel::testing {

class FakeDevice : public adb::CommandRunner {
 public:
  struct Answer {
    std::string output;
    int status = 0;    // the device command's exit status
    bool cut = false;  // the link drops after `output`
  };
  static Answer Ok(std::string output) { return {std::move(output), 0, false}; }
  static Answer Status(int status, std::string output = "") {
    return {std::move(output), status, false};
  }
  static Answer Cut(std::string output) { return {std::move(output), 0, true}; }

  // Answers the command whose words after the serial prefix, joined with
  // blanks, equal `key` (for example "shell getprop").
  FakeDevice& On(const std::string& key, Answer answer) {
    answers_[key] = std::move(answer);
    return *this;
  }
  // An answer for the next command of that key only, before the one that
  // On gave (queued in order): a device whose state changes between calls.
  FakeDevice& Once(const std::string& key, Answer answer) {
    once_[key].push_back(std::move(answer));
    return *this;
  }
  // What every other command gets: by default exit status 127, so a command
  // that a test did not expect fails visibly.
  FakeDevice& Otherwise(Answer answer) {
    otherwise_ = std::move(answer);
    return *this;
  }

  kestrel::Status Run(const std::vector<std::string>& argv, Writer* out, platform::Stderr,
                      const std::string& cwd) override {
    calls.push_back(argv);
    cwds.push_back(cwd);
    size_t at = argv.size() > 2 && argv[1] == "-s" ? 3 : 1;
    std::string key;
    for (size_t i = at; i < argv.size(); ++i) key += (i > at ? " " : "") + argv[i];
    keys.push_back(key);
    if (on_run) on_run(argv);
    Answer queued;
    const Answer* found = &otherwise_;
    if (auto q = once_.find(key); q != once_.end() && !q->second.empty()) {
      queued = std::move(q->second.front());
      q->second.erase(q->second.begin());
      found = &queued;
    } else if (auto it = answers_.find(key); it != answers_.end()) {
      found = &it->second;
    }
    const Answer& a = *found;
    if (out != nullptr && !a.output.empty()) {
      if (auto s = out->Write(a.output); !s) return s;
    }
    if (a.cut) return std::unexpected(adb::IncompleteError(a.output.size()));
    if (a.status != 0) return Failf("exit status {}", a.status);
    return {};
  }

  // An ADB handle whose commands all go to this device.
  adb::ADB Handle(const std::string& serial = "") {
    adb::ADB a;
    a.ExePath = "adb";
    a.Serial = serial;
    a.runner = this;
    return a;
  }

  std::vector<std::vector<std::string>> calls;  // whole argument vectors
  std::vector<std::string> keys;                // the same, as looked up
  std::vector<std::string> cwds;                // the folder each ran in ("" = current)
  // Called with every argument vector before it is answered (to look at a
  // file the command names while it exists, for example).
  std::function<void(const std::vector<std::string>&)> on_run;

 private:
  std::map<std::string, Answer> answers_;
  std::map<std::string, std::vector<Answer>> once_;
  Answer otherwise_{"", 127, false};
};

// An archive-like store in memory: outputs by name with what was written to
// them, folders made, and the entry-name check of the real archive.
class MemoryStore : public acquisition::Store {
 public:
  bool Streaming() const override { return true; }
  Result<std::unique_ptr<acquisition::Output>> Create(const std::string& name) override {
    if (auto s = archive::validateZipEntryName(name); !s) {
      return Wrap(s.error(), "failed to create file in zip");
    }
    outputs[name].clear();
    order.push_back(name);
    class Out : public acquisition::Output {
     public:
      explicit Out(std::string* text) : text_(text) {}
      kestrel::Status Write(std::string_view data) override {
        text_->append(data);
        return {};
      }
      kestrel::Status Close() override { return {}; }

     private:
      std::string* text_;
    };
    return std::make_unique<Out>(&outputs[name]);
  }
  kestrel::Status MakeFolder(const std::string& name) override {
    return archive::validateZipEntryName(name);
  }
  Result<std::string> LocalPath(const std::string&) override {
    return Fail("no files on the workstation");
  }
  kestrel::Status WriteHashList() override { return {}; }

  std::map<std::string, std::string> outputs;
  std::vector<std::string> order;  // names in the order created
};

}  // namespace kestrel::testing
