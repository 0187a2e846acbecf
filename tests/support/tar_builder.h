// Tar archives made block by block, as a phone's tar writes them and as a
// hostile phone might write them instead.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace kestrel::testing::tar {

inline std::string Octal(uint64_t v, size_t width) {
  std::string digits = fmt::format("{:o}", v);
  return std::string(width - 1 - digits.size(), '0') + digits + '\0';
}

struct HeaderSpec {
  std::string name;
  char type = '0';
  uint64_t size = 0;
  uint64_t mtime = 1600000000;
  std::string link;
  std::string prefix;
  bool posix = false;
  bool break_checksum = false;
  std::string size_field;  // written as it stands instead of the size
};

inline std::string Header(const HeaderSpec& h) {
  std::string b(512, '\0');
  b.replace(0, std::min<size_t>(h.name.size(), 100), h.name.substr(0, 100));
  b.replace(100, 8, Octal(0644, 8));
  b.replace(108, 8, Octal(0, 8));
  b.replace(116, 8, Octal(0, 8));
  b.replace(124, 12, h.size_field.empty() ? Octal(h.size, 12) : h.size_field);
  b.replace(136, 12, Octal(h.mtime, 12));
  b[156] = h.type;
  b.replace(157, std::min<size_t>(h.link.size(), 100), h.link.substr(0, 100));
  if (h.posix) {
    b.replace(257, 8,
              std::string("ustar\0"
                          "00",
                          8));
    b.replace(345, h.prefix.size(), h.prefix);
  } else {
    b.replace(257, 8, std::string("ustar  \0", 8));
  }
  b.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  if (h.break_checksum) sum += 1;
  b.replace(148, 8, Octal(sum, 7) + " ");
  return b;
}

inline std::string Padded(std::string data) {
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return data;
}

// A regular file; a name longer than the header holds goes first as a GNU
// long-name record.
inline std::string Member(const std::string& name, const std::string& data,
                          uint64_t mtime = 1600000000) {
  std::string longname;
  if (name.size() > 100) {
    HeaderSpec l;
    l.name = "././@LongLink";
    l.type = 'L';
    l.size = name.size() + 1;
    longname = Header(l) + Padded(name + '\0');
  }
  HeaderSpec h;
  h.name = name;
  h.size = data.size();
  h.mtime = mtime;
  return longname + Header(h) + Padded(data);
}

inline std::string End() { return std::string(1024, '\0'); }

inline std::string PaxRecord(const std::string& key, const std::string& value) {
  std::string body = " " + key + "=" + value + "\n";
  size_t len = body.size() + 1;
  while (std::to_string(len).size() + body.size() != len) ++len;
  return std::to_string(len) + body;
}

}  // namespace kestrel::testing::tar
