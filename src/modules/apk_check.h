// The signatures of APK copies that go into the encrypted archive, which
// cannot be read back: a store in front of the archive hands every byte of
// an "apks/" output on and keeps a copy of it for the check, in memory up to
// a cap and beyond it in a sealed scratch file (encrypted with a key held
// only in memory, so no plaintext reaches the disk). When the output is
// finished whole, the copy is verified and dropped; the verdict waits for
// the module under the output's name.
//
// Only outputs are intercepted: the tap keeps no ledger of its own (its
// ledger() is empty), so it stands in for the run's store only while the
// copies are made.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "acquisition/store.h"
#include "apk/verify.h"

namespace kestrel::modules {

class CertificateTap : public acquisition::Store {
 public:
  CertificateTap(acquisition::Store& inner, uint64_t memory_cap)
      : inner_(inner), cap_(memory_cap) {}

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

  // The verdict on the last whole output `name`, or null.
  const apk::CertificateResult* Verdict(const std::string& name) const;

  // Called by the outputs.
  void Record(const std::string& name, apk::CertificateResult r) { verdicts_[name] = std::move(r); }
  uint64_t cap() const { return cap_; }

 private:
  Result<std::unique_ptr<acquisition::Output>> Tap(
      const std::string& name, Result<std::unique_ptr<acquisition::Output>> out);

  acquisition::Store& inner_;
  uint64_t cap_;
  std::map<std::string, apk::CertificateResult> verdicts_;
};

}  // namespace kestrel::modules
