// korvi-build: own-unit (uses OpenSSL's deprecated low-level Blowfish calls, whose warning is allowed here only)
#include "blowfish_cfb64.h"

#include <openssl/blowfish.h>

namespace Cache::detail {

// The low-level calls take a 4-byte key as it is; EVP would need the legacy provider and a
// key length set by hand, and silently uses 16 bytes when that step is missed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::string blowfishCfb64(const std::string& key, const std::string& in, bool encrypt) {
  BF_KEY schedule;
  BF_set_key(&schedule, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(key.data()));
  unsigned char iv[8] = {};
  int position = 0;
  std::string out(in.size(), '\0');
  BF_cfb64_encrypt(reinterpret_cast<const unsigned char*>(in.data()), reinterpret_cast<unsigned char*>(out.data()),
                   static_cast<long>(in.size()), &schedule, iv, &position, encrypt ? BF_ENCRYPT : BF_DECRYPT);
  return out;
}
#pragma GCC diagnostic pop

}  // namespace Cache::detail
