// Text that came from outside the process (a peer's request, a file) on its way into a log
// line: it can neither fill the log nor start a line of its own.
#pragma once

#include <cstddef>
#include <string>

namespace tolvkit::fmt {

// What a log line shows of foreign text by default: enough to tell what sent it.
inline constexpr size_t kShownInLogBytes = 256;

// The first `maxBytes` bytes of `text`, each control byte (below 0x20, and 0x7f) and each
// backslash written as an escape ("\n", "\r", "\t", "\\", else "\xNN"); a longer text is
// followed by "...(<size> bytes)". Pure; safe from any thread.
std::string shownInLog(const std::string& text, size_t maxBytes = kShownInLogBytes);

}  // namespace tolvkit::fmt
