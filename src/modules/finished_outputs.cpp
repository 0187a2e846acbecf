#include "modules/finished_outputs.h"

namespace kestrel::modules {
namespace {

class WatchedOutput : public acquisition::Output {
 public:
  WatchedOutput(std::unique_ptr<acquisition::Output> out, std::string name,
                const std::function<void(const std::string&)>& finished)
      : out_(std::move(out)), name_(std::move(name)), finished_(finished) {}

  Status Write(std::string_view data) override { return out_->Write(data); }
  Status Close() override {
    if (closed_) return {};
    closed_ = true;
    Status s = out_->Close();
    finished_(name_);
    return s;
  }

 private:
  std::unique_ptr<acquisition::Output> out_;
  std::string name_;
  const std::function<void(const std::string&)>& finished_;
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<acquisition::Output>> FinishedOutputs::Watch(
    const std::string& name, Result<std::unique_ptr<acquisition::Output>> out) {
  if (!out) return out;
  return std::make_unique<WatchedOutput>(std::move(*out), name, finished_);
}

Result<std::unique_ptr<acquisition::Output>> FinishedOutputs::Create(const std::string& name) {
  return Watch(name, inner_.Create(name));
}

Result<std::unique_ptr<acquisition::Output>> FinishedOutputs::CreateDated(
    const std::string& name, const acquisition::ModTime& modified) {
  return Watch(name, inner_.CreateDated(name, modified));
}

}  // namespace kestrel::modules
