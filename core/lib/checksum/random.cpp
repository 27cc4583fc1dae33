/*
 * Draws random bytes, strings, integers and UUIDs from OpenSSL's generator. Everything goes
 * through the buffer form of randomBlob, which throws if the generator fails, so no caller gets
 * partly filled data. Characters and integers are reduced to their range without bias.
 */
#include <tolvkit/checksum/random.h>

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdint>

#include <tolvkit/checksum/hex.h>
#include <tolvkit/exception/classes.h>

namespace tolvkit {

namespace {

uint32_t random32() {
  uint32_t value;
  randomBlob(&value, sizeof(value));
  return value;
}

// Uniform in [0, bound) by rejecting the top values that would bias the remainder.
uint32_t uniformBelow(uint64_t bound) {
  // For bound 10, 2^32 % 10 is 6, so limit is 4294967290 and the top 6 values are drawn again;
  // each remainder is then equally likely. The bound must be from 1 to 2^32, as a larger one makes
  // limit 0 and the loop endless.
  const uint64_t span = uint64_t(1) << 32;
  const uint64_t limit = span - span % bound;
  for (;;) {
    const uint64_t r = random32();
    if (r < limit) return static_cast<uint32_t>(r % bound);
  }
}

}  // namespace

void randomBlob(void* buffer, size_t length) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    // RAND_bytes takes an int length, so larger requests are split.
    const int piece = static_cast<int>(std::min<size_t>(length, INT_MAX));
    if (RAND_bytes(p, piece) != 1) {
      TOLV_THROW(exception::Exception, "failed to draw random bytes[%lu]", ERR_get_error());
    }
    p += piece;
    length -= static_cast<size_t>(piece);
  }
}

std::string randomBlob(size_t length) {
  std::string bytes(length, '\0');
  randomBlob(bytes.data(), length);
  return bytes;
}

std::string randomString(size_t length, const std::string& alphabet) {
  if (length == 0) return std::string();
  if (alphabet.empty()) TOLV_THROW(exception::InvalidArgument, "empty alphabet for [%zu] characters", length);
  std::string text;
  text.reserve(length);
  for (size_t i = 0; i < length; ++i) text.push_back(alphabet[uniformBelow(alphabet.size())]);
  return text;
}

int randomInt(int lower, int upper) {
  if (lower > upper) TOLV_THROW(exception::InvalidArgument, "invalid range[%d, %d]", lower, upper);
  // Widened before subtracting, since upper - lower can overflow an int. Both ends are included: 3
  // to 5 gives 3.
  const uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(upper) - lower) + 1;
  // The full int range has 2^32 values, so a raw draw is already uniform.
  const int64_t offset = span == (uint64_t(1) << 32) ? random32() : uniformBelow(span);
  return static_cast<int>(lower + offset);
}

std::string randomUuid() {
  unsigned char b[16];
  randomBlob(b, sizeof(b));
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string text = blobToHex(std::string(reinterpret_cast<const char*>(b), sizeof(b)));
  // Positions count the dashes already inserted, giving groups of 8-4-4-4-12.
  for (size_t at : {8, 13, 18, 23}) text.insert(at, 1, '-');
  return text;
}

}  // namespace tolvkit
