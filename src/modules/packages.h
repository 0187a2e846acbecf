// The Packages module: every installed package into packages.json and, at
// the examiner's choice, copies of their APK files under apks/, each with its
// signing certificate read and verified (folder store only).
#pragma once

#include <functional>
#include <set>
#include <string>

#include "adb/packages.h"
#include "apk/verify.h"
#include "modules/module.h"

namespace kestrel::modules {

class Packages : public Module {
 public:
  std::string Name() const override { return "packages"; }
  Status InitStorage(const std::string& folder) override;
  Status Run(acquisition::Acquisition& acq, bool fast) override;

  // Local file names (folder store) and entry names (archive) of the copy of
  // device path `path` of package `name`.
  Result<std::string> getPathToLocalCopy(const std::string& name, const std::string& path) const;
  Result<std::string> generateZipPath(const std::string& name, const std::string& path) const;
  static Result<std::string> extractFileName(const std::string& path);

  Status processAPKStreaming(const std::string& name, adb::PackageFile& file,
                             acquisition::Acquisition& acq);
  // The entry name of the copy in the archive, numbered past the names
  // taken before.
  Result<std::string> streamedEntry(const std::string& name, const std::string& path);
  // The output name ("apks/...") of the copy in the folder: free on the
  // disk and not in `assigned`, to which it is added.
  Result<std::string> freeLocalName(const std::string& name, const std::string& path,
                                    std::set<std::string>& assigned) const;
  // Copies one APK into archive entry `entry`.
  Status streamAPK(adb::PackageFile& file, const std::string& entry, acquisition::Acquisition& acq);
  // Reads and verifies the signing certificate of the copy at `local`, and
  // removes a trusted one when asked.
  void checkCertificate(adb::PackageFile& file, const std::string& local, bool remove_trusted);
  void processAPK(const std::string& name, adb::PackageFile& file, bool remove_trusted,
                  acquisition::Acquisition& acq);

  std::string ApksPath;
  // Entry names given to APKs in the archive so far.
  std::set<std::string> streamedEntries;
  // Whether a certificate is on the trusted list; replaceable for tests.
  std::function<bool(const apk::CertificateRecord&)> trusted = apk::IsTrusted;
};

}  // namespace kestrel::modules
