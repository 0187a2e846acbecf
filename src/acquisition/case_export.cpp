#include "acquisition/case_export.h"

#include <sys/stat.h>

#include "crypto/sha256.h"
#include "json/json.h"
#include "platform/files.h"
#include "util/strings.h"

namespace kestrel::acquisition {
namespace {

// The identifier of node `label` of this acquisition: a UUID made from the
// acquisition's UUID and the label (SHA-256, shaped as an RFC 9562 version 8
// UUID), so that the same acquisition always gives the same graph.
std::string NodeId(const Acquisition& acq, std::string_view kind, std::string_view label) {
  crypto::Sha256 h;
  h.Update(acq.UUID);
  h.Update(std::string_view("\0", 1));
  h.Update(kind);
  h.Update(std::string_view("\0", 1));
  h.Update(label);
  std::string hex = h.HexDigest().substr(0, 32);
  hex[12] = '8';
  hex[16] = "89ab"[std::stoi(hex.substr(16, 1), nullptr, 16) & 3];
  return fmt::format("kb:{}-{}-{}-{}-{}-{}", kind, hex.substr(0, 8), hex.substr(8, 4),
                     hex.substr(12, 4), hex.substr(16, 4), hex.substr(20, 12));
}

void Ref(json::Writer& w, std::string_view key, const std::string& id) {
  w.Key(key).BeginObject().Field("@id", id).EndObject();
}

void Typed(json::Writer& w, std::string_view key, std::string_view type, std::string_view value) {
  w.Key(key).BeginObject().Field("@type", type).Field("@value", value).EndObject();
}

std::string LastName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void WriteContext(json::Writer& w, const Acquisition& acq) {
  w.Key("@context")
      .BeginObject()
      .Field("kb", fmt::format("urn:kestrel:{}:", acq.UUID))
      .Field("case-investigation", "https://ontology.caseontology.org/case/investigation/")
      .Field("uco-action", "https://ontology.unifiedcyberontology.org/uco/action/")
      .Field("uco-configuration", "https://ontology.unifiedcyberontology.org/uco/configuration/")
      .Field("uco-core", "https://ontology.unifiedcyberontology.org/uco/core/")
      .Field("uco-identity", "https://ontology.unifiedcyberontology.org/uco/identity/")
      .Field("uco-observable", "https://ontology.unifiedcyberontology.org/uco/observable/")
      .Field("uco-tool", "https://ontology.unifiedcyberontology.org/uco/tool/")
      .Field("uco-types", "https://ontology.unifiedcyberontology.org/uco/types/")
      .Field("xsd", "http://www.w3.org/2001/XMLSchema#")
      .EndObject();
}

// The tool as configured for this run.
void WriteTool(json::Writer& w, const Acquisition& acq, const std::string& tool_id) {
  const std::string config_id = NodeId(acq, "configuration", "run");
  w.BeginObject()
      .Field("@id", tool_id)
      .Field("@type", "uco-tool:ConfiguredTool")
      .Field("uco-core:name", "kestrel")
      .Field("uco-tool:toolType", "acquisition")
      .Field("uco-tool:version", acq.KestrelVersion);
  w.Key("uco-configuration:usesConfiguration")
      .BeginObject()
      .Field("@id", config_id)
      .Field("@type", "uco-configuration:Configuration");
  w.Key("uco-configuration:configurationEntry").BeginArray();
  size_t n = 0;
  for (const auto& [name, value] : acq.run.options) {
    w.BeginObject()
        .Field("@id", NodeId(acq, "configuration-entry", std::to_string(n++)))
        .Field("@type", "uco-configuration:ConfigurationEntry")
        .Field("uco-configuration:itemName", name)
        .Field("uco-configuration:itemValue", value)
        .EndObject();
  }
  w.EndArray().EndObject().EndObject();
}

void WriteDevice(json::Writer& w, const Acquisition& acq, const std::string& device_id,
                 const std::string& maker_id) {
  const DeviceIdentity& d = acq.run.device;
  w.BeginObject().Field("@id", device_id).Field("@type", "uco-observable:Device");
  w.Key("uco-core:hasFacet").BeginArray();
  w.BeginObject()
      .Field("@id", NodeId(acq, "device-facet", "device"))
      .Field("@type", "uco-observable:DeviceFacet");
  if (!d.manufacturer.empty()) Ref(w, "uco-observable:manufacturer", maker_id);
  if (!d.model.empty()) w.Field("uco-observable:model", d.model);
  std::string serial = d.serial.empty() ? acq.run.adb_serial : d.serial;
  if (!serial.empty()) w.Field("uco-observable:serialNumber", serial);
  w.EndObject();
  w.BeginObject()
      .Field("@id", NodeId(acq, "android-device-facet", "device"))
      .Field("@type", "uco-observable:AndroidDeviceFacet");
  if (!d.android_version.empty()) w.Field("uco-observable:androidVersion", d.android_version);
  if (!d.build_fingerprint.empty()) {
    w.Field("uco-observable:androidFingerprint", d.build_fingerprint);
  }
  w.EndObject();
  w.EndArray().EndObject();
}

// The modification time of file `e` as stored.
std::optional<std::string> ModifiedTime(const Acquisition& acq, const LedgerEntry& e) {
  if (acq.Streaming()) {
    if (e.modified == 0) return std::nullopt;
    return json::FormatTime(e.modified, 0, 0);
  }
  auto st = platform::Lstat(platform::JoinPath(acq.StoragePath, e.name));
  if (!st) return std::nullopt;
  return json::FormatTime(st->st_mtim.tv_sec, static_cast<uint32_t>(st->st_mtim.tv_nsec), 0);
}

void WriteFile(json::Writer& w, const Acquisition& acq, const LedgerEntry& e,
               const std::string& id) {
  w.BeginObject().Field("@id", id).Field("@type", "uco-observable:File");
  w.Key("uco-core:hasFacet").BeginArray();
  w.BeginObject()
      .Field("@id", NodeId(acq, "file-facet", e.name))
      .Field("@type", "uco-observable:FileFacet")
      .Field("uco-observable:fileName", LastName(e.name))
      .Field("uco-observable:filePath", e.name);
  Typed(w, "uco-observable:sizeInBytes", "xsd:integer", std::to_string(e.bytes));
  if (auto t = ModifiedTime(acq, e)) Typed(w, "uco-observable:modifiedTime", "xsd:dateTime", *t);
  w.EndObject();
  if (!e.sha256.empty()) {
    w.BeginObject()
        .Field("@id", NodeId(acq, "content-data-facet", e.name))
        .Field("@type", "uco-observable:ContentDataFacet");
    Typed(w, "uco-observable:sizeInBytes", "xsd:integer", std::to_string(e.bytes));
    w.Key("uco-observable:hash")
        .BeginArray()
        .BeginObject()
        .Field("@id", NodeId(acq, "hash", e.name))
        .Field("@type", "uco-types:Hash");
    Typed(w, "uco-types:hashMethod", "xsd:string", "SHA256");
    Typed(w, "uco-types:hashValue", "xsd:hexBinary", e.sha256);
    w.EndObject().EndArray().EndObject();
  }
  w.EndArray().EndObject();
}

}  // namespace

std::string EncodeCaseExport(const Acquisition& acq, const Timestamp& ended) {
  const CaseFields& c = acq.run.case_fields;
  const std::string action_id = NodeId(acq, "investigative-action", "acquisition");
  const std::string tool_id = NodeId(acq, "configured-tool", "kestrel");
  const std::string device_id = NodeId(acq, "device", "device");
  const std::string maker_id = NodeId(acq, "organization", "manufacturer");
  const std::string examiner_id = NodeId(acq, "person", "examiner");
  std::vector<const LedgerEntry*> files;
  if (acq.store) {
    for (const LedgerEntry* e : acq.store->ledger().FilesInWalkOrder()) {
      if (!e->manifest && e->name != kCaseExportName) files.push_back(e);
    }
  }

  std::string out;
  json::Writer w(out, 4);
  w.BeginObject();
  WriteContext(w, acq);
  w.Key("@graph").BeginArray();

  if (!c.case_id.empty()) {
    w.BeginObject()
        .Field("@id", NodeId(acq, "investigation", c.case_id))
        .Field("@type", "case-investigation:Investigation")
        .Field("uco-core:name", c.case_id);
    w.Key("uco-core:object").BeginArray();
    w.BeginObject().Field("@id", action_id).EndObject();
    w.EndArray().EndObject();
  }

  w.BeginObject()
      .Field("@id", action_id)
      .Field("@type", "case-investigation:InvestigativeAction")
      .Field("uco-core:name", "acquisition")
      .Field("uco-core:description", fmt::format("kestrel acquisition {}{}", acq.UUID,
                                                 c.notes.empty() ? std::string() : ": " + c.notes));
  Typed(w, "uco-action:startTime", "xsd:dateTime", acq.Started.Rfc3339());
  Typed(w, "uco-action:endTime", "xsd:dateTime", ended.Rfc3339());
  Ref(w, "uco-action:instrument", tool_id);
  if (!c.examiner.empty()) Ref(w, "uco-action:performer", examiner_id);
  w.Key("uco-action:object").BeginArray();
  w.BeginObject().Field("@id", device_id).EndObject();
  w.EndArray();
  w.Key("uco-action:result").BeginArray();
  for (const LedgerEntry* e : files) {
    w.BeginObject().Field("@id", NodeId(acq, "file", e->name)).EndObject();
  }
  w.EndArray().EndObject();

  WriteTool(w, acq, tool_id);
  if (!c.examiner.empty()) {
    w.BeginObject()
        .Field("@id", examiner_id)
        .Field("@type", "uco-identity:Person")
        .Field("uco-core:name", c.examiner)
        .EndObject();
  }
  if (!acq.run.device.manufacturer.empty()) {
    w.BeginObject()
        .Field("@id", maker_id)
        .Field("@type", "uco-identity:Organization")
        .Field("uco-core:name", acq.run.device.manufacturer)
        .EndObject();
  }
  WriteDevice(w, acq, device_id, maker_id);
  if (!c.evidence_id.empty()) {
    w.BeginObject()
        .Field("@id", NodeId(acq, "provenance-record", c.evidence_id))
        .Field("@type", "case-investigation:ProvenanceRecord")
        .Field("case-investigation:exhibitNumber", c.evidence_id);
    w.Key("uco-core:object").BeginArray();
    w.BeginObject().Field("@id", device_id).EndObject();
    w.EndArray().EndObject();
  }
  for (const LedgerEntry* e : files) WriteFile(w, acq, *e, NodeId(acq, "file", e->name));
  w.EndArray().EndObject();
  return out;
}

Status StoreCaseExport(Acquisition& acq) {
  // What child processes wrote is hashed first, so that it is described.
  acq.store->Settle();
  if (auto s = acq.store->SaveString(kCaseExportName, EncodeCaseExport(acq, Timestamp::Now()));
      !s) {
    return Wrap(s.error(), "failed to write the CASE/UCO export");
  }
  return {};
}

}  // namespace kestrel::acquisition
