// The copies that the acquisition makes from the device into its store.
#include <algorithm>
#include <vector>

#include "acquisition/acquisition.h"
#include "console/progress.h"
#include "log/logger.h"
#include "util/strings.h"

namespace kestrel::acquisition {

namespace {

// Makes sure that no output under a whole copy's name holds part of a file.
// A store that renames gets the bytes as they come under "<name>.partial",
// renamed to `name` once the copy is whole. Otherwise the bytes are held up
// to `cap` (in the pieces they came in, never moved again) and stored when
// the copy ended, under `name` or, cut, "<name>.partial"; past the cap the
// output is made under `name` with what was held, and every later byte
// passes straight on.
class Staging : public Writer {
 public:
  Staging(Store& store, const std::string& name, int64_t cap)
      : store_(store),
        name_(name),
        partial_(name + ".partial"),
        renames_(store.Renames()),
        cap_(renames_ ? 0 : static_cast<uint64_t>(std::max<int64_t>(cap, 0))) {}
  Status Write(std::string_view data) override {
    if (out_) return Pass(data);
    if (data.empty()) return {};
    if (held_bytes_ + data.size() <= cap_) {
      held_.emplace_back(data);
      held_bytes_ += data.size();
      bytes_ += data.size();
      return {};
    }
    auto out = store_.Create(renames_ ? partial_ : name_);
    if (!out) return Refuse(out.error());
    out_ = std::move(*out);
    bytes_ -= held_bytes_;
    if (auto s = PassHeld(); !s) return s;
    return Pass(data);
  }

  // Ends the copy: `pulled` is its outcome.
  Acquisition::Copied Finish(const Status& pulled) {
    Acquisition::Copied r;
    r.status = pulled;
    if (out_) {
      Status closed = out_->Close();
      if (!closed && r.status) {
        r.status = closed;
        store_failed_ = true;
      }
      r.stored = true;
      if (renames_ && !store_failed_) {
        if (!r.status) {
          r.kept_as = partial_;
        } else if (Status named = store_.Rename(partial_, name_); !named) {
          // The whole copy stays under the other name, which is said.
          r.status = Wrap(named.error(), "the whole copy could not take its name");
          r.kept_as = partial_;
          store_failed_ = true;
        }
      }
    } else if (!store_failed_ && (pulled || bytes_ > 0)) {
      std::string name = pulled ? name_ : partial_;
      Status saved = SaveHeld(name);
      if (saved) {
        r.stored = true;
        if (!pulled) r.kept_as = name;
      } else if (r.status) {
        r.status = saved;
        store_failed_ = true;
      } else {
        // The copy's own failure stays its reason; the lost bytes are said.
        log::Errorf("ERROR: the {} bytes that arrived could not be kept as {}: {}", bytes_, name,
                    saved.error());
      }
    }
    r.store_failed = store_failed_;
    r.bytes = bytes_;
    return r;
  }

 private:
  Status Pass(std::string_view data) {
    if (auto s = out_->Write(data); !s) return Refuse(s.error());
    bytes_ += data.size();
    return {};
  }
  Status PassHeld() {
    std::vector<std::string> held;
    held.swap(held_);
    held_bytes_ = 0;
    for (const auto& piece : held) {
      if (auto s = Pass(piece); !s) return s;
    }
    return {};
  }
  Status SaveHeld(const std::string& name) {
    auto out = store_.Create(name);
    if (!out) return std::unexpected(out.error());
    for (const auto& piece : held_) {
      if (auto s = (*out)->Write(piece); !s) return s;
    }
    return (*out)->Close();
  }
  Status Refuse(const Error& e) {
    store_failed_ = true;
    return std::unexpected(e);
  }

