// The CASE/UCO export of a run whose data comes from the fuzz input: the
// phone's identity, the examiner's case fields, the options and the names,
// sizes, digests and times of the files the run stored (as the phone's file
// names make them). The JSON-LD written must parse as JSON, give every node
// its own identifier, and hold each value that went in.
#include "acquisition/case_export.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "acquisition/acquisition.h"
#include "acquisition/store.h"
#include "device.h"
#include "support.h"
#include "util/utf8.h"

using namespace kestrel;

namespace {

using fuzz::Check;
using fuzz::ValidUtf8;

// A store that only keeps its ledger: the export reads nothing else of it.
class LedgerStore : public acquisition::Store {
 public:
  bool Streaming() const override { return true; }
  Result<std::unique_ptr<acquisition::Output>> Create(const std::string&) override {
    return Fail("not stored");
  }
  Status MakeFolder(const std::string&) override { return {}; }
  Result<std::string> LocalPath(const std::string&) override { return Fail("not stored"); }
  Result<std::string> WriteChecksums() override { return Fail("not stored"); }
  Status WriteHashList() override { return {}; }
  acquisition::Ledger& Entries() { return ledger_; }
};

// Every (key, string) pair of the document.
void Collect(const nlohmann::json& j, std::set<std::pair<std::string, std::string>>& out) {
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) {
      if (v.is_string()) out.emplace(k, v.get<std::string>());
      Collect(v, out);
    }
  } else if (j.is_array()) {
    for (const auto& v : j) Collect(v, out);
  }
}

uint64_t Number(std::string_view s) {
  uint64_t n = 0;
  for (char c : s.substr(0, 8)) n = n << 8 | static_cast<unsigned char>(c);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parts = fuzz::SplitAnswers(input);
  auto part = [&](size_t i) { return i < parts.size() ? std::string(parts[i]) : std::string(); };

  acquisition::Acquisition acq;
  acq.UUID = "5b0c3f4e-8d1a-4c2b-9e7f-0a1b2c3d4e5f";
  acq.KestrelVersion = "1.0.0";
  acq.Started =
      acquisition::Timestamp{static_cast<int64_t>(Number(part(0)) % 4102444800), 0, false};
  auto& d = acq.run.device;
  d.serial = part(1);
  d.manufacturer = part(2);
  d.model = part(3);
  d.android_version = part(4);
  d.build_fingerprint = part(5);
  acq.run.adb_serial = "FUZZ0001";
  acq.run.case_fields.case_id = part(6);
  acq.run.case_fields.examiner = part(7);
  acq.run.case_fields.evidence_id = part(8);
  acq.run.options = {{"-output", part(9)}, {"-serial", part(1)}};

  // The files: NUL-separated names; each name's first bytes give its size
  // and time, and a digest when it has one.
  auto store = std::make_unique<LedgerStore>();
  std::string names = part(10);
  std::set<std::string> stored;
  for (size_t at = 0; at < names.size();) {
    size_t end = names.find('\0', at);
    if (end == std::string::npos) end = names.size();
    std::string name = names.substr(at, end - at);
    at = end + 1;
    if (name.empty()) continue;
    auto& e = store->Entries().AddFile(name);
    e.bytes = Number(name);
    e.modified = static_cast<int64_t>(Number(name) % 253402300800);
    if (name.size() % 2 == 0) e.sha256 = std::string(64, "0123456789abcdef"[name.size() % 16]);
    if (name != acquisition::kCaseExportName) stored.insert(name);
  }
  acq.store = std::move(store);

  const std::string text =
      acquisition::EncodeCaseExport(acq, acquisition::Timestamp{1700000000, 0, false});
  auto doc = nlohmann::json::parse(text, nullptr, false);
  Check(!doc.is_discarded() && doc.is_object() && doc["@graph"].is_array());

  // Each node (an object with a type) has an identifier of its own.
  std::set<std::string> ids;
  for (const auto& node : doc["@graph"]) {
    Check(node.is_object() && node["@id"].is_string());
    Check(ids.insert(node["@id"].get<std::string>()).second);
  }
  std::set<std::pair<std::string, std::string>> pairs;
  Collect(doc, pairs);
  auto holds = [&](const char* key, const std::string& value) {
    if (value.empty() || !ValidUtf8(value)) return;
    Check(pairs.contains({key, value}));
  };
  holds("uco-observable:model", d.model);
  holds("uco-observable:serialNumber", d.serial);
  holds("uco-observable:androidVersion", d.android_version);
  holds("uco-observable:androidFingerprint", d.build_fingerprint);
  holds("uco-core:name", d.manufacturer);
  holds("uco-core:name", acq.run.case_fields.case_id);
  holds("uco-core:name", acq.run.case_fields.examiner);
  holds("case-investigation:exhibitNumber", acq.run.case_fields.evidence_id);
  holds("uco-configuration:itemValue", part(9));
  for (const auto& name : stored) holds("uco-observable:filePath", name);
  return 0;
}
