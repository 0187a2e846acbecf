// A store in front of another that tells when each output is finished: the
// copies of one tar stream all arrive inside one device command, and the
// module that counts them (the APK files copied, on the status line) learns
// of each one here, as it is closed.
//
// Only outputs are intercepted, as by CertificateTap: it keeps no ledger of
// its own (its ledger() is empty), so it stands in for the run's store only
// while the copies are made.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "acquisition/store.h"

namespace kestrel::modules {

class FinishedOutputs : public acquisition::Store {
 public:
  using Observer = std::function<void(const std::string& name)>;
  // `finished` is called with an output's name when it is closed (an output
  // dropped without Close says nothing). Outputs must be closed while this
  // store lives.
  FinishedOutputs(acquisition::Store& inner, Observer finished)
      : inner_(inner), finished_(std::move(finished)) {}

  bool Streaming() const override { return inner_.Streaming(); }
  Result<std::unique_ptr<acquisition::Output>> Create(const std::string& name) override;
  Result<std::unique_ptr<acquisition::Output>> CreateDated(
      const std::string& name, const acquisition::ModTime& modified) override;
  Status MakeFolder(const std::string& name) override { return inner_.MakeFolder(name); }
  Result<std::string> LocalPath(const std::string& name) override { return inner_.LocalPath(name); }
  void Settle() override { inner_.Settle(); }
  Result<std::string> Reserve(const std::string& name) override { return inner_.Reserve(name); }
  Status StartJournal() override { return inner_.StartJournal(); }
  Result<std::string> WriteChecksums() override { return inner_.WriteChecksums(); }
  void Adopt(const std::string& name) override { inner_.Adopt(name); }
  Status WriteHashList() override { return inner_.WriteHashList(); }
  Result<bool> Taken(const std::string& name) const override { return inner_.Taken(name); }
  Result<std::string> StoredPath(const std::string& name) const override {
    return inner_.StoredPath(name);
  }
  Status Remove(const std::string& name) override { return inner_.Remove(name); }
  bool Renames() const override { return inner_.Renames(); }
  Status Rename(const std::string& from, const std::string& to) override {
    return inner_.Rename(from, to);
  }
  const Error* Broken() const override { return inner_.Broken(); }

 private:
  Result<std::unique_ptr<acquisition::Output>> Watch(
      const std::string& name, Result<std::unique_ptr<acquisition::Output>> out);

  acquisition::Store& inner_;
  Observer finished_;
};

}  // namespace kestrel::modules
