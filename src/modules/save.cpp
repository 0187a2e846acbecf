#include "modules/save.h"

#include <fcntl.h>

#include "platform/files.h"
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

Status saveDataToAcquisition(acquisition::Acquisition& acq, const std::string& name,
                             const JsonValue& value) {
  if (name.empty()) return Fail("filename cannot be empty");
  if (!value) return Fail("data cannot be nil");
  if (acq.Streaming()) return saveDataToStream(acq.EncryptedWriter.get(), name, value);
  return saveDataToFile(platform::JoinPath(acq.StoragePath, name), value);
}

Status saveStringToAcquisition(acquisition::Acquisition& acq, const std::string& name,
                               std::string_view text) {
  if (name.empty()) return Fail("filename cannot be empty");
  if (acq.Streaming()) return acq.EncryptedWriter->CreateFileFromString(name, text);
  return saveStringToFile(platform::JoinPath(acq.StoragePath, name), text);
}

Status saveDataToStream(archive::EncryptedZipWriter* writer, const std::string& name,
                        const JsonValue& value) {
  if (writer == nullptr) return Fail("encrypted writer cannot be nil");
  // The text goes into the entry as it is encoded, record by record, with
  // the errors worded as a copy into the archive would word them.
  auto sink = writer->CreateFile(name);
  if (!sink) return Wrapf(sink.error(), "failed to create file in zip: {}", sink.error());
  std::string buf;
  json::Writer w(buf, 4);
  Status written;
  auto flush = [&]() -> Status {
    written = (*sink)->Write(buf);
    buf.clear();
    if (!written) {
      written = Wrapf(written.error(), "failed to copy data to zip file: {}", written.error());
    }
    return written;
  };
  if (auto s = value(w, flush); !s) {
    if (!written) return written;
    return Wrapf(s.error(), "failed to convert data to JSON: {}", s.error());
  }
  return flush();
}

namespace {

// Opens the result file, or the error worded for the save helpers.
Result<platform::File> CreateResult(const std::string& path) {
  auto f = platform::File::Open(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!f) return Wrapf(f.error(), "failed to create file {}: {}", Quote(path), f.error());
  return f;
}

Status WriteAndSync(platform::File& f, const std::string& path, std::string_view text) {
  if (auto s = f.Write(text); !s) {
    return Wrapf(s.error(), "failed to write content to file {}: {}", Quote(path), s.error());
  }
  return {};
}

}  // namespace

Status saveDataToFile(const std::string& path, const JsonValue& value) {
  auto f = CreateResult(path);
  if (!f) return std::unexpected(f.error());
  std::string buf;
  json::Writer w(buf, 4);
  Status written;
  auto flush = [&]() -> Status {
    written = WriteAndSync(*f, path, buf);
    buf.clear();
    return written;
  };
  if (auto s = value(w, flush); !s) {
    if (!written) return written;  // the file refused the text, not the encoder
    return Wrapf(s.error(), "failed to convert data to JSON: {}", s.error());
  }
  if (auto s = flush(); !s) return s;
  if (auto s = f->Sync(); !s) {
    return Wrapf(s.error(), "failed to sync file {}: {}", Quote(path), s.error());
  }
  return {};
}

Status saveStringToFile(const std::string& path, std::string_view text) {
  auto f = CreateResult(path);
  if (!f) return std::unexpected(f.error());
  if (auto s = WriteAndSync(*f, path, text); !s) return s;
  if (auto s = f->Sync(); !s) {
    return Wrapf(s.error(), "failed to sync file {}: {}", Quote(path), s.error());
  }
  return {};
}

}  // namespace kestrel::modules
