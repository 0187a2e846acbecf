// The Packages module: every installed package into packages.json and, at
// the examiner's choice, copies of their APK files under apks/, each with its
// signing certificate read and verified (in the archive, as the copy passes
// into it).
#pragma once

#include <functional>
#include <memory>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "adb/packages.h"
#include "apk/verify.h"
#include "console/progress.h"
#include "modules/copy_outcome.h"
#include "modules/module.h"

namespace kestrel::modules {

// The output names given in one run of the module, and per base name the
// first counter not tried yet, so that many files of one name cost a
// look-up or two each rather than a search from the first number.
struct AssignedNames {
  std::set<std::string> names;
  std::map<std::string, int> next;
};

class Packages : public Module {
 public:
  std::string Name() const override { return "packages"; }
  Status InitStorage(const std::string& folder) override;
  Status Run(acquisition::Acquisition& acq, bool fast) override;

  static Result<std::string> extractFileName(const std::string& path);
  // The output name ("apks/...") of that copy: numbered past names that the
  // store holds already (a file of an earlier run in the folder) and those
  // in `assigned`, to which it is added. A segment longer than a file name
  // may be is shortened (its beginning, a digest of the whole, ".apk"), and
  // `shortened` (when given) says so. An error when a name cannot be
  // looked up.
  Result<std::string> outputName(const std::string& name, const std::string& path,
                                 const acquisition::Store& store, AssignedNames& assigned,
                                 bool* shortened = nullptr) const;
  // Records verdict `r` on `file` (`shown` names the copy in the log); true
  // when it verified and the certificate is trusted.
  bool applyVerdict(adb::PackageFile& file, const apk::CertificateResult& r,
                    const std::string& shown);
  // Reads and verifies the signing certificate of stored copy `stored`, and
  // removes a trusted one from the store when asked.
  void checkCertificate(adb::PackageFile& file, acquisition::Store& store,
                        const std::string& stored, bool remove_trusted);
  // Says what became of the copy of `file` into output `name`.
  void report(acquisition::Acquisition& acq, adb::PackageFile& file, const std::string& name,
              const CopyResult& r, bool remove_trusted);
  // The packages whose APK files are copied.
  enum class ApksOf { kNonSystemPackages, kAllPackages };
  // Copies the APK files of `packages` (of non-system ones only unless
  // kAllPackages) into apks/, and says what became of each.
  // Returns the failure when copies were cut or failed (CopyTally).
  Status copyAPKs(acquisition::Acquisition& acq, std::vector<adb::Package>& packages, ApksOf of,
                  bool remove_trusted);

  // Whether a certificate is on the trusted list; replaceable for tests.
  std::function<bool(const apk::CertificateRecord&)> trusted = apk::IsTrusted;
  // Makes the status line of the copies; replaceable for tests.
  std::function<std::unique_ptr<console::Progress>(std::string label)> newProgress =
      [](std::string label) { return std::make_unique<console::Progress>(std::move(label)); };

 private:
  // While the copies go into the archive: what checks them as they pass.
  class CertificateTap* tap_ = nullptr;
};

}  // namespace kestrel::modules
