/*
 * Tells what a text offered as an age public key holds, parses it when it is one, and reads or
 * locates key files. DescribeKeyText is the gate: it returns an empty string only for text that
 * ParseX25519Recipient accepts, and ParseKeyText then parses the same trimmed text. ReadKeyText
 * returns a file's raw text without judging it, while ReadArchiveKey words the error for a missing
 * key file itself and leaves the rest to ReadRecipientFile.
 */
#include "crypto/key_text.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "crypto/bech32.h"
#include "platform/executable.h"
#include "platform/files.h"
#include "util/strings.h"

namespace kestrel::crypto {
namespace {

// "age1" and 58 Bech32 symbols: 32 key bytes and the checksum.
constexpr size_t kPublicKeyLength = 62;

// `upper` is already in upper case, so `what` must be too.
bool Contains(std::string_view upper, std::string_view what) {
  return upper.find(what) != std::string_view::npos;
}

bool StartsWithAny(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return s.starts_with(p); });
}

// "a FIFO", "a folder", ... for what is not a regular file.
std::string_view KindOfFile(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

}  // namespace

std::string DescribeKeyText(std::string_view text) {
  std::string_view key = TrimSpace(text);
  if (key.empty()) return "is empty";
  std::string upper(key);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // Secrets first: a file that holds one anywhere is named by it.
  if (Contains(upper, "AGE-SECRET-KEY-")) return "holds an age identity (private key)";
  if (Contains(upper, "AGE-PLUGIN-")) return "holds an age plugin identity (private key)";
  // Comes before the general PEM test, which an OpenSSH header would also match.
  if (Contains(upper, "BEGIN OPENSSH PRIVATE KEY")) return "holds an SSH private key";
  if (Contains(upper, "PRIVATE KEY-----")) return "holds a private key (PEM)";
  if (Contains(upper, "-----BEGIN ")) return "holds a PEM block (a certificate or a key)";
  // Tabs and line ends pass, and so do bytes from 0x80 up; other control bytes mean binary.
  if (std::any_of(key.begin(), key.end(), [](unsigned char c) {
        return c == 0 || (c < 0x20 && !std::isspace(c)) || c == 0x7f;
      })) {
    return "holds binary data";
  }
  auto fields = Fields(key);
  if (fields.size() > 1) {
    if (StartsWithAny(fields[0], {"ssh-", "ecdsa-sha2-", "sk-ssh-", "sk-ecdsa-"})) {
      return "holds an SSH public key";
    }
    return "holds more than one word (a comment, a second key, ...)";
  }
  auto recipient = ParseX25519Recipient(key);
  if (recipient) return "";
  // The word has been refused by now; what follows only finds the reason.
  std::string lower(fields[0]);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.starts_with("age1")) {
    // Decodes the key as written, since the lower-case copy would hide mixed case.
    auto decoded = Bech32Decode(key);
    // The last '1' ends the human-readable part, so a valid "age1name1..." has the part
    // "age1name".
    if (decoded && decoded->hrp != "age") return "holds an age plugin recipient";
    // Length goes before the checksum: a lost character upsets both, and the count says more.
    if (key.size() != kPublicKeyLength) {
      return fmt::format("holds a malformed age public key ({} characters where {} belong)",
                         key.size(), kPublicKeyLength);
    }
    // Compares with the exact words of Bech32Decode; if they change there, this case falls through
    // to the general message.
    if (!decoded && decoded.error().message() == "invalid checksum") {
      return "holds a malformed age public key (its checksum does not match: a character was "
             "changed or mistyped)";
    }
    return "holds a malformed age public key";
  }
  return "holds a word that is not an age public key";
}

Result<X25519Recipient> ParseKeyText(std::string_view text, std::string_view name) {
  std::string kind = DescribeKeyText(text);
  if (kind.empty()) return ParseX25519Recipient(TrimSpace(text));
  // The message carries the name and the kind but not the text itself, which may be a secret.
  return Failf("failed to parse public key: {} {}, not an age public key (age1...)", name, kind);
}

Result<std::string> ReadKeyText(const std::string& path) {
  auto st = platform::Stat(path);
  if (!st) return std::unexpected(st.error());
  // Never opened for reading unless regular: a FIFO would block the run, a
  // device could feed it without end.
  if (!S_ISREG(st->st_mode)) {
    return Failf("{} is {}, not a regular file", path, KindOfFile(st->st_mode));
  }
  // Non-blocking, in case the path was swapped for a FIFO since.
  auto file = platform::File::Open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (!file) return std::unexpected(file.error());
  // Asks the open file, not the path, so the answer holds for what is read below.
  auto opened = file->Stat();
  if (!opened) return std::unexpected(opened.error());
  if (!S_ISREG(opened->st_mode)) {
    return Failf("{} is {}, not a regular file", path, KindOfFile(opened->st_mode));
  }
  // One byte above the limit, so a file of exactly the limit passes and a larger one shows without
  // being read to its end.
  std::string text(kMaxKeyFileSize + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    auto n = file->Read(text.data() + got, text.size() - got);
    if (!n) return std::unexpected(n.error());
    // Zero is the end of the file; a short read just goes round again.
    if (*n == 0) break;
    got += *n;
  }
  if (got > kMaxKeyFileSize) {
    return Failf("{} is larger than {} KiB, far too large for an age public key", path,
                 kMaxKeyFileSize / 1024);
  }
  text.resize(got);
  return text;
}

KeyLocation KeyLocation::Beside(const std::string& folder) {
  return KeyLocation{platform::JoinPath(folder, "key.txt"), folder};
}

Result<X25519Recipient> ReadArchiveKey(const KeyLocation& key) {
  // Only a missing file is answered here; another Stat error falls through to ReadRecipientFile.
  if (auto st = platform::Stat(key.key_path); !st && st.error().IsNotFound()) {
    std::string_view base = key.key_path;
    if (auto slash = base.rfind('/'); slash != std::string_view::npos)
      base.remove_prefix(slash + 1);
    return Failf("{} not found, encrypted streaming not available", base);
  }
  return ReadRecipientFile(key.key_path, ReadFailure::kWrapped);
}

KeyLocation DefaultKeyLocation() { return KeyLocation::Beside(GetExecutableDirectory()); }

std::string ArchiveFolderFor(const std::string& output) {
  if (output.empty()) return "";
  std::string parent = platform::JoinPath(output, "..");
  // A parent of "." is given as "", the same answer as for an empty output.
  return parent == "." ? "" : parent;
}

}  // namespace kestrel::crypto
