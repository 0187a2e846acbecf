// case.jsonld checked against the CASE/UCO ontologies themselves: the graph
// of an acquisition passes the shapes; the same graph with an undefined
// property, a value of the wrong datatype or a blank node does not, so the
// check is not vacuous.
#include "acquisition/case_export.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/scratch.h"

namespace kestrel::acquisition {
namespace {

using ::testing::HasSubstr;

// A Python that has rdflib (Debian's python3-rdflib serves the system's
// interpreter, which another python3 on PATH may hide), or empty.
const std::string& Python() {
  // The lambda runs once, at the first call, so the interpreters are probed a single time however
  // many tests ask.
  static const std::string python = [] {
    for (const char* candidate : {"python3", "/usr/bin/python3"}) {
      // A missing interpreter and a missing module both give a nonzero status, so either moves on
      // to the next candidate.
      std::string probe = std::string(candidate) + " -c 'import rdflib' 2>/dev/null";
      if (std::system(probe.c_str()) == 0) return std::string(candidate);
    }
    return std::string();
  }();
  return python;
}

// Runs the validator on `graph`; its exit status and output.
std::pair<int, std::string> Validate(const ::kestrel::testing::ScratchDir& dir,
                                     const std::string& graph) {
  std::string path = dir / "graph.jsonld";
  // The temporary stream is closed at the end of this statement, so the graph is wholly on disk
  // before the validator opens it.
  std::ofstream(path) << graph;
  // The error stream is redirected after the output, so both land in out.txt and a Python
  // traceback shows up in the failure message.
  std::string cmd = Python() + " " + KESTREL_CHECK_CASE + " " + KESTREL_CASE_UCO + " " + path +
                    " > " + (dir / "out.txt") + " 2>&1";
  int status = std::system(cmd.c_str());
  // std::system returns a wait status, in which exit code 1 reads as 256; WEXITSTATUS takes the
  // code out.
  return {WEXITSTATUS(status), ::kestrel::testing::ReadFile(dir / "out.txt")};
}

// An acquisition with two files in nested folders. The validator's own files go to work_, so they
// never mix with the acquisition in out_.
class CaseExport : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Python().empty()) {
      // A skip in SetUp also keeps the test body from running.
      GTEST_SKIP() << "python3-rdflib is missing (scripts/deps installs it)";
    }
    acq_.UUID = "0b8e4b6c-8a6e-4c39-9f5e-2f1a4c7d9e01";
    acq_.KestrelVersion = "1.8.3";
    // Seconds and nanoseconds: the graph must show this as 2026-01-04T04:13:20.25Z.
    acq_.Started = {1767500000, 250000000, false};
    acq_.StoragePath = out_.path();
    acq_.store = NewFolderStore(out_.path());
    acq_.run.device = {"SER1", "Google", "Pixel 8", "15", "35", "google/husky/husky:15/x", ""};
    acq_.run.case_fields = {"2027-0042", "A. Examiner", "EV-7", "seized at the scene"};
    acq_.run.options = {{"-backup", "sms"}, {"-case", "2027-0042"}};
    ASSERT_TRUE(acq_.store->SaveString("getprop.txt", "[ro.serialno]: [SER1]\n"));
    ASSERT_TRUE(acq_.store->MakeFolder("backup"));
    ASSERT_TRUE(acq_.store->MakeFolder("backup/apps"));
    // The given time, 1734380000, must come back as the file's modifiedTime, 2024-12-16T20:13:20Z.
    auto dated = acq_.store->CreateDated("backup/apps/sms_backup", {1734380000, 0});
    ASSERT_TRUE(dated);
    ASSERT_TRUE((*dated)->Write("[{}]"));
    ASSERT_TRUE((*dated)->Close());
  }

  ::kestrel::testing::ScratchDir out_, work_;
  // Declared after the folders, so it is destroyed before they are.
  Acquisition acq_;
};

