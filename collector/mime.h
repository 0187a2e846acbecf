// MIME type of a file's content, from its first bytes.
//
// Two tables, tried in order: a magic-number table for the file types a
// phone commonly holds (pictures, audio, video, documents, archives, Android
// and Linux executables, databases), then the WHATWG MIME Sniffing rules for
// identifying an unknown MIME type (with the scriptable patterns) over the
// first 512 bytes, which end in a text/plain or application/octet-stream
// verdict. Text types carry the character set the bytes show: UTF-8 for text
// that is valid UTF-8 (a sequence cut by the end of the window counts as
// valid) or carries the UTF-8 byte order mark, UTF-16 for its marks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrel::collector {

// How many leading bytes the detectors look at; callers keep this many.
inline constexpr size_t kMimeHeadSize = 8192;
// The window of the WHATWG rules.
inline constexpr size_t kSniffWindow = 512;

// The magic-number table: the type, or "" when no entry matches.
std::string DetectMagic(std::string_view head);
// The WHATWG rules for an unknown type over the first 512 bytes of `head`;
// never empty.
std::string SniffUnknown(std::string_view head);
// DetectMagic, else SniffUnknown; "" for empty content.
std::string MimeType(std::string_view head);

}  // namespace kestrel::collector
