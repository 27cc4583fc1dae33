// Blowfish in 64-bit cipher-feedback mode with a zero IV, for the credential cipher.
#pragma once

#include <string>

namespace Cache::detail {

// `in` encrypted (or decrypted) under `key` (1 to 56 bytes); the result is as long as `in`.
std::string blowfishCfb64(const std::string& key, const std::string& in, bool encrypt);

}  // namespace Cache::detail
