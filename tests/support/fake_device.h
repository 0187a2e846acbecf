// An in-memory phone for module tests: a command runner that records every
// argument vector and answers each device command from a table, without
// starting a process. Answers can deliver output and an exit status, or cut
// the output short the way a dropped link does (the runner's own
// completeness error).
//
// Files put on it with File (and Link, Fifo, Unreadable) are acted out as a
// phone would: `pull` writes the local file, `exec-out cat` streams the
// bytes, and, on a phone given a tar, `exec-out { tar ... }` streams a tar
// archive of them, with tar's complaints in the file its command line names
// (read back by `shell cat`), and `shell rm` removes one. The questions of
// which paths exist and of why a file could not be read are answered from
// the same files. A table answer for the same command
// wins; a command about a path the phone does not know falls to the table.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "acquisition/store.h"
#include "adb/adb.h"
#include "adb/runner.h"
#include "archive/entry_name.h"
#include "support/scratch.h"
#include "support/tar_builder.h"
#include "util/strings.h"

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

  // A file of the phone.
  struct DeviceFile {
    std::string content;
    int64_t mtime = 1600000000;
    char type = '0';       // as a tar header says: '0' regular, '2' link, '6' FIFO
    std::string target;    // of a link
    bool readable = true;  // false: the shell user may not read it
    // The link drops after this many bytes of the content, whichever
    // command carries it.
    std::optional<size_t> cut_after;
  };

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

  // A regular file at absolute `path`.
  FakeDevice& File(const std::string& path, std::string content, int64_t mtime = 1600000000) {
    DeviceFile& f = files[path] = DeviceFile();
    f.content = std::move(content);
    f.mtime = mtime;
    return *this;
  }
  // A file the shell user may not read.
  FakeDevice& Unreadable(const std::string& path) {
    files[path] = DeviceFile();
    files[path].readable = false;
    return *this;
  }
  // A symbolic link to `target` (relative to the link's folder, or absolute).
  FakeDevice& Link(const std::string& path, const std::string& target) {
    DeviceFile& f = files[path] = DeviceFile();
    f.type = '2';
    f.target = target;
    return *this;
  }
  FakeDevice& Fifo(const std::string& path) {
    files[path] = DeviceFile();
    files[path].type = '6';
    return *this;
  }
  // The link drops after `bytes` of the content of file `path` were sent.
  FakeDevice& CutAfter(const std::string& path, size_t bytes) {
    files[path].cut_after = bytes;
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
    if (dead_) return Fail("exit status 1: adb: error: device offline");
    Answer queued;
    const Answer* found = &otherwise_;
    if (auto q = once_.find(key); q != once_.end() && !q->second.empty()) {
      queued = std::move(q->second.front());
      q->second.erase(q->second.begin());
      found = &queued;
    } else if (auto it = answers_.find(key); it != answers_.end()) {
      found = &it->second;
    } else if (auto acted = ActOut({argv.begin() + at, argv.end()})) {
      queued = std::move(*acted);
      found = &queued;
    }
    const Answer& a = *found;
    if (out != nullptr && !a.output.empty()) {
      if (auto s = out->Write(a.output); !s) return s;
    }
    if (a.cut) {
      dead_ = dies_on_cut;
      return std::unexpected(adb::IncompleteError(a.output.size()));
    }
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

  // The words of one device shell command line: single-quoted words as
  // shellQuote makes them, and bare words.
  static std::vector<std::string> ShellWords(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false, quoted = false, escaped = false;
    for (char c : line) {
      if (escaped) {
        word += c;
        escaped = false;
      } else if (quoted) {
        if (c == '\'') {
          quoted = false;
        } else {
          word += c;
        }
      } else if (c == '\'') {
        quoted = in_word = true;
      } else if (c == '\\') {
        escaped = in_word = true;
      } else if (c == ' ') {
        if (in_word) words.push_back(std::move(word));
        word.clear();
        in_word = false;
      } else {
        word += c;
        in_word = true;
      }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
  }

  std::vector<std::vector<std::string>> calls;  // whole argument vectors
  std::vector<std::string> keys;                // the same, as looked up
  std::vector<std::string> cwds;                // the folder each ran in ("" = current)
  // False: the phone's shell does not run the collector's listing loop.
  bool loops = true;
  // The files that the phone's commands wrote and left, by path.
  const std::map<std::string, std::string>& written() const { return temp_; }
  // Called with every argument vector before it is answered (to look at a
  // file the command names while it exists, for example).
  std::function<void(const std::vector<std::string>&)> on_run;
  // The phone's files, by absolute path.
  std::map<std::string, DeviceFile> files;
  // The phone's shell has a tar that streams the files it knows; without
  // one, a tar command gets the table's answer.
  bool tar = false;
  // Its tar walks the folders it is given (false: it sends nothing for a
  // command without --no-recursion and fails).
  bool tar_walks = true;
  // The phone is gone after the first cut: every later command fails at
  // once, as adb does for a device that is offline.
  bool dies_on_cut = false;

 private:
  bool dead_ = false;
  // The content `path` reads as (a link read through), or none when the
  // phone does not know it as something readable.
  const DeviceFile* Readable(const std::string& path) const {
    auto it = files.find(path);
    for (int depth = 0; it != files.end() && it->second.type == '2' && depth < 8; ++depth) {
      std::string target = it->second.target;
      if (!target.starts_with('/')) target = path.substr(0, path.rfind('/') + 1) + target;
      it = files.find(target);
    }
    if (it == files.end() || it->second.type != '0' || !it->second.readable) return nullptr;
    return &it->second;
  }
  bool IsFolder(const std::string& path) const {
    std::string below = path.ends_with('/') ? path : path + "/";
    auto it = files.lower_bound(below);
    return it != files.end() && it->first.starts_with(below);
  }
  // What arrives of `f` before its cut (all of it without one).
  static Answer Sent(const DeviceFile& f) {
    if (f.cut_after && *f.cut_after < f.content.size()) {
      return Cut(f.content.substr(0, *f.cut_after));
    }
    return Ok(f.content);
  }

  std::optional<Answer> ActOut(const std::vector<std::string>& words) {
    if (words.size() == 3 && words[0] == "pull") return Pull(words[1], words[2]);
    if (words.size() == 3 && words[0] == "exec-out" && words[1] == "cat") {
      if (const DeviceFile* f = Readable(words[2])) return Sent(*f);
      if (files.contains(words[2])) return Status(1);
      return std::nullopt;
    }
    if (words.size() == 2 && words[0] == "exec-out" && words[1].starts_with("{ tar ") && tar) {
      return Tar(words[1]);
    }
    if (words.size() == 2 && words[0] == "shell") return Shell(words[1]);
    if (words.size() > 5 && words[0] == "shell" && words[2] == "find" && words[3] == "--listed") {
      std::string line = words[1];
      for (size_t i = 2; i < words.size(); ++i) line += " " + words[i];
      return ListedFind(line);
    }
    if (words.size() == 3 && words[0] == "shell" && words[1] == "rm") {
      std::vector<std::string> path = ShellWords(words[2]);
      if (path.size() == 1 && files.erase(path[0]) > 0) return Ok("");
    }
    return std::nullopt;
  }

  std::optional<Answer> Pull(const std::string& from, const std::string& to) {
    const DeviceFile* f = Readable(from);
    if (f == nullptr) {
      if (!files.contains(from)) return std::nullopt;
      return Status(1, "adb: error: failed to copy '" + from + "' to '" + to +
                           "': remote open failed: Permission denied\n");
    }
    Answer sent = Sent(*f);
    WriteFile(to, sent.output);
    if (sent.cut) return Status(1, "adb: error: failed to read copy response: EOF\n");
    return Ok(from + ": 1 file pulled.\n");
  }

  // `{ tar -c -f - --no-recursion -- 'P'... 2>'E' && rm -f 'E'; }`: every
  // file it knows as a member, what it cannot read named in E, which is
  // removed when tar succeeded. Without --no-recursion a folder (a path
  // with files below it) is walked: its own member, then every file below
  // it in path order; unless `tar_walks` is false, when nothing is sent.
  Answer Tar(const std::string& line) {
    std::vector<std::string> words = ShellWords(line);
    const bool walk = std::find(words.begin(), words.end(), "--no-recursion") == words.end();
    if (walk && !tar_walks) return Status(1);
    std::string errors = "tar: removing leading '/' from member names\n";
    std::string stream;
    std::string errors_at;
    bool failed = false, dashes = false;
    for (const auto& w : words) {
      if (w.starts_with("2>")) {
        errors_at = w.substr(2);
        if (errors_at.ends_with(';')) errors_at.pop_back();
        break;
      }
      if (!dashes) {
        dashes = w == "--";
        continue;
      }
      std::vector<std::string> paths = {w};
      if (walk && !files.contains(w) && IsFolder(w)) {
        const std::string below = w.ends_with('/') ? w : w + "/";
        tar::HeaderSpec folder;
        folder.name = below.substr(below.find_first_not_of('/'));
        folder.type = '5';
        stream += tar::Header(folder);
        paths.clear();
        for (auto it = files.lower_bound(below); it != files.end() && it->first.starts_with(below);
             ++it) {
          paths.push_back(it->first);
        }
      }
      for (const auto& path : paths) {
        std::string member = path.substr(path.find_first_not_of('/'));
        auto it = files.find(path);
        if (it == files.end()) {
          errors += "tar: " + path + ": No such file or directory\n";
          failed = true;
        } else if (!it->second.readable) {
          errors += "tar: can't open '" + path + "': Permission denied\n";
          failed = true;
        } else if (it->second.type != '0') {
          tar::HeaderSpec h;
          h.name = member;
          h.type = it->second.type;
          h.link = it->second.target;
          stream += tar::Header(h);
        } else {
          Answer sent = Sent(it->second);
          if (sent.cut) {
            std::string whole = tar::Member(member, it->second.content, it->second.mtime);
            temp_[errors_at] = errors;
            return Cut(stream +
                       whole.substr(0, whole.size() - tar::Padded(it->second.content).size() +
                                           sent.output.size()));
          }
          stream += tar::Member(member, it->second.content, it->second.mtime);
        }
      }
    }
    if (failed) errors += "tar: had errors\n";
    if (!failed && line.find("&& rm -f " + adb::shellQuote(errors_at)) != std::string::npos) {
      temp_.erase(errors_at);
    } else {
      temp_[errors_at] = errors;
    }
    return Status(failed ? 1 : 0, stream + tar::End());
  }

  // What the device answers to `key` as a command of its own: a queued
  // answer, the answer given with On, or the answer to everything else.
  Answer Answered(const std::string& key) {
    if (auto q = once_.find(key); q != once_.end() && !q->second.empty()) {
      Answer a = std::move(q->second.front());
      q->second.erase(q->second.begin());
      return a;
    }
    if (auto it = answers_.find(key); it != answers_.end()) return it->second;
    return otherwise_;
  }

  // The collector's listing loop, `set --; for d in 'F'...; do 'EXE' find
  // --listed -- "$d" "$@"; s=$?; echo; echo "TOKEN $s"; if [ "$s" = 0 ]; then
  // set -- "$@" "$d"; fi; done`: each folder answered as the command `shell
  // 'EXE' find 'F'` would be, less the records whose paths a folder that
  // ended with status 0 gave before (as the program leaves them out), then
  // its closing line; a cut ends it.
  std::optional<Answer> ListingLoop(const std::string& line) {
    if (!loops) return std::nullopt;
    const std::string head = "set --; for d in ",
                      body = " find --listed -- \"$d\" \"$@\"; s=$?; echo; echo \"",
                      tail = " $s\"; if [ \"$s\" = 0 ]; then set -- \"$@\" \"$d\"; fi; done";
    const size_t do_at = line.find("; do "), body_at = line.find(body);
    if (!line.starts_with(head) || do_at == std::string::npos || body_at == std::string::npos ||
        !line.ends_with(tail)) {
      return std::nullopt;
    }
    const std::string exe = line.substr(do_at + 5, body_at - do_at - 5);
    const size_t token_at = body_at + body.size();
    const std::string token = line.substr(token_at, line.size() - tail.size() - token_at);
    std::string sent;
    std::set<std::string> listed;
    for (const auto& folder : ShellWords(line.substr(head.size(), do_at - head.size()))) {
      Answer a = Answered("shell " + exe + " find " + adb::shellQuote(folder));
      std::string kept;
      std::vector<std::string> paths;
      for (size_t at = 0; at < a.output.size();) {
        size_t nl = a.output.find('\n', at);
        size_t end = nl == std::string::npos ? a.output.size() : nl + 1;
        std::string_view l(a.output.data() + at, end - at);
        auto f = adb::ParseCollectorLine(l.substr(0, l.ends_with('\n') ? l.size() - 1 : l.size()));
        if (!f || !listed.contains(f->Path)) kept += l;
        if (f) paths.push_back(f->Path);
        at = end;
      }
      sent += kept;
      if (a.cut) return Cut(sent);
      sent += "\n" + token + " " + std::to_string(a.status) + "\n";
      if (a.status == 0) listed.insert(paths.begin(), paths.end());
    }
    return Ok(sent);
  }

  // `'EXE' find --listed -- 'F' 'L'...`: the answer to `shell 'EXE' find 'F'`
  // less the records whose paths the answers to `shell 'EXE' find 'L'` hold.
  std::optional<Answer> ListedFind(const std::string& line) {
    std::vector<std::string> words = ShellWords(line);
    if (words.size() < 5 || words[1] != "find" || words[2] != "--listed" || words[3] != "--") {
      return std::nullopt;
    }
    const std::string exe = adb::shellQuote(words[0]);
    std::set<std::string> listed;
    for (size_t i = 5; i < words.size(); ++i) {
      auto it = answers_.find("shell " + exe + " find " + adb::shellQuote(words[i]));
      if (it == answers_.end()) continue;
      for (const auto& l : Split(it->second.output, '\n')) {
        if (auto f = adb::ParseCollectorLine(l)) listed.insert(f->Path);
      }
    }
    Answer a = Answered("shell " + exe + " find " + adb::shellQuote(words[4]));
    std::string kept;
    const std::vector<std::string> pieces = Split(a.output, '\n');
    for (size_t i = 0; i < pieces.size(); ++i) {
      auto f = adb::ParseCollectorLine(pieces[i]);
      if (f && listed.contains(f->Path)) continue;
      kept += pieces[i];
      if (i + 1 < pieces.size()) kept += '\n';
    }
    a.output = kept;
    return a;
  }

  std::optional<Answer> Shell(const std::string& line) {
    if (auto loop = ListingLoop(line)) return loop;
    if (auto find = ListedFind(line)) return find;
    std::vector<std::string> words = ShellWords(line);
    // `cat 'E' 2>/dev/null; rm -f 'E'`: tar's complaints, then gone.
    if (words.size() >= 2 && words[0] == "cat") {
      if (auto it = temp_.find(words[1]); it != temp_.end()) {
        Answer a = Ok(it->second);
        temp_.erase(it);
        return a;
      }
    }
    // Which of some paths exist: `if [ -e 'P' ]; then echo present; else
    // echo absent; fi` for each.
    if (line.starts_with("if [ -e ")) {
      std::string out;
      for (size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] != "-e") continue;
        const std::string& path = words[i + 1];
        out += files.contains(path) || IsFolder(path) ? "present\n" : "absent\n";
      }
      return Ok(out);
    }
    // What each of some paths is: `for f in 'P'...; do if [ -L "$f" ] ...
    // done`, one letter per path (l a link, d a folder, n absent, r
    // unreadable, y a file).
    if (line.starts_with("for f in ") && line.find("; do if [ -L ") != std::string::npos) {
      std::string out;
      for (const auto& path : ShellWords(line.substr(9, line.find("; do if [ -L ") - 9))) {
        auto it = files.find(path);
        if (it != files.end() && it->second.type == '2') {
          out += "l\n";
        } else if (IsFolder(path)) {
          out += "d\n";
        } else if (it == files.end()) {
          out += "n\n";
        } else {
          out += it->second.readable ? "y\n" : "r\n";
        }
      }
      return Ok(out);
    }
    // Why a file could not be read.
    if (line.starts_with("if [ -d ") && words.size() > 3) {
      const std::string& path = words[3];
      if (IsFolder(path)) return Ok("Is a directory\n");
      auto it = files.find(path);
      if (it == files.end()) return std::nullopt;
      return Ok(it->second.readable ? "" : "Permission denied\n");
    }
    return std::nullopt;
  }

  std::map<std::string, Answer> answers_;
  std::map<std::string, std::vector<Answer>> once_;
  Answer otherwise_{"", 127, false};
  std::map<std::string, std::string> temp_;  // files the commands wrote on the phone
};

// An archive-like store in memory: outputs by name with what was written to
// them, folders made, and the entry-name check of the real archive.
class MemoryStore : public acquisition::Store {
 public:
  bool Streaming() const override { return true; }
  Result<std::unique_ptr<acquisition::Output>> Create(const std::string& name) override {
    if (refuse.contains(name)) return Fail("no space left on device");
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
  Result<std::string> WriteChecksums() override { return std::string(); }

  std::map<std::string, std::string> outputs;
  std::vector<std::string> order;  // names in the order created
  std::set<std::string> refuse;    // names whose creation fails
};

}  // namespace kestrel::testing
