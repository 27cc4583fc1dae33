/*
 * Converts bytes to lower-case hex text and back, accepting either case when decoding and throwing
 * on an odd length or a foreign character.
 */
#include <tolvkit/checksum/hex.h>

#include <tolvkit/exception/classes.h>

namespace tolvkit {

namespace {
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  TOLV_THROW(exception::Exception, "Not hex char[%c]", c);
}
}  // namespace

std::string blobToHex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  // Taken as unsigned, since a negative char would shift to a negative index.
  for (unsigned char b : bytes) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0x0F]);
  }
  return hex;
}

std::string hexToBlob(const std::string& hex) {
  // Checked first, so hex[i + 1] below is always in range.
  if (hex.size() % 2 != 0) TOLV_THROW(exception::Exception, "hex string size not even[%zu]", hex.size());
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    // "4f" gives 4 << 4 | 15 = 0x4F.
    bytes.push_back(static_cast<char>((nibble(hex[i]) << 4) | nibble(hex[i + 1])));
  }
  return bytes;
}

}  // namespace tolvkit
