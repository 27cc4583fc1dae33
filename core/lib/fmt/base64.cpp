#include <tolvkit/fmt/base64.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include <tolvkit/exception/classes.h>

namespace tolvkit {

namespace {

constexpr const char* kStandardAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr const char* kUrlSafeAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// 0..63 for a character of the alphabet, -1 for every other byte ("=" included).
constexpr std::array<signed char, 256> makeDecodingTable(const char* alphabet) {
  std::array<signed char, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return table;
}
constexpr std::array<signed char, 256> b64_standard = makeDecodingTable(kStandardAlphabet);
constexpr std::array<signed char, 256> b64_urlsafe = makeDecodingTable(kUrlSafeAlphabet);

// Byte maps between the two alphabets ("+" <-> "-", "/" <-> "_"), every other byte kept.
constexpr std::array<unsigned char, 256> makeSwap(char from62, char from63, char to62, char to63) {
  std::array<unsigned char, 256> map{};
  for (int i = 0; i < 256; ++i) map[i] = static_cast<unsigned char>(i);
  map[static_cast<unsigned char>(from62)] = static_cast<unsigned char>(to62);
  map[static_cast<unsigned char>(from63)] = static_cast<unsigned char>(to63);
  return map;
}
constexpr std::array<unsigned char, 256> kToUrlSafe = makeSwap('+', '/', '-', '_');
constexpr std::array<unsigned char, 256> kToStandard = makeSwap('-', '_', '+', '/');

bool validMode(Base64Mode mode) { return mode == Base64Mode::Standard || mode == Base64Mode::UrlSafe; }

[[noreturn]] void malformed() { TOLV_THROW(exception::Exception, "Error: inBufLen != 0"); }

// OpenSSL works in int lengths; pieces stay far below that and keep group boundaries.
constexpr size_t kEncodePiece = 3 * 4096;
constexpr size_t kDecodePiece = 4 * 1024;

}  // namespace

size_t base64Length(size_t n) { return 4 * ((n + 2) / 3) + 2; }

void base64EncodeBuf(Base64Mode mode, const void* in, size_t inLen, char* out, size_t outSize) {
  if (in == nullptr || out == nullptr) {
    TOLV_THROW(exception::InvalidArgument, "both inbuf and outBuf should not be NULL");
  }
  std::memset(out, 0, outSize);
  if (inLen == 0) return;
  if (!validMode(mode)) TOLV_THROW(exception::Exception, "Invalid workflow for base64EncodeBuf");

  const size_t groups = std::min((inLen + 2) / 3, outSize / 4);
  const size_t bytes = std::min(inLen, groups * 3);
  const auto* src = static_cast<const unsigned char*>(in);
  auto* dst = reinterpret_cast<unsigned char*>(out);
  size_t done = 0;
  while (done < bytes) {
    const size_t piece = std::min(kEncodePiece, bytes - done);
    const size_t text = 4 * ((piece + 2) / 3);
    const size_t at = done / 3 * 4;
    // EVP_EncodeBlock terminates its text with a zero byte; the last group goes through a
    // scratch buffer when that byte would not fit.
    if (at + text < outSize) {
      EVP_EncodeBlock(dst + at, src + done, static_cast<int>(piece));
    } else {
      const size_t lead = (piece - 1) / 3 * 3;
      if (lead > 0) EVP_EncodeBlock(dst + at, src + done, static_cast<int>(lead));
      unsigned char last[5];
      EVP_EncodeBlock(last, src + done + lead, static_cast<int>(piece - lead));
      std::memcpy(dst + at + lead / 3 * 4, last, 4);
    }
    done += piece;
  }
  if (mode == Base64Mode::UrlSafe) {
    for (size_t i = 0; i < groups * 4; ++i) dst[i] = kToUrlSafe[dst[i]];
  }
}

void base64DecodeBuf(Base64Mode mode, const char* in, size_t inLen, void* out, size_t* outLen) {
  if (in == nullptr || out == nullptr || outLen == nullptr) {
    TOLV_THROW(exception::InvalidArgument, "inBuf, outBuf and outBufLen should not be NULL");
  }
  if (inLen >= 2 && !validMode(mode))
    TOLV_THROW(exception::InvalidArgument, "invalid mode[%d]", static_cast<int>(mode));
  if (inLen % 4 != 0) malformed();
  if (inLen == 0) {
    *outLen = 0;
    return;
  }

  // OpenSSL's decoder tolerates white space and stray padding; only whole groups of the
  // mode's alphabet with padding at the very end get past this check.
  const auto& table = mode == Base64Mode::UrlSafe ? b64_urlsafe : b64_standard;
  size_t padding = 0;
  if (in[inLen - 1] == '=') padding = in[inLen - 2] == '=' ? 2 : 1;
  for (size_t i = 0; i < inLen - padding; ++i) {
    if (table[static_cast<unsigned char>(in[i])] < 0) malformed();
  }
  const size_t total = inLen / 4 * 3 - padding;
  if (total > *outLen) malformed();

  auto* dst = static_cast<unsigned char*>(out);
  unsigned char text[kDecodePiece];
  unsigned char bytes[kDecodePiece / 4 * 3];
  size_t written = 0;
  for (size_t done = 0; done < inLen;) {
    const size_t piece = std::min(kDecodePiece, inLen - done);
    // OpenSSL reads the standard alphabet only; the check above let no "-" or "_" through
    // in standard mode, so mapping them is the URL-safe translation.
    for (size_t i = 0; i < piece; ++i) text[i] = kToStandard[static_cast<unsigned char>(in[done + i])];
    if (EVP_DecodeBlock(bytes, text, static_cast<int>(piece)) < 0) malformed();
    const size_t count = std::min(piece / 4 * 3, total - written);
    std::memcpy(dst + written, bytes, count);
    written += count;
    done += piece;
  }
  *outLen = written;
}

std::string toBase64(const std::string& bytes, Base64Mode mode) {
  std::string text;
  try {
    text.assign(base64Length(bytes.size()), '\0');
  } catch (const std::bad_alloc&) {
    TOLV_THROW(exception::Exception, "failed to malloc");
  }
  base64EncodeBuf(mode, bytes.data(), bytes.size(), text.data(), text.size());
  text.resize(std::strlen(text.c_str()));
  return text;
}

std::string fromBase64(const std::string& text, Base64Mode mode) {
  std::string bytes;
  try {
    bytes.assign(text.size(), '\0');
  } catch (const std::bad_alloc&) {
    TOLV_THROW(exception::Exception, "failed to malloc");
  }
  size_t length = bytes.size();
  base64DecodeBuf(mode, text.data(), text.size(), bytes.data(), &length);
  bytes.resize(length);
  return bytes;
}

}  // namespace tolvkit