  Store& store_;
  const std::string& name_;
  const std::string partial_;
  const bool renames_;
  const uint64_t cap_;
  std::vector<std::string> held_;
  uint64_t held_bytes_ = 0;
  std::unique_ptr<Output> out_;
  uint64_t bytes_ = 0;
  bool store_failed_ = false;
};

}  // namespace

Acquisition::Copied Acquisition::CopyAPK(const std::string& device_path, const std::string& name) {
  Copied r;
  if (device_path.empty()) {
    r.status = Fail("remote path cannot be empty");
  } else if (name.empty()) {
    r.status = Fail("zip path cannot be empty");
  }
  if (!r) return r;
  const StreamingPuller& from = puller();
  Staging sink(*store, name, from.maxMem);
  r = sink.Finish(from.PullToWriter(device_path, &sink));
  if (r) return r;
  if (r.store_failed && Streaming()) {
    r.status = Wrap(r.status.error(), "failed to add APK {} to encrypted zip", Quote(device_path));
  } else if (r.store_failed) {
    r.status = Wrap(r.status.error(), "failed to store APK {}", Quote(device_path));
  } else {
    r.status = Wrap(r.status.error(), "failed to pull APK {}", Quote(device_path));
  }
  return r;
}

namespace {

// An output of the store that is created with the first byte written to it.
class OpenedOnFirstByte : public Writer {
 public:
  OpenedOnFirstByte(Store& store, std::string name) : store_(store), name_(std::move(name)) {}
  Status Write(std::string_view data) override {
    if (!out_) {
      auto out = store_.Create(name_);
      if (!out) return std::unexpected(out.error());
      out_ = std::move(*out);
    }
    return out_->Write(data);
  }
  Status Close() { return out_ ? out_->Close() : Status(); }

 private:
  Store& store_;
  std::string name_;
  std::unique_ptr<Output> out_;
};

}  // namespace

StreamingPuller& Acquisition::puller() {
  // Never kept: the bridge's runner may be replaced during the run.
  puller_ =
      std::make_unique<StreamingPuller>(Adb->ExePath, Adb->Serial, kMaxPullMemory, *Adb->runner);
  return *puller_;
}

namespace {

// Passes every byte to `main` and to `also`, whose refusal is never the
// copy's.
class Tee : public Writer {
 public:
  Tee(Writer* main, Writer* also) : main_(main), also_(also) {}
  Status Write(std::string_view data) override {
    if (auto s = main_->Write(data); !s) return s;
    if (also_ != nullptr && also_ok_) also_ok_ = also_->Write(data).has_value();
    return {};
  }

 private:
  Writer* main_;
  Writer* also_;
  bool also_ok_ = true;
};

}  // namespace

Status Acquisition::CopyBackup(const std::string& arg, const std::string& name, Writer* also) {
  auto sink = store->Create(name);
  if (!sink) return std::unexpected(sink.error());
  console::Progress progress("Backup");
  Tee both(sink->get(), also);
  console::ProgressWriter counted(&both, progress);
  Status s = puller().BackupToWriter(arg, &counted);
  progress.Finish();
  // The output is finished either way: what arrived is evidence.
  Status closed = (*sink)->Close();
  if (!s) return s;
  return closed;
}

Status Acquisition::CopyBugreport(const std::string& name) {
  OpenedOnFirstByte file(*store, name);
  console::Progress progress("Bug report");
  console::DeviceProgressWriter generating(nullptr, progress);
  progress.KeepClockRunning();
  console::ProgressWriter counted(&file, progress);
  Status removed;
  std::string made;
  Status s = puller().BugreportToWriter(&counted, &generating, &removed, &made);
  progress.Finish();
  if (!removed) {
    log::Errorf("ERROR: the bug report stays on the device: {}", removed.error());
  }
  // The report is a file this run made on the phone: on record with what
  // became of it.
  if (!made.empty() && Adb != nullptr) {
    Adb->NoteChange({.action = "write and remove",
                     .path = made,
                     .outcome = removed ? std::string("ok")
                                        : removed.error().message() + " (it stays on the device)",
                     .note = "the bug report, made by bugreportz for this run"});
  }
  Status closed = file.Close();
  if (!s) return s;
  return closed;
}

}  // namespace kestrel::acquisition
