// Base64 (RFC 4648) in the standard and the URL-safe alphabet, always "="-padded and
// without line breaks. Decoding is strict: the text must be whole, padded groups of
// the mode's alphabet and nothing else.
#pragma once

#include <cstddef>
#include <string>

namespace tolvkit {

// A fixed underlying type: a caller's out-of-range value is refused, not undefined.
enum Base64Mode : int { Standard = 0, UrlSafe = 1 };

// 4 * ceil(n / 3) + 2: room for the text of n bytes and its terminating zero.
size_t base64Length(size_t n);

std::string toBase64(const std::string& bytes, Base64Mode mode);
// Malformed text raises Exception "Error: inBufLen != 0".
std::string fromBase64(const std::string& text, Base64Mode mode);

// Zero-fills all `outSize` bytes of `out`, then writes as many whole 4-character groups
// as fit (never beyond `out`); give base64Length(inLen) bytes for the whole terminated
// text. Null pointers raise InvalidArgument; an unknown mode raises Exception.
void base64EncodeBuf(Base64Mode mode, const void* in, size_t inLen, char* out, size_t outSize);
// `*outLen` is the room in `out` on entry and the bytes written on return. Null pointers
// and an unknown mode raise InvalidArgument; malformed text, or text that decodes to
// more than the room, raises Exception "Error: inBufLen != 0".
void base64DecodeBuf(Base64Mode mode, const char* in, size_t inLen, void* out, size_t* outLen);

}  // namespace tolvkit
