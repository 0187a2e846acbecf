// Android platform versions (API levels) at which signature handling changes.
#pragma once

namespace kestrel::apk {

inline constexpr int kSdkJellyBeanMr2 = 18;  // JAR signing: strongest digest wins
inline constexpr int kSdkN = 24;             // APK Signature Scheme v2
inline constexpr int kSdkO = 26;             // targetSandboxVersion 2 needs v2+
inline constexpr int kSdkP = 28;             // APK Signature Scheme v3
inline constexpr int kSdkR = 30;             // targetSdkVersion 30+ needs v2+
inline constexpr int kSdkT = 33;             // APK Signature Scheme v3.1
inline constexpr int kSdkMax = 2147483647;

}  // namespace kestrel::apk
