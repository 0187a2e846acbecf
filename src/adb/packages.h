// The packages installed on the device: names, installers, user ids, state
// flags, the device paths of their APK files and, outside fast mode, the
// digests of each APK computed on the device. The Packages module completes
// each file with what it learnt from the copy (error, certificate) and saves
// the list as packages.json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "adb/adb.h"
#include "apk/certificate_record.h"
#include "json/json.h"
#include "util/error.h"

namespace kestrel::adb {

struct PackageFile {
  std::string Path;
  std::string LocalName;  // always written empty
  std::string MD5;
  std::string SHA1;
  std::string SHA256;
  std::string SHA512;
  std::string Error;
  bool VerifiedCertificate = false;
  apk::CertificateRecord Certificate = apk::CertificateRecord::Empty();
  std::string CertificateError;
  bool TrustedCertificate = false;
};

struct Package {
  std::string Name;
  std::vector<PackageFile> Files;
  std::string Installer;
  int64_t UID = 0;
  // Whether the package is in the -d/-s/-3 filter listing; unknown (null in
  // packages.json) when that listing failed, since "false" would read as a
  // finding.
  std::optional<bool> Disabled;
  std::optional<bool> System;
  std::optional<bool> ThirdParty;
  // The users and profiles that have the package installed; unknown (null
  // in packages.json) when the phone's users could not be read.
  std::optional<std::vector<int64_t>> Users;
};

// Lists every package (the first package listing the device accepts), the
// files of each, and the -d/-s/-3 filter flags. Fails only when no listing
// works. A filter listing that failed or was cut sets its flag on the
// packages it did list and leaves the others unknown, with a WARNING.
Result<std::vector<Package>> GetPackages(ADB& adb, bool fast);

// The APK paths of one package with their device-side digests (none in fast
// mode). Never fails: a failed `pm path` is logged and gives no files, a
// failed digest command leaves that digest empty.
std::vector<PackageFile> getPackageFiles(ADB& adb, const std::string& name, bool fast);

// The files of every package in `packages`, with few device commands
// whatever their number: `pm path` for a batch of packages in one shell
// session, each answer framed by markers with its exit status; then each
// digest tool once over a batch of files (none in fast mode). A package whose
// answer did not arrive is asked alone with getPackageFiles.
void fillPackageFiles(ADB& adb, std::vector<Package>& packages, bool fast);

// One package as a packages.json object.
void WritePackage(json::Writer& w, const Package& p);

}  // namespace kestrel::adb
