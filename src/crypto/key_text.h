// The public key file (key.txt, or the file named with -key). The file may
// hold anything, a private key included: no message ever quotes its content.
// A text that is not a usable key is described by what kind of thing it is.
// Only a regular file of at most kMaxKeyFileSize bytes is read; anything else
// (a FIFO, a device, a folder) is refused without being opened for reading.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "crypto/age.h"
#include "util/error.h"

namespace kestrel::crypto {

// An age public key is 62 characters; anything near this size is not one.
inline constexpr size_t kMaxKeyFileSize = 64 * 1024;

// What `text` holds, for a message that must not show it: "is empty",
// "holds an SSH private key", "holds an age identity (private key)", ...
// Empty when the text, without surrounding white space, is one X25519
// recipient ("age1...").
std::string DescribeKeyText(std::string_view text);

// Parses the whole text of a key file named `name` (for messages): without
// surrounding white space it must be exactly one X25519 recipient. Errors:
// "failed to parse public key: NAME <DescribeKeyText>, not an age public key
// (age1...)".
Result<X25519Recipient> ParseKeyText(std::string_view text, std::string_view name = "key.txt");

// Reads a key file: a regular file (links followed) of at most
// kMaxKeyFileSize bytes. Errors: the system's ("stat PATH: ..."),
// "PATH is a FIFO, not a regular file" (a folder, a device, a socket alike),
// "PATH is larger than 64 KiB, far too large for an age public key".
Result<std::string> ReadKeyText(const std::string& path);

// Where the public key lies and where the encrypted archive of a keyed run
// goes. By default both are beside the executable; with -key the key is the
// named file and the archive goes beside the acquisition folder.
struct KeyLocation {
  std::string key_path;
  std::string archive_folder;  // "" is the working folder

  // key.txt in `folder`, the archive there too.
  static KeyLocation Beside(const std::string& folder);
};

// The recipient that a keyed run encrypts for, read from `key.key_path`.
// Errors: "<file name> not found, encrypted streaming not available" when
// there is no such file; otherwise those of ReadRecipientFile with
// ReadFailure::kWrapped ("failed to read public key: ...", "failed to parse
// public key: ...").
Result<X25519Recipient> ReadArchiveKey(const KeyLocation& key);

// The location without -key: key.txt beside the executable, the archive
// there too.
KeyLocation DefaultKeyLocation();

// The folder that holds the acquisition folder `output` ("" for a folder
// named after the UUID in the working folder): where -key puts the archive.
std::string ArchiveFolderFor(const std::string& output);

}  // namespace kestrel::crypto
