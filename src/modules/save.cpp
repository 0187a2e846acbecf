#include "modules/save.h"

#include "adb/runner.h"
#include "log/logger.h"
#include "util/strings.h"

namespace kestrel::modules {

JsonValue StringList(const std::optional<std::vector<std::string>>& list) {
  return [list](json::Writer& w, const std::function<Status()>&) -> Status {
    if (!list) {
      w.Null();
    } else {
      w.StringList(*list);
    }
    return {};
  };
}

namespace {

// Writes the value's JSON text into `out` as it is encoded, record by
// record, so that a large result never piles up in memory.
Status WriteJson(acquisition::Output& out, const JsonValue& value) {
  std::string buf;
  json::Writer w(buf, 4);
  Status written;
  auto flush = [&]() -> Status {
    written = out.Write(buf);
    buf.clear();
    return written;
  };
  if (auto s = value(w, flush); !s) {
    if (!written) return written;  // the output refused the text, not the encoder
    return Wrap(s.error(), "failed to convert data to JSON");
  }
  if (auto s = flush(); !s) return s;
  return out.Close();
}

}  // namespace

Status saveDataToAcquisition(acquisition::Acquisition& acq, const std::string& name,
                             const JsonValue& value) {
  if (name.empty()) return Fail("filename cannot be empty");
  if (!value) return Fail("data cannot be nil");
  if (!acq.store) return Fail("the acquisition has no store");
  auto out = acq.store->Create(name);
  if (!out) return std::unexpected(out.error());
  return WriteJson(**out, value);
}

namespace {

bool IsSpaceByte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

DeviceOutput::DeviceOutput(acquisition::Acquisition& acq, std::string name, size_t hold, Trim trim)
    : acq_(acq), name_(std::move(name)), hold_(hold), trim_(trim) {}

DeviceOutput::~DeviceOutput() = default;

Status DeviceOutput::Put(std::string_view data) {
  if (data.empty()) return {};
  if (!refused_) return refused_;
  if (out_ == nullptr) {
    if (held_.size() + data.size() <= hold_) {
      held_.append(data);
      return {};
    }
    overflowed_ = true;
    if (name_.empty()) {
      refused_ = Fail("filename cannot be empty");
    } else if (!acq_.store) {
      refused_ = Fail("the acquisition has no store");
    } else if (auto out = acq_.store->Create(name_); !out) {
      refused_ = std::unexpected(out.error());
    } else {
      out_ = std::move(*out);
      refused_ = out_->Write(held_);
      held_ = std::string();  // the memory goes with the text
    }
    if (!refused_) return refused_;
  }
  refused_ = out_->Write(data);
  return refused_;
}

Status DeviceOutput::Write(std::string_view data) {
  if (!refused_) return refused_;
  bytes_ += data.size();
  if (trim_ == Trim::kNo) return Put(data);
  if (!started_) {
    size_t first = 0;
    while (first < data.size() && IsSpaceByte(data[first])) ++first;
    if (first == data.size()) return {};
    data.remove_prefix(first);
    started_ = true;
  }
  size_t last = data.size();
  while (last > 0 && IsSpaceByte(data[last - 1])) --last;
  if (last == 0) {
    space_.append(data);
    if (space_.size() > kMostHeldSpace) {
      Status s = Put(space_);
      space_.clear();
      return s;
    }
    return {};
  }
  if (auto s = Put(space_); !s) return s;
  space_.clear();
  if (auto s = Put(data.substr(0, last)); !s) return s;
  space_.assign(data.substr(last));
  return {};
}

Status DeviceOutput::Save() {
  if (!refused_) return refused_;
  if (out_ == nullptr) {
    // Everything fitted: stored in one go, also when empty.
    refused_ = saveStringToAcquisition(acq_, name_, held_);
    held_ = std::string();
    return refused_;
  }
  closed_ = true;
  refused_ = out_->Close();
  return refused_;
}

Status DeviceOutput::CloseIfStored() {
  held_ = std::string();
  if (out_ == nullptr || closed_) return refused_;
  closed_ = true;
  Status s = out_->Close();
  if (refused_) refused_ = s;
  return s;
}

void DeviceOutput::Keep(const Error& error) {
  if (!refused_) return;  // the output keeps what the store took
  if (out_ != nullptr) {
    if (!adb::IsIncomplete(error)) {
      log::Infof("The {} bytes that the device sent before the command failed are kept in {}",
                 bytes_, name_);
    }
    if (auto s = CloseIfStored(); !s) {
      log::Errorf("Failed to keep the incomplete output as {}: {}", name_, s.error());
    }
    return;
  }
  // Nothing arrived: an empty file would read as an empty result.
  if (!adb::IsIncomplete(error) || held_.empty()) {
    held_ = std::string();
    return;
  }
  if (auto s = Save(); !s) {
    log::Errorf("Failed to keep the incomplete output as {}: {}", name_, s.error());
  }
}

void keepIncomplete(acquisition::Acquisition& acq, const std::string& name, const Error& error,
                    std::string_view text) {
  // Nothing arrived: an empty file would read as an empty result.
  if (!adb::IsIncomplete(error) || text.empty()) return;
  if (auto s = saveStringToAcquisition(acq, name, text); !s) {
    log::Errorf("Failed to keep the incomplete output as {}: {}", name, s.error());
  }
}

Status saveStringToAcquisition(acquisition::Acquisition& acq, const std::string& name,
                               std::string_view text) {
  if (name.empty()) return Fail("filename cannot be empty");
  if (!acq.store) return Fail("the acquisition has no store");
  return acq.store->SaveString(name, text);
}

}  // namespace kestrel::modules
