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
    return Wrapf(s.error(), "failed to convert data to JSON: {}", s.error());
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
