#include "modules/apk_check.h"

#include "acquisition/sealed_spool.h"
#include "apk/source.h"
#include "util/side_thread.h"

namespace kestrel::modules {
namespace {

// A sealed scratch file as the verifier's random-access source.
class SpoolSource : public apk::Source {
 public:
  explicit SpoolSource(const acquisition::SealedSpool& spool) : spool_(spool) {}
  uint64_t size() const override { return spool_.size(); }
  Status ReadAt(uint64_t offset, void* buf, size_t n) const override {
    return spool_.ReadAt(offset, static_cast<char*>(buf), n);
  }

 private:
  const acquisition::SealedSpool& spool_;
};

class TappedOutput : public acquisition::Output {
 public:
  TappedOutput(std::unique_ptr<acquisition::Output> out, CertificateTap& tap, std::string name)
      : out_(std::move(out)), tap_(tap), name_(std::move(name)) {}

  Status Write(std::string_view data) override {
    if (data.size() < kParallelPiece) {
      if (auto s = out_->Write(data); !s) {
        failed_ = true;
        return s;
      }
      Keep(data);
      return {};
    }
    // A large piece is kept for the check beside its write into the
    // archive; a failed write fails the output, whose copy is then dropped.
    if (!keeper_) keeper_ = std::make_unique<SideThread>([this](std::string_view d) { Keep(d); });
    keeper_->Start(data);
    Status s = out_->Write(data);
    keeper_->Wait();
    if (!s) failed_ = true;
    return s;
  }

  Status Close() override {
    if (closed_) return {};
    closed_ = true;
    keeper_.reset();
    Status s = out_->Close();
    if (!s || failed_) return s;
    apk::CertificateResult r;
    if (!unkept_.empty()) {
      r.error = Error("the signatures were not checked: " + unkept_);
    } else if (spool_) {
      r = apk::VerifyCertificate(SpoolSource(*spool_));
    } else {
      r = apk::VerifyCertificate(apk::MemorySource(held_));
    }
    tap_.Record(name_, std::move(r));
    held_.clear();
    held_.shrink_to_fit();
    spool_.reset();
    return s;
  }

 private:
  // Keeps `data` for the check: in memory up to the cap, then sealed.
  void Keep(std::string_view data) {
    if (!unkept_.empty()) return;
    if (!spool_ && held_.size() + data.size() <= tap_.cap()) {
      // The whole cap at once, so the copy is never moved as it grows: the
      // memory is only taken as the bytes fill it.
      if (held_.capacity() < tap_.cap()) held_.reserve(tap_.cap());
      held_.append(data);
      return;
    }
    if (!spool_) {
      auto spool = acquisition::SealedSpool::Create();
      if (!spool) {
        unkept_ = spool.error().message();
        held_.clear();
        return;
      }
      spool_ = std::move(*spool);
      if (auto s = spool_->Write(held_); !s) unkept_ = s.error().message();
      held_.clear();
      held_.shrink_to_fit();
    }
    if (auto s = spool_->Write(data); !s && unkept_.empty()) unkept_ = s.error().message();
  }

  static constexpr size_t kParallelPiece = size_t{256} << 10;

  std::unique_ptr<acquisition::Output> out_;
  CertificateTap& tap_;
  std::string name_;
  std::string held_;
  std::unique_ptr<acquisition::SealedSpool> spool_;
  std::string unkept_;  // why the copy could not be kept for the check
  bool failed_ = false;
  bool closed_ = false;
  // Declared last, so its thread ends before what it works on goes.
  std::unique_ptr<SideThread> keeper_;
};

}  // namespace

Result<std::unique_ptr<acquisition::Output>> CertificateTap::Tap(
    const std::string& name, Result<std::unique_ptr<acquisition::Output>> out) {
  if (!out || !name.starts_with("apks/")) return out;
  verdicts_.erase(name);
  return std::make_unique<TappedOutput>(std::move(*out), *this, name);
}

Result<std::unique_ptr<acquisition::Output>> CertificateTap::Create(const std::string& name) {
  return Tap(name, inner_.Create(name));
}

Result<std::unique_ptr<acquisition::Output>> CertificateTap::CreateDated(
    const std::string& name, const acquisition::ModTime& modified) {
  return Tap(name, inner_.CreateDated(name, modified));
}

const apk::CertificateResult* CertificateTap::Verdict(const std::string& name) const {
  auto it = verdicts_.find(name);
  return it == verdicts_.end() ? nullptr : &it->second;
}

}  // namespace kestrel::modules
