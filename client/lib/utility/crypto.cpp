#include <korvi-daemon/utility/crypto.h>

#include <fcntl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

#include <korvi-daemon/platform/read_ahead.h>
#include <tolvkit/checksum/crc32.h>
#include <tolvkit/checksum/hex.h>
#include <tolvkit/checksum/md5.h>
#include <tolvkit/checksum/random.h>
#include <tolvkit/fmt/base64.h>
#include <tolvkit/scoped_resource/scoped_fd.h>

namespace AgentBackup::Utility::Crypto {

const std::string base64_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {

constexpr std::array<signed char, 256> makeB64() {
  constexpr const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::array<signed char, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return table;
}
constexpr std::array<signed char, 256> b64 = makeB64();

// Callers have always been handed an array of this size; it stays the minimum.
constexpr size_t kEncodeBufferChars = 8192;

constexpr size_t kGcmIvBytes = 12;
constexpr size_t kGcmTagBytes = 16;
constexpr size_t kAesKeyBytes = 16;

// Large sequential reads keep multi-GiB cache files fast while memory stays constant.
constexpr size_t kFileReadBytes = 1 << 20;

int value(char c) { return b64[to_uchar(c)]; }

char* encode(const unsigned char* data, size_t len) {
  const size_t size = std::max(kEncodeBufferChars, tolvkit::base64Length(len));
  char* out = new char[size];
  tolvkit::base64EncodeBuf(tolvkit::Base64Mode::Standard, data, len, out, size);
  return out;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// OpenSSL takes int lengths.
bool fitsInt(size_t n) { return n <= static_cast<size_t>(std::numeric_limits<int>::max()); }

}  // namespace

bool isbase64(char c) { return b64[to_uchar(c)] >= 0; }

unsigned char to_uchar(char c) { return static_cast<unsigned char>(c); }

char* SzBase64EncBuffer(const unsigned char* data, int len) {
  if (data == nullptr) return nullptr;
  return encode(data, len > 0 ? static_cast<size_t>(len) : 0);
}

char* SzBase64EncOneLine(const unsigned char* data, int len) {
  if (data == nullptr) return nullptr;
  size_t n = len > 0 ? static_cast<size_t>(len) : 0;
  for (size_t group = 0; group < n; group += 3) {
    if (data[group] == 0) {
      n = group;
      break;
    }
  }
  return encode(data, n);
}

bool EncBase64Dec(const char* in, size_t inlen, char* out, size_t* outlen) {
  if (in == nullptr || out == nullptr || outlen == nullptr) return false;
  const size_t room = *outlen;
  size_t written = 0;
  size_t pos = 0;
  while (inlen - pos >= 2) {
    const size_t left = inlen - pos;
    const char* g = in + pos;
    if (!isbase64(g[0]) || !isbase64(g[1]) || written == room) break;
    out[written++] = static_cast<char>((value(g[0]) << 2) | (value(g[1]) >> 4));
    if (left == 2) break;
    if (g[2] == '=') {
      if (left != 4 || g[3] != '=') break;
      pos += 4;
      continue;
    }
    if (!isbase64(g[2]) || written == room) break;
    out[written++] = static_cast<char>(((value(g[1]) & 0x0f) << 4) | (value(g[2]) >> 2));
    if (left == 3) break;
    if (g[3] == '=') {
      if (left != 4) break;
    } else {
      if (!isbase64(g[3]) || written == room) break;
      out[written++] = static_cast<char>(((value(g[2]) & 0x03) << 6) | value(g[3]));
    }
    pos += 4;
  }
  *outlen = written;
  return pos == inlen;
}

std::string DecodeBase64(const std::string& text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (!isbase64(c)) break;  // "=" is outside the alphabet
    bits = (bits << 6) | static_cast<uint32_t>(value(c));
    if (++count == 4) {
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>(bits >> 8));
      out.push_back(static_cast<char>(bits));
      bits = 0;
      count = 0;
    }
  }
  if (count == 2) {
    out.push_back(static_cast<char>(bits >> 4));
  } else if (count == 3) {
    out.push_back(static_cast<char>(bits >> 10));
    out.push_back(static_cast<char>(bits >> 2));
  }
  return out;
}

