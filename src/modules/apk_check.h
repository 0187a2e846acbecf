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

class CertificateTap : public acquisition::ForwardingStore {
 public:
  CertificateTap(acquisition::Store& inner, uint64_t memory_cap)
      : ForwardingStore(inner), cap_(memory_cap) {}

  Result<std::unique_ptr<acquisition::Output>> Create(const std::string& name) override;
  Result<std::unique_ptr<acquisition::Output>> CreateDated(
      const std::string& name, const acquisition::ModTime& modified) override;

  // The verdict on the last whole output `name`, or null.
  const apk::CertificateResult* Verdict(const std::string& name) const;

  // Called by the outputs.
  void Record(const std::string& name, apk::CertificateResult r) { verdicts_[name] = std::move(r); }
  uint64_t cap() const { return cap_; }

 private:
  Result<std::unique_ptr<acquisition::Output>> Tap(
      const std::string& name, Result<std::unique_ptr<acquisition::Output>> out);

  uint64_t cap_;
  std::map<std::string, apk::CertificateResult> verdicts_;
};

}  // namespace kestrel::modules