TEST_F(CaseExport, GraphPassesTheOntologiesShapes) {
  ASSERT_TRUE(StoreCaseExport(acq_));
  std::string graph = ::kestrel::testing::ReadFile(out_ / "case.jsonld");
  auto [status, said] = Validate(work_, graph);
  EXPECT_EQ(status, 0) << said;

  // What the graph says, read as JSON.
  auto j = nlohmann::json::parse(graph);
  std::map<std::string, nlohmann::json> by_type;
  std::vector<nlohmann::json> files;
  for (auto& n : j["@graph"]) {
    // Keeps the last node of each type, which is enough for the types looked up below; the files
    // are more than one and are gathered apart.
    by_type[n["@type"]] = n;
    if (n["@type"] == "uco-observable:File") files.push_back(n);
  }
  const auto& action = by_type["case-investigation:InvestigativeAction"];
  EXPECT_EQ(action["uco-action:startTime"]["@value"], "2026-01-04T04:13:20.25Z");
  // The two results are getprop.txt and sms_backup; the export is written from a ledger that does
  // not hold it yet.
  EXPECT_EQ(action["uco-action:result"].size(), 2u) << "case.jsonld does not describe itself";
  EXPECT_EQ(by_type["uco-identity:Person"]["uco-core:name"], "A. Examiner");
  EXPECT_EQ(by_type["uco-tool:ConfiguredTool"]["uco-tool:version"], "1.8.3");
  EXPECT_EQ(by_type["case-investigation:ProvenanceRecord"]["case-investigation:exhibitNumber"],
            "EV-7");
  EXPECT_EQ(by_type["case-investigation:Investigation"]["uco-core:name"], "2027-0042");
  // The facets are read by position: the device's own first, then the operating system's.
  const auto& facets = by_type["uco-observable:Device"]["uco-core:hasFacet"];
  EXPECT_EQ(facets[0]["uco-observable:model"], "Pixel 8");
  EXPECT_EQ(facets[0]["uco-observable:serialNumber"], "SER1");
  EXPECT_EQ(facets[1]["uco-observable:androidVersion"], "15");
  ASSERT_EQ(files.size(), 2u);
  // The backup file comes first although getprop.txt was saved before it, so the order of the
  // nodes is not the order of saving.
  const auto& sms = files[0]["uco-core:hasFacet"];
  EXPECT_EQ(sms[0]["uco-observable:filePath"], "backup/apps/sms_backup");
  EXPECT_EQ(sms[0]["uco-observable:fileName"], "sms_backup");
  EXPECT_EQ(sms[0]["uco-observable:modifiedTime"]["@value"], "2024-12-16T20:13:20Z");
  EXPECT_EQ(sms[1]["uco-observable:hash"][0]["uco-types:hashValue"]["@value"],
            acq_.store->ledger().Find("backup/apps/sms_backup")->sha256);
  // The export is itself a file of the acquisition.
  EXPECT_TRUE(acq_.store->ledger().Has("case.jsonld"));
}

TEST_F(CaseExport, BrokenGraphsAreRefused) {
  const std::string graph = EncodeCaseExport(acq_, Timestamp::Now());
  auto [clean, notes] = Validate(work_, graph);
  // The unchanged graph has to pass first; otherwise a refusal below could not be put down to the
  // one change made in each case.
  ASSERT_EQ(clean, 0) << notes;
  EXPECT_THAT(notes, ::testing::Not(HasSubstr("note:"))) << "not even a warning";
  // Changes the first occurrence only. Text that is not found fails the test, since an unchanged
  // graph would prove nothing; the npos check keeps replace from throwing.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string g = graph;
    size_t at = g.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? g : g.replace(at, from.size(), to);
  };
  struct Case {
    std::string graph, complaint;
  };
  // In order: a property the ontology lacks, a number typed as a string, a node that loses its @id
  // and so becomes blank, and a hash with letters outside hexadecimal.
  const Case cases[] = {
      {replaced("uco-observable:fileName", "uco-observable:fileNam"), "is not defined"},
      {replaced("\"xsd:integer\"", "\"xsd:string\""), "is not of datatype"},
      {replaced("\"@id\": \"kb:device-facet", "\"@comment\": \"kb:device-facet"), "blank node"},
      {replaced(acq_.store->ledger().Find("getprop.txt")->sha256, "not-hexadecimal"),
       "is not hexadecimal"},
  };
  for (const auto& c : cases) {
    auto [status, said] = Validate(work_, c.graph);
    // An uncaught Python exception also exits with 1, so the complaint is checked besides the
    // status.
    EXPECT_EQ(status, 1) << c.complaint;
    EXPECT_THAT(said, HasSubstr(c.complaint));
  }
}

}  // namespace
}  // namespace kestrel::acquisition
