// The adb wire protocol as the device side sees it.
//
// Every message is a 24-byte header of six little-endian 32-bit words
// (command, arg0, arg1, payload length, payload checksum, command ^ 0xffffffff)
// followed by the payload. Peers that negotiated version 0x01000001 or later
// skip the checksum; older ones need the byte sum of the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace devsim {

inline constexpr uint32_t kCmdSync = 0x434e5953;
inline constexpr uint32_t kCmdCnxn = 0x4e584e43;
inline constexpr uint32_t kCmdOpen = 0x4e45504f;
inline constexpr uint32_t kCmdOkay = 0x59414b4f;
inline constexpr uint32_t kCmdClse = 0x45534c43;
inline constexpr uint32_t kCmdWrte = 0x45545257;
inline constexpr uint32_t kCmdAuth = 0x48545541;

inline constexpr uint32_t kVersionMin = 0x01000000;
inline constexpr uint32_t kVersionSkipChecksum = 0x01000001;
inline constexpr uint32_t kMaxPayload = 1024 * 1024;
inline constexpr uint32_t kMaxPayloadV1 = 4096;

inline constexpr uint32_t kAuthToken = 1;
inline constexpr uint32_t kAuthSignature = 2;
inline constexpr uint32_t kAuthRsaPublicKey = 3;

struct Header {
  uint32_t command;
  uint32_t arg0;
  uint32_t arg1;
  uint32_t length;
  uint32_t checksum;
  uint32_t magic;
};
static_assert(sizeof(Header) == 24);

inline uint32_t Checksum(const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += p[i];
  return sum;
}

// Shell protocol (shell,v2): each packet is a one-byte id and a 32-bit
// little-endian length, then the data.
inline constexpr uint8_t kShellStdin = 0;
inline constexpr uint8_t kShellStdout = 1;
inline constexpr uint8_t kShellStderr = 2;
inline constexpr uint8_t kShellExit = 3;
inline constexpr uint8_t kShellCloseStdin = 4;
inline constexpr uint8_t kShellWindowSize = 5;
inline constexpr size_t kShellHeader = 5;

inline uint32_t LoadLe32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void StoreLe32(unsigned char* p, uint32_t v) {
  p[0] = v & 0xff;
  p[1] = (v >> 8) & 0xff;
  p[2] = (v >> 16) & 0xff;
  p[3] = (v >> 24) & 0xff;
}

}  // namespace devsim