bool EncryptAesGcm128(const std::string& key, const std::string& plain, std::string& out) {
  out.clear();
  if (key.size() < kAesKeyBytes || !fitsInt(plain.size())) return false;
  std::string result;
  try {
    result = tolvkit::randomBlob(kGcmIvBytes);
  } catch (...) {
    return false;
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  const auto* keyBytes = reinterpret_cast<const unsigned char*>(key.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(result.data());
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmIvBytes), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, keyBytes, iv) != 1) {
    return false;
  }
  result.resize(kGcmIvBytes + plain.size() + kGcmTagBytes);
  auto* cipher = reinterpret_cast<unsigned char*>(result.data()) + kGcmIvBytes;
  int n = 0;
  if (!plain.empty() && EVP_EncryptUpdate(ctx.get(), cipher, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                                          static_cast<int>(plain.size())) != 1) {
    return false;
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), cipher + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagBytes), cipher + plain.size()) !=
          1) {
    return false;
  }
  out = std::move(result);
  return true;
}

bool DecryptAesGcm128(const std::string& key, const std::string& iv, const std::string& cipher, const std::string& tag,
                      std::string& out) {
  out.clear();
  // A shorter tag is a prefix anyone can guess byte by byte: only the full one authenticates.
  if (key.size() < kAesKeyBytes || iv.empty() || !fitsInt(iv.size()) || !fitsInt(cipher.size()) ||
      tag.size() != kGcmTagBytes) {
    return false;
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1) {
    return false;
  }
  std::string plain(cipher.size(), '\0');
  int n = 0;
  if (!cipher.empty() &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n,
                        reinterpret_cast<const unsigned char*>(cipher.data()), static_cast<int>(cipher.size())) != 1) {
    return false;
  }
  std::string expected = tag;
  int tail = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(expected.size()), expected.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &tail) != 1) {
    return false;
  }
  out = std::move(plain);
  return true;
}

std::string HashMD5(const unsigned char* data, size_t len, bool hex) {
  try {
    tolvkit::ScopedMd5 md5;
    md5.update(data, len);
    const std::string digest = md5.finalize();
    return hex ? tolvkit::blobToHex(digest) : digest;
  } catch (...) {
    return "";
  }
}

std::string HashMD5(const std::string& text) {
  return HashMD5(reinterpret_cast<const unsigned char*>(text.data()), text.size(), true);
}

std::string HashFileMD5(const std::string& path) {
  try {
    tolvkit::ScopedFd file(path, O_RDONLY | O_CLOEXEC);
    Platform::adviseSequentialRead(file.getFd());
    tolvkit::ScopedMd5 md5;
    std::unique_ptr<char[]> buffer(new char[kFileReadBytes]);
    while (const size_t n = file.read(buffer.get(), kFileReadBytes)) md5.update(buffer.get(), n);
    return tolvkit::blobToHex(md5.finalize());
  } catch (...) {
    return "";
  }
}

std::string HashFileMD5WithIntervals(const std::string& path,
                                     const std::vector<std::pair<uint64_t, uint64_t>>& intervals) {
  try {
    tolvkit::ScopedFd file(path, O_RDONLY | O_CLOEXEC);
    tolvkit::ScopedMd5 md5;
    std::unique_ptr<char[]> buffer(new char[kFileReadBytes]);
    for (const auto& [offset, length] : intervals) {
      for (uint64_t done = 0; done < length;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(length - done, kFileReadBytes));
        const size_t n = file.pread(buffer.get(), want, offset + done);
        if (n < want) return "";
        md5.update(buffer.get(), n);
        done += n;
      }
    }
    return tolvkit::blobToHex(md5.finalize());
  } catch (...) {
    return "";
  }
}

std::string SHA256(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) return "";
  return tolvkit::blobToHex(std::string(reinterpret_cast<const char*>(digest), size));
}

uint32_t CRC32(const unsigned char* data, size_t len) { return crc32(0, data, len); }

}  // namespace AgentBackup::Utility::Crypto
