#include "modules/single_copy.h"

#include "adb/runner.h"
#include "console/progress.h"
#include "modules/copy_internals.h"
#include "modules/output_names.h"

namespace kestrel::modules {

// The copy code shared between the files of this folder.
using namespace detail;

LazyOutput::LazyOutput(acquisition::Store& store, std::string name,
                       std::optional<acquisition::ModTime> modified)
    : store_(store), name_(std::move(name)), modified_(modified) {}

Status LazyOutput::Write(std::string_view data) {
  if (data.empty()) return {};
  if (auto s = Open(); !s) return s;
  bytes_ += data.size();
  if (auto s = out_->Write(data); !s) {
    failed_ = true;
    return s;
  }
  return {};
}

Status LazyOutput::Open() {
  if (out_) return {};
  Status s;
  if (auto slash = name_.rfind('/'); slash != std::string::npos) {
    s = MakeFolders(store_, name_.substr(0, slash));
  }
  if (s) {
    auto out = modified_ ? store_.CreateDated(name_, *modified_) : store_.Create(name_);
    if (out) {
      out_ = std::move(*out);
    } else {
      s = std::unexpected(out.error());
    }
  }
  if (!s) failed_ = true;
  return s;
}

Status LazyOutput::Close() {
  if (!out_) return {};
  if (auto s = out_->Close(); !s) {
    failed_ = true;
    return s;
  }
  return {};
}

std::string WhyUnreadable(adb::ADB& adb, const std::string& path) {
  std::string q = adb::shellQuote(path);
  auto out =
      adb.Shell({fmt::format("if [ -d {0} ]; then echo 'Is a directory'; elif [ ! -e {0} ]; then "
                             "echo 'No such file or "
                             "directory'; elif [ ! -r {0} ]; then echo 'Permission denied'; fi",
                             q)},
                adb::kFixedAnswerLimit);
  if (!out) return "";
  return out.text;
}

namespace detail {

// CopyDeviceFile, with the bytes counted into `progress` when given.
CopyResult CopyAlone(acquisition::Acquisition& acq, const std::string& device_path,
                     const std::string& name, const std::optional<acquisition::ModTime>& modified,
                     console::Progress* progress) {
  const acquisition::StreamingPuller* puller = &acq.puller();
  LazyOutput out(*acq.store, name, modified);
  std::optional<console::ProgressWriter> counted;
  Writer* to = &out;
  if (progress != nullptr) {
    progress->SetDetail(device_path);
    to = &counted.emplace(&out, *progress);
  }
  Status s = puller->PullToWriter(device_path, to);
  // An empty file that was read whole is an empty output; a failure before
  // the first byte leaves none.
  if (s) s = out.Open();
  Status closed = out.Close();
  if (s) s = closed;

  CopyResult r;
  r.stored = out.opened();
  r.bytes = out.bytes();
  r.store_failed = out.failed();
  if (!s && !r.store_failed && !adb::IsIncomplete(s.error())) {
    // The device's cat failed; its own words went to /dev/null (they would
    // have mixed into the data), so the device is asked why.
    if (std::string why = WhyUnreadable(*acq.Adb, device_path); !why.empty()) {
      s = std::unexpected(Error(why));
      r.refused = true;
    }
  }
  r.status = std::move(s);
  return r;
}

}  // namespace detail

CopyResult CopyDeviceFile(acquisition::Acquisition& acq, const std::string& device_path,
                          const std::string& name,
                          const std::optional<acquisition::ModTime>& modified) {
  return CopyAlone(acq, device_path, name, modified, nullptr);
}

}  // namespace kestrel::modules
