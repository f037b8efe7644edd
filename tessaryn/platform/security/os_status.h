// The status type and the codes that the keychain and the PKCS#12 import both return, in one
// place so that a file including both headers sees each constant once.
#pragma once

#include <cstdint>

namespace tessaryn::platform {

// 0 for success, a negative status otherwise. The numbers follow the platform's so that
// callers and logs read the same figures.
using OSStatus = std::int32_t;
inline constexpr OSStatus errSecSuccess = 0;
// A parameter that cannot name or describe what the call is about.
inline constexpr OSStatus errSecParam = -50;
// Bytes or a file that cannot be read or opened as what they should be.
inline constexpr OSStatus errSecDecode = -26275;

}  // namespace tessaryn::platform
