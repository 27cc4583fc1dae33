// Base64, AES-128-GCM, MD5, SHA-256 and CRC-32 for the daemon. Stateless free functions:
// none keeps state between calls or takes a lock, so all may run on any thread at once.
// None throws or logs; failures show in the result (a null array, false, an empty text).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace AgentBackup::Utility::Crypto {

// The standard alphabet.
extern const std::string base64_chars;

bool isbase64(char c);
unsigned char to_uchar(char c);

// The zero-terminated standard, padded base64 text of `len` bytes (no line breaks) in a new
// array the caller releases with delete[]; null when `data` is null. The array holds at least
// 8192 chars and always the whole text.
char* SzBase64EncBuffer(const unsigned char* data, int len);
// The same, with the input read as text: encoding stops at the first 3-byte group whose
// first byte is zero.
char* SzBase64EncOneLine(const unsigned char* data, int len);

// Strict decoder. `*outlen` is the room in `out` on entry and the bytes written on return.
// True only when the whole input was valid, correctly padded base64; bytes decoded before a
// stop stay in `out`. Null arguments give false.
bool EncBase64Dec(const char* in, size_t inlen, char* out, size_t* outlen);
// Lenient decoder: decodes up to the end, the first "=" or the first character outside the
// alphabet, whichever comes first, and ignores the rest.
std::string DecodeBase64(const std::string& text);

// AES-128-GCM under the first 16 bytes of `key` (callers pass exactly 16) with a fresh random
// 12-byte IV per call; `out` receives IV(12) || cipher text || tag(16) as raw bytes. False (and
// `out` empty) when the key is short or the cipher fails.
bool EncryptAesGcm128(const std::string& key, const std::string& plain, std::string& out);
// Decrypts and authenticates; true only when the tag is the full 16 bytes and matches. On false
// `out` is empty: no unauthenticated plain text is handed out.
bool DecryptAesGcm128(const std::string& key, const std::string& iv, const std::string& cipher, const std::string& tag,
                      std::string& out);

// MD5 of the bytes: 32 lower-case hex digits when `hex`, else the 16 raw digest bytes.
std::string HashMD5(const unsigned char* data, size_t len, bool hex);
std::string HashMD5(const std::string& text);
// Hex MD5 of the whole file; "" when it cannot be opened or a read fails. Reads in pieces,
// memory stays constant whatever the file's size.
std::string HashFileMD5(const std::string& path);
// Hex MD5 of the (offset, length) ranges in list order, as if concatenated; "" when the file
// cannot be opened or a range reaches past its end. No ranges give the MD5 of no bytes.
std::string HashFileMD5WithIntervals(const std::string& path,
                                     const std::vector<std::pair<uint64_t, uint64_t>>& intervals);
// 64 lower-case hex digits.
std::string SHA256(const std::string& text);
// The standard CRC-32 of zlib and ISO-HDLC.
uint32_t CRC32(const unsigned char* data, size_t len);

}  // namespace AgentBackup::Utility::Crypto
