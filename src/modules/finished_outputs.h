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

class FinishedOutputs : public acquisition::ForwardingStore {
 public:
  using Observer = std::function<void(const std::string& name)>;
  // `finished` is called with an output's name when it is closed (an output
  // dropped without Close says nothing). Outputs must be closed while this
  // store lives.
  FinishedOutputs(acquisition::Store& inner, Observer finished)
      : ForwardingStore(inner), finished_(std::move(finished)) {}

  Result<std::unique_ptr<acquisition::Output>> Create(const std::string& name) override;
  Result<std::unique_ptr<acquisition::Output>> CreateDated(
      const std::string& name, const acquisition::ModTime& modified) override;

 private:
  Result<std::unique_ptr<acquisition::Output>> Watch(
      const std::string& name, Result<std::unique_ptr<acquisition::Output>> out);

  Observer finished_;
};

}  // namespace kestrel::modules
