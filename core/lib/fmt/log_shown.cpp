/*
 * Makes text printable on one log line by escaping control characters and cutting it after
 * maxBytes input bytes; the escapes may make the output longer.
 */
#include <tolvkit/fmt/log_shown.h>

namespace tolvkit::fmt {

std::string shownInLog(const std::string& text, size_t maxBytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t shown = text.size() < maxBytes ? text.size() : maxBytes;
  std::string out;
  out.reserve(shown + 32);
  for (size_t i = 0; i < shown; ++i) {
    // Unsigned, or bytes from 0x80 up could compare below 0x20 and be escaped.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          // High digit first: byte 0x1b becomes \x1b.
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  if (shown < text.size()) out += "...(" + std::to_string(text.size()) + " bytes)";
  return out;
}

}  // namespace tolvkit::fmt
